// What the updater does to the machine after the packages: which processes
// it ends, when it starts the agent's service, and the modes it sets in the
// installation tree.

#include "patcher_test_env.h"

#include "app/unix-patcher/patcher.h"

#include "base/host_files.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Corvanta::Patcher;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;
using Corvanta::Test::TempDir;
using Corvanta::Test::makeDirs;
using Corvanta::Test::writeFile;
using PatcherTest::modeOf;

namespace {

class RestartAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSignalSender([this](pid_t pid, int signal) {
            sent.emplace_back(pid, signal);
            return 0;
        });
        writeFile(agent, "running agent");
    }
    void TearDown() override { setSignalSender(nullptr); }

    // /proc/<pid>/exe of the fixture tree pointing at target.
    void process(const std::string& pid, const std::string& target)
    {
        makeDirs(host.file("proc/" + pid));
        ::symlink(target.c_str(), host.file("proc/" + pid + "/exe").c_str());
    }
    std::set<pid_t> signalledPids() const
    {
        std::set<pid_t> pids;
        for (const auto& s : sent) {
            EXPECT_EQ(s.second, SIGTERM);
            pids.insert(s.first);
        }
        return pids;
    }

    PatcherTest::Installation installation;
    TempDir host;
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    std::vector<std::pair<pid_t, int>> sent;
    const std::string agent = installation.program(kAgentProgram);
};

TEST_F(RestartAgent, OnlyProcessesOfTheInstalledAgentProgram)
{
    // The program that ran before the update, now under another name.
    const std::string previous = installation.programs + "/corvanta-dadezozo.old";
    writeFile(previous, "previous agent");
    const FileIdentity previousId = identityOf(QString::fromStdString(previous));
    ASSERT_TRUE(previousId.valid);
    const std::string copy = installation.settings.root().write("other/corvanta-dadezozo", "previous agent");

    process("100", agent);
    process("101", agent + " (deleted)");
    process("102", previous);
    process("103", copy);                                    // same name, other folder
    process("104", "/usr/bin/corvanta-dadezozo-patcher");    // not the agent
    process("105", installation.programs + "/corvanta-dadezozo-patcher");
    process("106", agent + ".bak");
    process(std::to_string(::getpid()), agent);              // never itself
    makeDirs(host.file("proc/self"));
    makeDirs(host.file("proc/sys"));

    QtMessageCapture qt;
    EXPECT_EQ(restartAgent(previousId), 3);
    EXPECT_EQ(signalledPids(), (std::set<pid_t>{100, 101, 102}));
    EXPECT_TRUE(qt.contains("Restart agent"));

    sent.clear();
    EXPECT_EQ(restartAgent(), 2); // without the previous program's identity
    EXPECT_EQ(signalledPids(), (std::set<pid_t>{100, 101}));
}

TEST_F(RestartAgent, NoProcessListNoSignal)
{
    EXPECT_EQ(restartAgent(identityOf(QString::fromStdString(agent))), 0);
    EXPECT_TRUE(sent.empty());
}

TEST(AgentService, StartedOnlyWhenTheStatusSaysItIsDown)
{
    struct Case {
        const char* name;
        FakeAnswer status;
        bool started;
    } cases[] = {
        {"running", FakeAnswer::output("* corvanta-agent.service\n   Active: active (running) since Mon\n"), false},
        {"dead", FakeAnswer::exit(3, "* corvanta-agent.service\n   Active: inactive (dead)\n"), true},
        {"failed", FakeAnswer::exit(3, "   Active: failed (Result: exit-code) since Mon\n"), true},
        {"error", FakeAnswer::exit(3, "Active: error\n"), true},
        {"restarting", FakeAnswer::output("   Active: activating (auto-restart)\n"), false},
        {"no state word", FakeAnswer::output("   Active:\n"), false},
        {"no Active line", FakeAnswer::exit(4, "Unit corvanta-agent.service could not be found.\n"), false},
        {"first line only", FakeAnswer::output("Active: active (running)\nActive: failed\n"), false},
        {"state word in upper case", FakeAnswer::output("Active: INACTIVE\n"), false},
        {"systemctl missing", FakeAnswer::startFailure(), false},
    };
    for (const Case& c : cases) {
        ScopedFakeCommands fake;
        QtMessageCapture qt;
        fake->on("systemctl", {"status", "corvanta-agent"}, c.status);
        fake->on("systemctl", {"start", "corvanta-agent.service"}, FakeAnswer::output("started\n"));
        ensureAgentServiceRunning();
        EXPECT_EQ(fake->callsOf("systemctl").size(), c.started ? 2u : 1u) << c.name;
        EXPECT_EQ(fake->wasCalled("systemctl", {"start", "corvanta-agent.service"}), c.started) << c.name;
        EXPECT_EQ(qt.contains("Agent offline. Systemctl Output: "), c.started) << c.name;
        EXPECT_EQ(qt.contains("Restarting agent result started"), c.started) << c.name << qt.text();
    }
}

