// The tray program: package checks and installation, the update through the
// component updater with the restart of running trays, and the start in the
// graphical sessions of logged-on users.

#include "ipc_test_support.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "base/host_files.h"
#include "qt-svclib/workers/ipc/tray_host.h"
#include "qt-svclib/workers/ipc/tray_package.h"
#include "qt-svclib/workers/ipc/tray_sessions.h"
#include "support/fake_command_runner.h"
#include "support/tar_gz.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace Corvanta::Test;
namespace TrayLink = Corvanta::TrayLink;

namespace {

TEST(TrayPackage, OnlyTheProgramAndItsManifestAsRegularFilesAreInstalled)
{
    struct Case {
        const char* what;
        std::vector<TarMember> members;
        bool ok;
    } cases[] = {
        {"program and manifest", {{"./", "", '5'}, {"./vrbar", "NEW"}, {"vrbar.app.manifest", "M"}}, true},
        {"program only", {{"vrbar", "NEW"}}, true},
        {"an extra member", {{"vrbar", "NEW"}, {"evil.sh", "x"}}, false},
        {"a link named vrbar", {{"vrbar", "", '2', "/bin/sh"}}, false},
        {"a hard link", {{"vrbar", "", '1', "/etc/shadow"}}, false},
        {"a path outside", {{"../vrbar", "NEW"}}, false},
        {"a sub-folder", {{"bin/vrbar", "NEW"}}, false},
        {"the program twice", {{"vrbar", "NEW"}, {"./vrbar", "X"}}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = dir.write("pkg.tgz", tarGz(c.members));
        const std::string program = dir.write("programfiles/vrbar", "OLD", 0755);
        QString error;
        const bool ok = TrayLink::installTrayPackage(QString::fromStdString(archive),
                                                     QString::fromStdString(dir.file("programfiles")), error);
        EXPECT_EQ(ok, c.ok) << c.what << ": " << error.toStdString();
        EXPECT_EQ(readFile(program), c.ok ? "NEW" : "OLD") << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(program.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        if (c.ok)
            EXPECT_EQ(st.st_mode & 0777, 0755u) << c.what;
        // No private working folder is left behind, nothing else appears.
        EXPECT_EQ(QDir(QString::fromStdString(dir.file("programfiles")))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                      .filter(QRegularExpression("^(?!vrbar$|vrbar\\.app\\.manifest$)")),
                  QStringList())
            << c.what;
    }
}

// Serves one package for every download and records the addresses.
class PackageServer : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    explicit PackageServer(std::string package) : package_(std::move(package)) {}
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        urls.push_back(url);
        QDir().mkpath(QString::fromStdString(directory));
        QFile f(QString::fromStdString(directory + "/" + fileName));
        return f.open(QIODevice::WriteOnly) && f.write(package_.data(), static_cast<qint64>(package_.size())) ==
                                                   static_cast<qint64>(package_.size());
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse& response, bool) override
    {
        response.httpCode = 200;
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string& url, const std::string& d, const std::string& f) override
    {
        return DownloadFile(url, d, f);
    }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 200; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool& success) override
    {
        success = false;
        return -1;
    }
    std::vector<std::string> urls;

private:
    std::string package_;
};

std::string sha256(const std::string& data)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

class TrayUpdate : public ::testing::Test {
protected:
    ScopedCoreApplication app;
    const std::string package = tarGz({{"vrbar", "#!/bin/sh\nexec sleep 60\n"}});
};

