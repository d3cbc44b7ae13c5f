// What a local user can make the real agent store or queue through the tray
// link: long values never reach the settings file, a flood of automation
// clicks queues one run and keeps the server's jobs waiting for none, and a
// run is answered completed only once it has ended itself.

#include "agent_under_test.h"
#include "devserver.h"
#include "foreign_client.h"

#include "agent-common/settings/settings.h"
#include "agent-common/tray_frame.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;
namespace TrayFrame = Corvanta::Common::TrayFrame;

namespace {

const QString kItemJob = "tray-item-job";

QByteArray frame(const QJsonObject& o)
{
    return TrayFrame::encode(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// A root-side tray client in this process.
class Tray {
public:
    explicit Tray(const QString& name) { socket_.connectToServer(name); }
    bool connected() { return socket_.waitForConnected(3000); }
    void send(const QJsonObject& message)
    {
        socket_.write(frame(message));
        socket_.flush();
    }
    // Every frame so far, once `enough` have come or `ms` have passed.
    const std::vector<QString>& readFor(int ms, std::size_t enough)
    {
        Corvanta::Test::spinUntil(
            [&] {
                socket_.waitForReadyRead(20);
                decoder_.append(socket_.readAll());
                QString t;
                while (decoder_.next(t) == TrayFrame::Decoder::Result::Frame)
                    got_.push_back(t);
                return got_.size() >= enough;
            },
            ms);
        return got_;
    }

private:
    QLocalSocket socket_;
    TrayFrame::Decoder decoder_;
    std::vector<QString> got_;
};

QString typeOf(const QString& frame)
{
    return frame.startsWith("\"command\":") ? QJsonDocument::fromJson(frame.mid(10).toUtf8()).object().value("type").toString()
                                            : QString();
}

class IpcBoundsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Short heartbeats: the scripting worker takes a tray job within a second.
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                           [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000); });
        server_.control("POST", "/control/server",
                        {{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_IPC"}}}}});
        for (const QString& path : {QString("/ws/agent/job/actionset"), QString("/ws/agent/config/actionsetschedules")})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        // The item's script notes each of its ends in a file, then ends.
        runs_ = root_.file("item-runs");
        const QString script = "sleep 2\necho run >> '" + QString::fromStdString(runs_) + "'\n";
        library(43, "Tray item", script);
        const QJsonObject item{{"type", "AUTOMATION"},
                               {"caption", "Tidy up"},
                               {"id", kItemJob},
                               {"scripts", QJsonArray{QJsonObject{{"scriptId", 43}}}}};
        const QJsonObject config{{"resultCode", "SUCCESS"},
                                 {"general", QJsonObject{{"enabled", true}}},
                                 {"menu", QJsonArray{item}}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/trayIcon"},
                         {"body_text", QString::fromUtf8(QJsonDocument(config).toJson())},
                         {"content_type", "application/json"}});
        ::chmod(root_.path().c_str(), 0755); // the socket's folders, reachable for uid 65534
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        for (QProcess* p : {&agent_, &tray_})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    void library(int id, const QString& name, const QString& code)
    {
        server_.control("POST", "/control/document",
                        {{"path", QString("/ws/agent/scripting/scripts/%1").arg(id)},
                         {"body", QJsonObject{{"name", name}, {"contentId", 1}, {"language", "sh"},
                                              {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                              {"architecture", QJsonArray{"64"}},
                                              {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }

    // Starts the agent with a copy of sleep at the tray program's path
    // standing for a running tray, and waits for the configuration.
    void start()
    {
        const std::string program = root_.file("opt/CorvantaAgent/programfiles/vrbar");
        std::filesystem::create_directories(root_.file("opt/CorvantaAgent/programfiles"));
        std::filesystem::copy_file("/bin/sleep", program);
        tray_.start(QString::fromStdString(program), {"120"});
        ASSERT_TRUE(tray_.waitForStarted(5000));
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
        ASSERT_TRUE(waitFor(
            [&] {
                return QFile::exists(socketPath()) &&
                       QFile::exists(QString::fromStdString(
                           root_.file("opt/CorvantaAgent/programdata/policy/agent.config.trayicon.json")));
            },
            60000))
            << "no tray socket or configuration\n" << logs();
    }

    // The item's uid in the configuration a root tray of `user` receives.
    QString itemUid(Tray& tray, const QString& user)
    {
        tray.send({{"command", "getconfig"}, {"user", user}, {"logFilePath", "/tmp/x.log"}});
        for (const QString& f : tray.readFor(10000, 1)) {
            const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
            if (o.contains("menu"))
                return o["menu"].toArray()[0].toObject()["uid"].toString();
        }
        return QString();
    }

    QString socketPath() const { return QString::fromStdString(root_.file("tmp/vrsvc0")); }
    // The agent's log lines that name `what` (the last 40).
    std::string linesNaming(const QString& what) const
    {
        QStringList out;
        for (const QString& line : QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos)).split('\n'))
            if (line.contains(what) && !line.contains("Payload"))
                out << line.left(300);
        return out.mid(std::max(0, static_cast<int>(out.size()) - 40)).join('\n').toStdString();
    }
    std::string logs() const { return Corvanta::Test::agentLog(root_, 8000); }
    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    // "<jobType> <jobStatus>" of every report the server received of a job.
    QStringList reports(const QString& uid)
    {
        QStringList out;
        for (const auto& v : server_.control("GET", QString("/control/job-reports?node=%1&jobUid=%2").arg(nodeId()).arg(uid))
                                 .toObject()
                                 .value("reports")
                                 .toArray())
            out << v.toObject().value("jobType").toString() + " " + v.toObject().value("jobStatus").toString();
        return out;
    }
    // The activities that asked for a run of the item since `since`.
    int runRequests(int since)
    {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/activity", since))
            n += QJsonDocument(r.toObject().value("json").toObject()).toJson().contains("START_REQUESTED_BY_DEVICE_END_USER");
        return n;
    }
    int itemRuns() const
    {
        return QString::fromStdString(Corvanta::Test::readFile(runs_)).count("run");
    }

    DevServer& server_ = DevServer::instance();
    Corvanta::Test::ScopedCoreApplication app_;
    TempDir root_;
    QString clientUid_;
    std::string runs_;
    int startId_ = 0;
    QProcess agent_;
    QProcess tray_;
};

// uid 65534 sends a forget date of 15,000,000 characters and a help request
// with a first name of 10,000,000: neither reaches the settings file, which
// stays small, and the request is answered with the error box without being
// sent; ordinary values of the same user are still kept.
TEST_F(IpcBoundsIntegration, LongValuesOfAUserNeverReachTheSettingsFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    start();
    const std::string conf = root_.file("opt/CorvantaAgent/programfiles/config/agent.conf");
    ASSERT_TRUE(std::filesystem::exists(conf)) << conf;
    const auto helpRequest = [](const QString& firstName) {
        const QJsonObject form{{"name", "nobody"}, {"subject", "Printer"}, {"firstName", firstName},
                               {"lastName", "Body"}, {"email", "nobody@example.org"}, {"remember", "true"},
                               {"remember_dt", "2026-12-18T10:00:00"}};
        return QJsonObject{{"command", "helprequest"},
                           {"user", "nobody"},
                           {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"OS", "Debian"}}}}}};
    };
    const QJsonObject flag{{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "nobody"}};
    const int since = server_.lastRequestId();
    const auto answers = Corvanta::Test::exchangeAs(
        65534, socketPath(),
        {QJsonObject{{"command", "vrbar_remember_forget_dt"}, {"user", "nobody"}, {"data", QString(15000000, 'f')}},
         helpRequest(QString(10000000, 'n')), flag},
        4000);
    QStringList types;
    for (const QString& a : answers)
        types << typeOf(a);
    EXPECT_EQ(types.join(QLatin1Char(',')).toStdString(), "messagebox_err,vrbar_disable_rememeber_flag") << logs();
    EXPECT_TRUE(server_.requests("/ws/agent/helprequest", since).isEmpty()) << "not sent";
    EXPECT_LT(std::filesystem::file_size(conf), 64u * 1024) << "the settings file stays small";
    // One line for the user's refused values.
    const QString log = QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos));
    EXPECT_EQ(log.count("Not storing the ForgetDT of tray user nobody"), 1) << logs();
    EXPECT_EQ(log.count("Not storing the"), 1) << logs();

