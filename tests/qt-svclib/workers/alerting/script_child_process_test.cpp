#include "qt-svclib/workers/alerting/script_child_process.h"

#include "qt-svclib/workers/base/q_scripting_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Corvanta::AgentLib::AsyncConditionScripts::ScriptChildProcess;
using Corvanta::Test::TempDir;

namespace {

class Fds {
public:
    Fds(const std::string& out, const char* in = "/dev/null")
        : in_(::open(in, O_RDONLY | O_CLOEXEC)), out_(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
    }
    ~Fds()
    {
        ::close(in_);
        ::close(out_);
    }
    int in() const { return in_; }
    int out() const { return out_; }

private:
    int in_;
    int out_;
};

ScriptChildProcess::Request shell(const std::string& code, const Fds& fds, const std::string& dir)
{
    ScriptChildProcess::Request request;
    request.program = "/bin/sh";
    request.arguments = {"-c", code};
    request.environment = {"PATH=/usr/bin:/bin", "ONLY_CHILD=yes"};
    request.workingDirectory = dir;
    request.standardInput = fds.in();
    request.standardOutput = fds.out();
    return request;
}

// Live (not zombie) members of a process group, from /proc; waits up to 2 s
// for them to go, since a killed process ends asynchronously.
bool groupAlive(pid_t group)
{
    for (int round = 0; round < 40; ++round) {
        bool alive = false;
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                const std::string stat = Corvanta::Test::readFile(std::string("/proc/") + e->d_name + "/stat");
                const auto close = stat.rfind(')');
                char state = 0;
                int ppid = 0;
                int pgrp = 0;
                if (close != std::string::npos &&
                    std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                    state != 'Z' && state != 'X')
                    alive = true;
            }
            ::closedir(d);
        }
        if (!alive)
            return false;
        ::usleep(50000);
    }
    return true;
}

// Runs `code` to its end; returns its merged output.
std::string runToEnd(ScriptChildProcess& child, const std::string& code, const TempDir& dir)
{
    const std::string out = dir.file("out.txt");
    {
        Fds fds(out);
        EXPECT_TRUE(child.start(shell(code, fds, dir.path()))) << child.errorText();
    }
    EXPECT_TRUE(child.waitForFinished(10000));
    return Corvanta::Test::readFile(out);
}

} // namespace

TEST(ScriptChildProcess, RunsWithItsOwnEnvironmentFolderGroupAndOutput)
{
    TempDir dir;
    ScriptChildProcess child;
    EXPECT_EQ(child.state(), ScriptChildProcess::NotRunning);
    EXPECT_FALSE(child.waitForFinished(0)); // nothing started
    const std::string text = runToEnd(child,
                                      "echo \"env=$ONLY_CHILD home=${HOME:-none} pwd=$(pwd)\"\n"
                                      "echo err >&2\n"
                                      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader\n"
                                      "read line; echo \"read=$?\"\n"
                                      "exit 7",
                                      dir);
    EXPECT_EQ(text, "env=yes home=none pwd=" + dir.path() + "\nerr\nleader\nread=1\n");
    EXPECT_EQ(child.state(), ScriptChildProcess::NotRunning);
    EXPECT_FALSE(child.crashed());
    EXPECT_EQ(child.exitCode(), 7);
    EXPECT_TRUE(child.waitForFinished(0)); // the end stays known
    EXPECT_FALSE(child.signalGroup(0));    // reaped, and nothing else in its group
}

TEST(ScriptChildProcess, TheChildGetsDefaultSignalsAndAnEmptyMask)
{
    TempDir dir;
    // This thread blocks SIGTERM and the process ignores SIGUSR1 while the
    // child starts; neither may reach the script.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);

    // The program reads its own state: a shell would change its mask
    // around the commands it starts.
    const std::string out = dir.file("out.txt");
    ScriptChildProcess child;
    {
        Fds fds(out);
        auto request = shell("", fds, dir.path());
        request.program = "/bin/grep";
        request.arguments = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
        EXPECT_TRUE(child.start(request)) << child.errorText();
    }
    EXPECT_TRUE(child.waitForFinished(10000));
    const std::string text = Corvanta::Test::readFile(out);
    ::sigaction(SIGUSR1, &before, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ScriptChildProcess, StartFailuresAreReportedAtOnce)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        std::string folder;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"missing program", "/no/such/shell", dir.path(), "execve: No such file or directory"},
        {"missing working folder", "/bin/sh", dir.file("gone"), "chdir: No such file or directory"},
        {"relative program", "sh", dir.path(), "no program path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fds fds(dir.file("out.txt"));
        auto request = shell("exit 0", fds, c.folder);
        request.program = c.program;
        ScriptChildProcess child;
        EXPECT_FALSE(child.start(request));
        EXPECT_EQ(child.error(), ScriptChildProcess::FailedToStart);
        EXPECT_EQ(child.errorText(), c.text);
        EXPECT_EQ(child.state(), ScriptChildProcess::NotRunning);
        EXPECT_EQ(child.processId(), 0);
        EXPECT_FALSE(child.waitForFinished(100));
    }
}