TEST(InstallationSweep, WritableDirectoriesBecome0755ExceptTheUsersFolders)
{
    PatcherTest::Installation installation;
    const std::string& top = installation.root;
    auto dir = [&](const std::string& relative, int mode) {
        const std::string path = top + "/" + relative;
        makeDirs(path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string programs = dir("programfiles", 0777);
    const std::string deep = dir("programdata/a/b/c", 0775);
    const std::string privateDir = dir("programdata/tmp", 0700);
    const std::string groupOnly = dir("programdata/storage", 0750);
    const std::string logs = dir("programdata/logs", 0777);
    const std::string vrbar = dir("programdata/logs/vrbar", 0777);
    const std::string vrbarInner = dir("programdata/logs/vrbar/alice", 0777);
    const std::string vrdialog = dir("programdata/logs/vrdialog", 01777);
    const std::string file = top + "/programdata/wide.txt";
    writeFile(file, "x");
    ::chmod(file.c_str(), 0777);
    // Links: a loop, one leading out of the tree, one to nothing.
    ::symlink("..", (top + "/programdata/a/loop").c_str());
    const std::string outside = installation.settings.root().file("outside");
    makeDirs(outside);
    ::chmod(outside.c_str(), 0777);
    ::symlink(outside.c_str(), (top + "/programdata/out").c_str());
    ::symlink((top + "/gone").c_str(), (top + "/programdata/dangling").c_str());
    ::chmod(top.c_str(), 0770);

    QtMessageCapture qt;
    EXPECT_TRUE(checkInstallDirectoryPermissions());
    EXPECT_EQ(modeOf(programs), 0755);
    EXPECT_EQ(modeOf(top + "/programdata/a"), 0755);
    EXPECT_EQ(modeOf(deep), 0755);
    EXPECT_EQ(modeOf(privateDir), 0700);
    EXPECT_EQ(modeOf(groupOnly), 0750);
    EXPECT_EQ(modeOf(logs), 0755);
    EXPECT_EQ(modeOf(vrbar), 0777);
    EXPECT_EQ(modeOf(vrbarInner), 0777);
    EXPECT_EQ(modeOf(vrdialog), 01777);
    EXPECT_EQ(modeOf(file), 0777);
    EXPECT_EQ(modeOf(outside), 0777);
    EXPECT_EQ(modeOf(top), 0770);
    EXPECT_TRUE(qt.contains("Sub-Directory " + top + "/programdata/dangling doesn't exist. Bad pathing")) << qt.text();
}

TEST(InstallationSweep, MissingTreeIsReported)
{
    TempDir empty;
    Corvanta::Common::setRootOverride(empty.path());
    QtMessageCapture qt;
    EXPECT_FALSE(checkInstallDirectoryPermissions());
    EXPECT_TRUE(qt.contains("Unorthodox installation location, unable to verify permissions"));
    Corvanta::Common::clearRootOverride();
}

TEST(PatcherUninstallScripts, MadeExecutableButNeverThroughALink)
{
    PatcherTest::Installation installation;
    const std::string rpm = installation.program("vemra-rpm-harakiri.sh");
    const std::string deb = installation.program("vemra-deb-harakiri.sh");
    writeFile(rpm, "#!/bin/sh\n");
    ::chmod(rpm.c_str(), 0600);
    writeFile(deb, "#!/bin/sh\n");
    ::chmod(deb.c_str(), 0777);
    const std::string outside = installation.settings.root().write("shadow", "secret", 0600);
    ::symlink(outside.c_str(), installation.program("vemra-deb-uninstall.sh").c_str());

    fixScriptPermissions();
    EXPECT_EQ(modeOf(rpm), 0755);
    EXPECT_EQ(modeOf(deb), 0755);
    EXPECT_EQ(modeOf(outside), 0600);
    EXPECT_FALSE(PatcherTest::exists(installation.program("vemra-rpm-uninstall.sh")));
}

} // namespace
