// The pseudo-terminal layer with a real /bin/sh.

#include "qt-svclib/workers/cli/pty/shell_process.h"
#include "qt-svclib/workers/cli/pty/unix_pty_process.h"

#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using Corvanta::Test::spinUntil;

// Children of this process and their states ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> ownChildren()
{
    std::vector<std::pair<pid_t, char>> out;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (!ok)
            continue;
        std::ifstream in("/proc/" + name.toStdString() + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid())
            out.emplace_back(pid, state);
    }
    return out;
}

int openDescriptors()
{
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files).size());
}

// 'Z', a live state letter, or 0 when the process is gone.
char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos ? 0 : stat[close + 2];
}

const QStringList kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm-256color", "PS1=$ ",
                                  "MARKER=from-the-caller"};

class UnixPtyProcessTest : public ::testing::Test {
protected:
    void start(std::int16_t columns = 100, std::int16_t rows = 30)
    {
        ASSERT_TRUE(pty.start("/bin/sh", kEnvironment, columns, rows, {}));
        ASSERT_TRUE(pty.lastError().isEmpty()) << pty.lastError().toStdString();
        ASSERT_NE(pty.notifier(), nullptr);
        QObject::connect(pty.notifier(), &ShellProcess::readyRead, [this] { output += pty.readAll(); });
        QObject::connect(pty.notifier(), &ShellProcess::finished, [this](int code, int status) {
            exitCode = code;
            exitStatus = status;
        });
    }
    bool waitForOutput(const QByteArray& needle, int ms = 5000)
    {
        return spinUntil([&] { return output.contains(needle); }, ms);
    }

    Corvanta::Test::ScopedCoreApplication app;
    UnixPtyProcess pty;
    QByteArray output;
    int exitCode = -1;
    int exitStatus = -1;
};

TEST_F(UnixPtyProcessTest, TheTerminalHasTheGivenSizeAndTheGivenEnvironment)
{
    start(120, 40);
    EXPECT_EQ(pty.notifier()->state(), ShellProcess::Running);
    pty.write("stty size; echo \"env=$MARKER\"\n");
    EXPECT_TRUE(waitForOutput("40 120")) << output.toStdString();
    EXPECT_TRUE(waitForOutput("env=from-the-caller")) << output.toStdString();
}

TEST_F(UnixPtyProcessTest, InputReachesTheShellAndItsAnswerComesBack)
{
    start();
    // The echo of the typed line holds "$((6*7))"; only the shell's answer holds 42.
    pty.write("echo rt-$((6*7))\n");
    EXPECT_TRUE(waitForOutput("rt-42")) << output.toStdString();
    EXPECT_GT(pty.pid(), 0);
}

TEST_F(UnixPtyProcessTest, AMissingProgramGivesALastErrorAndNoChild)
{
    const auto before = ownChildren();
    EXPECT_FALSE(pty.start("/nonexistent/shell", kEnvironment, 80, 24, {}));
    EXPECT_NE(pty.lastError().toStdString().find("/nonexistent/shell"), std::string::npos)
        << pty.lastError().toStdString();
    EXPECT_EQ(pty.notifier(), nullptr);
    EXPECT_EQ(pty.pid(), -1);
    EXPECT_EQ(ownChildren(), before);

    // A later start on the same object works and clears the error.
    start();
    EXPECT_TRUE(pty.lastError().isEmpty());
}

TEST_F(UnixPtyProcessTest, FinishedCarriesTheExitCodeAndTheLastOutput)
{
    start();
    pty.write("echo last-words; exit 7\n");
    ASSERT_TRUE(spinUntil([&] { return exitCode != -1; }, 5000)) << output.toStdString();
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(output.contains("last-words\r\n")) << output.toStdString();
    EXPECT_EQ(pty.notifier()->state(), ShellProcess::NotRunning);
    EXPECT_FALSE(pty.write("echo too late\n"));
}

TEST_F(UnixPtyProcessTest, KillEndsTheShellAndTheJobsItStarted)
{
    start();
    pty.write("sleep 1000 & echo \"bg=$!\"\n");
    ASSERT_TRUE(spinUntil([&] { return QRegularExpression("bg=(\\d+)\r").match(output).hasMatch(); }, 5000))
        << output.toStdString();
    const pid_t job = QRegularExpression("bg=(\\d+)\r").match(output).captured(1).toInt();
    const pid_t shell = static_cast<pid_t>(pty.pid());
    ASSERT_NE(processState(job), 0);

    pty.kill();
    EXPECT_EQ(pty.notifier()->state(), ShellProcess::NotRunning);
    EXPECT_EQ(processState(shell), 0) << "the shell is reaped";
    // The job is killed; its new parent may not have reaped it yet.
    EXPECT_TRUE(spinUntil([&] { const char s = processState(job); return s == 0 || s == 'Z'; }, 3000));
    EXPECT_EQ(exitCode, -1) << "a kill is not reported as finished";
}

