// The agent program's maintenance worker end to end against the development
// server, in a temporary installation root: a server window taken on a
// ".fetch" call, its state report and activity, the policy file, and the
// end of the window when the server has no configuration any more.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/maintenancemode";
const QString kState = "/ws/agent/maintenancemode";
const QString kActivity = "/ws/agent/submit/activity";

class MaintenanceIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the maintenance worker ticks every 15 s; the monitoring
        // worker (which submits the activities) every few seconds.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults",
                                     QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                 {"featureFlags", QJsonArray{"FEATURE_WRK_MAINT", "FEATURE_WRK_MON"}}}}});
        setConfig(QJsonObject{{"resultCode", "NOT_CONFIGURED"}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "CustomMonitoringInterval", 5);
        });
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        Corvanta::Test::stopAgent(agent_);
        server_.control("POST", "/control/server", QJsonObject{{"node_defaults", QJsonObject()}});
    }

    void setConfig(const QJsonObject& body)
    {
        server_.control("POST", "/control/document", QJsonObject{{"path", kConfig}, {"body", body}});
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    QJsonObject fetch(const QString& what)
    {
        return Corvanta::Test::callAgent(server_, nodeId(), ".fetch", "backend", 10, QJsonArray{what});
    }

    int configGets(int since)
    {
        int n = 0;
        for (const auto& r : server_.control("GET", "/control/requests?prefix=" + kConfig + "&since=" +
                                                        QString::number(since))
                                 .toObject()
                                 .value("requests")
                                 .toArray())
            n += r.toObject().value("method").toString() == "GET" ? 1 : 0;
        return n;
    }

    // The maintenance activities the agent submitted after `since`.
    QList<QJsonObject> activities(int since)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, kActivity, since))
            for (const auto& node : body.value("nodes").toArray())
                for (const auto& a : node.toObject().value("activities").toArray())
                    if (a.toObject().value("activityType").toString() == "MAINTENANCE_MODE")
                        out << a.toObject();
        return out;
    }

    std::string console() const { return Corvanta::Test::agentLog(root_); }
    std::string policyFile() const { return root_.file("opt/CorvantaAgent/programdata/storage/mm_config.json"); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(MaintenanceIntegration, ServerWindowIsTakenReportedAndEnded)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << console();
    // The first heartbeat fetches (the server has no configuration yet).
    ASSERT_TRUE(waitFor([&] { return configGets(startId_) >= 1; }, 40000)) << console();

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    setConfig(QJsonObject{{"type", "SCHEDULED"},
                          {"uid", "sched-91"},
                          {"action", "SCHEDULED"},
                          {"creationTime", now - 60},
                          {"startTime", now - 60},
                          {"endTime", now + 3600},
                          {"disabledOptions", QJsonArray{"ALERTS", "NOTIFICATIONS"}}});
    int since = server_.lastRequestId();
    const QJsonObject answer = fetch("MAINTENANCEMODE_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();

    ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::postedBodies(server_, kState, since).isEmpty(); }, 20000))
        << console();
    const QJsonObject report = Corvanta::Test::postedBodies(server_, kState, since).first();
    EXPECT_EQ(report.value("state").toString(), "IN_MAINTENANCE") << QJsonDocument(report).toJson().toStdString();
    EXPECT_EQ(report.value("sources").toArray(), QJsonArray{"SCHEDULED"});
    EXPECT_EQ(report.value("scheduleSourceUid").toString(), "sched-91");
    EXPECT_EQ(report.value("disabledOptions").toArray(), (QJsonArray{"NOTIFICATIONS", "ALERTS"}));
    EXPECT_EQ(report.value("endTime").toVariant().toLongLong(), now + 3600);

    const std::string stored = Corvanta::Test::readFile(policyFile());
    EXPECT_NE(stored.find("sched-91"), std::string::npos) << stored;
    EXPECT_EQ(std::filesystem::status(policyFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The activity reaches the server with the monitoring worker's submission.
    ASSERT_TRUE(waitFor([&] { return !activities(since).isEmpty(); }, 40000)) << console();
    const QJsonObject active = activities(since).first();
    EXPECT_EQ(active.value("activityStatus").toString(), "MAINTENANCE_MODE_ACTIVE");
    EXPECT_TRUE(active.value("message").toString().startsWith(
        "Maintenance Mode is Active, suppressing NOTIFICATIONS,ALERTS. The mode will last until "))
        << active.value("message").toString().toStdString();

    // Accepted: the next heartbeat (15 s) has nothing to report.
    std::this_thread::sleep_for(std::chrono::seconds(16));
    EXPECT_EQ(Corvanta::Test::postedBodies(server_, kState, since).size(), 1);

    // The server has no configuration any more: the window ends and the next
    // heartbeat reports it; once accepted the policy file goes.
    setConfig(QJsonObject{{"resultCode", "NOT_CONFIGURED"}});
    since = server_.lastRequestId();
    fetch("MAINTENANCEMODE_CONFIG");
    ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::postedBodies(server_, kState, since).isEmpty(); }, 25000))
        << console();
    const QJsonObject ended = Corvanta::Test::postedBodies(server_, kState, since).first();
    EXPECT_EQ(ended.value("state").toString(), "NOT_IN_MAINTENANCE") << QJsonDocument(ended).toJson().toStdString();
    EXPECT_TRUE(ended.value("sources").toArray().isEmpty());
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(policyFile()); }, 10000)) << console();
    ASSERT_TRUE(waitFor([&] { return !activities(since).isEmpty(); }, 40000)) << console();
    EXPECT_EQ(activities(since).first().value("message").toString(), "Maintenance Mode has completed.");
}

