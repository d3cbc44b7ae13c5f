// A remote terminal session end to end: the server's caller starts a shell
// through ".rtc.terminal.start", the agent joins the development server's
// relay over wss (checked against the server's test CA) and the relay sees
// the shell's output, types into it and sees it end.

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
#include <filesystem>
#include <functional>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class TerminalIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }

    void TearDown() override
    {
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}});
        Corvanta::Test::killAgent(agent_);
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("VR_CLI_USER_TYPE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    QJsonObject call(const QString& procedure, const QJsonObject& kwargs = {})
    {
        return Corvanta::Test::callAgent(server_, nodeId(), procedure, "backend", 20, {}, kwargs);
    }

    QJsonObject relay(const QString& id) { return server_.control("GET", "/control/relay?id=" + id).toObject(); }
    QString received(const QString& id)
    {
        QString all;
        for (const auto& text : relay(id).value("received").toArray())
            all += text.toString();
        return all;
    }

    std::string console() const { return Corvanta::Test::agentLog(root_); }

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
