#pragma once
// Folders a file transfer must never write into: the system folders and the
// agent's own program and data folders.

#include <string>
#include <vector>

namespace Corvanta::Common {

// "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/dev", "/proc", "/sys",
// "/run", "/usr", the data directory, the program directory. Built once, on
// first use, safely against concurrent first users.
const std::vector<std::string>& fileTransferProtectedPaths();

// True when the folder is a protected folder or lies inside one. Paths are
// compared by whole components after canonicalisation ("." and ".." resolved,
// symbolic links followed as far as the path exists), so /tmp/../etc and a
// link to /etc are refused, while /binaries is not inside /bin. A relative
// folder is taken against the working directory.
bool isProtectedDestination(const std::string& folder);
bool isProtectedDestination(const std::string& folder, const std::vector<std::string>& protectedPaths);

} // namespace Corvanta::Common
