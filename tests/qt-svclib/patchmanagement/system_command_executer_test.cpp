// The system command executer against small fake programs.

#include "qt-svclib/patchmanagement/shared/system_command_executer.h"

#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::FakePrograms;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

bool processGone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t pidFrom(const std::string& file)
{
    for (int i = 0; i < 200; ++i) {
        const std::string text = Corvanta::Test::readFile(file);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stoi(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

class ExecuterTest : public ::testing::Test {
protected:
    FakePrograms bin;
    SystemCommandExecuter executer;
};

} // namespace

TEST(JoinArguments, SeparatorOnlyBetweenElements)
{
    EXPECT_EQ(joinArguments({}, " "), "");
    EXPECT_EQ(joinArguments({"a"}, ", "), "a");
    EXPECT_EQ(joinArguments({"a", "b c", ""}, " "), "a b c ");
}

TEST_F(ExecuterTest, MissingProgramsAndEmptyVectorsStartNothing)
{
    EXPECT_THROW(executer.execute({}, 1000), std::out_of_range);
    const std::string missing = bin.scratch() + "/no-such-engine";
    try {
        executer.execute({missing, "x"}, 1000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[" + missing + "] not found");
    }
}

TEST_F(ExecuterTest, FileWithoutExecutePermissionFailsAtOnceWithTheStartText)
{
    const std::string path = bin.add("plain", "exit 0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto start = Clock::now();
    try {
        executer.execute({path, "a b", "c"}, 30000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Wait for started operation timed out [" + path + " a b c]");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(ExecuterTest, OutcomesOfARun)
{
    const struct {
        const char* name;
        std::string body;
        std::int32_t exitCode;
        bool normalExit;
        std::string stdErr;
    } cases[] = {
        {"chatty", "head -c 5000 /dev/zero | tr '\\0' e >&2\necho out\nexit 3\n", 3, true, std::string(1024, 'e')},
        {"quiet", "head -c 300000 /dev/zero\nexit 0\n", 0, true, ""},
        {"small", "printf 'x\\ny' >&2\nexit 255\n", 255, true, "x\ny"},
        {"crash", "kill -SEGV $$\n", SIGSEGV, false, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const SystemCommandResult r = executer.execute({bin.add(c.name, c.body)}, 10000);
        EXPECT_EQ(r.exit_code, c.exitCode) << c.name;
        EXPECT_EQ(r.normal_exit, c.normalExit) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.std_err, c.stdErr) << c.name;
        EXPECT_THAT(log.text(), HasSubstr("execute exit_code[" + std::to_string(c.exitCode) + "], exit_status[" +
                                          (c.normalExit ? "0" : "1") + "]"))
            << c.name;
    }
}

TEST_F(ExecuterTest, ArgumentsWithSpacesArriveWhole)
{
    const std::string out = bin.scratch() + "/args";
    const std::string program =
        bin.add("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + "'\nexit 0\n");
    EXPECT_EQ(executer.execute({program, "a b", "", "c"}, 5000).exit_code, 0);
    EXPECT_EQ(Corvanta::Test::readFile(out), "[a b][][c]");
}

TEST_F(ExecuterTest, TimeOutKillsTheProgramAndLogs)
{
    const std::string pidFile = bin.scratch() + "/sleeper.pid";
    const std::string program =
        bin.add("sleeper", "echo $$ > '" + pidFile + "'\necho early >&2\nexec sleep 30\n");
    LogCapture log;
    const auto start = Clock::now();
    const SystemCommandResult r = executer.execute({program, "x y"}, 300);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.normal_exit);
    EXPECT_TRUE(r.std_err.empty());
    EXPECT_THAT(log.text(), HasSubstr("Wait for finished operation timed out [" + program + " x y] after [300],s"));
    const pid_t pid = pidFrom(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
}

TEST_F(ExecuterTest, NoLimitWaitsForTheEnd)
{
    const SystemCommandResult r = executer.execute({bin.add("slow", "sleep 1.2\nexit 4\n")}, -1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(r.normal_exit);
}

TEST_F(ExecuterTest, CancellationEndsALongSleepWithinASecond)
{
    const std::string pidFile = bin.scratch() + "/long.pid";
    const std::string program = bin.add("long", "echo $$ > '" + pidFile + "'\nexec sleep 60\n");
    std::atomic<bool> cancel{false};
    Clock::time_point raisedAt;
    std::thread stopper([&] {
        pidFrom(pidFile);
        raisedAt = Clock::now();
        cancel = true;
    });
    const SystemCommandResult r = executer.execute({program}, 120000, &cancel);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_LT(ended - raisedAt, std::chrono::seconds(1));
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.normal_exit);
    EXPECT_TRUE(processGone(pidFrom(pidFile)));
}

// The watch hears of each program's process group once the program runs,
// and of its end only once it is gone, whether it ended, timed out or was
// cancelled; a program that cannot start is never heard of.
TEST(ExecuterWatch, HearsTheGroupAtTheStartAndAtTheEnd)
{
    FakePrograms bin;
    std::vector<std::string> heard;
    bool ranWhenStarted = false;
    bool goneWhenEnded = false;
    SystemCommandExecuter::Watch watch;
    std::vector<std::string> startedWith;
    watch.started = [&](pid_t group, const std::vector<std::string>& arguments) {
        heard.push_back("started");
        startedWith = arguments;
        // Not reaped yet, so the group cannot be another's: a quick program
        // may already have ended on a busy machine (a zombie still leads its
        // group).
        ranWhenStarted = ::getpgid(group) == group;
    };
    watch.ended = [&](pid_t group) {
        heard.push_back("ended");
        goneWhenEnded = processGone(group);
    };
    SystemCommandExecuter executer({}, watch);
    const struct {
        const char* name;
        std::string body;
        std::int32_t timeoutMs;
        std::vector<std::string> heard;
    } cases[] = {
        {"ends", "exit 2\n", 5000, {"started", "ended"}},
        {"times out", "exec sleep 30\n", 200, {"started", "ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        ranWhenStarted = goneWhenEnded = false;
        const std::vector<std::string> arguments{bin.add(c.name, c.body), "os-apply", "--mon-time", "7"};
        executer.execute(arguments, c.timeoutMs);
        EXPECT_EQ(heard, c.heard);
        // What the run will leave is told by its command line.
        EXPECT_EQ(startedWith, arguments);
        EXPECT_TRUE(ranWhenStarted);
        EXPECT_TRUE(goneWhenEnded);
    }
    heard.clear();
    const std::string path = bin.add("plain", "exit 0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_THROW(executer.execute({path}, 1000), std::runtime_error);
    EXPECT_TRUE(heard.empty());
}
