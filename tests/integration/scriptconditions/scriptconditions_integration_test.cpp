// The agent program's script-result conditions end to end against the
// development server, in a temporary installation root: the condition's
// library script is fetched from the server and run by the alerting worker's
// runner pool, its match is reported as one TRIGGERED CONDITION job, and the
// alert is reset once its reset threshold has passed.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kSubmit = "/ws/agent/submit/job";
const QString kScriptResult = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";

class ScriptConditionsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the alerting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults",
                                     QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                 {"featureFlags", QJsonArray{"FEATURE_WRK_ALRT", "FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        const QString script = "echo \"probe ok\"\n";
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", "/ws/agent/scripting/scripts/31"},
                                    {"body", QJsonObject{{"name", "Probe"},
                                                         {"contentId", 1},
                                                         {"language", "sh"},
                                                         {"code", QString::fromLatin1(script.toUtf8().toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
        const QJsonObject parameters{
            {"script", QJsonObject{{"scriptId", 31}, {"scriptName", "Probe"}}},
            {"result", QJsonObject{{"code", 0}, {"condition", "EQ"}}},
            {"output", QJsonObject{{"pattern", "probe ok"}, {"location", "CONTAINS"}}}};
        const QJsonObject condition{{"conditionUid", kScriptResult},
                                    {"conditionName", "Probe check"},
                                    {"enabled", true},
                                    {"resetThreshold", 30},
                                    {"parameters", parameters}};
        // An update time near now: the HTTP worker replaces one far from its clock.
        const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"body", QJsonObject{{"updateTime", updateTime},
                                                         {"config", QJsonObject{{"probe", condition}}}}}});
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    // The CONDITION jobs of the "probe" condition posted after request `since`.
    QList<QJsonObject> probeJobs(int since)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, kSubmit, since))
            for (const QJsonValue& node : body.value("nodes").toArray())
                for (const QJsonValue& job : node.toObject().value("jobs").toArray())
                    if (job.toObject().value("sourceConfigUid").toString() == "probe")
                        out << job.toObject();
        return out;
    }
    static QList<QJsonObject> withStatus(const QList<QJsonObject>& jobs, const QString& status)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& job : jobs)
            if (job.value("jobStatus").toString() == status)
                out << job;
        return out;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

TEST_F(ScriptConditionsIntegration, AScriptResultConditionRaisesAndResetsAnAlert)
{
    const int since = server_.lastRequestId();
    QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
    env.remove("IGNORE_ALERT_RESET_THRESHOLD");
    ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, false));
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
        << "no registration\n" << log();

    ASSERT_TRUE(waitFor([&] { return !withStatus(probeJobs(since), "TRIGGERED").isEmpty(); }, 150000, 500)) << log();
    const QJsonObject triggered = withStatus(probeJobs(since), "TRIGGERED").front();
    EXPECT_EQ(triggered.value("jobType").toString(), "CONDITION");
    EXPECT_EQ(triggered.value("sourceUid").toString(), kScriptResult);
    EXPECT_EQ(triggered.value("sourceName").toString(), "Probe check");
    EXPECT_TRUE(triggered.value("message").toString().startsWith("; ")) << triggered.value("message").toString().toStdString();
    EXPECT_EQ(triggered.value("data").toObject().value("message").toObject().value("code").toString(),
              "agent_cond_script_result");

    ASSERT_TRUE(waitFor([&] { return !withStatus(probeJobs(since), "RESET").isEmpty(); }, 90000, 500)) << log();
    const QJsonObject reset = withStatus(probeJobs(since), "RESET").front();
    EXPECT_EQ(reset.value("jobUid"), triggered.value("jobUid"));
    EXPECT_EQ(reset.value("jobResult").toString(), "SUCCESS");
    EXPECT_EQ(withStatus(probeJobs(since), "TRIGGERED").size(), 1);

    // The script ran in the agent's private temporary folder inside the root,
    // and its files went once the result was read.
    const QString folder = QString::fromStdString(root_.file("opt/CorvantaAgent/programdata/tmp/conditionscripts"));
    EXPECT_TRUE(QDir(folder).exists()) << log();
    EXPECT_TRUE(waitFor([&] { return QDir(folder).entryList(QDir::Files).isEmpty(); }, 5000));
}

} // namespace
