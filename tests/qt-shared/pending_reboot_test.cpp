// Pending reboot per distribution family: the Debian flag file, zypper's exit
// code on SUSE, needs-restarting (or its dnf plugin) on Red Hat; the latch.

#include "qt-shared/platform_seams.h"
#include "qt-shared/utils.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include "platform_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using Corvanta::Test::FakeAnswer;

namespace {

const char* kFlag = "var/run/reboot-required";

class PendingReboot : public ::testing::Test {
protected:
    void SetUp() override { Corvanta::Common::detail::resetRebootLatch(); }
    void TearDown() override { Corvanta::Common::detail::resetRebootLatch(); }

    Corvanta::Test::MachineTree tree;
};

} // namespace

TEST_F(PendingReboot, DebianFlagFileAndTheLatch)
{
    tree.write("etc/os-release", "ID=ubuntu\nID_LIKE=debian\n");
    EXPECT_FALSE(Utils::isRebootPending());

    tree.write(kFlag, "*** System restart required ***\n");
    EXPECT_TRUE(Utils::isRebootPending());

    // Once seen, a pending reboot stays pending for the process.
    ASSERT_EQ(::remove(tree.dir.file(kFlag).c_str()), 0);
    EXPECT_TRUE(Utils::isRebootPending());
}

TEST_F(PendingReboot, DebianMethodRunsNoProgram)
{
    Corvanta::Test::ScopedFakeCommands fake;
    tree.write("etc/os-release", "ID=debian\n");
    tree.write(kFlag, "");
    EXPECT_TRUE(Utils::isRebootPending());
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(PendingReboot, UnknownSystemUsesTheFlagFileAndADirectoryIsNoFlag)
{
    tree.write("etc/os-release", "ID=arch\n");
    ASSERT_EQ(::mkdir(tree.dir.file("var").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree.dir.file("var/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree.dir.file(kFlag).c_str(), 0755), 0);
    EXPECT_FALSE(Utils::isRebootPending());
    qint64 ctime = 77;
    EXPECT_FALSE(Utils::rebootRequiredFlagExists(ctime));
    EXPECT_EQ(ctime, 77) << "the out value is untouched without a flag file";
}

TEST_F(PendingReboot, FlagFileStatusChangeTime)
{
    const std::string path = tree.write(kFlag, "");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    qint64 ctime = 0;
    EXPECT_TRUE(Utils::rebootRequiredFlagExists(ctime));
    EXPECT_EQ(ctime, static_cast<qint64>(st.st_ctime));
}

TEST_F(PendingReboot, SuseAsksZypper)
{
    struct Case {
        const char* what;
        const char* osRelease;
        FakeAnswer zypper;
        bool pending;
        const char* line;
    };
    const Case cases[] = {
        {"opensuse, 102", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", FakeAnswer::exit(102), true,
         "zypper needs-rebooting: succeeded[true], pending_reboot[true], exit_code[102]"},
        {"opensuse, 0", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", FakeAnswer::exit(0), false,
         "zypper needs-rebooting: succeeded[true], pending_reboot[false], exit_code[0]"},
        {"zypper absent", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"suse\"\n", FakeAnswer::startFailure(), false,
         "zypper needs-rebooting: succeeded[false], pending_reboot[false]"},
        {"zypper crashed", "ID=\"opensuse-leap\"\nID_LIKE=\"suse\"\n", FakeAnswer::signal(11), false,
         "succeeded[false], pending_reboot[false]"},
        {"SLES named only by 'sles'", "ID=\"SLES\"\nID_LIKE=\"suse\"\n", FakeAnswer::exit(102), true,
         "pending_reboot[true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Common::detail::resetRebootLatch();
        tree.write("etc/os-release", c.osRelease);
        tree.write(kFlag, ""); // never consulted on SUSE
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("zypper", {"needs-rebooting"}, c.zypper);
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(Utils::isRebootPending(), c.pending);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        ASSERT_EQ(fake->calls().size(), 1u);
        EXPECT_FALSE(fake->calls()[0].options.cLocale) << "zypper runs with the agent's environment unchanged";
        EXPECT_EQ(fake->calls()[0].timeoutMs, 30000);
    }
}

TEST_F(PendingReboot, RedHatOnlyExitCodeOneIsPending)
{
    struct Case {
        const char* what;
        FakeAnswer needsRestarting;
        FakeAnswer dnf;
        bool pending;
        bool dnfUsed;
    };
    const Case cases[] = {
        {"needs-restarting 1", FakeAnswer::exit(1, "Reboot is required to fully utilize these updates.\n"),
         FakeAnswer::startFailure(), true, false},
        {"needs-restarting 0", FakeAnswer::exit(0, "No core libraries or services have been updated.\n"),
         FakeAnswer::startFailure(), false, false},
        {"needs-restarting usage error 2", FakeAnswer::exit(2), FakeAnswer::startFailure(), false, false},
        {"needs-restarting timed out", FakeAnswer::timeout(), FakeAnswer::startFailure(), false, false},
        {"needs-restarting crashed", FakeAnswer::signal(9), FakeAnswer::startFailure(), false, false},
        {"only the dnf plugin, 1", FakeAnswer::startFailure(), FakeAnswer::exit(1), true, true},
        {"only the dnf plugin, 0", FakeAnswer::startFailure(), FakeAnswer::exit(0), false, true},
    };
    tree.write("etc/os-release", "ID=\"rhel\"\nID_LIKE=\"fedora\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Common::detail::resetRebootLatch();
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("needs-restarting", {"-r"}, c.needsRestarting);
        fake->on("dnf", {"needs-restarting", "-r"}, c.dnf);
        EXPECT_EQ(Utils::isRebootPending(), c.pending);
        EXPECT_EQ(fake->wasCalled("dnf", {"needs-restarting", "-r"}), c.dnfUsed);
        EXPECT_TRUE(fake->callsOf("command").empty()) << "there is no `command` program to run";
    }
}

TEST_F(PendingReboot, RedHatWithoutAnyCheckToolSaysNoAndLogs)
{
    tree.write("etc/os-release", "ID=\"centos\"\n");
    Corvanta::Test::ScopedFakeCommands fake;
    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(Utils::isRebootPending());
    EXPECT_TRUE(log.contains("dnf not found")) << log.text();
    EXPECT_TRUE(fake->wasCalled("needs-restarting", {"-r"}));
    EXPECT_TRUE(fake->wasCalled("dnf", {"needs-restarting", "-r"}));
}