TEST_F(TrayUpdate, TheComponentRecordDecidesWhetherAPackageIsFetched)
{
    struct Case {
        const char* what;
        bool programPresent, archivePresent;
        QJsonObject component;
        std::string expectUrl; // empty: no download
        bool expectInstalled;
    };
    const QString sha = QString::fromStdString(sha256(package));
    const Case cases[] = {
        {"current, program present", true, true, {{"url", "https://h/p.tgz"}, {"version", "2"}, {"sha256", sha}}, "",
         false},
        // The verified archive at hand is installed again, without a download.
        {"current, program missing", false, true, {{"url", "https://h/p.tgz"}, {"version", "2"}, {"sha256", sha}}, "",
         true},
        {"new version, downloadUrl", true, false,
         {{"url", ""}, {"downloadUrl", "https://h/d.tgz"}, {"version", "3"}, {"sha256", sha}}, "https://h/d.tgz", true},
        {"no sha256", true, false, {{"url", "https://h/p.tgz"}, {"version", "3"}, {"sha256", ""}}, "", false},
    };
    for (const Case& c : cases) {
        auto server = std::make_shared<PackageServer>(package);
        IPCWorker::Options o;
        o.internet = server;
        WorkerFixture f(o);
        if (c.programPresent)
            f.dir.write("programfiles/vrbar", "OLD", 0755);
        if (c.archivePresent)
            f.root.write("/opt/CorvantaAgent/programdata/components/vrbar/vrbar_2.zip", package);
        const bool result = f.worker->updateVrBarComponent(c.component);
        EXPECT_EQ(result, c.expectInstalled) << c.what;
        EXPECT_EQ(f.worker->updateInProgress(), c.expectInstalled) << c.what;
        EXPECT_EQ(server->urls, c.expectUrl.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expectUrl})
            << c.what;
        if (c.expectInstalled)
            EXPECT_EQ(readFile(f.dir.file("programfiles/vrbar")), "#!/bin/sh\nexec sleep 60\n") << c.what;
        else if (c.programPresent)
            EXPECT_EQ(readFile(f.dir.file("programfiles/vrbar")), "OLD") << c.what;
    }
}

TEST_F(TrayUpdate, RunningTraysAreRestartedOnceTheyEndOrAfterTheWaitLimit)
{
    for (bool trayEnds : {true, false}) {
        int launches = 0, pausedMs = 0;
        IPCWorker::Options o;
        o.runTrayInAllSessions = [&] { ++launches; };
        o.pause = [&](int ms) {
            pausedMs += ms;
            if (trayEnds)
                processEventsFor(50);
        };
        WorkerFixture f(o);
        QDir().mkpath(QString::fromStdString(f.dir.file("programfiles")));
        ASSERT_TRUE(QFile::copy("/bin/sleep", QString::fromStdString(f.dir.file("programfiles/vrbar"))));
        QProcess tray;
        tray.start(QString::fromStdString(f.dir.file("programfiles/vrbar")), {trayEnds ? "0.5" : "30"});
        ASSERT_TRUE(tray.waitForStarted());
        f.listen();
        auto client = f.client();
        client->send({{"command", "dialog_response"}, {"user", "alice"}});
        ASSERT_TRUE(f.waitForKeys({"alice"}));

        const std::string archive = f.dir.write("download/pkg.tgz", package);
        ASSERT_TRUE(f.worker->installVRBarComponentHandler(QString::fromStdString(archive)));
        EXPECT_TRUE(client->waitForDisconnect()) << "trays are asked to go";
        EXPECT_EQ(launches, 1) << "trays started again";
        EXPECT_TRUE(f.worker->isListening());
        EXPECT_FALSE(f.worker->updateInProgress());
        if (trayEnds) {
            EXPECT_LT(pausedMs, 60000);
            EXPECT_EQ(tray.state(), QProcess::NotRunning);
        } else {
            EXPECT_EQ(pausedMs, 60000 + 100) << "one-second steps up to the limit, then the short pause";
            EXPECT_EQ(tray.state(), QProcess::Running);
        }
        EXPECT_EQ(readFile(f.dir.file("programfiles/vrbar")), "#!/bin/sh\nexec sleep 60\n");
        tray.kill();
        tray.waitForFinished();
    }
}

// ---- sessions and launch -------------------------------------------------------

TEST(TraySessions, WhoLinesQualifyByTheirLineOrHostField)
{
    const QString who =
        "alice    :0           2026-12-17 09:12 (:0)\n"
        "bob      pts/1        2026-12-17 10:05 (10.1.2.3)\n"
        "CAROL    tty2         2026-12-17 08:00 (tty2)\n"
        "dave     pts/2        2026-12-17 11:00 (:1)\n"
        "erin     tty1         2026-12-17 10:05\n"
        "frank    :1.0         2026-12-17 07:00\n"
        "\n";
    const auto sessions = TrayLink::graphicalSessionsFromWho(who);
    QStringList got;
    for (const auto& s : sessions)
        got << s.user + "@" + s.display;
    EXPECT_EQ(got, (QStringList{"alice@:0", "carol@", "dave@:1", "frank@:1.0"}));
}

TEST(TraySessions, PsHeaderIsSkippedAndIdsTrimmed)
{
    EXPECT_EQ(TrayLink::pidsFromPsOutput("    PID\n   812\n  1034\n\n 99999\n"), (QStringList{"812", "1034", "99999"}));
    EXPECT_EQ(TrayLink::pidsFromPsOutput("    PID\n"), QStringList());
    EXPECT_EQ(TrayLink::pidsFromPsOutput(QByteArray("  PID\n 5\n\0 6\n", 13)), QStringList{"5"});
}

