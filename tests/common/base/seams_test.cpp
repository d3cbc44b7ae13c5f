// The process seams: relocation root, host-file reader, injectable clock.

#include "base/clock.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

using namespace Corvanta;

TEST(RootPaths, MapsAbsoluteProgramLocationsUnderTheRoot)
{
    {
        Corvanta::Test::ScopedEnv env("CORVANTA_ROOT", "/sandbox/root//");
        EXPECT_EQ(Common::rootedPath("/opt/CorvantaAgent/programdata"), "/sandbox/root/opt/CorvantaAgent/programdata");
        EXPECT_EQ(Common::rootedPath("/tmp/cfipc0"), "/sandbox/root/tmp/cfipc0");
        EXPECT_EQ(Common::rootedPath("relative/x"), "relative/x");
        Common::setRootOverride("/pinned");
        EXPECT_EQ(Common::programDataDir(), "/pinned/opt/CorvantaAgent/programdata");
        Common::clearRootOverride();
    }
    Corvanta::Test::ScopedEnv none("CORVANTA_ROOT", nullptr);
    EXPECT_EQ(Common::programFilesDir(), "/opt/CorvantaAgent/programfiles");
    Corvanta::Test::ScopedEnv slash("CORVANTA_ROOT", "/");
    EXPECT_EQ(Common::rootedPath("/etc/systemd/system"), "/etc/systemd/system");
}

TEST(HostFiles, ReadsFromTheFixtureRoot)
{
    Corvanta::Test::TempDir dir;
    dir.write("etc/os-release", "ID=debian\r\nVERSION_ID=\"12\"\n");
    dir.write("sys/class/net/eth0/address", "aa:bb\n");
    dir.write("sys/class/net/lo/address", "00:00\n");
    Common::ScopedHostRoot root(dir.path());

    EXPECT_EQ(Common::HostFiles::read("/etc/os-release").value(), "ID=debian\r\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(Common::HostFiles::readLines("/etc/os-release"), (std::vector<std::string>{"ID=debian", "VERSION_ID=\"12\""}));
    EXPECT_EQ(Common::HostFiles::list("/sys/class/net"), (std::vector<std::string>{"eth0", "lo"}));
    EXPECT_FALSE(Common::HostFiles::read("/etc/missing").has_value());
    EXPECT_EQ(Common::HostFiles::read("/etc/os-release", 4).value(), "ID=d");
}

TEST(Clock, ManualClockSleepsAdvanceBothClocksAndWallMovesAlone)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scoped(clock);
    const auto wall0 = Common::Clock::instance().now();
    const auto mono0 = Common::Clock::instance().steadyNow();
    Common::Clock::instance().sleepFor(std::chrono::hours(24));
    EXPECT_EQ(Common::Clock::instance().now() - wall0, std::chrono::hours(24));
    EXPECT_EQ(Common::Clock::instance().steadyNow() - mono0, std::chrono::hours(24));
    clock->setWall(wall0);
    EXPECT_EQ(Common::Clock::instance().now(), wall0);
    EXPECT_EQ(Common::Clock::instance().steadyNow() - mono0, std::chrono::hours(24));
    ASSERT_EQ(clock->sleeps().size(), 1u);
}

TEST(HostFiles, ReadsTheLinksOfAFolderUnderTheFixtureRoot)
{
    Corvanta::Test::TempDir dir;
    dir.write("proc/7/fd/.keep", "");
    const std::string fd = dir.path() + "/proc/7/fd/";
    ASSERT_EQ(::symlink("socket:[4711]", (fd + "10").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (fd + "2").c_str()), 0);
    ASSERT_EQ(::symlink("pipe:[9]", (fd + "0").c_str()), 0);
    Common::ScopedHostRoot root(dir.path());

    using Entries = std::vector<std::pair<std::string, std::string>>;
    // Sorted by name; an entry that is no link has no target; the same
    // targets as one readLink per entry.
    const Entries entries = Common::HostFiles::readLinks("/proc/7/fd");
    EXPECT_EQ(entries, (Entries{{".keep", ""}, {"0", "pipe:[9]"}, {"10", "socket:[4711]"}, {"2", "/dev/null"}}));
    for (const auto& [name, target] : entries)
        EXPECT_EQ(Common::HostFiles::readLink("/proc/7/fd/" + name), target) << name;
    EXPECT_TRUE(Common::HostFiles::readLinks("/proc/8/fd").empty());
}