    // Ordinary values are kept.
    const auto ordinary = Corvanta::Test::exchangeAs(
        65534, socketPath(),
        {QJsonObject{{"command", "vrbar_remember_forget_dt"}, {"user", "nobody"}, {"data", "2026-12-31T18:00:00"}},
         helpRequest("No")},
        4000);
    QStringList ordinaryTypes;
    for (const QString& a : ordinary)
        ordinaryTypes << typeOf(a);
    EXPECT_EQ(ordinaryTypes.join(QLatin1Char(',')).toStdString(), "messagebox_ok,set_cache") << logs();
    QSettings stored(QString::fromStdString(conf), QSettings::IniFormat);
    EXPECT_EQ(stored.value("vrbHRF_nobody_ForgetDT").toString(), "2026-12-31T18:00:00");
    EXPECT_EQ(stored.value("vrbHRF_nobody_FName").toString(), "No");
    EXPECT_EQ(stored.value("vrbHRF_nobody_EMail").toString(), "nobody@example.org");
    EXPECT_LT(std::filesystem::file_size(conf), 64u * 1024);
}

// 300 clicks of one item by uid 65534 in one go: one run is taken (one
// activity, one job), and a server job pushed while it runs starts right
// after it, not behind a queue of the user's runs.
TEST_F(IpcBoundsIntegration, AFloodOfClicksQueuesOneRunAndTheServersJobFollowsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    start();
    Tray root(socketPath());
    ASSERT_TRUE(root.connected());
    const QString uid = itemUid(root, "alice");
    ASSERT_FALSE(uid.isEmpty()) << logs();
    const int since = server_.lastRequestId();
    std::vector<QJsonObject> clicks(
        300, QJsonObject{{"command", "user_automation"}, {"user", "nobody"}, {"data", QJsonObject{{"uid", uid}}}});
    Corvanta::Test::exchangeAs(65534, socketPath(), clicks, 500);

    ASSERT_TRUE(waitFor([&] { return reports(kItemJob).contains("ACTIONSET STARTED"); }, 30000)) << logs();
    // A server job while the user's run runs.
    const QJsonObject action{{"scriptId", 43}, {"scriptName", "Server"}, {"actionName", "Server"}};
    const QJsonObject serverJob{{"jobUid", "server-job"},
                                {"jobType", "ACTIONSET"},
                                {"jobStatus", "START_REQUESTED"},
                                {"nodeId", nodeId()},
                                {"createTime", "2024-05-01T10:00:00Z"},
                                {"content", QJsonObject{{"actions", QJsonArray{action}}}}};
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId()}, {"jobs", QJsonArray{serverJob}}});
    Corvanta::Test::callAgent(server_, nodeId(), ".fetch", "backend", 10, QJsonArray{"ACTIONSET_JOB"});

    QElapsedTimer clock;
    clock.start();
    qint64 userEnded = -1;
    qint64 serverStarted = -1;
    waitFor(
        [&] {
            if (userEnded < 0 && reports(kItemJob).contains("ACTIONSET COMPLETED"))
                userEnded = clock.elapsed();
            if (serverStarted < 0 && reports("server-job").contains("ACTIONSET STARTED"))
                serverStarted = clock.elapsed();
            return userEnded >= 0 && serverStarted >= 0;
        },
        60000, 50);
    ASSERT_GE(userEnded, 0) << logs();
    ASSERT_GE(serverStarted, 0) << "the server's job waits behind the user's runs\n" << logs();
    // Within one heartbeat (1 s) after the user's run, with room for a
    // loaded machine.
    EXPECT_LT(serverStarted - userEnded, 3000) << logs();
    ASSERT_TRUE(waitFor([&] { return reports("server-job").contains("ACTIONSET COMPLETED"); }, 30000)) << logs();

    EXPECT_EQ(reports(kItemJob).count("ACTIONSET STARTED"), 1) << reports(kItemJob).join('\n').toStdString();
    EXPECT_EQ(itemRuns(), 2) << "the user's run and the server's job";
    EXPECT_EQ(runRequests(since), 1) << "one activity for the one run taken";
    EXPECT_EQ(QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos))
                  .count("dropping the clicks of user nobody"),
              1);
}

