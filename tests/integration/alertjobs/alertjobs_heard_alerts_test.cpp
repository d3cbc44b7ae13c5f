// An alert the server holds open is never dropped at the bound of waiting
// condition job batches: a restarted agent takes an open script-result alert
// back from the server's condition-job list and reports it again under the
// same job id; during an outage a condition that changes at every evaluation
// fills the bound while the alert's reset time passes, and once the server
// takes reports again it gets the alert's RESET.

#include "agent_under_test.h"
#include "agent-common/settings/settings.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <string>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kJobs = "/ws/agent/job/condition";
const QString kSubmit = "/ws/agent/submit/job";
const QString kScriptResult = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
const QString kMemory = "223bbcc1-83d4-48a0-8ae5-546573b61fea";
// Long enough for the restarted agent to evaluate before the alert resets.
constexpr int kProbeResetSeconds = 40;

class HeardAlertsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults",
                                     QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                 {"featureFlags", QJsonArray{"FEATURE_WRK_ALRT", "FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 200);
            s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", 3000);
        });
        const QByteArray script = "echo \"probe ok\"\n";
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", "/ws/agent/scripting/scripts/31"},
                                    {"body", QJsonObject{{"name", "Probe"},
                                                         {"contentId", 1},
                                                         {"language", "sh"},
                                                         {"code", QString::fromLatin1(script.toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    }

    // A case that stops early must not leave the shared server refusing
    // the next case's reports.
    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    // The script-result condition "probe" (always matched), and with
    // `flapping` a memory condition "mem" that is met at every evaluation
    // and reset at once, so that each evaluation reports a new alert.
    void setPolicy(qint64 version, bool flapping)
    {
        const QJsonObject probe{
            {"conditionUid", kScriptResult},
            {"conditionName", "Probe check"},
            {"enabled", true},
            {"resetThreshold", kProbeResetSeconds},
            {"parameters", QJsonObject{{"script", QJsonObject{{"scriptId", 31}, {"scriptName", "Probe"}}},
                                       {"result", QJsonObject{{"code", 0}, {"condition", "EQ"}}},
                                       {"output", QJsonObject{{"pattern", "probe ok"}, {"location", "CONTAINS"}}}}}};
        QJsonObject config{{"probe", probe}};
        if (flapping)
            config.insert("mem", QJsonObject{{"conditionUid", kMemory},
                                             {"conditionName", "Memory"},
                                             {"enabled", true},
                                             {"resetThreshold", 0},
                                             {"parameters", QJsonObject{{"operator", "GT"}, {"unit", "PERCENT"},
                                                                        {"threshold", 0}}}});
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"body", QJsonObject{{"updateTime", QString::number(version)}, {"config", config}}}});
    }

    void start()
    {
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("IGNORE_ALERT_DURATION");
        env.remove("IGNORE_ALERT_RESET_THRESHOLD");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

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
    // The server's open (TRIGGERED) jobs of this node about condition `key`.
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
    std::string fullLog() const { return Corvanta::Test::agentLog(root_, SIZE_MAX); }
    std::string alertingLog() const
    {
        const std::string all = fullLog();
        std::string lines;
        std::size_t from = 0;
        for (std::size_t end = all.find('\n'); end != std::string::npos; from = end + 1, end = all.find('\n', from)) {
            const std::string line = all.substr(from, end - from);
            if (line.find("ALRWRK") != std::string::npos || line.find("CONDJOB") != std::string::npos)
                lines += line.substr(0, 300) + "\n";
        }
        return lines.size() > 8000 ? lines.substr(lines.size() - 8000) : lines;
    }
    // True once the agent's log tells that `uid` changed to `status`.
    bool statusLogged(const QString& uid, const char* status) const
    {
        const std::string all = fullLog();
        const std::string needle = "uid[" + uid.toStdString() + "]";
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            const std::size_t end = all.find('\n', at);
            if (all.substr(at, end - at).find(std::string("status[") + status + "]") != std::string::npos)
                return true;
        }
        return false;
    }
    // Times the agent said its waiting batches passed the bound (counted
    // over every log file, so that a rotation does not lose any).
    int boundWarnings() const
    {
        const std::string all = fullLog();
        const std::string needle = "condition job batches wait for the server";
        int n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

TEST_F(HeardAlertsIntegration, AnOpenAlertTakenBackFromTheJobListGetsItsResetPastTheBound)
{
    const qint64 version = QDateTime::currentSecsSinceEpoch() - 3600;
    setPolicy(version, false);
    start();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
        << "no registration\n" << alertingLog();
    const int node = Corvanta::Test::nodeIdOf(server_, clientUid_);
    // The server holds the script alert open.
    ASSERT_TRUE(waitFor([&] { return !openJobs(node, "probe").isEmpty(); }, 60000, 200)) << alertingLog();
    const QString uid = openJobs(node, "probe").front();
    Corvanta::Test::stopAgent(agent_);

    // The restarted agent meets an outage and a condition that changes at
    // every evaluation.
    setPolicy(version + 1, true);
    server_.script(QJsonObject{{"path", kSubmit}, {"method", "POST"}, {"status", 500},
                               {"body", QJsonObject{{"resultCode", "ERROR"}}}, {"times", -1}});
    const int since = server_.lastRequestId();
    start();
    ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(server_, kJobs, since).isEmpty(); }, 30000))
        << alertingLog();
    // It takes the alert back and reports it again under the same id, before its reset time.
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::bodiesContaining(server_, kSubmit, uid, since) > 0; }, 30000, 200))
        << alertingLog();
    QString firstReport;
    for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, kSubmit, since))
        for (const QJsonValue& job : body.value("nodes").toArray().at(0).toObject().value("jobs").toArray())
            if (firstReport.isEmpty() && job.toObject().value("jobUid").toString() == uid)
                firstReport = job.toObject().value("jobStatus").toString();
    ASSERT_EQ(firstReport, "TRIGGERED") << "the alert was reset before the restarted agent reported it again";
    ASSERT_EQ(reportsOf(node, uid), QStringList{"TRIGGERED"}); // the outage: nothing new was taken
    // Its reset time passes during the outage, and the bound makes room many times after that.
    ASSERT_TRUE(waitFor([&] { return statusLogged(uid, "RESET"); }, 60000, 200)) << alertingLog();
    const int passedBefore = boundWarnings();
    ASSERT_TRUE(waitFor([&] { return boundWarnings() >= passedBefore + 10; }, 60000, 200)) << alertingLog();

    // The outage ends: the server gets the alert's RESET and no longer holds it open.
    server_.control("DELETE", "/control/script");
    EXPECT_TRUE(waitFor([&] { return reportsOf(node, uid).endsWith("RESET"); }, 30000, 200))
        << reportsOf(node, uid).join(",").toStdString() << "\n" << alertingLog();
    EXPECT_FALSE(openJobs(node, "probe").contains(uid));
    EXPECT_EQ(fullLog().find("Alert " + uid.toStdString() + " was raised and reset"), std::string::npos);
}

} // namespace
