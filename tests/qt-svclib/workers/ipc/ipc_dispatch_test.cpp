// Commands from the trays and the updater link, and the tray configuration
// the worker fetches and hands out.

#include "ipc_test_support.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

using namespace Corvanta::Test;

namespace {

class VerboseScope {
public:
    VerboseScope() : old_(AgentLogger::instance().verbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(old_); }

private:
    bool old_;
};

// The scripting worker's side of automation jobs.
class ScriptingStandIn : public BaseWorker, public IScriptingJobs {
public:
    explicit ScriptingStandIn(ManagerPtr m) : BaseWorker(QStringLiteral("SCR"), std::move(m)) {}
    void addQueuedJob(QJsonObject job) override { queued.append(job); }
    void addWatchedJob(QJsonObject job, std::function<void()> ended) override
    {
        queued.append(job);
        endings.push_back(std::move(ended));
    }
    // Ends every job handed over so far, as the scripting worker does when
    // it reports each one's end.
    void endAll()
    {
        auto due = std::move(endings);
        endings.clear();
        for (auto& ended : due)
            ended();
        QCoreApplication::processEvents(); // the worker takes the ends in its thread
    }
    std::vector<std::function<void()>> endings;
    bool isJobCompleted(const QString& uid) override { return completed.removeOne(uid); }
    QStringList completed;
    QJsonArray queued;
};

class TrayDispatch : public ::testing::Test {
protected:
    ScopedCoreApplication app;
};

TEST_F(TrayDispatch, GetcredentialsIsRefusedDroppedAndItsTokenNeverLogged)
{
    WorkerFixture f;
    LogCapture log; // sets the logger up first
    VerboseScope verbose;
    QtMessageCapture qt;
    f.listen();
    auto c = f.client();
    c->send({{"command", "getcredentials"}, {"user", "S3CRETTOKEN-123"}});
    EXPECT_TRUE(c->waitForDisconnect());
    EXPECT_TRUE(spinUntil([&] { return f.worker->clientKeys().isEmpty(); }, 2000));
    EXPECT_NE(log.text().find("readClientMess - Data from client"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("S3CRET"), std::string::npos) << log.text();
    EXPECT_EQ(qt.text().find("S3CRET"), std::string::npos) << qt.text();
    EXPECT_TRUE(qt.contains("OTP NO exist token="));
}

TEST_F(TrayDispatch, UnknownAndWrongCaseCommandsAreIgnored)
{
    WorkerFixture f;
    f.listen();
    auto c = f.client();
    for (const char* command : {"vemra", "GETCONFIG", "Vrbar_get_disable_rememeber_flag"})
        c->send({{"command", command}, {"user", "alice"}});
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(1));
    processEventsFor(100);
    EXPECT_EQ(c->received().size(), 1u) << "only the known command is answered";
}

TEST_F(TrayDispatch, JobCompletionIsAnsweredOnceToTheUserWhoStartedTheJobAndOnlyWithAScriptingWorker)
{
    for (bool withScripting : {true, false}) {
        WorkerFixture f;
        std::shared_ptr<ScriptingStandIn> scr;
        if (withScripting)
            scr = f.addScripting<ScriptingStandIn>();
        QJsonObject menu{{"menu", QJsonArray{QJsonObject{
                                      {"type", "AUTOMATION"}, {"caption", "Fix"}, {"id", "job-1"}, {"scripts", QJsonArray{QJsonObject{{"scriptId", 1}}}}}}}};
        f.worker->RecurseAutomationMenus(menu);
        const QString uid = menu["menu"].toArray()[0].toObject()["uid"].toString();
        f.listen();
        auto alice = f.client();
        auto bob = f.client();
        const QJsonObject marker{{"command", "vrbar_get_disable_rememeber_flag"}};
        bob->send({{"command", "dialog_response"}, {"user", "bob"}});
        alice->send({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}});
        ASSERT_TRUE(f.waitForKeys({"alice", "bob"}));
        if (scr) {
            ASSERT_EQ(scr->queued.size(), 1);
            scr->completed = QStringList{QStringLiteral("job-1"), QStringLiteral("job-2")};
            scr->endAll();
        }

        // Bob did not start job-1: he is not told, and the news stays for alice.
        bob->send({{"command", "is_job_completed"}, {"user", "bob"}, {"data", "job-1"}});
        bob->send(marker);
        ASSERT_TRUE(bob->waitForCount(1));
        if (scr) {
            EXPECT_TRUE(scr->completed.contains("job-1"));
        }

        const QJsonObject ask{{"command", "is_job_completed"}, {"user", "alice"}, {"data", "job-1"}};
        alice->send(ask);
        alice->send(ask);
        alice->send({{"command", "is_job_completed"}, {"user", "alice"}, {"data", "job-2"}}); // not hers: nothing
        alice->send({{"command", "is_job_completed"}, {"data", "job-1"}});                    // no user: nothing
        alice->send(marker);
        ASSERT_TRUE(alice->waitForCount(withScripting ? 2 : 1));
        processEventsFor(100);
        EXPECT_EQ(bob->received().size(), 1u);
        if (!withScripting) {
            EXPECT_EQ(alice->received().size(), 1u);
            continue;
        }
        ASSERT_EQ(alice->received().size(), 2u);
        QJsonObject expected = ask;
        expected.insert("result", true);
        EXPECT_FALSE(alice->received()[0].startsWith("\"command\":")) << "the plain form";
        EXPECT_EQ(QJsonDocument::fromJson(alice->received()[0].toUtf8()).object(), expected);
        EXPECT_EQ(scr->completed, QStringList{"job-2"});
    }
}

