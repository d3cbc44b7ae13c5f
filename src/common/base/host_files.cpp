#include "base/host_files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common {
namespace {
std::mutex g_mutex;
std::string g_root;
} // namespace

void HostFiles::setRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
    if (g_root == "/")
        g_root.clear();
}

std::string HostFiles::root()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_root;
}

std::string HostFiles::path(const std::string& hostPath)
{
    if (hostPath.empty() || hostPath.front() != '/')
        return hostPath;
    return root() + hostPath;
}

std::optional<std::string> HostFiles::read(const std::string& hostPath, std::size_t maxBytes)
{
    const std::string p = path(hostPath);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[8192];
    while (out.size() < maxBytes) {
        ssize_t n = ::read(fd, buf, std::min(sizeof(buf), maxBytes - out.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> HostFiles::readLines(const std::string& hostPath)
{
    std::vector<std::string> lines;
    auto text = read(hostPath);
    if (!text)
        return lines;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t nl = text->find('\n', start);
        if (nl == std::string::npos)
            nl = text->size();
        std::string line = text->substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

bool HostFiles::exists(const std::string& hostPath)
{
    struct stat st;
    return ::stat(path(hostPath).c_str(), &st) == 0;
}

std::vector<std::string> HostFiles::list(const std::string& hostPath)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path(hostPath).c_str());
    if (!dir)
        return names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string HostFiles::readLink(const std::string& hostPath)
{
    char buf[4096];
    ssize_t n = ::readlink(path(hostPath).c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::pair<std::string, std::string>> HostFiles::readLinks(const std::string& hostPath)
{
    std::vector<std::pair<std::string, std::string>> entries;
    const int directory = ::open(path(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return entries;
    DIR* dir = ::fdopendir(directory);
    if (!dir) {
        ::close(directory);
        return entries;
    }
    char buf[4096];
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const ssize_t size = ::readlinkat(directory, e->d_name, buf, sizeof(buf) - 1);
        entries.emplace_back(std::move(n), size > 0 ? std::string(buf, static_cast<std::size_t>(size)) : std::string());
    }
    ::closedir(dir); // closes the descriptor too
    std::sort(entries.begin(), entries.end());
    return entries;
}

ScopedHostRoot::ScopedHostRoot(const std::string& root) : previous_(HostFiles::root())
{
    HostFiles::setRoot(root);
}

ScopedHostRoot::~ScopedHostRoot() { HostFiles::setRoot(previous_); }

} // namespace Corvanta::Common
