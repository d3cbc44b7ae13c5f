// Processes found and ended by the mark of their run: in a recorded /proc
// tree (names that are no pid, unreadable environments, the test's own
// process), and for real children of this test that left their process group
// and session.

#include "agent-common/process/run_marks.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Corvanta::Common::endProcessesWithRunMark;
using Corvanta::Common::kRunMarkVariable;
using Corvanta::Common::newRunMark;
using Corvanta::Common::processesWithRunMark;

namespace {

std::string environ(std::initializer_list<std::string> entries)
{
    std::string out;
    for (const std::string& e : entries)
        out += e + std::string(1, '\0');
    return out;
}

TEST(RunMarks, MarksAreNewEachTime)
{
    const std::string a = newRunMark();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, newRunMark());
}

TEST(RunMarks, FoundInARecordedProcTree)
{
    Corvanta::Test::TempDir proc;
    const std::string var = kRunMarkVariable;
    proc.write("101/environ", environ({"PATH=/bin", var + "=aaaa", "HOME=/root"}));
    proc.write("102/environ", environ({var + "=bbbb"}));
    proc.write("103/environ", environ({var + "=aaaab", "X=" + var + "=aaaa"})); // neither is the entry
    proc.write("104/environ", environ({var + "=cccc"}));
    proc.write("self/environ", environ({var + "=aaaa"}));  // not a pid
    proc.write("105x/environ", environ({var + "=aaaa"}));  // not a pid
    proc.write(std::to_string(::getpid()) + "/environ", environ({var + "=aaaa"})); // ourselves
    proc.write("106/status", "no environment file");

    EXPECT_EQ(processesWithRunMark({"aaaa", "bbbb"}, proc.path()), (std::vector<pid_t>{101, 102}));
    EXPECT_EQ(processesWithRunMark({"cccc"}, proc.path()), std::vector<pid_t>{104});
    EXPECT_TRUE(processesWithRunMark({"dddd"}, proc.path()).empty());
    EXPECT_TRUE(processesWithRunMark({""}, proc.path()).empty()) << "an empty mark marks nothing";
    EXPECT_TRUE(processesWithRunMark({}, proc.path()).empty());
}

// A child of this test that runs `script` with the mark in its environment,
// in a session of its own (so a process-group kill of ours never reaches it).
pid_t startMarked(const std::string& mark, const char* script)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
        char* const env[] = {const_cast<char*>(entry.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
        ::execve("/bin/sh", argv, env);
        ::_exit(127);
    }
    return pid;
}

bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(RunMarks, EndsEveryProcessOfTheRunAndNothingElse)
{
    const std::string mark = newRunMark();
    const std::string other = newRunMark();
    // The shell starts a grandchild that moves to a session of its own.
    const pid_t marked = startMarked(mark, "setsid sleep 30 & exec sleep 30");
    const pid_t bystander = startMarked(other, "exec sleep 30");
    ASSERT_TRUE(waitUntil([&] { return processesWithRunMark({mark}).size() == 2; }))
        << processesWithRunMark({mark}).size();
    // Its mark shows once it has started its program.
    ASSERT_TRUE(waitUntil([&] { return processesWithRunMark({other}) == std::vector<pid_t>{bystander}; }))
        << processesWithRunMark({other}).size();

    EXPECT_EQ(endProcessesWithRunMark({mark}), 2);
    int status = 0;
    ASSERT_EQ(::waitpid(marked, &status, 0), marked);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The grandchild is reaped by init (or the nearest subreaper) in its time.
    EXPECT_TRUE(waitUntil([&] { return processesWithRunMark({mark}).empty(); }));
    EXPECT_EQ(endProcessesWithRunMark({mark}), 0);

    EXPECT_EQ(processesWithRunMark({other}), std::vector<pid_t>{bystander}) << "another run is left alone";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
}

} // namespace