TEST_F(TrayDispatch, ForgetDateAndUserDataCommandsChangeOnlyTheSendersKeys)
{
    WorkerFixture f;
    f.listen();
    Settings* s = Settings::instance();
    s->set(SettingsType::Agent, "vrbHRF_alice_FName", "Alice");
    s->set(SettingsType::Agent, "vrbHRF_alice_Remember", "true");
    s->set(SettingsType::Agent, "vrbHRF_bob_FName", "Bob");
    auto c = f.client();
    c->send({{"command", "vrbar_remember_forget_dt"}, {"user", "alice"}, {"data", "2026-12-01T10:00:00"}});
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(1));
    EXPECT_EQ(s->get(SettingsType::Agent, "vrbHRF_alice_ForgetDT").toString(), "2026-12-01T10:00:00");
    c->send({{"command", "vrbar_delete_user_data"}, {"user", "alice"}});
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(2));
    EXPECT_FALSE(s->contains(SettingsType::Agent, "vrbHRF_alice_FName"));
    EXPECT_FALSE(s->contains(SettingsType::Agent, "vrbHRF_alice_ForgetDT")) << "remembered: the forget date goes too";
    EXPECT_EQ(s->get(SettingsType::Agent, "vrbHRF_bob_FName").toString(), "Bob");
}

TEST_F(TrayDispatch, UpdaterLinkCommandsAreTakenOnlyFromRoot)
{
    // The peer is this test process (root in CI); a worker told that the
    // peer is someone else ignores the commands.
    for (uid_t peer : {0u, 1001u}) {
        IPCWorker::Options o;
        o.peerUid = [peer](int) { return std::optional<uid_t>(peer); };
        o.runTrayInAllSessions = [] {};
        int launches = 0;
        o.runTrayInAllSessions = [&launches] { ++launches; };
        WorkerFixture f(o);
        f.listen();
        f.worker->handleConfigReply(true, 200, R"({"resultCode":"SUCCESS","general":{"enabled":true}})");
        launches = 0;
        auto c = f.client();
        c->send({{"command", "sessionEventHandled"}, {"data", "x"}});
        c->send({{"command", "vrbar_get_disable_rememeber_flag"}});
        ASSERT_TRUE(c->waitForCount(1));
        EXPECT_EQ(launches, peer == 0 ? 1 : 0) << "peer uid " << peer;
    }
}

