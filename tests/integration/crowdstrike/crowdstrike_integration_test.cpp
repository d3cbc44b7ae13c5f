// The agent program's CrowdStrike worker against the development server, in a
// temporary installation root: an enabling policy and a manifest lead to one
// failed-installation activity and node-product report; a retry job pushed
// over WAMP is completed and followed by a new attempt.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <functional>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class CrowdstrikeIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            s.set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
        });

        const QJsonObject policy{
            {"config", QJsonObject{{"general", QJsonObject{{"enabled", true}, {"productCode", "CROWDSTRIKE"}}},
                                   {"installOptions", QJsonObject{{"anotherSecurityAction", 0}}}}}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/antivirus"},
                         {"body_text", QString::fromUtf8(QJsonDocument(policy).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
        server_.control("POST", "/control/file",
                        {{"name", "Crowdstrike/PROD/crowdstrike_manifest.json"},
                         {"body_text", R"({"crowdstrike_sensor":{"URL":"https://127.0.0.1/none.zip","sha256":"00"}})"},
                         {"content_type", "application/json"}});
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::stopAgent(agent_, 15000); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        env.remove("CROWDSTRIKE_FORCE_ENABLED");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    // JSON bodies of the POSTs to path since the test started.
    QList<QJsonObject> posts(const QString& path) { return Corvanta::Test::postedBodies(server_, path, startId_); }
    // Activities with that status code, from their JSON text.
    int activities(const QString& code)
    {
        return Corvanta::Test::bodiesContaining(server_, "/ws/agent/submit/activity", code, startId_);
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(CrowdstrikeIntegration, FailedAttemptIsReportedAndRetryJobCompleted)
{
    startAgent();
    const QString failed = QStringLiteral("CROWDSTRIKE_SENSOR_INSTALLATION_FAILED");
    // Login, then three 15 s heartbeats: policy, manifest, attempt.
    ASSERT_TRUE(waitFor([&] { return activities(failed) >= 1; }, 70000)) << log();
    ASSERT_TRUE(waitFor([&] { return posts("/ws/agent/setnodeproduct").size() >= 1; }, 10000)) << log();

    const auto activityBodies = server_.requests("/ws/agent/submit/activity", startId_);
    QString activity;
    for (const auto& r : activityBodies)
        if (r.toObject().value("body").toString().contains(failed))
            activity = r.toObject().value("body").toString();
    EXPECT_TRUE(activity.contains("Crowdstrike: installation aborted. Unsupported architecture")) << activity.toStdString();
    EXPECT_TRUE(activity.contains("error_message")) << activity.toStdString();
    EXPECT_TRUE(activity.contains("agent_act_crowdstrike_inst_failed_postinfo")) << activity.toStdString();

    const QList<QJsonObject> reports = posts("/ws/agent/setnodeproduct");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].value("productCode").toString(), "CROWDSTRIKE");
    EXPECT_EQ(reports[0].value("installationStatus").toString(), "INSTALL_FAILED");
    EXPECT_EQ(reports[0].value("activationStatus").toString(), "DEACTIVATED");
    EXPECT_EQ(reports[0].value("nodeId").toString(), nodeId());

    // The manifest came from the resources folder of the product.
    EXPECT_FALSE(server_.requests("/files/Crowdstrike/PROD/crowdstrike_manifest.json", startId_).isEmpty());

    // A retry job: completed, then the next heartbeat attempts again at once.
    server_.control("POST", "/control/document",
                    {{"path", "/ws/agent/job/antivirus"},
                     {"body_text", R"({"jobs":[{},{"jobUid":"cs-retry-1","sourceUid":"3AE724C4-D404-4D7D-A83E-443DA9A705E3"}]})"},
                     {"content_type", "application/json"}});
    QJsonObject call;
    ASSERT_TRUE(waitFor([&] {
        call = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10, QJsonArray{"ANTIVIRUS_JOB"});
        return call.value("error").isNull();
    }, 30000)) << QJsonDocument(call).toJson().toStdString();
    QString completion;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& r : server_.requests("/ws/agent/submit/job", startId_)) {
            const QString body = r.toObject().value("body").toString();
            if (body.contains("cs-retry-1"))
                completion = body;
        }
        return !completion.isEmpty();
    }, 15000)) << log();
    EXPECT_TRUE(completion.contains("CROWDSTRIKE_RETRY_INSTALL_COMPLETED")) << completion.toStdString();
    EXPECT_TRUE(completion.contains("COMPLETED")) << completion.toStdString();
    EXPECT_TRUE(waitFor([&] { return posts("/ws/agent/setnodeproduct").size() >= 2; }, 25000))
        << "no attempt after the retry job\n" << log();
    EXPECT_EQ(activities(failed), 2);
}

} // namespace
