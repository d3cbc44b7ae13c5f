#include "agent-common/private_files.h"

#include <cerrno>
#include <cstdlib>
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
    const std::string dir = parentOf(path);
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return fail(error, "no file name in " + path, EISDIR);

    std::string pattern = dir + "/." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot create a temporary file in " + dir, errno);
    const std::string temporary(buffer.data());

    int err = 0;
    if (!writeAll(fd, data, size) || ::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && atomicRename()(temporary.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temporary.c_str());
        return fail(error, "cannot write " + path, err);
    }
    return true;
}

} // namespace Corvanta::Common