// uid 65534 asks for its configuration every 50 ms (each one makes root
// give the items new identifiers and push the configuration to every tray):
// past its rate its requests are passed over (root rebuilds a dozen times,
// not hundreds), one warning says so, and another user's click on the item
// as its tray last received it reaches the agent within 20 s while the
// flood goes on.
TEST_F(IpcBoundsIntegration, OneUsersConfigurationRequestsEvery50MsLeaveAnotherUsersClickServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    start();
    Tray alice(socketPath());
    ASSERT_TRUE(alice.connected());
    ASSERT_FALSE(itemUid(alice, "alice").isEmpty()) << logs();
    // The item as alice's tray shows it now: the newest configuration pushed.
    // Every preparation of the configuration is pushed to her tray: the
    // pushes she got count what the flood made root do.
    std::size_t read = 0;
    int pushes = 0;
    QString uid;
    const auto shownUid = [&] {
        const std::vector<QString>& got = alice.readFor(50, SIZE_MAX);
        for (; read < got.size(); ++read) {
            const QJsonObject o = QJsonDocument::fromJson(got[read].toUtf8()).object();
            if (o.contains("menu")) {
                uid = o["menu"].toArray()[0].toObject()["uid"].toString();
                ++pushes;
            }
        }
        return uid;
    };
    shownUid();
    const int pushesBefore = pushes;
    const pid_t flood = Corvanta::Test::repeatAs(
        65534, socketPath(), QJsonObject{{"command", "getconfig"}, {"user", "nobody"}, {"logFilePath", "/tmp/n.log"}},
        50, 30000);
    ASSERT_GT(flood, 0);
    // The flood is on (past its first requests) before alice clicks.
    const QString warning = "Tray requests of uid 65534 come faster than";
    waitFor(
        [&] {
            shownUid();
            return QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos)).contains(warning);
        },
        5000, 100);
    QElapsedTimer clock;
    clock.start();
    // Clicked again every 2 s as long as nothing started, each time on the
    // item the tray shows then, as a user would.
    qint64 clicked = -2000;
    const bool reached = waitFor(
        [&] {
            const QString uid = shownUid();
            if (clock.elapsed() - clicked >= 2000) {
                alice.send({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}});
                clicked = clock.elapsed();
            }
            return reports(kItemJob).contains("ACTIONSET STARTED");
        },
        20000, 100);
    std::cout << "the other user's click " << (reached ? "reached the agent in " : "did not reach the agent in ")
              << clock.elapsed() << " ms" << std::endl;
    Corvanta::Test::stopClient(flood);
    EXPECT_TRUE(reached) << logs();
    const QString all = QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos));
    EXPECT_EQ(all.count(warning), 1) << logs();
    // What the flood (at most 30 s) made root do: its first 10 requests,
    // then one every 10 s (not one per request, 20 a second).
    shownUid();
    const int rebuilds = pushes - pushesBefore;
    std::cout << "the flooding user's requests taken: " << rebuilds << std::endl;
    EXPECT_GE(rebuilds, 10) << "the first ten are taken: the pushes count them";
    EXPECT_LE(rebuilds, 14) << logs();
}

