// What one local account can make the real agent write to its log through
// the tray socket, and what becomes of a user's request that a bound holds
// back or the stop cuts: a flood of connections or of frames writes a few
// lines and rotates no earlier log away; "Forget my details" past the rate is
// done when the rate allows; a help request cut by the stop is never told as
// the server's refusal.

#include "agent_under_test.h"
#include "devserver.h"
#include "foreign_client.h"

#include "agent-common/settings/settings.h"
#include "agent-common/tray_frame.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QUuid>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;
namespace TrayFrame = Corvanta::Common::TrayFrame;

namespace {

constexpr std::uintmax_t kMaxGrowth = 5u * 1024 * 1024;

class TrayLogBoundsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            for (const auto& [key, value] : stored_)
                s.set(SettingsType::Agent, key, value);
        });
        server_.control("POST", "/control/server",
                        {{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_IPC"}}}}});
        ::chmod(root_.path().c_str(), 0755); // the socket's folders, reachable for uid 65534
        earlier_ = Corvanta::Test::plantEarlierAgentLogs(root_, 21);
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void start()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
        ASSERT_TRUE(waitFor(
            [&] {
                return QFile::exists(socketPath()) &&
                       QFile::exists(QString::fromStdString(root_.file("tmp/cfipc0"))) && nodeId() != 0;
            },
            60000))
            << "no tray or custom-field socket\n" << logs();
        ASSERT_TRUE(waitFor([&] { return pingAnswers(); }, 30000)) << logs();
    }

    bool pingAnswers()
    {
        const QJsonObject r = Corvanta::Test::callAgent(server_, nodeId(), ".ping", "backend", 10);
        return r.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    }
    int earlierLeft() const
    {
        int n = 0;
        for (const std::string& path : earlier_)
            n += std::filesystem::exists(path) ? 1 : 0;
        return n;
    }
    QString socketPath() const { return QString::fromStdString(root_.file("tmp/vrsvc0")); }
    std::string logs() const { return Corvanta::Test::agentLog(root_, 8000); }
    QString allLogs() const { return QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos)); }
    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    std::string conf() const { return root_.file("opt/CorvantaAgent/programfiles/config/agent.conf"); }

    DevServer& server_ = DevServer::instance();
    Corvanta::Test::ScopedCoreApplication app_;
    TempDir root_;
    QString clientUid_;
    std::vector<std::pair<QString, QString>> stored_;
    std::vector<std::string> earlier_;
    QProcess agent_;
};

// As uid 65534: connections opened and closed at once for 20 s (some
// 100,000 connections; the unbounded agent wrote a line each, 17 MB in 30 s),
// then 100,000 "sessionEventHandled" frames on one connection (a root-only
// command, a warning each: 13 MB), then connections sending what no request
// begins with on the custom-field socket for 20 s (40 MB in 30 s). Each
// writes its first line once, the log grows by less than 5 MiB, none of the
// 21 earlier agent logs goes, and the agent still answers; at the stop the
// repeats are counted in one line each.
TEST_F(TrayLogBoundsIntegration, AFloodOfOneAccountWritesAFewLinesAndRotatesNoEarlierLogAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    start();
    const QString frameFile = QString::fromStdString(root_.write(
        "session-event.json", R"({"command":"sessionEventHandled","user":"nobody","data":"x"})"));
    ::chmod(frameFile.toUtf8().constData(), 0644);
    struct Row {
        const char* name;
        QStringList args;
        const char* line; // written once
    } rows[] = {
        {"connections opened and closed for 20 s", {"tray-cycle", socketPath(), "--wait", "20"},
         "Client has disconnected="},
        {"100,000 root-only frames on one connection",
         {"tray-repeat", socketPath(), "--message-file", frameFile, "--rounds", "100000", "--wait", "2"},
         "Ignoring \"sessionEventHandled\" from a client that does not run as root"},
        // The other socket every local user reaches.
        {"custom-field connections sending what no request begins with, for 20 s",
         {"cf-cycle", QString::fromStdString(root_.file("tmp/cfipc0")), "--wait", "20"}, "CF socket: dropping client"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uintmax_t before = Corvanta::Test::agentLogBytes(root_);
        const QJsonObject report = Corvanta::Test::runLocalPeer(root_, Corvanta::Test::asNobody(), row.args);
        std::cout << row.name << ": " << QJsonDocument(report).toJson(QJsonDocument::Compact).toStdString() << std::endl;
        ASSERT_FALSE(report.isEmpty()) << "the peer did not run";
        // Once the agent answers, it has read what the peer sent.
        EXPECT_TRUE(pingAnswers()) << logs();
        const std::uintmax_t grown = Corvanta::Test::agentLogBytes(root_) - before;
        std::cout << "the log grew by " << grown << " bytes" << std::endl;
        EXPECT_LT(grown, kMaxGrowth) << logs();
        EXPECT_EQ(earlierLeft(), 21) << "earlier agent logs were rotated away";
        EXPECT_EQ(allLogs().count(QString::fromLatin1(row.line)), 1) << logs();
    }
    Corvanta::Test::stopAgent(agent_);
    const QString all = allLogs();
    EXPECT_TRUE(all.contains(QRegularExpression(
        R"(Not written again: \d+ more "Client has disconnected=" lines of uid 65534)")))
        << logs();
    EXPECT_TRUE(all.contains(QRegularExpression(R"(Not written again: \d+ more "Ignoring sessionEventHandled from a )"
                                                R"(client that does not run as root" lines of uid 65534)")))
        << logs();
    EXPECT_TRUE(all.contains(QRegularExpression(R"(Not written again: \d+ more "CF socket: dropping client" lines )"
                                                R"(of uid=65534)")))
        << logs();
    EXPECT_EQ(earlierLeft(), 21);
}

// uid 65534's tray sends ten rated requests and then "Forget my details":
// the eleventh is past the rate (10 in a row, then one every 10 s), and the
// user's six stored details are removed within 15 s all the same.
TEST_F(TrayLogBoundsIntegration, ForgetMyDetailsAsTheEleventhRatedRequestRemovesTheDetails)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    for (const char* suffix : {"FName", "LName", "EMail", "Phone", "Remember", "RememberDT"})
        stored_.emplace_back(QString("vrbHRF_nobody_%1").arg(suffix),
                             QString::fromLatin1(std::strcmp(suffix, "Remember") == 0 ? "true" : "kept"));
    // The user's details as an earlier accepted request left them.
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
        for (const auto& [key, value] : stored_)
            s.set(SettingsType::Agent, key, value);
    });
    start();
    const auto details = [&] {
        QSettings s(QString::fromStdString(conf()), QSettings::IniFormat);
        int n = 0;
        for (const char* suffix : {"FName", "LName", "EMail", "Phone", "Remember", "RememberDT"})
            n += s.contains(QString("vrbHRF_nobody_%1").arg(suffix)) ? 1 : 0;
        return n;
    };
    ASSERT_EQ(details(), 6);
    std::vector<QJsonObject> messages(10, QJsonObject{{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "nobody"}});
    messages.push_back(QJsonObject{{"command", "vrbar_delete_user_data"}, {"user", "nobody"}});
    const auto sent = std::chrono::steady_clock::now();
    const auto answers = Corvanta::Test::exchangeAs(65534, socketPath(), messages, 1000);
    EXPECT_EQ(answers.size(), 10u) << "the ten flag requests are answered";
    EXPECT_TRUE(waitFor([&] { return details() == 0; }, 15000)) << logs();
    std::cout << "the details went "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
              << " ms after the request" << std::endl;
}

