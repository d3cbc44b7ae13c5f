// The built vrbar run as a whole without a display: the information
// switches, the per-user guard, and where and under which name it logs.

#include "tray_test_app.h"
#include "vrbar_process.h"

#include "buildinfo/build_info.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::TrayTest::logFilesBelow;
using Corvanta::TrayTest::VrbarWorld;

namespace {

// Waits until a log file appears below the folder; its name relative to it.
QString awaitLogFile(const std::string& folder, int timeoutMs = 15000)
{
    QStringList files;
    Corvanta::Test::spinUntil(
        [&] {
            files = logFilesBelow(folder);
            return !files.isEmpty();
        },
        timeoutMs);
    return files.value(0);
}

bool awaitLogText(const std::string& path, const std::string& needle, int timeoutMs = 15000)
{
    return Corvanta::Test::spinUntil(
        [&] { return Corvanta::Test::readFile(path).find(needle) != std::string::npos; }, timeoutMs);
}

// Waits for the log of a start whose user part is `part` to report the wait
// for a tray (the guard was passed).
void processEventsOrLog(const std::string& logs, const QString& part)
{
    const bool ok = Corvanta::Test::spinUntil(
        [&] {
            for (const QString& f : logFilesBelow(logs))
                if (f.contains(part) &&
                    Corvanta::Test::readFile(logs + "/" + f.toStdString()).find("ok.. going") != std::string::npos)
                    return true;
            return false;
        },
        15000);
    EXPECT_TRUE(ok) << part.toStdString();
}

} // namespace

class VrbarProgram : public ::testing::Test {
protected:
    void SetUp() override { Corvanta::TrayTest::trayApp(); }
    VrbarWorld world_;
};

TEST_F(VrbarProgram, InformationSwitchesPrintAndLeaveNoLog)
{
    const auto& b = Corvanta::Common::buildInfo();
    std::string version = b.appVersion;
    version = version.substr(0, version.find('-')) + ".0";
    const std::pair<const char*, std::string> cases[] = {
        {"-app-version", version + "\n"},  {"-git-version", std::string(b.gitVersion) + "\n"},
        {"-git-branch", std::string(b.gitBranch) + "\n"}, {"-git-hash", std::string(b.gitHash) + "\n"},
        {"-app-buildts", std::string(b.appBuildTs) + "\n"}, {"-qt-version", "5.12.8\n"},
        {"-bits", "8\n"}, {"-whatever", ""},
    };
    for (const auto& [arg, expected] : cases) {
        std::string out, err;
        EXPECT_EQ(world_.run({arg}, {}, &out, &err), 0) << arg;
        EXPECT_EQ(out, expected) << arg;
    }
    EXPECT_TRUE(logFilesBelow(world_.dir().path()).isEmpty()) << logFilesBelow(world_.dir().path()).join(",").toStdString();
}