// ---- configuration -------------------------------------------------------------

QByteArray enabledConfig()
{
    return R"({"resultCode":"SUCCESS","general":{"enabled":true},
               "component":{"url":"","version":"1"},
               "menu":[{"caption":"Top","menu":[{"caption":"Sub","menu":[
                   {"type":"AUTOMATION","caption":"Fix","id":"job-7","scripts":[{"s":1}],"actions":[{"a":1}]}]}]},
                 "plain text"]})";
}

TEST_F(TrayDispatch, ConfigurationIsAppliedByItsFlagsAndResultCode)
{
    struct Case {
        const char* what;
        QByteArray body;
        bool trayRunning;
        bool expectSent, expectLaunch, expectDropped;
    } cases[] = {
        {"enabled, SUCCESS, tray running", enabledConfig(), true, true, false, false},
        {"enabled, SUCCESS, no tray", enabledConfig(), false, false, true, false},
        {"enabled as text", R"({"resultCode":"SUCCESS","general":{"enabled":"true"}})", true, false, false, true},
        {"enabled as 1", R"({"resultCode":"SUCCESS","general":{"enabled":1}})", true, false, false, true},
        {"lower-case success", R"({"resultCode":"success","general":{"enabled":true}})", true, false, false, true},
    };
    for (const Case& c : cases) {
        IPCWorker::Options o;
        int launches = 0, updates = 0;
        o.runTrayInAllSessions = [&launches] { ++launches; };
        o.updateTrayComponent = [&updates](const QJsonObject&) { ++updates; };
        WorkerFixture f(o);
        QProcess tray;
        if (c.trayRunning) {
            // A copy of sleep at the tray program's path is "the tray".
            QDir().mkpath(QFileInfo(f.worker->trayProgram()).absolutePath());
            ASSERT_TRUE(QFile::copy("/bin/sleep", f.worker->trayProgram()));
            tray.start(f.worker->trayProgram(), {"30"});
            ASSERT_TRUE(tray.waitForStarted());
        }
        f.listen();
        auto client = f.client();
        client->send({{"command", "dialog_response"}, {"user", "alice"}});
        ASSERT_TRUE(f.waitForKeys({"alice"}));

        f.worker->handleConfigReply(true, 200, c.body);
        processEventsFor(150);
        EXPECT_EQ(!client->received().empty(), c.expectSent) << c.what;
        EXPECT_EQ(launches, c.expectLaunch ? 1 : 0) << c.what;
        EXPECT_EQ(f.worker->clientKeys().isEmpty(), c.expectDropped) << c.what;
        EXPECT_EQ(updates, c.expectSent || c.expectLaunch ? 1 : 0) << c.what;
        if (c.expectSent) {
            const QJsonObject sent = QJsonDocument::fromJson(client->received()[0].toUtf8()).object();
            const QJsonValue menu = sent.value("menu");
            const QJsonObject item = menu[0]["menu"][0]["menu"][0].toObject();
            EXPECT_EQ(item["uid"].toString().size(), 38) << "a braced uuid";
            EXPECT_FALSE(item.contains("scripts"));
            EXPECT_TRUE(item.contains("actions"));
            EXPECT_EQ(menu[1].toObject(), QJsonObject()) << "plain text entry";
            EXPECT_TRUE(f.worker->automationItems().value(item["uid"].toString()).contains("scripts"));
            const QJsonValue kept = f.worker->config().value("menu");
            EXPECT_TRUE(kept[0]["menu"][0]["menu"][0].toObject().contains("scripts"))
                << "the kept configuration is unchanged";
            // A new configuration replaces the items: the old uid is stale.
            f.worker->handleConfigReply(true, 200, c.body);
            EXPECT_EQ(f.worker->automationItems().size(), 1);
            EXPECT_FALSE(f.worker->automationItems().contains(item["uid"].toString()));
        }
        tray.kill();
        tray.waitForFinished();
    }
}