// The same item twice in a row: the second run is answered completed only
// once it has itself ended, not by the end of the first.
TEST_F(IpcBoundsIntegration, TheSecondRunOfAnItemIsAnsweredCompletedOnlyAfterItsOwnEnd)
{
    start();
    Tray alice(socketPath());
    ASSERT_TRUE(alice.connected());
    const QString uid = itemUid(alice, "alice");
    ASSERT_FALSE(uid.isEmpty()) << logs();
    const QJsonObject click{{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}};
    const QJsonObject ask{{"command", "is_job_completed"}, {"user", "alice"}, {"data", kItemJob}};
    // Asks every half second as the tray does every 10 s; the runs of the
    // item's script that had ended when the answer came, or -1.
    std::size_t seen = alice.readFor(0, 0).size();
    const auto runsWhenAnswered = [&](int ms) {
        int runs = -1;
        QElapsedTimer t;
        t.start();
        while (runs < 0 && t.elapsed() < ms) {
            alice.send(ask);
            const std::vector<QString>& got = alice.readFor(500, seen + 1);
            for (; seen < got.size(); ++seen)
                if (QJsonDocument::fromJson(got[seen].toUtf8()).object().value("result").toBool())
                    runs = itemRuns(); // a run notes its end before its job ends
        }
        return runs;
    };
    alice.send(click);
    EXPECT_EQ(runsWhenAnswered(60000), 1) << logs();
    alice.send(click);
    EXPECT_EQ(runsWhenAnswered(60000), 2) << "answered before the second run ended\n" << logs();
}

