// The agent program's Webroot worker against the development server, in a
// temporary installation root: with a policy that enables the product and
// names an installer image on the server, the image is never requested, no
// script runs, and the resync call is answered.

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

        configureServer();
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
    QString imageUrl_;
};

TEST_F(WebrootIntegration, EnabledPolicyDownloadsNothingAndResyncAnswers)
{
    startAgent();
    const auto fullLog = [&] {
        std::string logs;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs;
    };
    // Login, the policy, then the first heartbeat that sees it enabled.
    ASSERT_TRUE(waitFor([&] {
        return fullLog().find("Webroot installation is not supported on this platform") != std::string::npos;
    }, 60000)) << log();
    // Two more 15 s heartbeats: still no image request.
    std::this_thread::sleep_for(std::chrono::seconds(31));
    EXPECT_TRUE(server_.requests("/files/webroot-image.dmg", startId_).isEmpty()) << "the image was requested";

    QJsonObject call;
    ASSERT_TRUE(waitFor([&] {
        call = server_.control("POST", "/control/call",
                               {{"node", nodeId().toInt()}, {"procedure", ".av.webroot.resync"}, {"args", QJsonArray{}},
                                {"role", "backend"}, {"timeout", 10}})
                   .toObject();
        return call.value("error").isNull();
    }, 30000)) << QJsonDocument(call).toJson().toStdString();
    EXPECT_EQ(call.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(call).toJson().toStdString();
}

} // namespace
