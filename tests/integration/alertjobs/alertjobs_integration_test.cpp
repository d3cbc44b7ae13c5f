// The agent program's alerting engine end to end against the development
// server, in a temporary installation root with a pending reboot: the
// condition is reported as one TRIGGERED CONDITION job, a restarted agent
// learns from the server's condition-job list that the alert is open and does
// not raise it again, and a reset made on the server comes back as the
// alert's RESET job with the reason "MANUAL". An alert reset while the
// server refused its TRIGGERED report is told to the server in the order it
// happened: the server's last word is the RESET. A refused batch is posted
// again one pause after each refusal, and an alert raised while a flapping
// condition fills the bound of waiting batches reaches the server.

#include "agent_under_test.h"
#include "agent-common/settings/settings.h"
#include "devserver.h"

#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

    // A case that stops early must not leave the shared server refusing
    // the next case's reports.
    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    void start(bool appendConsole)
    {
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        env.remove("IGNORE_ALERT_DURATION");
        env.remove("IGNORE_ALERT_RESET_THRESHOLD");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, appendConsole));
    }

    // The CONDITION jobs of the "reboot" condition.
    QList<QJsonObject> rebootJobs(int since) { return conditionJobs("reboot", since); }
    // The CONDITION jobs of the condition `key` the agent posted after
    // request `since`, in the order posted.
    QList<QJsonObject> conditionJobs(const QString& key, int since)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, kSubmit, since))
            for (const QJsonValue& node : body.value("nodes").toArray())
                for (const QJsonValue& job : node.toObject().value("jobs").toArray())
                    if (job.toObject().value("jobType").toString() == "CONDITION" &&
                        job.toObject().value("sourceConfigUid").toString() == key)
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
    // Downloads of the condition-job list (the agent appends its update time to the path).
    int jobListRequests(int since) { return Corvanta::Test::requestsUnder(server_, kJobs, since).size(); }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // The alerting worker's lines of the agent's log (the last 8000 characters).
    std::string alertingLog() const
    {
        std::string lines;
        std::istringstream all(Corvanta::Test::agentLog(root_, SIZE_MAX));
        for (std::string line; std::getline(all, line);)
            if (line.find("ALRWRK") != std::string::npos)
                lines += line.substr(0, 400) + "\n";
        return lines.size() > 8000 ? lines.substr(lines.size() - 8000) : lines;
    }

    // A memory condition "mem" met while more than `threshold` percent is
    // used (0: always), reset as soon as it no longer holds.
    void setMemoryPolicy(int threshold, qint64 time, QJsonObject more = {})
    {
        more.insert("mem", QJsonObject{{"conditionUid", "223bbcc1-83d4-48a0-8ae5-546573b61fea"},
                                       {"conditionName", "Memory"},
                                       {"enabled", true},
                                       {"resetThreshold", 86400},
                                       {"resetIfNotPresentSeconds", 1},
                                       {"parameters", QJsonObject{{"operator", "GT"}, {"unit", "PERCENT"},
                                                                  {"threshold", threshold}}}});
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"body", QJsonObject{{"updateTime", QString::number(time)}, {"config", more}}}});
    }
    // Every submission is answered 500 until the script is deleted.
    void refuseSubmissions()
    {
        server_.script(QJsonObject{{"path", kSubmit}, {"method", "POST"}, {"status", 500},
                                   {"body", QJsonObject{{"resultCode", "ERROR"}}}, {"times", -1}});
    }
    // The job reports of one alert the server took, as their statuses.
    QStringList reportsOf(int node, const QString& uid)
    {
        QStringList statuses;
        const QJsonObject answer =
            server_.control("GET", QStringLiteral("/control/job-reports?node=%1&jobUid=%2").arg(node).arg(uid))
                .toObject();
        for (const QJsonValue& report : answer.value("reports").toArray())
            statuses << report.toObject().value("jobStatus").toString();
        return statuses;
    }
    // The server's jobs of this node about condition `key` that it holds open.
    QStringList openJobs(int node, const QString& key)
    {
        QStringList open;
        const QJsonObject details = server_.control("GET", "/control/node?id=" + QString::number(node)).toObject();
        for (const QJsonValue& job : details.value("jobs").toArray())
            if (job.toObject().value("sourceConfigUid").toString() == key &&
                job.toObject().value("jobStatus").toString() == "TRIGGERED")
                open << job.toObject().value("jobUid").toString();
        return open;
    }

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
        if (job.toObject().value("jobUid").toString() == uid) {
            EXPECT_EQ(job.toObject().value("jobStatus").toString(), "RESET");
        }
}

