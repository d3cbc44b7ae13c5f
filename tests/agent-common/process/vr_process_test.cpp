// The process wrapper: program path rules, start and wait results, and the
// whitespace command line.

#include "agent-common/process/vr_process.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using Corvanta::Common::VRProcess;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

TEST(VRProcessPath, Rules)
{
    struct Case {
        QString path;
        bool valid;
        QString after;
        bool logged;
    };
    const Case cases[] = {
        {"", false, "", false},
        {"/usr/bin/env", true, "/usr/bin/env", false},
        {"tab\tinside", true, "tab\tinside", false},
        {"/opt/a b/run", true, "/opt/a b/run", false},
        // Quotes around a path with blanks are taken off: the process layer
        // would look for a file whose name includes them.
        {"\"/opt/a b/run\"", true, "/opt/a b/run", false},
        {" /opt/a b/run", false, " /opt/a b/run", true},
        {"/opt/a b/run ", false, "/opt/a b/run ", true},
        {"\"/opt/a b/run", false, "\"/opt/a b/run", true},
        {"/opt/a b/run\"", false, "/opt/a b/run\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        LogCapture log;
        QString path = c.path;
        EXPECT_EQ(VRProcess::isValidPath(path), c.valid);
        EXPECT_EQ(path, c.after);
        EXPECT_EQ(log.contains("VRProcess received invalid path: " + c.path.toStdString()), c.logged);
    }
}

TEST(VRProcessPath, SetProgramRefusesWithBothLines)
{
    LogCapture log;
    VRProcess p;
    EXPECT_FALSE(p.SetProgram(" /bin/x y"));
    EXPECT_TRUE(log.contains("VRProcess received invalid path:  /bin/x y"));
    EXPECT_TRUE(log.contains("SetProgram received invalid command path:  /bin/x y"));
    EXPECT_TRUE(p.program().isEmpty());

    log.reset();
    EXPECT_FALSE(p.SetProgram(""));
    EXPECT_TRUE(log.contains("SetProgram received invalid command path: \n"));
    EXPECT_FALSE(log.contains("VRProcess received invalid path"));
}

class VRProcessRun : public ::testing::Test {
protected:
    QString script(const std::string& relative, const std::string& body)
    {
        return QString::fromStdString(dir.write(relative, "#!/bin/sh\n" + body, 0755));
    }
    TempDir dir;
};

TEST_F(VRProcessRun, ExitCodesAndWaits)
{
    const QString exit7 = script("exit7.sh", "exit 7\n");
    const QString sleeper = script("sleeper.sh", "exec sleep 5\n");
    const QString missing = QString::fromStdString(dir.file("missing"));
    struct Case {
        const char* name;
        QString program;
        int timeoutMs;
        int result;
        bool waitFailureLogged;
    };
    const Case cases[] = {
        {"exit code of a finished program", exit7, 5000, 7, false},
        {"no limit", exit7, -1, 7, false},
        {"time-out 0 returns at once", sleeper, 0, 0, false},
        {"time-out", sleeper, 200, -1, true},
        // A program that cannot start is a failure, also without a wait.
        {"missing program", missing, 5000, -1, true},
        {"missing program, time-out 0", missing, 0, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        VRProcess p;
        ASSERT_TRUE(p.SetProgram(c.program));
        EXPECT_EQ(p.Start(c.timeoutMs), c.result);
        EXPECT_EQ(log.contains("waitForFinished failed on proc[" + c.program.toStdString() + "]"),
                  c.waitFailureLogged);
    }
}

TEST_F(VRProcessRun, TimedOutProcessRunsOnUntilTheWrapperIsDestroyed)
{
    const QString sleeper = script("sleeper.sh", "exec sleep 5\n");
    qint64 pid = 0;
    {
        VRProcess p;
        EXPECT_EQ(p.StartProgram(sleeper, 100), -1);
        pid = p.processId();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(p.state(), QProcess::Running);
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    }
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(VRProcessRun, PathWithBlanksRunsQuotedOrNot)
{
    const QString program = script("with blank/prog.sh", "echo \"$1\"\nexit 5\n");
    VRProcess plain;
    EXPECT_EQ(plain.StartProgramWithArgs(program, {"a b"}, 5000), 5);
    EXPECT_EQ(plain.readAllStandardOutput(), "a b\n");

    VRProcess quoted;
    EXPECT_EQ(quoted.StartProgram("\"" + program + "\"", 5000), 5);
}

TEST_F(VRProcessRun, CommandLine)
{
    const std::string outFile = dir.file("args.txt");
    const QString program = script("args.sh", "printf '%s|' \"$@\" > '" + outFile + "'\nexit 4\n");
    const std::string p = program.toStdString();

    EXPECT_EQ(VRProcess::runCommandLine((p + "  one\t\"two three\"  ").c_str(), 5000), 4);
    // No quoting: a quoted argument with a blank becomes two pieces.
    EXPECT_EQ(Corvanta::Test::readFile(outFile), "one|\"two|three\"|");

    EXPECT_EQ(VRProcess::runCommandLine("", 5000), -1);
    EXPECT_EQ(VRProcess::runCommandLine(nullptr, 5000), -1);
    // Leading white space gives an empty program.
    EXPECT_EQ(VRProcess::runCommandLine((" " + p).c_str(), 5000), -1);
}

TEST_F(VRProcessRun, CommandLineWithoutWaitKillsTheProcessOnReturn)
{
    const std::string doneFile = dir.file("done");
    const QString program = script("slow.sh", "sleep 0.1\necho finished > '" + doneFile + "'\n");
    EXPECT_EQ(VRProcess::runCommandLine(program.toStdString().c_str(), 0), 0);
    // The wrapper was destroyed on return and took the script with it: the
    // script never gets to write its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Corvanta::Test::readFile(doneFile), "");
}

} // namespace