TEST_F(TrayDispatch, TheConfigurationGoesOnlyToConnectionsThatNamedTheirUser)
{
    IPCWorker::Options o;
    o.runTrayInAllSessions = [] {};
    o.updateTrayComponent = [](const QJsonObject&) {};
    WorkerFixture f(o);
    auto scr = f.addScripting<ScriptingStandIn>();
    QProcess tray; // a copy of sleep at the tray program's path is "the tray"
    QDir().mkpath(QFileInfo(f.worker->trayProgram()).absolutePath());
    ASSERT_TRUE(QFile::copy("/bin/sleep", f.worker->trayProgram()));
    tray.start(f.worker->trayProgram(), {"30"});
    ASSERT_TRUE(tray.waitForStarted());
    f.listen();
    auto named = f.client();
    named->send({{"command", "dialog_response"}, {"user", "alice"}});
    ASSERT_TRUE(f.waitForKeys({"alice"}));
    auto unnamed = f.client();
    unnamed->send({{"command", "getconfig"}}); // ignored: no verified user
    unnamed->send({{"command", "vrbar_get_disable_rememeber_flag"}});
    ASSERT_TRUE(unnamed->waitForCount(1));

    f.worker->handleConfigReply(true, 200, enabledConfig());
    ASSERT_TRUE(named->waitForCount(1));
    processEventsFor(100);
    EXPECT_TRUE(parseMessage(named->received()[0]).contains("menu"));
    EXPECT_EQ(unnamed->received().size(), 1u) << "only its own answer";
    // Nor does an unnamed connection start an automation item; a named one does.
    const QString uid = f.worker->automationItems().firstKey();
    unnamed->send({{"command", "user_automation"}, {"data", QJsonObject{{"uid", uid}}}});
    unnamed->send({{"command", "vrbar_get_disable_rememeber_flag"}});
    ASSERT_TRUE(unnamed->waitForCount(2));
    EXPECT_TRUE(scr->queued.isEmpty());
    named->send({{"command", "user_automation"}, {"data", QJsonObject{{"uid", uid}}}});
    EXPECT_TRUE(spinUntil([&] { return scr->queued.size() == 1; }, 2000));
    tray.kill();
    tray.waitForFinished();
}

TEST_F(TrayDispatch, ConfigurationCopyIsPrivateAndBadAnswersKeepTheConfigurationInForce)
{
    IPCWorker::Options o;
    o.runTrayInAllSessions = [] {};
    o.updateTrayComponent = [](const QJsonObject&) {};
    WorkerFixture f(o);
    f.worker->downloadVRBarConfig();
    ASSERT_EQ(f.net->requests.size(), 1u);
    EXPECT_EQ(f.net->requests[0].path, "/ws/agent/config/trayIcon");
    EXPECT_EQ(f.net->requests[0].method, GET);
    EXPECT_EQ(f.net->requests[0].setup.attribute(NetRequestAttribute::Retries).toInt(), 12);
    EXPECT_EQ(f.net->requests[0].setup.attribute(NetRequestAttribute::TimeToLive).toInt(), 120);
    f.net->finish(0, true, 200, enabledConfig());
    EXPECT_TRUE(f.worker->trayEnabled());
    const QString copy = QString::fromStdString(f.root.path("/opt/CorvantaAgent/programdata/policy/agent.config.trayicon.json"));
    ASSERT_TRUE(QFile::exists(copy));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QJsonDocument::fromJson(Utils::readFile(copy)).object()["resultCode"].toString(), "SUCCESS");

    f.worker->handleConfigReply(true, 200, "<html>oops</html>");
    EXPECT_TRUE(f.worker->trayEnabled()) << "the previous configuration stays";
    EXPECT_EQ(f.worker->config()["resultCode"].toString(), "SUCCESS");
    EXPECT_EQ(QJsonDocument::fromJson(Utils::readFile(copy)).object()["resultCode"].toString(), "SUCCESS");
    f.worker->handleConfigReply(false, 500, "{}");
    EXPECT_EQ(f.worker->config()["resultCode"].toString(), "SUCCESS");
}