// A help request is under way (the server holds its answer) when the agent
// gets SIGTERM: the tray is never told that the server rejected it, and the
// log names no post error.
TEST_F(TrayLogBoundsIntegration, AHelpRequestCutByTheStopIsNotToldAsTheServersRefusal)
{
    // The stop awaits a POST already sent, up to the enforced exit: 3 s here.
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "EnforceExitNiceMs", 3000);
        s.set(SettingsType::Agent, "EnforceExitRudeMs", 5000);
    });
    start();
    server_.script(QJsonObject{{"path", "/ws/agent/helprequest"}, {"method", "POST"}, {"hold", "help-cut"},
                               {"body", QJsonObject{{"resultCode", "SUCCESS"}}}, {"times", -1}});
    const int since = server_.lastRequestId();
    QLocalSocket tray;
    tray.connectToServer(socketPath());
    ASSERT_TRUE(tray.waitForConnected(3000));
    const QJsonObject form{{"name", "alice"}, {"subject", "Printer"}, {"firstName", "Al"}, {"lastName", "Ice"},
                           {"email", "alice@example.org"}, {"remember", "false"}};
    const QJsonObject request{{"command", "helprequest"},
                              {"user", "alice"},
                              {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"USERNAME", "alice"}}}}}};
    tray.write(TrayFrame::encode(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))));
    tray.flush();
    ASSERT_TRUE(waitFor([&] { return !server_.requests("/ws/agent/helprequest", since).isEmpty(); }, 20000)) << logs();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    TrayFrame::Decoder decoder;
    std::vector<QString> frames;
    waitFor(
        [&] {
            tray.waitForReadyRead(50);
            decoder.append(tray.readAll());
            QString t;
            while (decoder.next(t) == TrayFrame::Decoder::Result::Frame)
                frames.push_back(t);
            return agent_.waitForFinished(10) || agent_.state() == QProcess::NotRunning;
        },
        40000, 0);
    server_.control("POST", "/control/gate", QJsonObject{{"name", "help-cut"}, {"open", true}});
    server_.control("DELETE", "/control/script");
    ASSERT_EQ(agent_.state(), QProcess::NotRunning) << "the agent did not end";
    for (const QString& f : frames)
        EXPECT_FALSE(f.contains("messagebox_err")) << f.toStdString();
    // (Whether the cut reaches the worker before it ends, and so writes
    // "The agent stops: the help request is not fetched now", depends on
    // the order the workers end in.)
    EXPECT_FALSE(allLogs().contains("Help request post error")) << logs();
}

} // namespace