// The server refuses the TRIGGERED report of a memory alert with 500; the
// policy then raises the threshold, and the alert resets while the server
// takes reports again. The RESET must not overtake the TRIGGERED report it
// ends.
TEST_F(AlertJobsIntegration, AResetIsNotOvertakenByItsRefusedTrigger)
{
    // Short ticks; a first pause before a refused batch goes again that is
    // longer than the policy push below takes.
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", 10000);
    });
    // Met while any memory is used; reset as soon as it no longer holds.
    const qint64 updateTime = QDateTime::currentSecsSinceEpoch() - 3600;
    setMemoryPolicy(0, updateTime);
    refuseSubmissions();

    const int since = server_.lastRequestId();
    start(false);
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
        << "no registration\n" << log();
    const int node = Corvanta::Test::nodeIdOf(server_, clientUid_);
    const auto refusedTrigger = [&] {
        for (const QJsonValue& r : server_.requests(kSubmit, since))
            if (r.toObject().value("status").toInt() == 500 &&
                r.toObject().value("body").toString().contains("\"TRIGGERED\""))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(refusedTrigger, 90000)) << alertingLog();
    const QList<QJsonObject> raised = conditionJobs("mem", since);
    ASSERT_FALSE(raised.isEmpty());
    const QString uid = raised.front().value("jobUid").toString();

    // The server takes reports again, and the alert no longer holds.
    server_.control("DELETE", "/control/script");
    setMemoryPolicy(100, updateTime + 1);
    const QJsonObject answer = Corvanta::Test::callAgent(server_, node, ".fetch", "backend", 10,
                                                         QJsonArray{"CONDITIONS_CONFIG"});
    ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();

    // Both reports reach the server (the refused one after its pause).
    const auto reports = [&] { return reportsOf(node, uid); };
    ASSERT_TRUE(waitFor([&] { return reports().contains("TRIGGERED") && reports().contains("RESET"); }, 150000, 500))
        << reports().join(",").toStdString() << "\n" << alertingLog();
    EXPECT_EQ(reports().join(",").toStdString(), "TRIGGERED,RESET");

    // The server does not list the alert as open.
    const QJsonObject details = server_.control("GET", "/control/node?id=" + QString::number(node)).toObject();
    for (const QJsonValue& job : details.value("jobs").toArray())
        if (job.toObject().value("jobUid").toString() == uid) {
            EXPECT_EQ(job.toObject().value("jobStatus").toString().toStdString(), "RESET");
        }
}

// With a short retry pause the refused TRIGGERED report of a memory alert
// is posted again one pause after each refusal, never later; the RESET made
// meanwhile waits behind it, and once the server takes reports again both
// arrive within one pause.
TEST_F(AlertJobsIntegration, ARefusedBatchGoesAgainEveryPauseAndWhatWaitsFollowsWithinOne)
{
    constexpr double Pause = 3.0; // seconds
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", static_cast<int>(Pause * 1000));
    });
    const qint64 updateTime = QDateTime::currentSecsSinceEpoch() - 3600;
    setMemoryPolicy(0, updateTime);
    refuseSubmissions();

    const int since = server_.lastRequestId();
    start(false);
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
        << "no registration\n" << log();
    const int node = Corvanta::Test::nodeIdOf(server_, clientUid_);
    ASSERT_TRUE(waitFor([&] { return !conditionJobs("mem", since).isEmpty(); }, 90000)) << alertingLog();
    const QString uid = conditionJobs("mem", since).front().value("jobUid").toString();

    // The alert resets while its TRIGGERED report is refused.
    setMemoryPolicy(100, updateTime + 1);
    const QJsonObject answer = Corvanta::Test::callAgent(server_, node, ".fetch", "backend", 10,
                                                         QJsonArray{"CONDITIONS_CONFIG"});
    ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();

    // The posts of the batch that carries the alert, with the server's times.
    const auto postsOfTheAlert = [&] {
        std::vector<double> times;
        for (const QJsonValue& r : server_.requests(kSubmit, since))
            if (r.toObject().value("body").toString().contains(uid))
                times.push_back(r.toObject().value("time").toDouble());
        return times;
    };
    ASSERT_TRUE(waitFor([&] { return postsOfTheAlert().size() >= 6; }, 120000)) << alertingLog();
    const std::vector<double> refused = postsOfTheAlert();
    for (std::size_t i = 1; i < refused.size(); ++i) {
        const double gap = refused[i] - refused[i - 1];
        EXPECT_GT(gap, Pause - 0.5) << "post " << i;
        EXPECT_LT(gap, Pause + 2.0) << "post " << i << ": the pause grew";
    }
    EXPECT_TRUE(reportsOf(node, uid).isEmpty()); // nothing was taken during the outage

    // The server takes reports again: the trigger goes at its next post and
    // the reset right behind it, within one pause.
    const double open = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return reportsOf(node, uid).size() >= 2; }, 60000))
        << reportsOf(node, uid).join(",").toStdString() << "\n" << alertingLog();
    EXPECT_EQ(reportsOf(node, uid).join(",").toStdString(), "TRIGGERED,RESET");
    double resetArrived = 0;
    for (const QJsonValue& r : server_.requests(kSubmit, since)) {
        const QString body = r.toObject().value("body").toString();
        if (r.toObject().value("status").toInt() == 200 && body.contains(uid) && body.contains("\"RESET\""))
            resetArrived = r.toObject().value("time").toDouble();
    }
    ASSERT_GT(resetArrived, 0.0);
    EXPECT_LT(resetArrived - open, Pause + 2.0) << "the waiting reports came late";
    EXPECT_TRUE(openJobs(node, "mem").isEmpty());
}

