#include "immutable_flag.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace Corvanta::Test {

std::string setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    int flags = 0;
    std::string error;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = path + ": " + std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            error = path + ": " + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

std::string setFolderImmutable(const std::string& folder, bool on)
{
    std::vector<std::string> paths{folder};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        paths.push_back(e.path().string());
    std::string errors;
    for (const std::string& path : paths) {
        const std::string error = setImmutable(path, on);
        if (!error.empty())
            errors += error + "\n";
    }
    return errors;
}

} // namespace Corvanta::Test
