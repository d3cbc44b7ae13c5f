#include "agent-common/private_files.h"

#include "logging/vr_log.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Corvanta::Common {
namespace {

bool fail(std::string* error, const std::string& what, int err)
{
    if (error)
        *error = what + ": " + std::error_code(err, std::generic_category()).message();
    return false;
}

// Creates the missing parents of a folder (not the folder itself).
void createParents(const std::string& directory)
{
    for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return; // the final mkdir reports the reason
    }
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) { // no progress: the device takes no more
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

bool ensurePrivateDirectory(const std::string& directory, std::string* error)
{
    if (directory.empty())
        return fail(error, "no folder given", ENOENT);
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    createParents(dir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error, "cannot create " + dir, errno);

    // Opened without following a link, so the checks below are about the
    // folder itself and not about whatever a link points to.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot open " + dir, errno);
    struct stat st;
    bool ok = true;
    if (::fstat(fd, &st) != 0) {
        ok = fail(error, "cannot inspect " + dir, errno);
    } else if (st.st_uid != ::geteuid()) {
        ok = fail(error, dir + " belongs to another user", EPERM);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ok = fail(error, "cannot restrict " + dir, errno);
    }
    ::close(fd);
    return ok;
}

bool isProgramOwnFile(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

bool writeNewFile(const std::string& path, const char* data, std::size_t size, unsigned mode, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error, "cannot create " + path, errno);
    if (!writeAll(fd, data, size) || ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, "cannot write " + path, err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(error, "cannot write " + path, err);
    }
    return true;
}

namespace {
std::function<int(const char*, const char*)>& atomicRename()
{
    static std::function<int(const char*, const char*)> rename = ::rename;
    return rename;
}
} // namespace

void detail::setAtomicRenameFunction(std::function<int(const char*, const char*)> renameFn)
{
    atomicRename() = renameFn ? std::move(renameFn) : std::function<int(const char*, const char*)>(::rename);
}

bool writeFileAtomically(const std::string& path, const char* data, std::size_t size, unsigned mode,
                         std::string* error)
{
    AtomicFileWriter writer(path, mode);
    if (writer.open() && writer.write(data, size) && writer.commit())
        return true;
    if (error)
        *error = writer.error();
    return false;
}

namespace {
// Bytes gathered before a write: a document streamed out a few lines at a
// time costs one system call per block, not one per line.
constexpr std::size_t kWriterBlock = 64 * 1024;
} // namespace

AtomicFileWriter::AtomicFileWriter(std::string path, unsigned mode) : path_(std::move(path)), mode_(mode) {}

AtomicFileWriter::~AtomicFileWriter()
{
    discard();
}

bool AtomicFileWriter::fail(const std::string& what, int err)
{
    if (errorCode_ == 0) {
        errorCode_ = err != 0 ? err : EIO;
        error_ = what + ": " + std::error_code(errorCode_, std::generic_category()).message();
    }
    discard();
    return false;
}

bool AtomicFileWriter::failWrite()
{
    const int err = errno; // before anything else can change it
    return fail("cannot write " + path_, err);
}

std::string AtomicFileWriter::reason() const
{
    return errorCode_ == 0 ? std::string() : std::error_code(errorCode_, std::generic_category()).message();
}

bool AtomicFileWriter::open()
{
    if (failed())
        return false;
    if (fd_ >= 0 || committed_)
        return fail("cannot write " + path_ + " twice", EBUSY);
    const std::string dir = parentOf(path_);
    const auto slash = path_.find_last_of('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (name.empty())
        return fail("no file name in " + path_, EISDIR);

    const std::string pattern = dir + "/." + name + kWriterTemporaryMark + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail("cannot create a temporary file in " + dir, err);
    }
    fd_ = fd;
    temporary_.assign(buffer.data());
    // The final mode before a byte is written: the content is never readable
    // by more than it is meant for, not even for a moment.
    if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0)
        return failWrite();
    return true;
}

