// Logged-on users and their idle time from scripted `who`, `w` and
// graphical-session answers; the idle-time script's private directory;
// process and version probes.

#include "qt-shared/utils.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include "platform_fixtures.h"

#include <QMap>
#include <QVersionNumber>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCall;

namespace {

const QByteArray kW2Sessions =
    " 10:21:07 up 3 days,  2:04,  2 users,  load average: 0.00, 0.01, 0.05\n"
    "USER     TTY      FROM             LOGIN@   IDLE   JCPU   PCPU WHAT\n"
    "alice    pts/0    192.0.2.10       09:12    5:00   0.05s  0.05s -bash\n"
    "alice    pts/1    192.0.2.10       09:30   20.00s  0.02s  0.02s vim notes\n"
    "al       pts/2    192.0.2.11       10:01    7.00s  0.01s  0.01s -bash\n";

} // namespace

TEST(IdleTime, IdleTextForms)
{
    const qint64 unusable = 4294967295LL;
    const std::pair<const char*, qint64> cases[] = {
        {"2days", 172800},  {"0days", 0},      {"1:05m", 3900},  {"3:07", 187},     {"12.34s", 12},
        {"0.50s", 0},       {"12s", unusable}, {".5s", unusable}, {"5m", unusable}, {":5m", unusable},
        {"42", unusable},   {":07", unusable}, {"x:07", 7},       {"", unusable},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(Utils::parseIdleText(QString::fromLatin1(text)), seconds) << text;
}

TEST(IdleTime, SmallestOfTwoSessionsThenTheGraphicalSession)
{
    Corvanta::Test::MachineTree tree; // no data directory: no graphical-session answers
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("who", {"-q"}, FakeAnswer::output("alice alice\nalice al\n# users=4\n"));
    fake->on("w", {}, FakeAnswer::output(kW2Sessions));
    Corvanta::Test::LogCapture log;

    QMap<QString, int> idle;
    idle.insert(QStringLiteral("bob"), 900); // an earlier entry takes part too
    EXPECT_EQ(Utils::getUsersIdleTime(idle), 2);
    EXPECT_EQ(idle.value(QStringLiteral("alice")), 20);
    EXPECT_EQ(idle.value(QStringLiteral("al")), 7);
    EXPECT_EQ(idle.value(QStringLiteral("bob")), 900);
    EXPECT_TRUE(log.contains("Added user_name: alice"));
    EXPECT_TRUE(log.contains("Added users_idle_time[alice]: 300"));
    EXPECT_TRUE(log.contains("Added users_idle_time[alice]: 20"));
    // w is asked for full user names so that each line belongs to one user.
    const auto wCalls = fake->callsOf("w");
    ASSERT_EQ(wCalls.size(), 1u);
    const auto& env = wCalls[0].options.environment;
    EXPECT_NE(std::find(env.begin(), env.end(), std::make_pair(QStringLiteral("PROCPS_USERLEN"), QStringLiteral("32"))),
              env.end());
}

TEST(IdleTime, ExactNameMatchAndUnusableTexts)
{
    Corvanta::Test::MachineTree tree;
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("who", {"-q"}, FakeAnswer::output("al alice\n# users=2\n"));
    fake->on("w", {}, FakeAnswer::output("USER TTY FROM LOGIN@ IDLE JCPU PCPU WHAT\n"
                                          "al   pts/0 host 10:01 1.00s 0.01s 0.01s -bash\n"
                                          "alice pts/1 host 10:02 42 0.01s 0.01s -bash\n"
                                          "alice pts/2\n"));
    QMap<QString, int> idle;
    EXPECT_EQ(Utils::getUsersIdleTime(idle), 2);
    EXPECT_EQ(idle.value(QStringLiteral("al")), 1);
    // "al" is a prefix of "alice" but not alice; alice's own line is unusable.
    EXPECT_EQ(idle.value(QStringLiteral("alice")), -1);
}

TEST(IdleTime, NobodyLoggedOnLeavesTheMapAlone)
{
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("who", {"-q"}, FakeAnswer::output("\n# users=0\n"));
    QMap<QString, int> idle{{QStringLiteral("old"), 5}};
    EXPECT_EQ(Utils::getUsersIdleTime(idle), 0);
    EXPECT_EQ(idle, (QMap<QString, int>{{QStringLiteral("old"), 5}}));
    EXPECT_FALSE(fake->wasCalled("w", {}));
}

TEST(IdleTime, WhoListsEachNameOnce)
{
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("who", {"-q"}, FakeAnswer::output("root root root\n# users=3\n"));
    QStringList users{QStringLiteral("stale")};
    EXPECT_EQ(Utils::listLoggedOnUsers(users), 1);
    EXPECT_EQ(users, QStringList{QStringLiteral("root")});
}

TEST(IdleTime, GraphicalSessionScriptRunsAsTheUserFromAPrivateDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the script to a user needs root";
    Corvanta::Test::MachineTree tree;
    Corvanta::Test::makeDirs(tree.dir.file("opt/CorvantaAgent/programdata"));

    struct Seen {
        std::string script;
        std::string dir;
        struct stat scriptStat {};
        struct stat dirStat {};
        std::string content;
    } seen;
    Corvanta::Test::ScopedFakeCommands fake;
    fake->onProgram("su", [&seen](const FakeCall& call) {
        if (call.arguments.size() == 3) {
            seen.script = call.arguments[2].toStdString();
            seen.dir = seen.script.substr(0, seen.script.rfind('/'));
            ::lstat(seen.script.c_str(), &seen.scriptStat);
            ::lstat(seen.dir.c_str(), &seen.dirStat);
            seen.content = Corvanta::Test::readFile(seen.script);
        }
        return FakeAnswer::output("5\n0\n");
    });

    EXPECT_EQ(Utils::runDbusIdleTimeScript(QStringLiteral("root")), 5);
    ASSERT_EQ(fake->callsOf("su").size(), 1u);
    EXPECT_EQ(fake->callsOf("su")[0].arguments,
              (QStringList{QStringLiteral("root"), QStringLiteral("-s"), QString::fromStdString(seen.script)}));
    // A fresh directory under the data directory, not a fixed name in /tmp.
    EXPECT_EQ(seen.dir.rfind(tree.dir.file("opt/CorvantaAgent/programdata/idle-"), 0), 0u) << seen.dir;
    EXPECT_TRUE(S_ISDIR(seen.dirStat.st_mode));
    EXPECT_EQ(seen.dirStat.st_uid, 0u);
    EXPECT_EQ(seen.dirStat.st_mode & 07777, 0710u);
    EXPECT_TRUE(S_ISREG(seen.scriptStat.st_mode));
    EXPECT_EQ(seen.scriptStat.st_mode & 07777, 0550u);
    EXPECT_EQ(seen.scriptStat.st_gid, 0u);
    EXPECT_EQ(seen.content.rfind("#!/bin/bash\n", 0), 0u);
    EXPECT_NE(seen.content.find("org.gnome.Mutter.IdleMonitor.GetIdletime"), std::string::npos);
    // Nothing is left behind.
    struct stat gone;
    EXPECT_NE(::lstat(seen.dir.c_str(), &gone), 0);

    struct Case {
        FakeAnswer su;
        qint64 expected;
    };
    const Case cases[] = {
        {FakeAnswer::output("0\n"), 0},
        {FakeAnswer::output(""), -1},
        {FakeAnswer::output("Failed to open connection to \"session\" message bus\n0\n"), -1},
        {FakeAnswer::output("12a\n"), -1},
        {FakeAnswer::startFailure(), -1},
    };
    for (const auto& c : cases) {
        Corvanta::Test::ScopedFakeCommands other;
        other->onProgram("su", c.su);
        EXPECT_EQ(Utils::runDbusIdleTimeScript(QStringLiteral("root")), c.expected);
    }
}

TEST(IdleTime, GraphicalSessionFailuresGiveMinusOne)
{
    Corvanta::Test::MachineTree tree; // no data directory: nowhere to put the script
    Corvanta::Test::ScopedFakeCommands fake;
    fake->onProgram("su", FakeAnswer::output("3\n"));
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(Utils::runDbusIdleTimeScript(QStringLiteral("no-such-user-4711")), -1);
    EXPECT_TRUE(log.contains("getpwnam failed!: no-such-user-4711"));
    EXPECT_EQ(Utils::runDbusIdleTimeScript(QStringLiteral("root")), -1);
    EXPECT_TRUE(fake->callsOf("su").empty());
}

TEST(IdleTime, GraphicalAnswerLowersTheTerminalIdleTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the script to a user needs root";
    Corvanta::Test::MachineTree tree;
    Corvanta::Test::makeDirs(tree.dir.file("opt/CorvantaAgent/programdata"));
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("who", {"-q"}, FakeAnswer::output("root\n# users=1\n"));
    fake->on("w", {}, FakeAnswer::output("root pts/0 host 09:00 5:00 0.01s 0.01s -bash\n"
                                          "root pts/1 host 09:05 20.00s 0.01s 0.01s -bash\n"));
    fake->onProgram("su", FakeAnswer::output("5\n"));
    QMap<QString, int> idle;
    EXPECT_EQ(Utils::getUsersIdleTime(idle), 1);
    EXPECT_EQ(idle.value(QStringLiteral("root")), 5);
}

TEST(Probes, ProcessCountAndGuiVersion)
{
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("pgrep", {"streamer"}, FakeAnswer::output("101\n202\n"));
    fake->on("pgrep", {"absent"}, FakeAnswer::exit(1));
    EXPECT_EQ(Utils::isProcessRunning(QStringLiteral("streamer")), 2);
    EXPECT_EQ(Utils::isProcessRunning(QStringLiteral("absent")), 0);

    const QStringList versionArgs = {"-i", "DISPLAY=:0", "/opt/x/streamer", "-app-version"};
    struct Case {
        FakeAnswer answer;
        QVersionNumber expected;
    };
    const Case cases[] = {
        {FakeAnswer::output("3.14.159\n"), QVersionNumber(3, 14, 159)},
        {FakeAnswer::output("2.x.7\n"), QVersionNumber(2, 0, 7)},
        {FakeAnswer::output(""), QVersionNumber(0)},
        {FakeAnswer::timeout(), QVersionNumber(0)},
    };
    for (const auto& c : cases) {
        Corvanta::Test::ScopedFakeCommands versions;
        versions->on("env", versionArgs, c.answer);
        EXPECT_EQ(Utils::getGuiAppVersion(QStringLiteral("/opt/x/streamer")), c.expected);
        ASSERT_EQ(versions->calls().size(), 1u);
        EXPECT_EQ(versions->calls()[0].timeoutMs, 5000);
    }
    Corvanta::Test::ScopedFakeCommands none;
    EXPECT_EQ(Utils::getGuiAppVersion(QString()), QVersionNumber(0, 0, 0));
    EXPECT_TRUE(none->calls().empty());
}

TEST(Probes, LastLoggedOnUser)
{
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("/bin/sh", {"-c", "who | awk '{print $1}' | tail -n 1"}, FakeAnswer::output("  bob \n"));
    EXPECT_EQ(Utils::getLoggedOnUser(), QStringLiteral("bob"));
}
