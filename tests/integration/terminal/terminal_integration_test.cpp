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
#include <QRegularExpression>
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

// State letter of a process ('Z' zombie), or 0 when it is gone.
char processState(qint64 pid)
{
    const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(TerminalIntegration, ALargePasteArrivesWholeAndNoProcessOfASessionOutlivesItsEnd)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor(
        [&] { return call(".ping").value("result").toObject().value("args").toArray() == QJsonArray{"OK"}; }, 30000))
        << console();
    const auto open = [&](const QJsonArray& autorun) {
        const QJsonObject made = server_.control("POST", "/control/relay").toObject();
        const QJsonObject answer = call(".rtc.terminal.start", {{"shell", "/bin/sh"},
                                                                {"type", "system"},
                                                                {"nodeEndpoint", made.value("url")},
                                                                {"autorun", autorun}});
        EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
            << QJsonDocument(answer).toJson().toStdString() << console();
        return made.value("id").toString();
    };

    // 3 MB in one relay message, typed into "cat > file" (in lines: a
    // terminal line holds at most 4095 characters).
    const std::string file = root_.file("pasted");
    const QString paste = open({"stty -echo", QString::fromStdString("cat > " + file + "; echo cat-$((1+1))")});
    QByteArray text;
    for (int i = 0; text.size() < 3072000; ++i)
        text += QByteArray::number(i).rightJustified(9, '0') + QByteArray(90, static_cast<char>('a' + i % 26)) + '\n';
    text.truncate(3072000);
    text[text.size() - 1] = '\n';
    ASSERT_TRUE(waitFor([&] { return relay(paste).value("connected").toBool(); }, 10000));
    server_.control("POST", "/control/relay/send", QJsonObject{{"id", paste}, {"text", QString::fromLatin1(text)}});
    server_.control("POST", "/control/relay/send", QJsonObject{{"id", paste}, {"text", "\x04"}});
    EXPECT_TRUE(waitFor([&] { return received(paste).contains("cat-2"); }, 60000))
        << received(paste).right(300).toStdString() << console();
    const std::string got = Corvanta::Test::readFile(file);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(text.size()));
    EXPECT_TRUE(got == text.toStdString()) << "the file differs from what was sent";

    // Jobs of a session: one in the background, one that ignores hangups.
    const auto jobsOf = [&](const QString& id) {
        std::vector<qint64> pids;
        waitFor(
            [&] {
                pids.clear();
                const QString all = received(id);
                for (const char* tag : {"bg=", "nh="}) {
                    const auto m = QRegularExpression(QString(tag) + "(\\d+)\r").match(all);
                    if (m.hasMatch())
                        pids.push_back(m.captured(1).toLongLong());
                }
                return pids.size() == 2;
            },
            10000);
        return pids;
    };
    const QJsonArray jobs{"sleep 1001 & echo \"bg=$!\"", "(trap '' HUP; exec sleep 1002) & echo \"nh=$!\""};
    const auto gone = [](qint64 pid) {
        return waitFor([&] { const char s = processState(pid); return s == 0 || s == 'Z'; }, 5000);
    };

    // The technician types exit.
    const QString typed = open(jobs);
    const auto typedJobs = jobsOf(typed);
    ASSERT_EQ(typedJobs.size(), 2u) << received(typed).toStdString();
    server_.control("POST", "/control/relay/send", QJsonObject{{"id", typed}, {"text", "exit\n"}});
    EXPECT_TRUE(waitFor([&] { return relay(typed).value("close_code").toInt() == 1000; }, 10000)) << console();
    for (qint64 job : typedJobs)
        EXPECT_TRUE(gone(job)) << "job " << job << " outlived the exit";

    // The relay closes.
    const QString closed = open(jobs);
    const auto closedJobs = jobsOf(closed);
    ASSERT_EQ(closedJobs.size(), 2u) << received(closed).toStdString();
    server_.control("POST", "/control/relay/close", QJsonObject{{"id", closed}, {"code", 1001}});
    for (qint64 job : closedJobs)
        EXPECT_TRUE(gone(job)) << "job " << job << " outlived the relay";
}

} // namespace