TEST_F(TrayDispatch, NotApprovedStopsTheHeartbeatRetriesUntilAnExplicitFetch)
{
    WorkerFixture f;
    f.worker->handleConfigReply(false, 403, R"({"resultCode":"ERROR","errorMessage":"Node is not approved."})");
    EXPECT_TRUE(f.worker->doNotRetryConfig());
    // Ticks request nothing now.
    QTimerEvent tick(0);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_TRUE(f.net->requests.empty());
    // The fetch procedure's handler (and a new session key) request again.
    f.worker->downloadVRBarConfig();
    EXPECT_FALSE(f.worker->doNotRetryConfig());
    EXPECT_EQ(f.net->requests.size(), 1u);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_EQ(f.net->requests.size(), 2u) << "with no configuration yet, every tick asks again";
    // Another 403 text does not stop the retries.
    f.worker->handleConfigReply(false, 403, R"({"errorMessage":"Forbidden"})");
    EXPECT_FALSE(f.worker->doNotRetryConfig());
}

// A tray configuration the HTTP worker refused past its bound is the same
// configuration again: the one in force stays (none: the tray goes on
// without), no tick asks again until a push, and one warning says so until
// a configuration is taken.
TEST_F(TrayDispatch, AConfigurationPastItsBoundKeepsTheOneInForceAndIsAskedAtThePushOnly)
{
    IPCWorker::Options o;
    o.runTrayInAllSessions = [] {};
    o.updateTrayComponent = [](const QJsonObject&) {};
    WorkerFixture f(o);
    Corvanta::Test::LogCapture log;
    QtMessageCapture qt;
    const std::string warning = "The tray configuration answer is larger than the 16777216 bytes it may take";
    const auto refuse = [&](std::size_t i) {
        auto job = std::make_shared<NetJob>(static_cast<int>(i + 1), f.net->requests[i].method,
                                            f.net->requests[i].receiver, QByteArray(), QDateTime(), false);
        job->success = false;
        job->answerTooLarge = true;
        job->maximumAnswerBytes = 16777216;
        f.net->requests[i].callback(job);
    };
    const auto warnings = [&] {
        const std::string text = log.text();
        int n = 0;
        for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
            ++n;
        return n;
    };
    QTimerEvent tick(0);

    // None held: the ticks stop asking.
    f.worker->downloadVRBarConfig();
    refuse(0);
    EXPECT_TRUE(f.worker->doNotRetryConfig());
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_EQ(f.net->requests.size(), 1u);
    EXPECT_EQ(warnings(), 1);
    // A push asks once; refused again, it is not told again.
    f.worker->downloadVRBarConfig();
    ASSERT_EQ(f.net->requests.size(), 2u);
    refuse(1);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_EQ(f.net->requests.size(), 2u);
    EXPECT_EQ(warnings(), 1);
    // Taken at the next push; refused after that, the one taken stays and
    // the refusal is told again.
    f.worker->downloadVRBarConfig();
    ASSERT_EQ(f.net->requests.size(), 3u);
    f.net->finish(2, true, 200, enabledConfig());
    EXPECT_TRUE(f.worker->trayEnabled());
    f.worker->downloadVRBarConfig();
    ASSERT_EQ(f.net->requests.size(), 4u);
    refuse(3);
    EXPECT_TRUE(f.worker->trayEnabled());
    EXPECT_EQ(f.worker->config()["resultCode"].toString(), "SUCCESS");
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(qt.text().find("ERROR LAMBDA"), std::string::npos) << qt.text();
}

