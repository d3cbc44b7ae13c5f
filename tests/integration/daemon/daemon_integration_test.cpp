// The agent program end to end against the development server, in a
// temporary installation root: registration, login, WAMP join, the daemon's
// procedures, a distress signal, and an orderly end on SIGTERM.

#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <thread>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;

namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

class DaemonIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The installation's settings, written the way the agent reads them.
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
        s->set(SettingsType::Agent, "TestDistressSignal", true);
        s->set(SettingsType::Agent, "SystemdTimersForceOn", true); // leave the updater schedule alone
        s->sync();
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        if (agent_.state() != QProcess::NotRunning) {
            agent_.kill();
            agent_.waitForFinished(5000);
        }
    }

    void startAgent()
    {
        // Service-manager commands the agent may run answer from stand-ins.
        for (const char* tool : {"systemctl", "service", "crontab"})
            root_.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("DAEMON_RUN", "1");
        // The per-user settings store stays inside the temporary root too.
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.insert("USER", "root");
        // Debug logging on: its lines must not leak the session key either.
        env.insert("VR_DEBUG", "1");
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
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

    QJsonObject call(const QString& procedure, const QString& role, const QJsonObject& kwargs = {})
    {
        QJsonObject body{{"node", nodeId().toInt()}, {"procedure", procedure}, {"role", role}, {"timeout", 10}};
        if (!kwargs.isEmpty())
            body.insert("kwargs", kwargs);
        return server_.control("POST", "/control/call", body).toObject();
    }

    // The agent's own log (its tail: failure messages stay readable).
    std::string console() const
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

TEST_F(DaemonIntegration, RegistersJoinsAnswersAndStopsOnSigterm)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    EXPECT_GE(server_.requests("/ws/agent/register", startId_).size(), 1);

    // The WAMP session joins and registers its prefix: ".ping" answers.
    QJsonObject ping;
    ASSERT_TRUE(waitFor(
        [&] {
            ping = call(".ping", "backend");
            return ping.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
        },
        30000))
        << QJsonDocument(ping).toJson().toStdString() << console();

    const QJsonObject status = call(".status", "backend");
    EXPECT_EQ(status.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(status).toJson().toStdString();
    const QJsonObject agentStatus =
        status.value("result").toObject().value("kwargs").toObject().value("agent_status").toObject();
    EXPECT_EQ(agentStatus.value("status").toString(), "on");
    EXPECT_TRUE(agentStatus.contains("machine_time"));
    const std::string statusFile = root_.file("opt/CorvantaAgent/programdata/jsonoutput/wamp.status_last.json");
    EXPECT_NE(Corvanta::Test::readFile(statusFile).find("\"agentStatus\""), std::string::npos);

    const QJsonObject restart = call(".restart_agent", "agent");
    EXPECT_EQ(restart.value("result").toObject().value("args").toArray(), QJsonArray{"ERROR"})
        << QJsonDocument(restart).toJson().toStdString();
    const QJsonObject idle = call(".get_idle_time", "msp_agent");
    EXPECT_EQ(idle.value("result").toObject().value("kwargs").toObject().value("loggedOnUserCount").toString(), "0");

    // The built-in zone database was deployed into the data folder.
    EXPECT_EQ(::access(root_.file("opt/CorvantaAgent/programdata/tzdata/Europe/Berlin").c_str(), F_OK), 0);

    // The start-up test signal reached the server.
    EXPECT_TRUE(waitFor([&] { return !server_.requests("/ws/agent/signal", startId_).isEmpty(); }, 15000));

    ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
    ASSERT_TRUE(agent_.waitForFinished(20000)) << console();
    EXPECT_EQ(agent_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent_.exitCode(), 0) << console();

    // The agent's log lives under the temporary root and holds no session key.
    const QJsonObject node = server_.control("GET", "/control/node?id=" + nodeId()).toObject();
    const std::string sessionKey = node.value("sessionKey").toString().toStdString();
    EXPECT_FALSE(sessionKey.empty());
    std::string logs;
    for (const auto& e : std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs")))
        if (e.is_regular_file())
            logs += Corvanta::Test::readFile(e.path().string());
    EXPECT_NE(logs.find("Start daemon"), std::string::npos);
    EXPECT_NE(logs.find("WAMP WAMPAuthSession to auth challenge: "), std::string::npos) << "debug logging was on";
    EXPECT_EQ(logs.find(sessionKey), std::string::npos) << "session key in the log";
}

} // namespace
