// Utils::runCommand and its separate-channel twin with small programs put on
// PATH: output, failed flag, process id and the log line of each outcome. The
// seam underneath is checked with the fake runner.

#include "qt-shared/utils.h"
#include "qt-shared/utils_instance.h"

#include "logging/vr_logger.h"
#include "support/fake_command_runner.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakePrograms;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedFakeCommands;

namespace {

class VerboseScope {
public:
    VerboseScope() : old_(AgentLogger::instance().verbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(old_); }

private:
    bool old_;
};

TEST(RunCommand, OutcomesWithHelperPrograms)
{
    FakePrograms bin;
    bin.add("ok-prog", "echo hello\n");
    bin.add("fail-prog", "echo partial\nexit 3\n");
    bin.add("nomatch-prog", "exit 1\n");
    bin.add("err-prog", "echo oops >&2\n");
    bin.add("mixed-prog", "echo a\necho b >&2\necho c\n");
    bin.add("signal-prog", "echo before\nkill -TERM $$\n");
    bin.add("sleep-prog", "echo early\nexec sleep 5\n");
    bin.add("stdin-prog", "read line\necho \"got:$line\"\n");
    bin.add("late-prog", "sleep 0.2\necho late\n");
    const std::string plain = bin.add("plain-prog", "echo never\n");
    ::chmod(plain.c_str(), 0644);

    struct Case {
        const char* program;
        QStringList args;
        int timeoutMs;
        bool merge;
        QByteArray output;
        bool failed;
        bool pid;
        std::string logLine; // empty: no error line for this program
    };
    const Case cases[] = {
        {"ok-prog", {"x"}, 5000, true, "hello\n", false, true, ""},
        {"fail-prog", {"a", "b c"}, 5000, true, "partial\n", true, true,
         "Running: fail-prog Args: a,b c ExitCode: 3 Status: Normal \n"},
        {"nomatch-prog", {"-x", "sshd"}, 5000, true, "", true, true,
         "Running: nomatch-prog Args: -x,sshd ExitCode: 1 Status: Normal \n"},
        {"err-prog", {}, 5000, true, "oops\n", false, true, ""},
        {"err-prog", {}, 5000, false, "", false, true, ""},
        {"mixed-prog", {}, 5000, true, "a\nb\nc\n", false, true, ""},
        {"mixed-prog", {}, 5000, false, "a\nc\n", false, true, ""},
        {"signal-prog", {}, 5000, true, "before\n", true, true,
         "Running: signal-prog Args:  ExitCode: 15 Status: Crash \n"},
        {"sleep-prog", {"5"}, 200, true, "", true, true, "Failed to wait for: sleep-prog with params: 5\n"},
        {"sleep-prog", {}, 0, true, "", true, true, "Failed to wait for: sleep-prog with params: \n"},
        {"stdin-prog", {}, 200, true, "", true, true, "Failed to wait for: stdin-prog with params: \n"},
        {"late-prog", {}, -1, true, "late\n", false, true, ""},
        {"corvanta-missing-prog", {"a", "b"}, 5000, true, "", true, false,
         "Failed to start: 'corvanta-missing-prog' Args: 'a,b', Reason: 'execve: No such file or directory'\n"},
        {"", {}, 5000, true, "", true, false, "Failed to start: '' Args: '', Reason: 'No program defined'\n"},
        {"plain-prog", {}, 5000, true, "", true, false,
         "Failed to start: 'plain-prog' Args: '', Reason: 'execve: Permission denied'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.merge ? " merged" : " separate"));
        LogCapture log;
        qint64 pid = -1;
        bool failed = !c.failed;
        const QByteArray out = Utils::runCommand(c.program, c.args, c.timeoutMs, &pid, c.merge, &failed);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(pid > 0, c.pid);
        if (!c.pid) {
            EXPECT_EQ(pid, 0);
        }
        if (c.logLine.empty()) {
            EXPECT_FALSE(log.contains("Running: ")) << log.text();
            EXPECT_FALSE(log.contains("Failed to")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        }
        // Debug lines only while verbose.
        EXPECT_FALSE(log.contains("exitCode() ="));
    }
}

TEST(RunCommand, ArgumentsAndEnvironmentOfTheChild)
{
    FakePrograms bin;
    bin.add("args-prog", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\nprintf 'LC_ALL=%s\\n' \"$LC_ALL\"\n");
    Corvanta::Test::ScopedEnv lcAll("LC_ALL", "fr_FR.UTF-8");

    const QByteArray out = Utils::runCommand("args-prog", {"two words", "say \"hi\"", "it's", ""});
    EXPECT_EQ(out, "<two words>\n<say \"hi\">\n<it's>\n<>\nLC_ALL=C\n");
    EXPECT_STREQ(std::getenv("LC_ALL"), "fr_FR.UTF-8");
}

TEST(RunCommand, VerboseDebugLine)
{
    FakePrograms bin;
    bin.add("fail-prog", "exit 2\n");
    VerboseScope verbose;
    LogCapture log;
    Utils::runCommand("fail-prog", {});
    EXPECT_TRUE(log.contains("exitCode() = 2, exitStatus= 0 \n")) << log.text();
}

TEST(RunCommandSeparateChannels, Outcomes)
{
    FakePrograms bin;
    bin.add("two-lines", "echo a\necho b\necho e >&2\n");
    bin.add("silent", "exit 0\n");
    bin.add("fails", "echo out\necho err >&2\nexit 2\n");
    bin.add("sleeps", "echo early\nexec sleep 5\n");
    const QList<QByteArray> untouched{"sentinel"};

    struct Case {
        const char* program;
        int timeoutMs;
        bool result;
        QList<QByteArray> out;
        QList<QByteArray> err;
        std::string logLine;
    };
    const Case cases[] = {
        {"two-lines", 5000, true, {"a", "b", ""}, {"e", ""}, ""},
        {"silent", 5000, true, {""}, {""}, ""},
        {"fails", 5000, false, {"out", ""}, {"err", ""}, "Running: fails Args: x ExitCode: 2 Status: Normal \n"},
        {"sleeps", 200, false, untouched, untouched, "Failed to wait for: sleeps with params: x\n"},
        {"corvanta-missing-prog", 5000, false, untouched, {"sentinel", "execve: No such file or directory"},
         "Failed to start: 'corvanta-missing-prog' Args: 'x', Reason: 'execve: No such file or directory'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        LogCapture log;
        QList<QByteArray> out = untouched;
        QList<QByteArray> err = untouched;
        EXPECT_EQ(Utils::runCommandSeparateChannels(c.program, {"x"}, out, err, c.timeoutMs), c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        if (c.logLine.empty())
            EXPECT_FALSE(log.contains("Running: ") || log.contains("Failed to")) << log.text();
        else
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

TEST(RunCommandSeam, FakeAnswersByProgramAndArguments)
{
    ScopedFakeCommands fake;
    fake->on("dmidecode", {"-s", "system-uuid"}, FakeAnswer::output("uuid-1\n"));
    fake->on("pgrep", {"-x", "sshd"}, FakeAnswer::exit(1));
    fake->onProgram("which", FakeAnswer::output("/usr/bin/x\n"));
    fake->on("flaky", {}, FakeAnswer::startFailure("execve: Permission denied"));
    fake->on("flaky", {}, FakeAnswer::output("second\n"));
    fake->on("slow", {}, FakeAnswer::timeout("partial"));
    fake->on("split", {}, FakeAnswer::output("out\n", "err\n"));

    bool failed = true;
    qint64 pid = 0;
    EXPECT_EQ(Utils::runCommand("dmidecode", {"-s", "system-uuid"}, 60000, &pid, true, &failed), "uuid-1\n");
    EXPECT_FALSE(failed);
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(Utils::runCommand("pgrep", {"-x", "sshd"}, 5000, nullptr, true, &failed), "");
    EXPECT_TRUE(failed);
    EXPECT_EQ(Utils::runCommand("which", {"anything"}), "/usr/bin/x\n");

    // Answers for one command are used in order; the last one repeats.
    LogCapture log;
    EXPECT_EQ(Utils::runCommand("flaky", {}, 60000, nullptr, true, &failed), "");
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log.contains("Failed to start: 'flaky' Args: '', Reason: 'execve: Permission denied'"));
    EXPECT_EQ(Utils::runCommand("flaky", {}), "second\n");
    EXPECT_EQ(Utils::runCommand("flaky", {}), "second\n");

    // A time-out drops what had arrived.
    EXPECT_EQ(Utils::runCommand("slow", {}, 1000, nullptr, true, &failed), "");
    EXPECT_TRUE(failed);

    EXPECT_EQ(Utils::runCommand("split", {}), "out\nerr\n");
    EXPECT_EQ(Utils::runCommand("split", {}, 60000, nullptr, false), "out\n");

    // Unanswered commands look like missing programs and are listed.
    EXPECT_EQ(Utils::runCommand("lsblk", {"-J"}, 60000, nullptr, true, &failed), "");
    EXPECT_TRUE(failed);
    ASSERT_EQ(fake->unmatchedCalls().size(), 1u);
    EXPECT_EQ(fake->unmatchedCalls()[0].program, "lsblk");

    // What the runner was asked for.
    const auto calls = fake->callsOf("dmidecode");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (QStringList{"-s", "system-uuid"}));
    EXPECT_EQ(calls[0].timeoutMs, 60000);
    EXPECT_TRUE(calls[0].options.mergeChannels);
    EXPECT_TRUE(calls[0].options.cLocale);
}

TEST(RunCommandSeam, InstanceGoesThroughTheReplacedRunner)
{
    ScopedFakeCommands fake;
    fake->onProgram("which", [](const Corvanta::Test::FakeCall& call) {
        return FakeAnswer::output(call.arguments.value(0).toUtf8() + "\n");
    });
    UtilsInstance& instance = UtilsInstance::instance();
    EXPECT_EQ(&instance, &UtilsInstance::instance());
    EXPECT_EQ(instance.runCommand("which", {"dmidecode"}, 60000, nullptr, false), "dmidecode\n");
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_FALSE(fake->calls()[0].options.mergeChannels);
    EXPECT_TRUE(fake->wasCalled("which", {"dmidecode"}));
}

TEST(RunCommandSeam, RealRunnerIsBackAfterTheScope)
{
    FakePrograms bin;
    bin.addRecording("recorded", "fixture\n", 0);
    {
        ScopedFakeCommands fake;
        fake->on("recorded", {"a"}, FakeAnswer::output("fake\n"));
        EXPECT_EQ(Utils::runCommand("recorded", {"a"}), "fake\n");
    }
    EXPECT_EQ(Utils::runCommand("recorded", {"a b", "c"}), "fixture\n");
    EXPECT_EQ(bin.calls("recorded"), (std::vector<std::vector<std::string>>{{"a b", "c"}}));
}

} // namespace