// A memory condition that comes and goes (its threshold pushed up and down)
// while the server refuses every report fills the bound of waiting
// batches; a process alert raised at the start of the outage is open on the
// server after it, and no alert of the flapping condition is left open
// there.
TEST_F(AlertJobsIntegration, AnAlertRaisedWhileAFlappingConditionFillsTheBoundIsOpenAfterTheOutage)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 300);
        s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", 5000);
    });
    // No process of this name ever runs.
    const QJsonObject process{{"proc", QJsonObject{{"conditionUid", "69a87e2e-9115-4a83-bad2-3d10cbd03dee"},
                                                   {"conditionName", "Process gone"},
                                                   {"enabled", true},
                                                   {"resetThreshold", 86400},
                                                   {"parameters", QJsonObject{{"include", QJsonArray{"corvanta-no-such-process"}},
                                                                              {"state", "NOTEXIST"}}}}}};
    qint64 version = QDateTime::currentSecsSinceEpoch() - 3600;
    setMemoryPolicy(0, version, process);
    refuseSubmissions();

    const int since = server_.lastRequestId();
    start(false);
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, Corvanta::Test::timeBoundMs(30000)))
        << "no registration\n" << log();
    const int node = Corvanta::Test::nodeIdOf(server_, clientUid_);
    ASSERT_TRUE(waitFor([&] { return !conditionJobs("proc", since).isEmpty() && !conditionJobs("mem", since).isEmpty(); },
                        Corvanta::Test::timeBoundMs(90000)))
        << alertingLog();
    const QString processUid = conditionJobs("proc", since).front().value("jobUid").toString();

    // Reports the agent made and times it said its waiting batches passed
    // the bound, from its log.
    const auto count = [&](const std::string& needle) {
        const std::string all = Corvanta::Test::agentLog(root_, SIZE_MAX);
        int n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    };
    const std::string bound = "condition job batches wait for the server";
    // The memory alert is reset and raised again, each change one more
    // report waiting behind the last, until well past the bound.
    bool met = true;
    for (int flips = 0; count(bound) < 10 || met; ++flips) {
        ASSERT_LT(flips, 400) << alertingLog();
        const std::string made = met ? "status[RESET]" : "status[TRIGGERED]";
        const int before = count(made);
        setMemoryPolicy(met ? 100 : 0, ++version, process);
        const QJsonObject answer = Corvanta::Test::callAgent(server_, node, ".fetch", "backend", 10,
                                                             QJsonArray{"CONDITIONS_CONFIG"});
        ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
            << QJsonDocument(answer).toJson().toStdString();
        ASSERT_TRUE(waitFor([&] { return count(made) > before; }, Corvanta::Test::timeBoundMs(20000), 100)) << made << "\n" << alertingLog();
        met = !met;
    }

    // The newest memory alert (the last one the agent raised; it is reset).
    const std::string all = Corvanta::Test::agentLog(root_, SIZE_MAX);
    const std::size_t raised = all.rfind("status[TRIGGERED]");
    const std::size_t uidAt = all.rfind("uid[", raised);
    ASSERT_NE(uidAt, std::string::npos);
    const QString newest = QString::fromStdString(all.substr(uidAt + 4, 36));

    // The outage ends: the process alert reaches the server and stays open;
    // the newest memory alert arrives with its reset, and every memory alert
    // the server heard of was reset there.
    server_.control("DELETE", "/control/script");
    EXPECT_TRUE(waitFor([&] { return openJobs(node, "proc").contains(processUid); }, Corvanta::Test::timeBoundMs(60000)))
        << reportsOf(node, processUid).join(",").toStdString() << "\n" << alertingLog();
    EXPECT_TRUE(waitFor([&] { return reportsOf(node, newest).join(",") == "TRIGGERED,RESET"; }, Corvanta::Test::timeBoundMs(60000)))
        << newest.toStdString() << ": " << reportsOf(node, newest).join(",").toStdString() << "\n" << alertingLog();
    EXPECT_TRUE(openJobs(node, "mem").isEmpty()) << openJobs(node, "mem").join(",").toStdString();
}

} // namespace