// A server job whose uid is the id of the tray item that ran (its final
// taken): it is another job, and runs, in the same run of the agent and
// after a restart. Each ends once.
TEST_F(IpcBoundsIntegration, AServerJobWithTheIdOfAnItemThatRanRuns)
{
    // Two items: one for each round.
    QJsonArray menu;
    for (const QString& id : {kItemJob, kItemJob + "-b"})
        menu.append(QJsonObject{{"type", "AUTOMATION"},
                                {"caption", "Tidy up " + id},
                                {"id", id},
                                {"scripts", QJsonArray{QJsonObject{{"scriptId", 43}}}}});
    const QJsonObject config{{"resultCode", "SUCCESS"}, {"general", QJsonObject{{"enabled", true}}}, {"menu", menu}};
    server_.control("POST", "/control/document",
                    {{"path", "/ws/agent/config/trayIcon"},
                     {"body_text", QString::fromUtf8(QJsonDocument(config).toJson())},
                     {"content_type", "application/json"}});
    start();
    const auto submitted = [&] {
        return QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos)).count("Submitted job #");
    };
    int round = 0;
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same run");
        const QString jobUid = menu.at(round).toObject().value("id").toString();
        Tray alice(socketPath());
        ASSERT_TRUE(alice.connected());
        QString uid;
        alice.send({{"command", "getconfig"}, {"user", "alice"}, {"logFilePath", "/tmp/x.log"}});
        for (const QString& f : alice.readFor(10000, 1)) {
            const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
            if (o.contains("menu"))
                uid = o["menu"].toArray()[round].toObject()["uid"].toString();
        }
        ++round;
        ASSERT_FALSE(uid.isEmpty()) << logs();
        const int submittedBefore = submitted();
        const int runsBefore = itemRuns();
        alice.send({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}});
        ASSERT_TRUE(waitFor([&] { return reports(jobUid).contains("ACTIONSET COMPLETED"); }, 60000)) << logs();
        // Every report of the run seen taken.
        ASSERT_TRUE(waitFor([&] { return submitted() >= submittedBefore + 4; }, 10000)) << logs();
        ASSERT_EQ(itemRuns(), runsBefore + 1);
        if (restart) {
            ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
            ASSERT_TRUE(agent_.waitForFinished(20000));
            Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
            QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
            env.remove("SCREENDUPLICATE");
            const int since = server_.lastRequestId();
            ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
            ASSERT_TRUE(waitFor([&] {
                return !Corvanta::Test::requestsUnder(server_, "/ws/agent/job/actionset", since).isEmpty();
            }, 60000)) << logs();
        }

        const QJsonObject action{{"scriptId", 43}, {"scriptName", "Server"}, {"actionName", "Server"}};
        const QJsonObject serverJob{{"jobUid", jobUid},
                                    {"jobType", "ACTIONSET"},
                                    {"jobStatus", "START_REQUESTED"},
                                    {"nodeId", nodeId()},
                                    {"createTime", "2024-05-01T10:00:00Z"},
                                    {"content", QJsonObject{{"actions", QJsonArray{action}}}}};
        server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId()}, {"jobs", QJsonArray{serverJob}}});
        Corvanta::Test::callAgent(server_, nodeId(), ".fetch", "backend", 10, QJsonArray{"ACTIONSET_JOB"});
        ASSERT_TRUE(waitFor([&] { return reports(jobUid).count("ACTIONSET COMPLETED") == 2; }, 60000))
            << "the server's job did not run\n" << reports(jobUid).join('\n').toStdString() << "\n" << linesNaming(jobUid);
        EXPECT_EQ(itemRuns(), runsBefore + 2);
        EXPECT_EQ(reports(jobUid).count("ACTIONSET STARTED"), 2) << reports(jobUid).join('\n').toStdString();
    }
}

} // namespace

