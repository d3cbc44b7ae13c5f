// The agent program's CrowdStrike worker against the development server, in a
// temporary installation root: an enabling policy and a manifest lead to one
// failed-installation activity and node-product report; a retry job pushed
// over WAMP is completed and followed by a new attempt.

#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;

namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return condition();
}

class CrowdstrikeIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Common::setRootOverride(root_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        auto* s = Settings::instance();
        s->set(SettingsType::Server, "Host", "https://127.0.0.1");
        s->set(SettingsType::Server, "Port", server_.httpsPort());
        s->set(SettingsType::Server, "ClientUID", clientUid_);
        s->set(SettingsType::Server, "ExtraCaFile", server_.caFile());
        s->set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
        s->set(SettingsType::Agent, "SystemdTimersForceOn", true);
        s->sync();
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();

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

    void TearDown() override
    {
        if (agent_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
            if (!agent_.waitForFinished(15000)) {
                agent_.kill();
                agent_.waitForFinished(5000);
            }
        }
    }

    void startAgent()
    {
        for (const char* tool : {"systemctl", "service", "crontab"})
            root_.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.insert("DAEMON_RUN", "1");
        env.insert("USER", "root");
        env.insert("VR_DEBUG", "1");
        env.remove("CROWDSTRIKE_FORCE_ENABLED");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")), QIODevice::Append);
        agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
        ASSERT_TRUE(agent_.waitForStarted(10000));
    }

    QString nodeId()
    {
        const QJsonArray nodes = server_.control("GET", "/control/nodes").toObject().value("nodes").toArray();
        for (const auto& n : nodes)
            if (n.toObject().value("clientUid").toString() == clientUid_)
                return QString::number(n.toObject().value("nodeId").toInt());
        return {};
    }

    // JSON bodies of the POSTs to path since the test started.
    QList<QJsonObject> posts(const QString& path)
    {
        QList<QJsonObject> out;
        for (const auto& r : server_.requests(path, startId_)) {
            const QJsonObject o = r.toObject();
            if (o.value("method").toString() == "POST")
                out << QJsonDocument::fromJson(o.value("body").toString().toUtf8()).object();
        }
        return out;
    }
    // Activities with that status code, from their JSON text.
    int activities(const QString& code)
    {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/activity", startId_)) {
            const QString body = r.toObject().value("body").toString();
            n += body.contains(code) ? 1 : 0;
        }
        return n;
    }

    std::string log() const
    {
        std::string logs;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs.size() > 6000 ? logs.substr(logs.size() - 6000) : logs;
    }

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
        call = server_.control("POST", "/control/call",
                               {{"node", nodeId().toInt()}, {"procedure", ".fetch"}, {"args", QJsonArray{"ANTIVIRUS_JOB"}},
                                {"role", "backend"}, {"timeout", 10}})
                   .toObject();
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
