// The agent program's Webroot worker against the development server, in a
// temporary installation root: with a policy that enables the product and
// names an installer image on the server, the image is never requested, no
// script runs, and the resync call is answered.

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

#include <chrono>
#include <string>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class WebrootIntegration : public ::testing::Test {
protected:
    void configureServer()
    {
        imageUrl_ = server_.baseUrl() + "/files/webroot-image.dmg";
        const QJsonObject policy{
            {"config", QJsonObject{{"general", QJsonObject{{"enabled", true}, {"productCode", "WEBROOT"}}},
                                   {"webroot", QJsonObject{{"key", "ABCD1234EFGH5678"}, {"downloadUrl", imageUrl_}}}}},
            {"updateTime", "1"}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/antivirus"},
                         {"body_text", QString::fromUtf8(QJsonDocument(policy).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
        server_.control("POST", "/control/file",
                        {{"name", "webroot-image.dmg"}, {"body_text", "not an image"}, {"content_type", "application/octet-stream"}});
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            s.set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
        });

        configureServer();
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::stopAgent(agent_, 15000); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
    QString imageUrl_;
};

TEST_F(WebrootIntegration, EnabledPolicyDownloadsNothingAndResyncAnswers)
{
    startAgent();
    const auto fullLog = [&] { return Corvanta::Test::agentLog(root_, std::string::npos); };
    // Login, the policy, then the first heartbeat that sees it enabled.
    ASSERT_TRUE(waitFor([&] {
        return fullLog().find("Webroot installation is not supported on this platform") != std::string::npos;
    }, 60000)) << log();
    // Two more 15 s heartbeats: still no image request.
    std::this_thread::sleep_for(std::chrono::seconds(31));
    EXPECT_TRUE(server_.requests("/files/webroot-image.dmg", startId_).isEmpty()) << "the image was requested";

    QJsonObject call;
    ASSERT_TRUE(waitFor([&] {
        call = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".av.webroot.resync", "backend", 10);
        return call.value("error").isNull();
    }, 30000)) << QJsonDocument(call).toJson().toStdString();
    EXPECT_EQ(call.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(call).toJson().toStdString();
}

} // namespace
