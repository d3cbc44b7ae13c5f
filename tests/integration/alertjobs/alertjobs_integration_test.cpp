// The agent program's alerting engine end to end against the development
// server, in a temporary installation root with a pending reboot: the
// condition is reported as one TRIGGERED CONDITION job, a restarted agent
// learns from the server's condition-job list that the alert is open and does
// not raise it again, and a reset made on the server comes back as the
// alert's RESET job with the reason "MANUAL".

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <chrono>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kJobs = "/ws/agent/job/condition";
const QString kSubmit = "/ws/agent/submit/job";
const QString kPendingReboot = "0ef5238c-0bb5-4bb9-9656-fbc467c70d47";

class AlertJobsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the alerting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_ALRT"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        // The machine waits for a reboot.
        root_.write("var/run/reboot-required", "*** System restart required ***\n", 0644);
        // An update time near now: the HTTP worker replaces one far from its clock.
        const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
        const QJsonObject condition{{"conditionUid", kPendingReboot},
                                    {"conditionName", "Reboot pending"},
                                    {"enabled", true},
                                    {"resetThreshold", 86400},
                                    {"parameters", QJsonObject()}};
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"body", QJsonObject{{"updateTime", updateTime},
                                                         {"config", QJsonObject{{"reboot", condition}}}}}});
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void start(bool appendConsole)
    {
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        env.remove("IGNORE_ALERT_DURATION");
        env.remove("IGNORE_ALERT_RESET_THRESHOLD");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, appendConsole));
    }

    // The CONDITION jobs of the "reboot" condition the agent posted after
    // request `since`, in the order posted.
    QList<QJsonObject> rebootJobs(int since)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, kSubmit, since))
            for (const QJsonValue& node : body.value("nodes").toArray())
                for (const QJsonValue& job : node.toObject().value("jobs").toArray())
                    if (job.toObject().value("jobType").toString() == "CONDITION" &&
                        job.toObject().value("sourceConfigUid").toString() == "reboot")
                        out << job.toObject();
        return out;
    }
    static int withStatus(const QList<QJsonObject>& jobs, const QString& status)
    {
        int n = 0;
        for (const QJsonObject& job : jobs)
            n += job.value("jobStatus").toString() == status ? 1 : 0;
        return n;
    }
    int jobListRequests(int since)
    {
        int n = 0;
        // The agent appends the list's update time to the path.
        const QJsonArray all = server_.control("GET", "/control/requests?prefix=" + kJobs + "&since=" +
                                                          QString::number(since))
                                   .toObject()
                                   .value("requests")
                                   .toArray();
        for (const QJsonValue& r : all)
            n += r.toObject().value("method").toString() == "GET" ? 1 : 0;
        return n;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

TEST_F(AlertJobsIntegration, PendingRebootAlertIsRaisedOnceAndResetOnTheServer)
{
    int since = server_.lastRequestId();
    start(false);
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
        << "no registration\n" << log();
    const int node = Corvanta::Test::nodeIdOf(server_, clientUid_);

    // Configuration, condition jobs, one tick without evaluation, then the alert.
    ASSERT_TRUE(waitFor([&] { return withStatus(rebootJobs(since), "TRIGGERED") > 0; }, 150000, 500)) << log();
    std::this_thread::sleep_for(std::chrono::seconds(20)); // one more tick: still one alert
    QList<QJsonObject> jobs = rebootJobs(since);
    ASSERT_EQ(jobs.size(), 1) << log();
    const QJsonObject triggered = jobs.front();
    const QString uid = triggered.value("jobUid").toString();
    EXPECT_EQ(triggered.value("jobStatus").toString(), "TRIGGERED");
    EXPECT_EQ(triggered.value("sourceUid").toString(), kPendingReboot);
    EXPECT_EQ(uid.size(), 36);
    EXPECT_EQ(triggered.value("message").toString(), "A pending reboot has been detected.");
    EXPECT_EQ(triggered.value("data").toObject().value("message").toObject().value("code").toString(),
              "agent_cond_pending_reboot_detected");

    // A restarted agent starts with no state of its own: the server's list
    // tells it the alert is open.
    Corvanta::Test::stopAgent(agent_);
    since = server_.lastRequestId();
    start(true);
    ASSERT_TRUE(waitFor([&] { return jobListRequests(since) > 0; }, 90000, 500)) << log();
    // The tick after the list skips its evaluation; the one after that evaluates.
    std::this_thread::sleep_for(std::chrono::seconds(40));
    EXPECT_EQ(withStatus(rebootJobs(since), "TRIGGERED"), 0) << log();

    // Reset on the server, and the server tells the agent so.
    const QJsonObject reset = server_.control("POST", "/control/condition-reset",
                                              QJsonObject{{"node", node}, {"jobUid", uid}}).toObject();
    ASSERT_EQ(reset.value("reset").toString(), uid) << QJsonDocument(reset).toJson().toStdString();
    const int beforeFetch = server_.lastRequestId();
    const QJsonObject answer = Corvanta::Test::callAgent(server_, node, ".fetch", "backend", 10,
                                                         QJsonArray{"CONDITION_JOB"});
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();
    ASSERT_TRUE(waitFor([&] { return jobListRequests(beforeFetch) > 0; }, 10000)) << log();
    ASSERT_TRUE(waitFor([&] { return withStatus(rebootJobs(since), "RESET") > 0; }, 60000, 500)) << log();

    jobs = rebootJobs(since);
    int resetAt = -1;
    for (int i = 0; i < jobs.size(); ++i)
        if (jobs[i].value("jobStatus").toString() == "RESET") {
            resetAt = i;
            break;
        }
    ASSERT_GE(resetAt, 0);
    QJsonArray posted;
    for (const QJsonObject& job : jobs)
        posted.append(job);
    EXPECT_EQ(resetAt, 0) << "a second alert was raised before the reset:\n"
                          << QJsonDocument(posted).toJson().toStdString();
    const QJsonObject resetJob = jobs[resetAt];
    EXPECT_EQ(resetJob.value("jobUid").toString(), uid);
    EXPECT_EQ(resetJob.value("jobResult").toString(), "SUCCESS");
    EXPECT_EQ(resetJob.value("data").toObject().value("resetReason").toString(), "MANUAL");
    EXPECT_EQ(resetJob.value("message").toString(), "Reset condition: 'Reboot pending'");
    EXPECT_EQ(withStatus(jobs, "RESET"), 1);

    // The server no longer lists the alert as open.
    const QJsonObject details = server_.control("GET", "/control/node?id=" + QString::number(node)).toObject();
    for (const QJsonValue& job : details.value("jobs").toArray())
        if (job.toObject().value("jobUid").toString() == uid)
            EXPECT_EQ(job.toObject().value("jobStatus").toString(), "RESET");
}

} // namespace