TEST(ScriptChildProcess, TimeOutThenSignalAndDestruction)
{
    TempDir dir;
    Fds fds(dir.file("out.txt"));
    ScriptChildProcess child;
    ASSERT_TRUE(child.start(shell("sleep 30", fds, dir.path())));
    EXPECT_EQ(child.state(), ScriptChildProcess::Starting);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.waitForFinished(200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(child.state(), ScriptChildProcess::Running);
    EXPECT_EQ(child.error(), ScriptChildProcess::Timedout);
    ASSERT_TRUE(child.signalGroup(SIGKILL));
    EXPECT_TRUE(child.waitForFinished(5000));
    EXPECT_TRUE(child.crashed());
    EXPECT_EQ(child.error(), ScriptChildProcess::Crashed);
    EXPECT_EQ(child.exitCode(), SIGKILL);

    // A child still running when its owner goes is killed with its group
    // and reaped.
    pid_t group = 0;
    {
        ScriptChildProcess running;
        ASSERT_TRUE(running.start(shell("sleep 30 & sleep 30", fds, dir.path())));
        group = running.processId();
        ASSERT_GT(group, 0);
    }
    EXPECT_FALSE(groupAlive(group));
    EXPECT_NE(::waitpid(group, nullptr, WNOHANG), group); // nothing left to reap
}

TEST(ScriptChildProcess, RunsAsAnAccountWithItsGroupsOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching accounts needs root";
    LocalAccount nobody;
    ASSERT_TRUE(lookupLocalAccount("nobody", nobody));
    TempDir dir;
    // The root group as a supplementary group of this process: none of it
    // may survive in the child.
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    ASSERT_EQ(::getgroups(static_cast<int>(saved.size()), saved.data()), static_cast<int>(saved.size()));
    const gid_t rootGroup = 0;
    ASSERT_EQ(::setgroups(1, &rootGroup), 0);
    ::chmod(dir.path().c_str(), 0755); // the account's shell may stay in the folder it cannot write

    const std::string out = dir.file("out.txt");
    ScriptChildProcess child;
    bool started = false;
    {
        Fds fds(out);
        auto request = shell("id -u; id -G; id -ru", fds, dir.path());
        request.account = &nobody;
        started = child.start(request);
    }
    const bool ended = started && child.waitForFinished(10000);
    ::setgroups(saved.size(), saved.data());
    ASSERT_TRUE(started) << child.errorText();
    ASSERT_TRUE(ended);
    EXPECT_EQ(child.exitCode(), 0);
    std::string groups;
    for (gid_t g : nobody.groups)
        groups += (groups.empty() ? "" : " ") + std::to_string(g);
    const std::string uid = std::to_string(nobody.uid);
    EXPECT_EQ(Corvanta::Test::readFile(out), uid + "\n" + groups + "\n" + uid + "\n");
    // Only the child changed its account.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getuid(), 0u);
}

TEST(ScriptChildProcess, ManyThreadsStartChildrenAtOnce)
{
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kRuns = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                const std::string out = dir.file("out-" + std::to_string(t) + "-" + std::to_string(r));
                ScriptChildProcess child;
                {
                    Fds fds(out);
                    if (!child.start(shell("echo " + std::to_string(t * 100 + r) + "; exit " + std::to_string(r), fds,
                                           dir.path())))
                        continue;
                }
                if (child.waitForFinished(10000) && !child.crashed() && child.exitCode() == r &&
                    Corvanta::Test::readFile(out) == std::to_string(t * 100 + r) + "\n")
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kThreads * kRuns);
}
