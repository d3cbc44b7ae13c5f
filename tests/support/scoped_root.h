#pragma once
// Relocates the programs' fixed paths (/opt/CorvantaAgent/...) under a fresh
// temporary folder for the scope.
//
//   Corvanta::Test::ScopedRoot root;
//   ... code under test writes to programDataDir() ...
//   EXPECT_TRUE(exists(root.dataDir() + "/jsonoutput/x.json"));

#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <string>

namespace Corvanta::Test {

class ScopedRoot {
public:
    ScopedRoot() { Common::setRootOverride(dir_.path()); }
    ~ScopedRoot() { Common::clearRootOverride(); }
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string dataDir() const { return dir_.path() + "/opt/CorvantaAgent/programdata"; }

private:
    TempDir dir_;
};

} // namespace Corvanta::Test