// A peer's account name and home folder come from the first /etc/passwd
// entry of its uid; an entry without a home folder names none.
TEST(TrayHost, AccountNameAndHomeOfAUid)
{
    TempDir fixtures;
    fixtures.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                 "broken line\n"
                                 "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
                                 "alias:x:1001:1001::/home/alias:/bin/sh\n"
                                 "homeless:x:1002:1002::\n"
                                 "short:x:1003:1003\n");
    Corvanta::Common::ScopedHostRoot host(fixtures.path());
    const struct {
        uid_t uid;
        std::optional<QString> name;
        std::optional<QString> home;
    } cases[] = {
        {0, QString("root"), QString("/root")},
        {1001, QString("alice"), QString("/home/alice")},
        {1002, QString("homeless"), std::nullopt},
        {1003, QString("short"), std::nullopt},
        {4242, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrayLink::accountName(c.uid), c.name) << c.uid;
        EXPECT_EQ(TrayLink::accountHome(c.uid), c.home) << c.uid;
    }
}

TEST(TraySessions, EnvironmentSearchSkipsEmptyValuesAndUnreadableProcesses)
{
    TempDir fixtures;
    fixtures.write("proc/100/environ", std::string("HOME=/home/a\0XAUTHORITY=\0", 25));
    fixtures.write("proc/200/environ", std::string("XAUTHORITY=/run/user/1000/gdm/Xauthority\0DISPLAY=:1\0", 52));
    Corvanta::Common::ScopedHostRoot host(fixtures.path());
    EXPECT_EQ(TrayLink::searchVarInPIDsEnvironment({"100", "150", "200"}, "XAUTHORITY"),
              "/run/user/1000/gdm/Xauthority");
    EXPECT_EQ(TrayLink::searchVarInPIDsEnvironment({"100", "200"}, "DISPLAY"), ":1");
    EXPECT_EQ(TrayLink::searchVarInPIDsEnvironment({"100"}, "DISPLAY"), "");
    EXPECT_EQ(TrayLink::searchVarInPIDsEnvironment({"../etc"}, "X"), "") << "ids only";
}

TEST(TraySessions, TheTrayRunsAsTheAccountWithItsGroupsAndExactlyTheGivenEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change ids";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string out = dir.file("record");
    const std::string program = dir.write("vrbar", "#!/bin/sh\n{ id -u; id -g; id -G; env | sort; } > " + out + "\n", 0755);
    const auto account = TrayLink::lookupAccount("nobody");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "nobody");
    EXPECT_FALSE(account->home.isEmpty()) << "the entry's home folder";
    ASSERT_TRUE(TrayLink::launchAs(*account, QString::fromStdString(program),
                                   {"DISPLAY=:77", "XAUTHORITY=/tmp/x y", "CORVANTA_ROOT=/r"}));
    ASSERT_TRUE(spinUntil([&] { return readFile(out).find("DISPLAY") != std::string::npos; }, 5000));
    const QStringList lines = QString::fromStdString(readFile(out)).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QString::number(account->uid));
    EXPECT_EQ(lines[1], QString::number(account->gid));
    QStringList groups;
    for (gid_t g : account->groups)
        groups << QString::number(g);
    EXPECT_EQ(lines[2].split(' '), groups) << "no group of root is kept";
    EXPECT_TRUE(lines.contains("DISPLAY=:77"));
    EXPECT_TRUE(lines.contains("XAUTHORITY=/tmp/x y")) << "values are never re-parsed";
    EXPECT_TRUE(lines.contains("CORVANTA_ROOT=/r"));
    EXPECT_FALSE(lines.filter(QRegularExpression("^(HOME|USER|SUDO_.*|LD_.*)=")).size()) << lines.join("|").toStdString();
}

