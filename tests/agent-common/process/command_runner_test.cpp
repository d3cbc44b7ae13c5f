// The system command runner against small shell scripts written into a
// temporary folder: what reaches the child, what comes back, and that nothing
// outlives a time-out.

#include "agent-common/process/command_runner.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

using Corvanta::Common::CommandOptions;
using Corvanta::Common::CommandResult;
using Corvanta::Common::SystemCommandRunner;
using Corvanta::Test::TempDir;

namespace {

class CommandRunnerTest : public ::testing::Test {
protected:
    QString script(const std::string& name, const std::string& body)
    {
        return QString::fromStdString(dir.write(name, "#!/bin/sh\n" + body, 0755));
    }
    CommandResult run(const QString& program, const QStringList& args = {}, int timeoutMs = 5000,
                      CommandOptions options = {})
    {
        return runner.run(program, args, timeoutMs, options);
    }

    TempDir dir;
    SystemCommandRunner runner;
};

// A process is gone once it no longer exists or only waits as a zombie for
// a parent that is not us.
bool gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(CommandRunnerTest, OutcomesOfAChild)
{
    struct Case {
        const char* name;
        std::string body;
        bool merge;
        int timeoutMs;
        QByteArray out;
        QByteArray err;
        int exitCode;
        bool crashed;
        bool timedOut;
    };
    const Case cases[] = {
        {"success", "echo hello\n", true, 5000, "hello\n", "", 0, false, false},
        {"exit code kept with output", "echo part\nexit 3\n", true, 5000, "part\n", "", 3, false, false},
        {"merged channels interleave", "echo a\necho b >&2\necho c\n", true, 5000, "a\nb\nc\n", "", 0, false, false},
        {"separate channels", "echo a\necho b >&2\n", false, 5000, "a\n", "b\n", 0, false, false},
        {"signal is the exit code", "kill -TERM $$\n", true, 5000, "", "", SIGTERM, true, false},
        {"time-out keeps what arrived", "echo early\nexec sleep 5\n", true, 300, "early\n", "", SIGKILL, true, true},
        {"no limit waits for the end", "sleep 0.2\necho late\n", true, -1, "late\n", "", 0, false, false},
        {"time-out 0 does not wait", "exec sleep 5\n", true, 0, "", "", SIGKILL, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandOptions options;
        options.mergeChannels = c.merge;
        const CommandResult r = run(script("s.sh", c.body), {}, c.timeoutMs, options);
        EXPECT_FALSE(r.failedToStart);
        EXPECT_GT(r.pid, 0);
        EXPECT_EQ(r.standardOutput, c.out);
        EXPECT_EQ(r.standardError, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.crashed, c.crashed);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.succeeded(), c.exitCode == 0 && !c.crashed && !c.timedOut);
        EXPECT_TRUE(gone(static_cast<pid_t>(r.pid)));
    }
}

TEST_F(CommandRunnerTest, StartFailures)
{
    const QString notExecutable = QString::fromStdString(dir.write("plain.sh", "#!/bin/sh\necho no\n", 0644));
    struct Case {
        const char* name;
        QString program;
        QString reason;
    };
    const Case cases[] = {
        {"empty name", QString(), "No program defined"},
        {"not on the search path", "corvanta-no-such-program-x", "execve: No such file or directory"},
        {"missing path", QString::fromStdString(dir.file("missing")), "execve: No such file or directory"},
        {"not executable", notExecutable, "execve: Permission denied"},
        {"a directory", QString::fromStdString(dir.path()), "execve: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = run(c.program, {"a"});
        EXPECT_TRUE(r.failedToStart);
        EXPECT_EQ(r.errorText, c.reason);
        EXPECT_EQ(r.pid, 0);
        EXPECT_FALSE(r.succeeded());
        EXPECT_TRUE(r.standardOutput.isEmpty());
    }
}

TEST_F(CommandRunnerTest, ArgumentsArriveOneByOneAndUntouched)
{
    const QStringList args{"two words", "it's \"quoted\"", "", "$HOME", "*", "a\\b", "semi;colon", "ünï"};
    const CommandResult r = run(script("args.sh", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"), args);
    EXPECT_EQ(r.standardOutput,
              QByteArray("<two words>\n<it's \"quoted\">\n<>\n<$HOME>\n<*>\n<a\\b>\n<semi;colon>\n") + QString("<ünï>\n").toUtf8());
}

TEST_F(CommandRunnerTest, ChildEnvironmentOnly)
{
    Corvanta::Test::ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
    Corvanta::Test::ScopedEnv marker("CORVANTA_TEST_PARENT", "kept");
    const QString env = script("env.sh", "printf '%s|%s|%s\\n' \"$LC_ALL\" \"$CORVANTA_TEST_PARENT\" \"$EXTRA\"\n");

    EXPECT_EQ(run(env).standardOutput, "C|kept|\n");

    CommandOptions options;
    options.environment = {{"EXTRA", "x y"}, {"CORVANTA_TEST_PARENT", "replaced"}};
    EXPECT_EQ(run(env, {}, 5000, options).standardOutput, "C|replaced|x y\n");

    options = {};
    options.cLocale = false;
    EXPECT_EQ(run(env, {}, 5000, options).standardOutput, "de_DE.UTF-8|kept|\n");

    EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE.UTF-8");
    EXPECT_STREQ(std::getenv("CORVANTA_TEST_PARENT"), "kept");
    EXPECT_EQ(std::getenv("EXTRA"), nullptr);
}

TEST_F(CommandRunnerTest, TimeOutKillsTheChildAndWhatItStarted)
{
    const std::string pidFile = dir.file("grandchild.pid");
    const QString program =
        script("tree.sh", "sleep 30 &\necho $! > '" + pidFile + "'\necho started\nwait\n");
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = run(program, {}, 300);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.standardOutput, "started\n");
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(gone(static_cast<pid_t>(r.pid)));
    const pid_t grandchild = std::stoi(Corvanta::Test::readFile(pidFile));
    EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(2)));
}

// The caller hears of the child while it runs, with the process group the
// child leads; the child's own view of its group agrees.
TEST_F(CommandRunnerTest, TheCallerHearsOfTheChildsGroupWhileItRuns)
{
    const std::string groupFile = dir.file("group");
    const std::string release = dir.file("release");
    const QString program = script("group.sh", "cut -d' ' -f5 /proc/$$/stat > '" + groupFile +
                                                   "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\n");
    CommandOptions options;
    std::vector<qint64> heard;
    bool ranWhenHeard = false;
    options.started = [&](qint64 pid) {
        heard.push_back(pid);
        ranWhenHeard = !gone(static_cast<pid_t>(pid)) && ::getpgid(static_cast<pid_t>(pid)) == pid;
        std::ofstream(release) << "go";
    };
    const CommandResult r = run(program, {}, 5000, options);
    EXPECT_TRUE(r.succeeded()) << r.standardOutput.toStdString();
    ASSERT_EQ(heard, std::vector<qint64>{r.pid});
    EXPECT_TRUE(ranWhenHeard);
    EXPECT_EQ(Corvanta::Test::readFile(groupFile), std::to_string(r.pid) + "\n");

    // A program that cannot start is never heard of.
    heard.clear();
    EXPECT_TRUE(run(QString::fromStdString(dir.file("missing")), {}, 5000, options).failedToStart);
    EXPECT_TRUE(heard.empty());
}

TEST_F(CommandRunnerTest, EndOfChildEndsTheWaitEvenWhenADescendantKeepsTheOutputOpen)
{
    const std::string pidFile = dir.file("background.pid");
    const QString program = script("bg.sh", "sleep 30 &\necho $! > '" + pidFile + "'\necho done\n");
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = run(program, {}, 10000);
    const auto took = std::chrono::steady_clock::now() - start;
    const pid_t background = std::stoi(Corvanta::Test::readFile(pidFile));
    ::kill(background, SIGKILL); // started by this test

    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "done\n");
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(CommandRunnerTest, LargeOutputOnBothChannelsDoesNotBlock)
{
    const QString program =
        script("big.sh", "head -c 3000000 /dev/zero | tr '\\0' a\nhead -c 2000000 /dev/zero | tr '\\0' b >&2\n");
    CommandOptions options;
    options.mergeChannels = false;
    const CommandResult r = run(program, {}, 10000, options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 3000000);
    EXPECT_EQ(r.standardOutput.count('a'), 3000000);
    EXPECT_EQ(r.standardError.size(), 2000000);
}

TEST_F(CommandRunnerTest, DiscardedOutputAndCappedStandardError)
{
    const std::string marker = dir.file("stdout-target");
    // The child learns where its standard output points; with discard it is
    // the null device, and nothing of it comes back.
    const QString program = script("mixed.sh", "target=$(readlink /proc/$$/fd/1)\necho \"$target\" > '" + marker +
                                                   "'\nhead -c 300000 /dev/zero | tr '\\0' o\n"
                                                   "head -c 5000 /dev/zero | tr '\\0' e >&2\nexit 3\n");
    CommandOptions options;
    options.mergeChannels = false;
    options.discardStandardOutput = true;
    options.maxStandardErrorBytes = 1024;
    const CommandResult r = run(program, {}, 10000, options);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(r.standardOutput.isEmpty());
    EXPECT_EQ(r.standardError, QByteArray(1024, 'e'));
    EXPECT_EQ(Corvanta::Test::readFile(marker), "/dev/null\n");

    // Merged and discarded: both channels go to the null device.
    CommandOptions merged;
    merged.discardStandardOutput = true;
    const CommandResult m = run(program, {}, 10000, merged);
    EXPECT_EQ(m.exitCode, 3);
    EXPECT_TRUE(m.standardOutput.isEmpty());
    EXPECT_TRUE(m.standardError.isEmpty());
}

TEST_F(CommandRunnerTest, CancellationKillsTheChildAndItsGroup)
{
    const std::string pidFile = dir.file("cancel-grandchild.pid");
    const QString program = script("long.sh", "sleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
    std::atomic<bool> cancel{false};
    CommandOptions options;
    options.cancel = &cancel;
    std::thread raiser([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = run(program, {}, -1, options);
    const auto took = std::chrono::steady_clock::now() - start;
    raiser.join();

    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(took, std::chrono::milliseconds(1300));
    EXPECT_TRUE(gone(static_cast<pid_t>(r.pid)));
    const pid_t grandchild = std::stoi(Corvanta::Test::readFile(pidFile));
    EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(2)));

    // A flag that is already raised ends the run at once; an unraised one
    // leaves a normal run alone.
    const CommandResult early = run(script("quick.sh", "sleep 5\n"), {}, -1, options);
    EXPECT_TRUE(early.cancelled);
    cancel = false;
    const CommandResult normal = run(script("ok.sh", "echo fine\n"), {}, 5000, options);
    EXPECT_TRUE(normal.succeeded());
    EXPECT_FALSE(normal.cancelled);
    EXPECT_EQ(normal.standardOutput, "fine\n");
}

TEST_F(CommandRunnerTest, StandardInputStaysOpenAndEmpty)
{
    // A reader waits for input that never comes (until the time-out); one that
    // checks for end of input would see none.
    const CommandResult r = run(script("read.sh", "read line\necho \"got:$line\"\n"), {}, 300);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.standardOutput.isEmpty());
}

TEST_F(CommandRunnerTest, CallsOnSeveralThreadsStayApart)
{
    const QString program = script("id.sh", "sleep 0.1\necho \"$1\"\n");
    std::vector<std::thread> threads;
    std::vector<QByteArray> outputs(6);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            SystemCommandRunner own;
            outputs[static_cast<std::size_t>(i)] =
                own.run(program, {QString::number(i)}, 5000, CommandOptions{}).standardOutput;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(outputs[static_cast<std::size_t>(i)], QByteArray::number(i) + "\n");
}

TEST(CommandRunnerSeam, ScopedReplacementIsRestored)
{
    struct Canned : Corvanta::Common::ICommandRunner {
        CommandResult run(const QString&, const QStringList&, int, const CommandOptions&) override
        {
            CommandResult r;
            r.standardOutput = "canned";
            return r;
        }
    };
    const auto before = Corvanta::Common::sharedCommandRunner();
    {
        Corvanta::Common::ScopedCommandRunner scope(std::make_shared<Canned>());
        EXPECT_EQ(Corvanta::Common::commandRunner().run("anything", {}, 0, {}).standardOutput, "canned");
    }
    EXPECT_EQ(Corvanta::Common::sharedCommandRunner(), before);
    Corvanta::Common::setCommandRunner(nullptr);
    EXPECT_NE(dynamic_cast<SystemCommandRunner*>(&Corvanta::Common::commandRunner()), nullptr);
}

} // namespace
