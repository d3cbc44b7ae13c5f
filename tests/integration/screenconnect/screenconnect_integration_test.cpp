// The agent program's ScreenConnect worker against the development server, in
// a temporary installation root holding the client's launch parameters: the
// client is reported installed with its session id.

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

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class ScreenConnectIntegration : public ::testing::Test {
protected:
    void configureServer()
    {
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/connectwise"},
                         {"body_text", R"({"enabled": true, "instanceId": "abc123"})"},
                         {"content_type", "application/json"}});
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

    // JSON bodies of the POSTs to path since the test started.
    QList<QJsonObject> posts(const QString& path) { return Corvanta::Test::postedBodies(server_, path, startId_); }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(ScreenConnectIntegration, InstalledClientIsReportedWithItsSessionId)
{
    root_.write("opt/connectwisecontrol-abc123/ClientLaunchParameters.txt",
                "?h=relay.example.test&p=8041&s=5e1f0c2a-77aa-4c1e&k=BgIAAACk&t=\n", 0644);
    startAgent();
    // The first check may run before the configuration arrived; the second
    // comes 60 s later.
    ASSERT_TRUE(waitFor([&] { return posts("/ws/agent/setnodeproduct").size() >= 1; }, 100000)) << log();
    const QList<QJsonObject> reports = posts("/ws/agent/setnodeproduct");
    EXPECT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].value("productCode").toString(), "CONNECTWISE");
    EXPECT_EQ(reports[0].value("installationStatus").toString(), "INSTALLED");
    EXPECT_EQ(reports[0].value("activationStatus").toString(), "ACTIVATED");
    EXPECT_EQ(reports[0].value("licenseKey").toString(), "5e1f0c2a-77aa-4c1e");
    EXPECT_EQ(reports[0].value("nodeId").toString(), nodeId());
}

} // namespace
