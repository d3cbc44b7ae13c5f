#pragma once
// Helpers shared by the platform-fact tests: a pinned install root and a
// fixture host tree.

#include "base/host_files.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <string>

namespace Corvanta::Test {

// Resolves the programs' fixed locations under a temporary directory.
class ScopedInstallRoot {
public:
    explicit ScopedInstallRoot(const std::string& root) { Common::setRootOverride(root); }
    ~ScopedInstallRoot() { Common::clearRootOverride(); }
    ScopedInstallRoot(const ScopedInstallRoot&) = delete;
    ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;
};

// A temporary tree that is both the host-file root and the install root.
struct MachineTree {
    TempDir dir;
    Common::ScopedHostRoot hostRoot{dir.path()};
    ScopedInstallRoot installRoot{dir.path()};

    std::string write(const std::string& relative, const std::string& content) const
    {
        return dir.write(relative, content);
    }
};

} // namespace Corvanta::Test
