#pragma once
// Facts about the machine (/proc, /sys, /etc/os-release, /etc/passwd, ...) are
// read through this one reader. Tests point its root at a fixture tree.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common {

class HostFiles {
public:
    // Root prepended to every absolute host path; empty means the real system.
    static void setRoot(const std::string& root);
    static std::string root();

    // The path as it must be opened (root + path).
    static std::string path(const std::string& hostPath);

    // Whole file; nullopt when it cannot be opened. maxBytes bounds what is
    // read (sysfs/proc files can be endless streams).
    static std::optional<std::string> read(const std::string& hostPath, std::size_t maxBytes = 16 * 1024 * 1024);
    static std::vector<std::string> readLines(const std::string& hostPath);
    static bool exists(const std::string& hostPath);
    // Entry names of a directory (no "." / ".."), sorted; empty when unreadable.
    static std::vector<std::string> list(const std::string& hostPath);
    // Target of a symbolic link, empty when not a link.
    static std::string readLink(const std::string& hostPath);
    // Entry names of a directory with their link targets (empty for an entry
    // that is no link), sorted by name; one opening of the directory, so that
    // a folder of many links (a process's descriptors) costs no path walk per
    // entry. Empty when the directory is unreadable.
    static std::vector<std::pair<std::string, std::string>> readLinks(const std::string& hostPath);
};

// Scoped replacement of the host root for tests.
class ScopedHostRoot {
public:
    explicit ScopedHostRoot(const std::string& root);
    ~ScopedHostRoot();
    ScopedHostRoot(const ScopedHostRoot&) = delete;
    ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;

private:
    std::string previous_;
};

} // namespace Corvanta::Common