// A configuration request the agent's stop cut, after a try the server had
// answered "not approved", is no word of the server: the retries go on and
// no error line is written.
TEST_F(TrayDispatch, AConfigurationRequestCutByTheStopKeepsTheRetries)
{
    WorkerFixture f;
    QtMessageCapture qt;
    f.worker->downloadVRBarConfig();
    ASSERT_EQ(f.net->requests.size(), 1u);
    f.net->finish(0, false, 403, R"({"errorMessage":"Node is not approved."})", true);
    EXPECT_FALSE(f.worker->doNotRetryConfig());
    EXPECT_EQ(qt.text().find("ERROR LAMBDA"), std::string::npos) << qt.text();
}

TEST_F(TrayDispatch, EveryRefusedConfigurationRequestIsAWarning)
{
    WorkerFixture f;
    QtMessageCapture qt;
    // The same refusal each heartbeat, then another status: each one warned.
    for (int status : {404, 404, 500})
        f.worker->handleConfigReply(false, status, "{}");
    int warnings = 0;
    for (const auto& m : qt.messages())
        if (m.text.find(" ERROR LAMBDA jobID#") != std::string::npos) {
            EXPECT_EQ(m.type, QtWarningMsg) << m.text;
            ++warnings;
        }
    EXPECT_EQ(warnings, 3) << qt.text();
}

TEST_F(TrayDispatch, HeartbeatCleansOldDownloadsButKeepsTheCaBundleAndRecentFiles)
{
    WorkerFixture f;
    f.net->loggedOn = false;
    const std::string data = f.root.path("/opt/CorvantaAgent/programdata");
    for (const char* name : {"download/old.bin", "download/corvanta-curl-ca-bundle.crt", "download/new.bin",
                             "scripting/old.sh", "agentpid"})
        f.root.write("/opt/CorvantaAgent/programdata/" + std::string(name), "x");
    const QDateTime old = QDateTime::currentDateTime().addDays(-2);
    for (const char* name : {"download/old.bin", "download/corvanta-curl-ca-bundle.crt", "scripting/old.sh"}) {
        QFile file(QString::fromStdString(data + "/" + name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    QTimerEvent tick(0);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(data + "/download/old.bin")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data + "/download/corvanta-curl-ca-bundle.crt")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data + "/download/new.bin")));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(data + "/scripting"))) << "emptied and removed";
    EXPECT_FALSE(QFile::exists(QString::fromStdString(data + "/agentpid")));
    EXPECT_TRUE(f.net->requests.empty()) << "not logged on: nothing else happens";
}

// A file transfer the agent was killed in left its private folder with the
// download in it: the heartbeat removes it once nothing in it changed for a
// day; a folder still being written to, and folders of other names, stay.
TEST_F(TrayDispatch, HeartbeatRemovesTheFolderAKilledFileTransferLeftOnceADayOld)
{
    WorkerFixture f;
    f.net->loggedOn = false;
    const std::string data = f.root.path("/opt/CorvantaAgent/programdata");
    for (const char* name : {"download/filetransfer-old/kit.bin", "download/filetransfer-busy/kit.bin",
                             "download/other-old/kit.bin"})
        f.root.write("/opt/CorvantaAgent/programdata/" + std::string(name), "x");
    const auto age = [&](const std::string& relative, bool old) {
        const std::string path = data + "/" + relative;
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        if (old)
            times[0].tv_sec -= 2 * 24 * 3600;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    age("download/filetransfer-old/kit.bin", true);
    age("download/filetransfer-old", true);
    age("download/filetransfer-busy/kit.bin", false); // the download still comes in
    age("download/filetransfer-busy", true);
    age("download/other-old/kit.bin", true);
    age("download/other-old", true);
    QTimerEvent tick(0);
    QCoreApplication::sendEvent(f.worker.get(), &tick);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(data + "/download/filetransfer-old")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data + "/download/filetransfer-busy/kit.bin")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data + "/download/other-old/kit.bin")));
}

} // namespace
