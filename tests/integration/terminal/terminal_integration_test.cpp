// A remote terminal session end to end: the server's caller starts a shell
// through ".rtc.terminal.start", the agent joins the development server's
// relay over wss (checked against the server's test CA) and the relay sees
// the shell's output, types into it and sees it end.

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
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class TerminalIntegration : public ::testing::Test {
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
        s->set(SettingsType::Agent, "SystemdTimersForceOn", true);
        s->sync();
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }

    void TearDown() override
    {
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}});
        if (agent_.state() != QProcess::NotRunning) {
            agent_.kill();
            agent_.waitForFinished(5000);
        }
    }

    void startAgent()
    {
        for (const char* tool : {"systemctl", "service", "crontab"})
            root_.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("DAEMON_RUN", "1");
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.insert("USER", "root");
        env.remove("VR_CLI_USER_TYPE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
        ASSERT_TRUE(agent_.waitForStarted(10000));
    }

    int nodeId()
    {
        const QJsonArray nodes = server_.control("GET", "/control/nodes").toObject().value("nodes").toArray();
        for (const auto& n : nodes)
            if (n.toObject().value("clientUid").toString() == clientUid_)
                return n.toObject().value("nodeId").toInt();
        return 0;
    }

    QJsonObject call(const QString& procedure, const QJsonObject& kwargs = {})
    {
        QJsonObject body{{"node", nodeId()}, {"procedure", procedure}, {"role", "backend"}, {"timeout", 20}};
        if (!kwargs.isEmpty())
            body.insert("kwargs", kwargs);
        return server_.control("POST", "/control/call", body).toObject();
    }

    QJsonObject relay(const QString& id) { return server_.control("GET", "/control/relay?id=" + id).toObject(); }
    QString received(const QString& id)
    {
        QString all;
        for (const auto& text : relay(id).value("received").toArray())
            all += text.toString();
        return all;
    }

    std::string console() const
    {
        std::string logs;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs.size() > 6000 ? logs.substr(logs.size() - 6000) : logs;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

TEST_F(TerminalIntegration, AShellRunsOverTheRelayUntilItExitsAndARefusalStartsNothing)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor(
        [&] { return call(".ping").value("result").toObject().value("args").toArray() == QJsonArray{"OK"}; }, 30000))
        << console();

    const QJsonObject made = server_.control("POST", "/control/relay").toObject();
    const QString id = made.value("id").toString();
    ASSERT_TRUE(made.value("url").toString().startsWith("wss://127.0.0.1:")) << made.value("url").toString().toStdString();
    const QJsonObject start{{"shell", "/bin/sh"},
                            {"type", "system"},
                            {"ptyHeight", "40"},
                            {"ptyWidth", "120"},
                            {"nodeEndpoint", made.value("url")},
                            {"autorun", QJsonArray{"stty size", "echo tw-$((6*7))"}}};
    const QJsonObject answer = call(".rtc.terminal.start", start);
    ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString() << console();

    EXPECT_TRUE(waitFor(
        [&] {
            const QString text = received(id);
            return text.contains("40 120") && text.contains("tw-42");
        },
        10000))
        << received(id).toStdString();
    EXPECT_TRUE(relay(id).value("connected").toBool());

    server_.control("POST", "/control/relay/send", QJsonObject{{"id", id}, {"text", "exit\n"}});
    EXPECT_TRUE(waitFor([&] { return relay(id).value("close_code").toInt() == 1000; }, 10000))
        << QJsonDocument(relay(id)).toJson().toStdString() << console();

    // With the server's authorisation refusing, nothing connects.
    server_.control("POST", "/control/authorize", QJsonObject{{"default", false}});
    const QString refusedId = server_.control("POST", "/control/relay").toObject().value("id").toString();
    QJsonObject refusedStart = start;
    refusedStart.insert("nodeEndpoint", QStringLiteral("wss://127.0.0.1:%1/relay/%2")
                                            .arg(server_.httpsPort())
                                            .arg(refusedId));
    const QJsonObject refused = call(".rtc.terminal.start", refusedStart);
    EXPECT_EQ(refused.value("result").toObject().value("args").toArray(), QJsonArray{"ERROR"})
        << QJsonDocument(refused).toJson().toStdString();
    EXPECT_TRUE(refused.value("result").toObject().value("kwargs").toObject().isEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const QJsonObject untouched = relay(refusedId);
    EXPECT_FALSE(untouched.value("connected").toBool());
    EXPECT_TRUE(untouched.value("received").toArray().isEmpty());
    EXPECT_TRUE(untouched.value("close_code").isNull());
}

} // namespace
