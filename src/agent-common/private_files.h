#pragma once
// How the root daemon puts files on disk: private folders it owns alone, new
// files that must not exist yet, and whole-file replacements that a reader
// never sees half-written. None of them follows a symbolic link planted where
// the file or folder is expected.

#include <cstddef>
#include <functional>
#include <string>

namespace Corvanta::Common {

// Makes sure the folder exists as a directory (not a link) owned by the
// effective user with mode 0700: creates it (missing parents with 0755), and
// narrows the mode of an existing one. False, with the reason in *error, when
// it cannot be created or belongs to someone else.
bool ensurePrivateDirectory(const std::string& directory, std::string* error = nullptr);

// Creates the file, which must not exist yet (O_EXCL; a link in its place
// counts as existing), writes all bytes and sets the mode. On any failure the
// partly written file is removed and false returned.
bool writeNewFile(const std::string& path, const char* data, std::size_t size, unsigned mode,
                  std::string* error = nullptr);

// Replaces the file as a whole: the bytes go to a temporary file in the same
// folder (created O_EXCL), are flushed to disk and the temporary file is
// renamed over the path. A link at the path is replaced, not followed. On
// failure the old file is untouched and the temporary file removed.
bool writeFileAtomically(const std::string& path, const char* data, std::size_t size, unsigned mode,
                         std::string* error = nullptr);

namespace detail {
// Test seam: the rename that puts a written file in place (nullptr restores
// the system call). Not thread-safe; tests set it around one call.
void setAtomicRenameFunction(std::function<int(const char*, const char*)> renameFn);
} // namespace detail

} // namespace Corvanta::Common