TEST(TraySessions, EachGraphicalSessionGetsOneTrayWithItsOwnDisplay)
{
    ScopedCoreApplication app;
    ScopedFakeCommands fake;
    fake->on("ls", {"/usr/share/xsessions/"}, FakeAnswer::output("gnome.desktop\n"));
    fake->on("who", {},
             FakeAnswer::output("alice    :0     2026-12-17 09:12 (:0)\n"
                                "bob      pts/1  2026-12-17 10:05 (10.1.2.3)\n"
                                "carol    tty2   2026-12-17 08:00 (tty2)\n"
                                "ghost    :2     2026-12-17 08:00 (:2)\n"));
    fake->on("ps", {"-u", "alice", "-o", "pid"}, FakeAnswer::output("  PID\n 100\n 200\n"));
    fake->on("ps", {"-u", "carol", "-o", "pid"}, FakeAnswer::output("  PID\n"));
    TempDir fixtures;
    fixtures.write("proc/100/environ", std::string("XAUTHORITY=\0", 12));
    fixtures.write("proc/200/environ", std::string("XAUTHORITY=/a/x\0DISPLAY=:77\0", 28));
    Corvanta::Common::ScopedHostRoot host(fixtures.path());

    struct Launch {
        uid_t uid;
        QStringList env;
    };
    std::vector<Launch> launches;
    IPCWorker::Options o;
    o.lookupAccount = [](const QString& user) -> std::optional<TrayLink::Account> {
        if (user == "alice")
            return TrayLink::Account{1001, 1001, {1001}, "alice", "/home/alice", "/bin/bash"};
        if (user == "carol")
            return TrayLink::Account{1003, 1003, {1003}, "carol", "", ""}; // no home, no shell in the entry
        return std::nullopt; // ghost: no account, no tray (never as root)
    };
    o.launch = [&](const TrayLink::Account& a, const QString&, const QStringList& env) {
        launches.push_back({a.uid, env});
        return true;
    };
    WorkerFixture f(o);
    f.worker->runVrBarInAllSessions();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].uid, 1001u);
    // The account's identity, as sudo gives it, then the session's display.
    EXPECT_EQ(launches[0].env.mid(0, 8),
              (QStringList{"USER=alice", "LOGNAME=alice", "HOME=/home/alice", "SHELL=/bin/bash", "DISPLAY=:77",
                           "FONTCONFIG_PATH=/etc/fonts", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
                           "QT_QPA_PLATFORM=xcb"}));
    EXPECT_TRUE(launches[0].env.contains("XAUTHORITY=/a/x"));
    EXPECT_TRUE(launches[0].env.contains("XDG_SESSION_TYPE=x11"));
    EXPECT_TRUE(launches[0].env.contains("CORVANTA_ROOT=" + QString::fromStdString(f.root.root())));
    EXPECT_EQ(launches[1].uid, 1003u);
    EXPECT_EQ(launches[1].env.mid(0, 3), (QStringList{"USER=carol", "LOGNAME=carol", "DISPLAY=:0"}))
        << "a console session without any display; empty entry fields are left out";

    // An empty session-types folder: nobody is started.
    launches.clear();
    fake->on("ls", {"/usr/share/xsessions/"}, FakeAnswer::output(""));
    f.worker->runVrBarInAllSessions();
    EXPECT_TRUE(launches.empty());
}

} // namespace

namespace {

TEST(TrayLibraries, NeededLibrariesAreLookedUpInTheLoadersFoldersWithoutRunningTheProgram)
{
    const auto needed = TrayLink::neededLibraries("/bin/sleep");
    ASSERT_TRUE(needed);
    EXPECT_TRUE(needed->contains("libc.so.6")) << needed->join(",").toStdString();
    EXPECT_TRUE(TrayLink::missingLibraries("/bin/sleep").isEmpty()) << "this machine runs sleep";

    TempDir notElf;
    EXPECT_FALSE(TrayLink::neededLibraries(QString::fromStdString(notElf.write("x", "#!/bin/sh\n"))));
    EXPECT_TRUE(TrayLink::missingLibraries(QString::fromStdString(notElf.file("x"))).isEmpty());

    // A machine without the library, then one that has it in a folder named
    // by an included loader configuration.
    TempDir host;
    host.write("etc/ld.so.conf", "# loader\ninclude /etc/ld.so.conf.d/*.conf\n");
    {
        Corvanta::Common::ScopedHostRoot root(host.path());
        EXPECT_TRUE(TrayLink::missingLibraries("/bin/sleep").contains("libc.so.6"));
    }
    host.write("etc/ld.so.conf.d/extra.conf", "/opt/extra/lib  # ours\n");
    host.write("opt/extra/lib/libc.so.6", "");
    Corvanta::Common::ScopedHostRoot root(host.path());
    EXPECT_FALSE(TrayLink::missingLibraries("/bin/sleep").contains("libc.so.6"));
}

} // namespace