bool AtomicFileWriter::flushPending()
{
    if (!writeAll(fd_, pending_.data(), pending_.size()))
        return failWrite();
    pending_.clear();
    return true;
}

bool AtomicFileWriter::write(const char* data, std::size_t size)
{
    if (failed())
        return false;
    if (fd_ < 0)
        return fail("cannot write " + path_ + " before it is opened", EBADF);
    if (pending_.size() + size <= kWriterBlock) {
        pending_.append(data, size);
        return true;
    }
    if (!flushPending())
        return false;
    if (size >= kWriterBlock) {
        if (!writeAll(fd_, data, size))
            return failWrite();
        return true;
    }
    pending_.append(data, size);
    return true;
}

bool AtomicFileWriter::commit()
{
    if (failed())
        return false;
    if (fd_ < 0)
        return fail("cannot write " + path_ + " before it is opened", EBADF);
    if (!flushPending())
        return false;
    if (::fsync(fd_) != 0)
        return failWrite();
    const int fd = fd_;
    fd_ = -1;
    // A close that fails may mean bytes that never reached the disk.
    if (::close(fd) != 0)
        return failWrite();
    if (atomicRename()(temporary_.c_str(), path_.c_str()) != 0)
        return failWrite();
    temporary_.clear();
    committed_ = true;
    // The rename itself made durable; a folder that cannot be synced (some
    // file systems refuse) still holds the new file.
    const int dirFd = ::open(parentOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void AtomicFileWriter::discard()
{
    pending_.clear();
    pending_.shrink_to_fit();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

FileRead readFileWithin(const std::string& path, std::size_t maximumBytes, std::string& text, std::string* error)
{
    text.clear();
    const auto refuse = [&](const std::string& why) {
        std::string().swap(text);
        if (error)
            *error = why;
        return FileRead::Refused;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return FileRead::Missing;
        if (err == ELOOP)
            return refuse(path + " is a link");
        return refuse(path + ": " + std::error_code(err, std::generic_category()).message());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refuse(path + ": " + std::error_code(errno, std::generic_category()).message());
    if (!S_ISREG(st.st_mode))
        return refuse(path + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > maximumBytes)
        return refuse(path + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                      std::to_string(maximumBytes) + " it may hold");
    // One byte more than the bound is asked for, so a file that grew since
    // it was looked at is told from one that fits exactly.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (have > maximumBytes)
                return refuse(path + " grew past the " + std::to_string(maximumBytes) + " bytes it may hold");
            text.resize(std::min(maximumBytes + 1, std::max<std::size_t>(have * 2, 4096)));
        }
        const ssize_t n = ::read(fd, &text[have], text.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return refuse(path + ": " + std::error_code(errno, std::generic_category()).message());
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    if (have > maximumBytes)
        return refuse(path + " grew past the " + std::to_string(maximumBytes) + " bytes it may hold");
    text.resize(have);
    return FileRead::Read;
}

namespace {
const char* specialKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    return "special file";
}
} // namespace

bool moveAsideSpecialFile(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return false;
    // Renamed under a name no file holds yet, so nothing else is replaced;
    // the entry is checked to be the special file just met.
    for (int n = 0; n < 10; ++n) {
        const std::string aside = path + ".aside" + (n == 0 ? std::string() : "." + std::to_string(n));
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            return false;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            VRLOG_WARN("A {} stood at {}, where the agent keeps its own file: moved aside to {}", specialKind(st.st_mode),
                       path, aside);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    if (::unlink(path.c_str()) == 0) {
        VRLOG_WARN("A {} stood at {}, where the agent keeps its own file: removed", specialKind(st.st_mode), path);
        return true;
    }
    VRLOG_ERROR("A {} stands at {}, where the agent keeps its own file, and cannot be moved aside: {}",
                specialKind(st.st_mode), path, std::strerror(errno));
    return false;
}

FileRead readOwnFile(const std::string& path, std::size_t maximumBytes, std::string& text, std::string* error)
{
    moveAsideSpecialFile(path);
    const FileRead read = readFileWithin(path, maximumBytes, text, error);
    if (read != FileRead::Refused)
        return read;
    // One put in place between the look and the open: readFileWithin never
    // read from it; it goes now.
    if (moveAsideSpecialFile(path)) {
        if (error)
            error->clear();
        return FileRead::Missing;
    }
    return read;
}

namespace {
int openRegular(const std::string& path, int flags, bool own, std::string* error)
{
    if (own)
        moveAsideSpecialFile(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) {
        const int err = errno;
        if (error)
            *error = err == ELOOP ? path + " is a link" : path + ": " + std::strerror(err);
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (own && moveAsideSpecialFile(path)) {
            errno = ENOENT;
            if (error)
                *error = path + ": moved aside";
            return -1;
        }
        if (error)
            *error = path + " is not a regular file";
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; the flag is dropped all the same so
    // that a reader sees no EAGAIN.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
} // namespace

int openOwnFile(const std::string& path, std::string* error) { return openRegular(path, O_NOFOLLOW, true, error); }

int openRegularFile(const std::string& path, std::string* error) { return openRegular(path, 0, false, error); }

bool isWriterTemporaryName(const std::string& name)
{
    // "." <target name> ".~" <six characters of mkostemp>
    const std::size_t mark = std::char_traits<char>::length(kWriterTemporaryMark);
    if (name.size() < 1 + 1 + mark + 6 || name[0] != '.')
        return false;
    const std::size_t at = name.size() - 6 - mark;
    if (name.compare(at, mark, kWriterTemporaryMark) != 0)
        return false;
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

namespace {

// Removes the writer's temporaries in the folder held by `dirFd` and, while
// `depth` allows, in its private subfolders. Only what the agent's own user
// owns counts; a folder others may write (or that is a link) is never
// entered, so nothing a local user put there is touched.
bool writtenBefore(const struct stat& st, const struct timespec& moment)
{
    // At or before the moment: a file system that keeps coarser times than
    // the clock stamps a file written just before it with the moment's own
    // tick at most.
    return st.st_mtim.tv_sec < moment.tv_sec ||
           (st.st_mtim.tv_sec == moment.tv_sec && st.st_mtim.tv_nsec <= moment.tv_nsec);
}

std::size_t sweepWriterTemporaries(int dirFd, int depth, const struct timespec& modifiedBefore)
{
    DIR* dir = ::fdopendir(dirFd); // owns dirFd from here on
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    const uid_t self = ::geteuid();
    std::size_t removed = 0;
    std::vector<std::string> folders;
    std::vector<std::string> temporaries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self)
            continue;
        if (S_ISREG(st.st_mode) && isWriterTemporaryName(name) && writtenBefore(st, modifiedBefore))
            temporaries.push_back(name);
        else if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && depth > 0)
            folders.push_back(name);
    }
    for (const std::string& name : temporaries)
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    for (const std::string& name : folders) {
        const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        struct stat st;
        // Still a private folder of ours once opened (not swapped meanwhile).
        if (::fstat(sub, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(sub);
            continue;
        }
        removed += sweepWriterTemporaries(sub, depth - 1, modifiedBefore);
    }
    ::closedir(dir);
    return removed;
}

} // namespace

std::size_t removeWriterTemporaries(const std::string& directory, int depth, std::time_t modifiedBefore)
{
    // Before the second: at or before its last nanosecond of the one before.
    const struct timespec moment{modifiedBefore - 1, 999999999L};
    return removeWriterTemporaries(directory, depth, moment);
}

std::size_t removeWriterTemporaries(const std::string& directory, int depth, const struct timespec& modifiedBefore)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return 0;
    }
    return sweepWriterTemporaries(fd, depth, modifiedBefore);
}

} // namespace Corvanta::Common