// The session's jobs end whichever way the shell ends: a kill (the relay
// closed) or an exit (the technician typed it); also when a login program
// put the user's shell into a session of its own.
TEST(UnixPtyProcessSession, JobsEndWithTheShellWhicheverWayItEnds)
{
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::TempDir dir;
    // Like a login program: a child in a new session that takes the terminal,
    // the parent waiting for it.
    dir.write("login-like", "#!/bin/sh\nexec setsid -c -w /bin/sh\n", 0755);
    struct Case {
        const char* what;
        QString program;
        bool exits; // the shell exits; otherwise it is killed
    } cases[] = {
        {"a shell that exits", "/bin/sh", true},
        {"a shell that is killed", "/bin/sh", false},
        {"a login's shell that exits", QString::fromStdString(dir.file("login-like")), true},
        {"a login's shell that is killed", QString::fromStdString(dir.file("login-like")), false},
    };
    for (const Case& c : cases) {
        UnixPtyProcess pty;
        QByteArray output;
        bool finished = false;
        ASSERT_TRUE(pty.start(c.program, kEnvironment, 80, 24, {})) << c.what << pty.lastError().toStdString();
        QObject::connect(pty.notifier(), &ShellProcess::readyRead, [&] { output += pty.readAll(); });
        QObject::connect(pty.notifier(), &ShellProcess::finished, [&] { finished = true; });
        // One job in the background, one stopped, one that ignores hangups.
        pty.write("sleep 1001 & echo \"bg=$!\"; (trap '' HUP; exec sleep 1002) & echo \"nh=$!\"\n");
        const QRegularExpression bg("bg=(\\d+)\r"), nh("nh=(\\d+)\r");
        ASSERT_TRUE(spinUntil([&] { return bg.match(output).hasMatch() && nh.match(output).hasMatch(); }, 5000))
            << c.what << output.toStdString();
        const pid_t jobs[] = {static_cast<pid_t>(bg.match(output).captured(1).toInt()),
                              static_cast<pid_t>(nh.match(output).captured(1).toInt())};
        for (pid_t job : jobs)
            ASSERT_NE(processState(job), 0) << c.what;
        if (c.exits) {
            pty.write("exit\n");
            ASSERT_TRUE(spinUntil([&] { return finished; }, 5000)) << c.what << output.toStdString();
        } else {
            pty.kill();
        }
        for (pid_t job : jobs)
            EXPECT_TRUE(spinUntil([&] { const char s = processState(job); return s == 0 || s == 'Z'; }, 3000))
                << c.what << ": job " << job << " still runs";
    }
}

TEST(UnixPtyProcessInput, LargeInputIsQueuedUntilTheShellReadsItAndTheQueueHasACap)
{
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::TempDir dir;
    const std::string file = dir.file("typed");
    UnixPtyProcess pty;
    ASSERT_TRUE(pty.start("/bin/sh", kEnvironment, 80, 24, {}));
    QByteArray output;
    QObject::connect(pty.notifier(), &ShellProcess::readyRead, [&] { output += pty.readAll(); });
    ASSERT_TRUE(pty.write(QByteArray("stty -echo; cat > ") + file.c_str() + "; echo cat-$((1+1))\n"));
    // 3 MB in lines (a terminal line holds at most 4095 characters).
    QByteArray text;
    for (int i = 0; text.size() < 3000000; ++i)
        text += QByteArray::number(i).rightJustified(9, '0') + QByteArray(90, 'a' + i % 26) + '\n';
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(pty.write(text));
    EXPECT_LT(took.elapsed(), 500) << "writing never waits for the terminal";
    EXPECT_GT(pty.notifier()->queuedInput(), 0);
    ASSERT_TRUE(pty.write("\x04")); // end of file for cat
    ASSERT_TRUE(spinUntil([&] { return output.contains("cat-2"); }, 20000)) << output.right(200).toStdString();
    EXPECT_EQ(QByteArray::fromStdString(Corvanta::Test::readFile(file)), text);
    EXPECT_EQ(pty.notifier()->queuedInput(), 0);

    // Nothing reads now: the queue takes up to its cap, then refuses.
    ASSERT_TRUE(pty.write("sleep 30\n"));
    Corvanta::Test::processEventsFor(100);
    ASSERT_TRUE(pty.write(QByteArray(static_cast<int>(ShellProcess::kInputLimit), 'z')));
    // The terminal itself takes far less than this.
    EXPECT_FALSE(pty.write(QByteArray(128 * 1024, 'z')));
    EXPECT_LE(pty.notifier()->queuedInput(), ShellProcess::kInputLimit);
    pty.kill();
}

TEST(UnixPtyProcessOutput, AnUnreadBufferPausesTheShellUntilItIsRead)
{
    Corvanta::Test::ScopedCoreApplication app;
    UnixPtyProcess pty;
    ASSERT_TRUE(pty.start("/bin/sh", kEnvironment, 80, 24, {}));
    int readySignals = 0;
    QObject::connect(pty.notifier(), &ShellProcess::readyRead, [&] { ++readySignals; });
    pty.write("stty -echo; head -c 4000000 /dev/zero | tr '\\0' a; echo; echo done-$((1+1))\n");

    // Nobody reads: the buffer stops near its limit and the shell waits.
    Corvanta::Test::processEventsFor(700);
    EXPECT_GT(readySignals, 0);
    QByteArray all = pty.readAll();
    EXPECT_GE(all.size(), ShellProcess::kOutputLimit / 2);
    EXPECT_LE(all.size(), ShellProcess::kOutputLimit + 65536);
    EXPECT_FALSE(all.contains("done-2"));

    // Reading lets it go on to the end.
    ASSERT_TRUE(spinUntil(
        [&] {
            all += pty.readAll();
            return all.contains("done-2");
        },
        10000));
    EXPECT_GE(all.count('a'), 4000000);
}

TEST_F(UnixPtyProcessTest, ManyStartsAndKillsLeaveNoZombieAndNoDescriptor)
{
    const int descriptors = openDescriptors();
    const auto children = ownChildren();
    for (int i = 0; i < 500; ++i) {
        UnixPtyProcess cycle;
        ASSERT_TRUE(cycle.start("/bin/sh", kEnvironment, 80, 24, {})) << i << cycle.lastError().toStdString();
        cycle.kill();
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // deferred releases
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(ownChildren(), children);
}

} // namespace
