#pragma once
// How the root daemon puts files on disk: private folders it owns alone, new
// files that must not exist yet, and whole-file replacements that a reader
// never sees half-written. None of them follows a symbolic link planted where
// the file or folder is expected.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

namespace Corvanta::Common {

// Makes sure the folder exists as a directory (not a link) owned by the
// effective user with mode 0700: creates it (missing parents with 0755), and
// narrows the mode of an existing one. False, with the reason in *error, when
// it cannot be created or belongs to someone else.
bool ensurePrivateDirectory(const std::string& directory, std::string* error = nullptr);

// Whether the program may run or trust the file at `path` as it is: a
// regular file (no link followed) with one name, owned by root or the
// effective user, writable by nobody else. A file the program runs or trusts
// (the crash handler, the CA bundle) is rewritten from the program when not.
bool isProgramOwnFile(const std::string& path);

// Creates the file, which must not exist yet (O_EXCL; a link in its place
// counts as existing), writes all bytes and sets the mode. On any failure the
// partly written file is removed and false returned.
bool writeNewFile(const std::string& path, const char* data, std::size_t size, unsigned mode,
                  std::string* error = nullptr);

// Replaces the file as a whole: the bytes go to a temporary file in the same
// folder (created O_EXCL), are flushed to disk and the temporary file is
// renamed over the path. A link at the path is replaced, not followed. On
// failure the old file is untouched and the temporary file removed. This is
// the one way the programs put a file in place; AtomicFileWriter below is the
// same for a file written a piece at a time.
bool writeFileAtomically(const std::string& path, const char* data, std::size_t size, unsigned mode,
                         std::string* error = nullptr);

// Whole-file replacement written a piece at a time (a long document streamed
// out without holding its text): `open` creates the temporary file beside the
// target with its final mode, `write` adds bytes (every one of them checked,
// none taken on a buffered writer's word), `commit` writes what is pending,
// syncs the file to disk and renames it over the target. Anything short of a
// commit (a failed step, `discard`, the destructor) removes the temporary
// file and leaves the target as it was. The first failure is kept: every
// later call fails with it, so a caller names the error once, at the end.
class AtomicFileWriter {
public:
    AtomicFileWriter(std::string path, unsigned mode);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool open();
    bool write(const char* data, std::size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    bool commit();
    // Drops what was written; the target stays as it was.
    void discard();

    bool failed() const { return errorCode_ != 0; }
    // The system error of the first failure (0 while none).
    int errorCode() const { return errorCode_; }
    // The first failure with the file it concerns ("cannot write <path>: ...").
    const std::string& error() const { return error_; }
    // The first failure's cause alone ("No space left on device"), for a
    // message that must not carry the agent's paths.
    std::string reason() const;

private:
    bool fail(const std::string& what, int err);
    // "cannot write <path>" with the cause in errno.
    bool failWrite();
    bool flushPending();

    std::string path_;
    std::string temporary_;
    unsigned mode_;
    int fd_ = -1;
    bool committed_ = false;
    int errorCode_ = 0;
    std::string error_;
    std::string pending_;
};

// How a file the programs read back came out.
enum class FileRead {
    Read,    // the whole file is in the text
    Missing, // nothing at the path
    Refused  // a link, a special file, a file past the bound, or a failed read
};
// Reads back a whole file that an earlier run, an engine or a tool left, at
// most `maximumBytes` of it: a link at the path (not followed), a special
// file (never opened for its content, so a FIFO cannot hold the reader) and a
// file larger than the bound are refused before any of it is read; a file
// that grows while it is read is refused at the first byte past the bound.
// The reason of a refusal goes to *error; `text` is empty then.
FileRead readFileWithin(const std::string& path, std::size_t maximumBytes, std::string& text,
                        std::string* error = nullptr);

// Reads back one of the agent's own files (a state file, a record, a
// ledger, a policy or settings copy) for its content, as readFileWithin. A
// special file (FIFO, socket, device) met at the path is never opened: it is
// moved aside (renamed to "<name>.aside", or "<name>.aside.<n>" while that is
// taken, removed once ten such names are taken), the move named once in the
// log, and the answer is Missing, so that the work goes on as with no file
// and the next write puts a fresh one in place.
FileRead readOwnFile(const std::string& path, std::size_t maximumBytes, std::string& text,
                     std::string* error = nullptr);
// Opens one of the agent's own files for reading its content a piece at a
// time (a digest, a copy): the descriptor (close-on-exec) only when it is a
// regular file, reached without following a link; a special file at the
// path is moved aside as readOwnFile does. -1 otherwise, with errno ENOENT
// for a missing (or moved) file and the reason in *error.
int openOwnFile(const std::string& path, std::string* error = nullptr);
// The same for a file that need not be the agent's (a link is followed,
// nothing is moved aside): the descriptor only when what the path leads to
// is a regular file, opened without waiting (a FIFO never holds the
// caller); -1 otherwise (errno EINVAL for a special file).
int openRegularFile(const std::string& path, std::string* error = nullptr);
// Moves a special file at the path aside as readOwnFile does; true when one
// stood there (and is gone from the path). For own files that are opened by
// other means (a database) or only checked.
bool moveAsideSpecialFile(const std::string& path);

// What marks the writer's temporary files: "." <target name> ".~" and six
// random characters, beside the target.
inline constexpr const char kWriterTemporaryMark[] = ".~";
// Whether a file name is that of a temporary file of the writer.
bool isWriterTemporaryName(const std::string& name);
// Removes the temporary files a writer left when the process was killed
// during a write (nothing else removes them): those in `directory` and in
// its subfolders down to `depth` levels. Only files and folders of the
// effective user count, and a folder that others may write, or a link, is
// never entered; a temporary last written after `modifiedBefore` (a writer
// of another program at work now) stays. The moment is compared to the
// nanosecond the file system keeps: a start right after a killed writer, in
// the same second, still removes what that writer left. Call it only while
// no writer of this process runs in those folders (at start, with the time
// of the start). Returns how many were removed.
std::size_t removeWriterTemporaries(const std::string& directory, int depth, const struct timespec& modifiedBefore);
// The same for a moment in whole seconds: what was written before it.
std::size_t removeWriterTemporaries(const std::string& directory, int depth, std::time_t modifiedBefore);

namespace detail {
// Test seam: the rename that puts a written file in place (nullptr restores
// the system call). Not thread-safe; tests set it around one call.
void setAtomicRenameFunction(std::function<int(const char*, const char*)> renameFn);
} // namespace detail

} // namespace Corvanta::Common