TEST_F(VrbarProgram, SelfCompressWritesAGzipBesideACopy)
{
    const std::string bin = world_.dir().file("bin/vrbar");
    Corvanta::Test::makeDirs(world_.dir().file("bin"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VRBAR_PROGRAM), QString::fromStdString(bin)));
    ::chmod(bin.c_str(), 0755);
    QProcess p;
    p.setProcessEnvironment(world_.environment());
    p.start(QString::fromStdString(bin), {"-self-compress"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    const QFileInfo gz(QString::fromStdString(bin + ".gz"));
    ASSERT_TRUE(gz.exists());
    EXPECT_GT(gz.size(), 1000);
    EXPECT_LT(gz.size(), QFileInfo(QString::fromStdString(bin)).size());
}

TEST_F(VrbarProgram, SecondInstanceOfTheSameUserEndsWith255UnlessNoLock)
{
    const std::string logs = world_.dir().file("data/logs/vrbar");
    Corvanta::Test::makeDirs(logs);
    const QStringList args{"-data-path", QString::fromStdString(world_.dir().file("data"))};
    QProcess* first = world_.start(args);
    // Without a display there is no tray: the first instance waits, holding the guard.
    const QString firstLog = awaitLogFile(logs);
    ASSERT_FALSE(firstLog.isEmpty());
    ASSERT_TRUE(awaitLogText(logs + "/" + firstLog.toStdString(), "No systray at first look"));

    // Another USER value does not make another instance: the guard is the uid.
    std::string out;
    EXPECT_EQ(world_.run(args, {{"USER", "somebody"}}, &out), 255);
    EXPECT_EQ(first->state(), QProcess::Running);

    QProcess* third = world_.start(args, {{"VR_NOLOCK", ""}, {"USER", "nolock"}});
    QString thirdLog;
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] {
            for (const QString& f : logFilesBelow(logs))
                if (f.contains("Nolock"))
                    thirdLog = f;
            return !thirdLog.isEmpty();
        },
        15000));
    EXPECT_TRUE(awaitLogText(logs + "/" + thirdLog.toStdString(), "ok.. going"));
    EXPECT_EQ(third->state(), QProcess::Running);
    const std::string log = Corvanta::Test::readFile(logs + "/" + firstLog.toStdString());
    EXPECT_NE(log.find("Info: Single app ID \"VRBarGUI_user_" + std::to_string(::getuid()) + "\""), std::string::npos)
        << log;

    // An instance that died without detaching: the next start still finds
    // the segment and ends with 255, removing it; the start after that runs.
    first->kill();
    first->waitForFinished(5000);
    EXPECT_EQ(world_.run(args, {{"USER", "again"}}), 255);
    QProcess* fresh = world_.start(args, {{"USER", "fresh"}});
    processEventsOrLog(logs, "Fresh");
    EXPECT_EQ(fresh->state(), QProcess::Running);
}

TEST_F(VrbarProgram, ScreenDuplicateCopiesLinesToStandardOutput)
{
    const std::string logs = world_.dir().file("data/logs/vrbar");
    Corvanta::Test::makeDirs(logs);
    QProcess* p = world_.start({"-data-path", QString::fromStdString(world_.dir().file("data"))},
                               {{"SCREENDUPLICATE", ""}});
    QByteArray out;
    EXPECT_TRUE(Corvanta::Test::spinUntil(
        [&] {
            out += p->readAllStandardOutput();
            return out.contains("Info: ok.. going");
        },
        15000))
        << out.toStdString();
    world_.stopAll();
    QProcess* quiet = world_.start({"-data-path", QString::fromStdString(world_.dir().file("data"))});
    processEventsOrLog(logs, "Tester");
    EXPECT_FALSE(quiet->readAllStandardOutput().contains("Info: ok.. going"));
}

TEST_F(VrbarProgram, LogFileNamesFollowTheUser)
{
    const std::string logs = world_.dir().file("data/logs/vrbar");
    const QStringList args{"-data-path", QString::fromStdString(world_.dir().file("data"))};
    const std::pair<std::map<QString, const char*>, QString> cases[] = {
        {{{"USER", "объект"}}, "Obyekt"},
        {{{"USER", "ЁЖ"}}, "Yozh"},
        {{{"USER", "admin"}}, "Admin"},
        {{{"USER", "UserX"}}, "Userx"},
        {{{"USER", ""}, {"USERNAME", "fallback"}}, "Fallback"},
        {{{"USER", ""}, {"USERNAME", ""}}, ""},
    };
    for (const auto& [vars, part] : cases) {
        Corvanta::Test::makeDirs(logs);
        auto env = vars;
        env["VR_NOLOCK"] = "1";
        world_.start(args, env);
        const QString file = awaitLogFile(logs);
        EXPECT_TRUE(QRegularExpression("^VemraBAR_" + QRegularExpression::escape(part) +
                                       "_\\d{8}_\\d\\d\\.\\d\\d\\.\\d\\d\\.log$")
                        .match(file)
                        .hasMatch())
            << file.toStdString() << " expected user part " << part.toStdString();
        world_.stopAll();
        QDir(QString::fromStdString(logs)).removeRecursively();
    }
}

