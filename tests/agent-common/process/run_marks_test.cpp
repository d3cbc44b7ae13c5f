// Processes found and ended by the mark of their run: in a recorded /proc
// tree (names that are no pid, unreadable environments, the test's own
// process), and for real children of this test that left their process group
// and session; a run's engines found by the mark and the recorded process
// groups (or, with none recorded, the groups the marked processes lead
// without leading a session), in a recorded tree and for real children.

#include "agent-common/process/run_marks.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Corvanta::Common::endEngineProcesses;
using Corvanta::Common::endProcessesWithRunMark;
using Corvanta::Common::engineProcesses;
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

// The part of /proc/<pid>/stat that is read: pid, (name), state, parent,
// process group, session, and a few fields more.
std::string stat(int pid, const std::string& name, int group, int session)
{
    return std::to_string(pid) + " (" + name + ") S 1 " + std::to_string(group) + " " + std::to_string(session) +
           " 0 -1 4194560 100 0 0 0\n";
}

TEST(RunMarks, EnginesFoundInARecordedProcTreeByMarkAndProcessGroup)
{
    Corvanta::Test::TempDir proc;
    const std::string var = kRunMarkVariable;
    auto process = [&](int pid, const std::string& mark, int group, int session, const std::string& name = "engine") {
        proc.write(std::to_string(pid) + "/environ", environ({"PATH=/bin", var + "=" + mark}));
        proc.write(std::to_string(pid) + "/stat", stat(pid, name, group, session));
    };
    // Run "aaaa", its engine's group 200 on record.
    process(200, "aaaa", 200, 100);
    process(201, "aaaa", 200, 100, "apt get) S 1 999 999 (x"); // a name that looks like fields
    process(202, "aaaa", 202, 202);                            // a service in a session of its own
    process(203, "bbbb", 200, 100);                            // another run's process in that group
    proc.write("204/environ", environ({"PATH=/bin"}));         // unmarked, in the group
    proc.write("204/stat", stat(204, "sh", 200, 100));
    process(205, "aaaa", 205, 100);                            // leads a group that is not on record
    // Run "bbbb", nothing on record: the groups its processes lead without
    // leading a session stand for its engines.
    process(300, "bbbb", 300, 100);
    process(301, "bbbb", 300, 100);
    process(302, "bbbb", 302, 302); // a service
    process(303, "bbbb", 302, 302);
    proc.write("304/environ", environ({var + "=bbbb"})); // no readable state
    process(305, "bbbb", 200, 100); // in the group another run's engine leads

    struct Case {
        const char* name;
        std::vector<Corvanta::Common::RunEngines> runs;
        std::vector<std::vector<pid_t>> found;
    } cases[] = {
        {"groups on record", {{"aaaa", {200}}}, {{200, 201}}},
        {"nothing on record", {{"bbbb", {}}}, {{300, 301}}},
        {"both runs", {{"bbbb", {}}, {"aaaa", {200}}}, {{300, 301}, {200, 201}}},
        {"a group with no process of the run", {{"aaaa", {400}}}, {{}}},
        {"an empty mark", {{"", {200}}}, {{}}},
        {"no run", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engineProcesses(c.runs, proc.path()), c.found);
    }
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

// True when the run has exactly `count` processes and each of them runs
// sleep: every fork and exec of the test's shells is done, so what is found
// and ended is the settled picture (a process caught between fork and exec
// may not show its environment for a moment).
bool settled(const std::string& mark, std::size_t count)
{
    const std::vector<pid_t> pids = processesWithRunMark({mark});
    if (pids.size() != count)
        return false;
    for (const pid_t pid : pids)
        if (Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/comm") != "sleep\n")
            return false;
    return true;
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
    ASSERT_TRUE(waitUntil([&] { return settled(mark, 2); })) << processesWithRunMark({mark}).size();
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

// The engine as the agent starts it (a process group of its own in the
// agent's session) with a child in its group and a service it started in a
// session of its own: the engine and its child are found and ended, the
// service never, whether the group is on record or not.
TEST(RunMarks, EnginesAreEndedWithoutTheServicesTheyStarted)
{
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "group on record" : "nothing on record");
        const std::string mark = newRunMark();
        Corvanta::Test::TempDir files;
        const std::string servicePid = files.file("service.pid");
        const std::string script = "setsid sh -c 'echo $$ > " + servicePid + "; exec sleep 30' & sleep 30 & exec sleep 30";
        const pid_t engine = ::fork();
        if (engine == 0) {
            ::setpgid(0, 0);
            const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
            char* const env[] = {const_cast<char*>(entry.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                  const_cast<char*>(script.c_str()), nullptr};
            ::execve("/bin/sh", argv, env);
            ::_exit(127);
        }
        ::setpgid(engine, engine);
        const std::vector<Corvanta::Common::RunEngines> runs{
            {mark, recorded ? std::vector<pid_t>{engine} : std::vector<pid_t>{}}};
        ASSERT_TRUE(waitUntil([&] { return settled(mark, 3); })) << processesWithRunMark({mark}).size();
        ASSERT_TRUE(waitUntil([&] { return !Corvanta::Test::readFile(servicePid).empty(); }));
        const pid_t service = static_cast<pid_t>(std::stol(Corvanta::Test::readFile(servicePid)));
        const std::vector<pid_t> found = engineProcesses(runs).at(0);
        EXPECT_EQ(found.size(), 2u);
        EXPECT_NE(std::find(found.begin(), found.end(), engine), found.end());
        EXPECT_EQ(std::find(found.begin(), found.end(), service), found.end());

        EXPECT_EQ(endEngineProcesses(runs), 2);
        int status = 0;
        ASSERT_EQ(::waitpid(engine, &status, 0), engine);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return engineProcesses(runs).at(0).empty(); }));
        // The engine's child, killed too, may not have died yet on a busy
        // machine; the service must be left.
        EXPECT_TRUE(waitUntil([&] { return processesWithRunMark({mark}) == std::vector<pid_t>{service}; }))
            << processesWithRunMark({mark}).size() << " marked: the service was ended or the child lives";
        ::kill(service, SIGKILL);
    }
}

} // namespace