namespace {

// Runs `sql` on the agent's database from another connection.
bool onAgentDatabase(const TempDir& root, const QString& sql)
{
    const QString db = QString::fromStdString(root.file("opt/CorvantaAgent/programdata/storage/agent.sqlite3"));
    return QProcess::execute("python3", {"-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                               "c.executescript(sys.argv[2]); c.close()",
                                         db, sql}) == 0;
}

// The same item twice: the first run's final is taken; the second runs while
// the server takes no report and the agent's database refuses to keep any,
// and the agent is stopped. The next start tells the second run's end: a run
// of the agent's own is a run of its own, not the first run again.
TEST_F(IpcBoundsIntegration, TheSecondRunOfAnItemWhoseReportsWereLostGetsItsOwnFinal)
{
    start();
    Tray alice(socketPath());
    ASSERT_TRUE(alice.connected());
    const QString uid = itemUid(alice, "alice");
    ASSERT_FALSE(uid.isEmpty()) << logs();
    const QJsonObject click{{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}};
    alice.send(click);
    ASSERT_TRUE(waitFor([&] { return reports(kItemJob).contains("ACTIONSET COMPLETED"); }, 60000)) << logs();
    const QStringList first = reports(kItemJob);

    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    ASSERT_TRUE(onAgentDatabase(root_, "CREATE TRIGGER refuse BEFORE INSERT ON JOB_REPORTS BEGIN "
                                       "SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    alice.send(click);
    const auto ends = [&] {
        return QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos))
            .count("Job " + kItemJob + " completed");
    };
    ASSERT_TRUE(waitFor([&] { return itemRuns() == 2 && ends() >= 2; }, 60000)) << logs();
    ASSERT_EQ(reports(kItemJob), first) << "the server took a report of the second run";
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    ASSERT_TRUE(agent_.waitForFinished(20000));
    ASSERT_TRUE(onAgentDatabase(root_, "DROP TRIGGER refuse;"));
    server_.control("DELETE", "/control/script");

    Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
    env.remove("SCREENDUPLICATE");
    ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    ASSERT_TRUE(waitFor([&] { return reports(kItemJob).count("ACTIONSET COMPLETED") == 2; }, 60000))
        << reports(kItemJob).join('\n').toStdString() << "\n" << logs();
    const QStringList all = reports(kItemJob);
    EXPECT_EQ(all.mid(0, first.size()), first);
    EXPECT_EQ(all.last(), "ACTIONSET COMPLETED") << all.join('\n').toStdString();
    EXPECT_EQ(itemRuns(), 2) << "an item run again";
}

} // namespace