TEST_F(VrbarProgram, DataPathLogsOnlyIntoAUsableFolder)
{
    const QStringList args{"-data-path", QString::fromStdString(world_.dir().file("data"))};
    // Writable folder: the log goes there, nothing else is created.
    Corvanta::Test::makeDirs(world_.dir().file("data/logs/vrbar"));
    world_.start(args);
    EXPECT_FALSE(awaitLogFile(world_.dir().file("data/logs/vrbar")).isEmpty());
    world_.stopAll();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(world_.runtimeDir() + "/vrbar")));

    // A link in place of the folder: the user's runtime folder, created 0700.
    Corvanta::Test::makeDirs(world_.dir().file("elsewhere"));
    Corvanta::Test::makeDirs(world_.dir().file("data2/logs"));
    ASSERT_EQ(::symlink(world_.dir().file("elsewhere").c_str(), world_.dir().file("data2/logs/vrbar").c_str()), 0);
    QProcess* p = world_.start({"-data-path", QString::fromStdString(world_.dir().file("data2"))});
    EXPECT_FALSE(awaitLogFile(world_.runtimeDir() + "/vrbar").isEmpty());
    EXPECT_TRUE(logFilesBelow(world_.dir().file("elsewhere")).isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat((world_.runtimeDir() + "/vrbar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Corvanta::Test::spinUntil([&] { return p->bytesAvailable() > 0; }, 5000);
    EXPECT_TRUE(p->readAllStandardOutput().contains("Log path changed to: " + QByteArray::fromStdString(world_.runtimeDir())));
    world_.stopAll();

    // A missing folder and no runtime folder: ~/.cache/vrbar.
    world_.start({"-data-path", QString::fromStdString(world_.dir().file("data3"))}, {{"XDG_RUNTIME_DIR", nullptr}});
    EXPECT_FALSE(awaitLogFile(world_.home() + "/.cache/vrbar").isEmpty());
    world_.stopAll();

    // No "-data-path": the agent's folder under the installation root.
    const std::string agentLogs = world_.root() + "/opt/CorvantaAgent/programdata/logs/vrbar";
    Corvanta::Test::makeDirs(agentLogs);
    world_.start({});
    EXPECT_FALSE(awaitLogFile(agentLogs).isEmpty());
}

// Another local user of the shared log folder (world-writable, sticky) puts
// files under the names the next starts will take: 0666 files, and links to a
// file of theirs. The tray writes into none of them; its log is a new file of
// its own under a fresh name beside them.
TEST_F(VrbarProgram, LogFilesPlantedUnderTheNextNamesAreNotWrittenTo)
{
    const std::string logs = world_.dir().file("data/logs/vrbar");
    Corvanta::Test::makeDirs(logs);
    ASSERT_EQ(::chmod(logs.c_str(), 01777), 0);
    const std::string victim = world_.dir().file("victim.txt");
    Corvanta::Test::writeFile(victim, "");
    const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
    QStringList planted;
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = -1; s < 40; ++s) {
        const QString name = "VemraBAR_Tester_" + now.addSecs(s).toString("ddMMyyyy_HH.mm.ss") + ".log";
        const std::string path = logs + "/" + name.toStdString();
        if (s % 2 == 0) {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else {
            Corvanta::Test::writeFile(path, "");
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
        }
        planted << name;
    }

    world_.start({"-data-path", QString::fromStdString(world_.dir().file("data"))});
    QString own;
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] {
            for (const QString& f : logFilesBelow(logs))
                if (!planted.contains(f))
                    own = f;
            return !own.isEmpty() &&
                   Corvanta::Test::readFile(logs + "/" + own.toStdString()).find("ok.. going") != std::string::npos;
        },
        15000))
        << logFilesBelow(logs).join(",").toStdString();
    EXPECT_TRUE(QRegularExpression("^VemraBAR_Tester_\\d{8}_\\d\\d\\.\\d\\d\\.\\d\\d_[0-9a-f]+\\.log$").match(own).hasMatch())
        << own.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat((logs + "/" + own.toStdString()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const QString& name : planted) {
        ASSERT_EQ(::lstat((logs + "/" + name.toStdString()).c_str(), &st), 0);
        if (S_ISREG(st.st_mode))
            EXPECT_EQ(st.st_size, 0) << name.toStdString();
    }
    EXPECT_EQ(Corvanta::Test::readFile(victim), "");
}
