#include "agent-common/held_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// A step of a walk: only the right to pass through the folder is needed.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> componentsOf(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start)
            parts.push_back(path.substr(start, stop - start));
        start = stop + 1;
    }
    return parts;
}

bool identityOfFd(int fd, FileIdentity& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

} // namespace

std::vector<FileIdentity> identitiesOf(const std::vector<std::string>& paths)
{
    std::vector<FileIdentity> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0)
            out.push_back({st.st_dev, st.st_ino});
    }
    return out;
}

EntryKind entryKindAt(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Unknown;
    if (S_ISREG(st.st_mode))
        return EntryKind::Regular;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Directory;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    return EntryKind::Special;
}

int openRegularFileAt(int folderFd, const std::string& name, EntryKind* kind, int* openError)
{
    EntryKind found = EntryKind::Unknown;
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (openError)
        *openError = fd < 0 ? errno : 0;
    if (fd < 0) {
        found = errno == ENOENT ? EntryKind::Missing : entryKindAt(folderFd, name);
    } else {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            found = S_ISREG(st.st_mode) ? EntryKind::Regular
                    : S_ISDIR(st.st_mode) ? EntryKind::Directory
                                          : EntryKind::Special;
    }
    if (kind)
        *kind = found;
    if (found != EntryKind::Regular) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // A regular file never blocks; reads go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool copyIntoNewFileAt(int in, int folderFd, const std::string& name, mode_t mode, bool* created)
{
    const int out = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (created)
        *created = out >= 0;
    if (out < 0)
        return false;
    std::vector<char> buffer(1 << 20);
    bool ok = ::fchmod(out, mode) == 0;
    int error = ok ? 0 : errno;
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            ok = put > 0;
            if (!ok)
                error = put < 0 ? errno : EIO;
            done += put > 0 ? put : 0;
        }
    }
    if (ok && ::fsync(out) != 0) {
        error = errno;
        ok = false;
    }
    if (::close(out) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlinkat(folderFd, name.c_str(), 0);
        errno = error;
    }
    return ok;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

HeldFolder::~HeldFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(other.fd_), reached_(other.reached_), path_(std::move(other.path_)), identity_(other.identity_)
{
    other.fd_ = -1;
    other.reached_ = false;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        reached_ = other.reached_;
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        other.fd_ = -1;
        other.reached_ = false;
    }
    return *this;
}

HeldFolder HeldFolder::open(const std::string& path, std::string* failedAt, int* error)
{
    return walk(path, -1, nullptr, failedAt, error);
}

HeldFolder HeldFolder::openCreating(const std::string& path, int createMode, std::vector<std::string>* created,
                                    std::string* failedAt, int* error)
{
    return walk(path, createMode, created, failedAt, error);
}

namespace {

// Steps from the folder `fd` (taken over) through `parts`, each with
// O_NOFOLLOW | O_DIRECTORY, making missing ones with `createMode` >= 0;
// `reached` grows by each step. The folder reached (held open for reading
// where that is allowed), or -1 with `error` set and `reached` naming the
// step that failed.
int stepThrough(int fd, const std::vector<std::string>& parts, int createMode, std::vector<std::string>* created,
                std::string& reached, int& error)
{
    for (const std::string& part : parts) {
        reached += "/" + part;
        if (part == "." || part == "..") {
            ::close(fd);
            error = EINVAL;
            return -1;
        }
        int next = ::openat(fd, part.c_str(), kStepFlags);
        if (next < 0 && errno == ENOENT && createMode >= 0) {
            if (::mkdirat(fd, part.c_str(), static_cast<mode_t>(createMode)) == 0) {
                if (created)
                    created->push_back(reached);
            } else if (errno != EEXIST) {
                error = errno;
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, part.c_str(), kStepFlags);
        }
        int code = errno;
        // O_DIRECTORY answers ENOTDIR for a link too: tell the two apart.
        if (next < 0 && code == ENOTDIR && entryKindAt(fd, part) == EntryKind::Link)
            code = ELOOP;
        ::close(fd);
        if (next < 0) {
            error = code;
            return -1;
        }
        fd = next;
    }
    const int readable = ::openat(fd, ".", kFolderFlags);
    if (readable >= 0) {
        ::close(fd);
        fd = readable;
    }
    return fd;
}

} // namespace

int openFolderBelow(int folderFd, const std::vector<std::string>& parts, int createMode)
{
    const int start = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (start < 0)
        return -1;
    std::string reached;
    int error = 0;
    const int fd = stepThrough(start, parts, createMode, nullptr, reached, error);
    if (fd < 0)
        errno = error;
    return fd;
}

HeldFolder HeldFolder::walk(const std::string& path, int createMode, std::vector<std::string>* created,
                            std::string* failedAt, int* error)
{
    HeldFolder held;
    auto fail = [&](const std::string& at, int code) {
        if (failedAt)
            *failedAt = at;
        if (error)
            *error = code;
        return HeldFolder();
    };
    if (path.empty() || path.front() != '/')
        return fail(path, EINVAL);
    const int root = ::open("/", kStepFlags);
    if (root < 0)
        return fail("/", errno);
    std::string reached;
    int code = 0;
    const int fd = stepThrough(root, componentsOf(path), createMode, created, reached, code);
    if (fd < 0)
        return fail(reached, code);
    held.fd_ = fd;
    held.path_ = reached.empty() ? "/" : reached;
    if (!identityOfFd(fd, held.identity_))
        return fail(held.path_, errno);
    held.reached_ = true;
    return held;
}

bool HeldFolder::stillAtItsPath() const
{
    if (!reached_)
        return false;
    const HeldFolder again = open(path_);
    return again.valid() && again.identity_ == identity_;
}

void HeldFolder::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

HeldFolder HeldFolder::reopen(int* error) const
{
    if (!reached_) {
        if (error)
            *error = ENOENT;
        return HeldFolder();
    }
    HeldFolder again = open(path_, nullptr, error);
    if (again.valid() && !(again.identity_ == identity_)) {
        if (error)
            *error = ESTALE;
        return HeldFolder();
    }
    return again;
}

bool HeldFolder::isWithinAny(const std::vector<FileIdentity>& folders) const
{
    if (fd_ < 0)
        return true;
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return true;
    // A chain of folders is finite; the bound only guards against a file
    // system that never reports its root as its own parent.
    for (int depth = 0; depth < 4096; ++depth) {
        FileIdentity here;
        if (!identityOfFd(fd, here)) {
            ::close(fd);
            return true;
        }
        for (const FileIdentity& folder : folders) {
            if (folder == here) {
                ::close(fd);
                return true;
            }
        }
        const int parent = ::openat(fd, "..", kFolderFlags);
        ::close(fd);
        if (parent < 0)
            return true;
        FileIdentity above;
        if (!identityOfFd(parent, above)) {
            ::close(parent);
            return true;
        }
        if (above == here) { // the root is its own parent
            ::close(parent);
            return false;
        }
        fd = parent;
    }
    ::close(fd);
    return true;
}

void removeEmptyFolders(const std::vector<std::string>& folders)
{
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::size_t slash = it->find_last_of('/');
        if (slash == std::string::npos || slash + 1 >= it->size())
            continue;
        const HeldFolder parent = HeldFolder::open(slash == 0 ? "/" : it->substr(0, slash));
        if (parent.valid()) // rmdir removes only an empty folder and never follows a link
            ::unlinkat(parent.fd(), it->substr(slash + 1).c_str(), AT_REMOVEDIR);
    }
}

} // namespace Corvanta::Common