// The policy file is the agent's own: a FIFO in its place (made before the
// start, with no writer) is moved aside and the start goes on as with no
// policy, so calls are served and a SIGTERM ends the agent in time.
TEST_F(MaintenanceIntegration, AFifoAtThePolicyFileHoldsNeitherTheStartNorTheStop)
{
    std::filesystem::create_directories(std::filesystem::path(policyFile()).parent_path());
    ASSERT_EQ(::mkfifo(policyFile().c_str(), 0600), 0);
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << console();
    QJsonObject ping;
    EXPECT_TRUE(waitFor(
        [&] {
            ping = Corvanta::Test::callAgent(server_, nodeId(), ".ping", "backend", 5);
            return ping.contains("result") && ping.value("error").isNull();
        },
        60000, 500))
        << QJsonDocument(ping).toJson().toStdString() << console();
    struct stat st {};
    EXPECT_EQ(::lstat((policyFile() + ".aside").c_str(), &st), 0) << console();
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(Corvanta::Test::agentLog(root_, 1 << 22).find("A FIFO stood at " + policyFile()), std::string::npos)
        << console();

    // A configuration taken now is stored in a fresh policy file.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    setConfig(QJsonObject{{"type", "SCHEDULED"},
                          {"uid", "sched-fifo"},
                          {"action", "SCHEDULED"},
                          {"creationTime", now - 60},
                          {"startTime", now - 60},
                          {"endTime", now + 3600},
                          {"disabledOptions", QJsonArray{"ALERTS"}}});
    fetch("MAINTENANCEMODE_CONFIG");
    EXPECT_TRUE(waitFor([&] { return Corvanta::Test::readFile(policyFile()).find("sched-fifo") != std::string::npos; },
                        20000))
        << console();

    QElapsedTimer stopping;
    stopping.start();
    ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
    EXPECT_TRUE(agent_.waitForFinished(static_cast<int>(Corvanta::Test::timeBoundMs(15000))))
        << "SIGTERM was not served\n" << console();
    EXPECT_LE(stopping.elapsed(), Corvanta::Test::timeBoundMs(15000));
}

} // namespace
