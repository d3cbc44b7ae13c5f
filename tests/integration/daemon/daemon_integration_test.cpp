// The agent program end to end against the development server, in a
// temporary installation root: registration, login, WAMP join, the daemon's
// procedures, a distress signal, and an orderly end on SIGTERM.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "common/security/vemra_security.h"
#include "support/connect_proxy.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <thread>
#include <csignal>
#include <unistd.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class DaemonIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "TestDistressSignal", true);
        });
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void startAgent()
    {
        // Service-manager commands the agent may run answer from stand-ins.
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        // Debug logging on: its lines must not leak the session key either.
        env.insert("VR_DEBUG", "1");
        env.remove("SCREENDUPLICATE");
        // Standard output apart from standard error: the log's console copy
        // is written to standard output.
        agent_.setProcessEnvironment(env);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-stdout.log")));
        agent_.setStandardErrorFile(QString::fromStdString(root_.file("agent-stderr.log")));
        agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
        ASSERT_TRUE(agent_.waitForStarted(10000));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject call(const QString& procedure, const QString& role, const QJsonObject& kwargs = {})
    {
        return Corvanta::Test::callAgent(server_, nodeId().toInt(), procedure, role, 10, {}, kwargs);
    }

    // The agent's own log (its tail: failure messages stay readable).
    std::string console() const { return Corvanta::Test::agentLog(root_); }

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
    // The daemon's log has a console copy on standard output as well: the
    // service manager's journal keeps what it said.
    const std::string consoleText = Corvanta::Test::readFile(root_.file("agent-stdout.log"));
    struct Line {
        const char* text;
        char severity;
    } lines[] = {
        {"Start daemon", 'I'},
        {"Login request is ", 'I'},
        {"Ping Wamp Signal", 'I'},
        {"Failed Authorization for restart_agent", 'W'},
        {"Unix signal received: 15. Info: ", 'I'},
        {"WAMP WAMPAuthSession to auth challenge: ", 'D'},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.text);
        EXPECT_EQ(Corvanta::Test::severityOf(consoleText, line.text), line.severity) << consoleText.substr(0, 4000);
    }
    EXPECT_EQ(consoleText.find(sessionKey), std::string::npos) << "session key on the console";
}

// The agent program as a parent may leave SIGINT to it: at its default
// action, or blocked (a signal sent then waits, pending, until unblocked).
class StartedAgent : public QProcess {
public:
    explicit StartedAgent(bool interruptBlocked) : blocked_(interruptBlocked) {}

protected:
    void setupChildProcess() override
    {
        if (!blocked_)
            return;
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    }

private:
    bool blocked_;
};

// A SIGINT ends the agent whenever it comes, also in the first milliseconds
// of its start, before the daemon routes its signals, also when the parent
// started it with SIGINT blocked. The server is unreachable, so the agent
// would otherwise keep retrying its login.
TEST_F(DaemonIntegration, AnInterruptInTheFirstMillisecondsEndsTheAgent)
{
    const quint16 closed = Corvanta::Test::closedLoopbackPort();
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [closed](Settings& s) { s.set(SettingsType::Server, "Port", closed); });
    Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
    env.remove("VR_DEBUG");
    env.remove("SCREENDUPLICATE");
    int run = 0;
    for (const int delayMs : {5, 10, 20, 30, 50}) {
        for (const bool blocked : {false, true, false, true}) {
            SCOPED_TRACE("SIGINT " + std::to_string(delayMs) + " ms after exec, run " + std::to_string(run++) +
                         (blocked ? ", blocked by the parent" : ""));
            StartedAgent agent(blocked);
            agent.setProcessEnvironment(env);
            agent.setStandardOutputFile(QString::fromStdString(root_.file("interrupt-console.log")));
            agent.setStandardErrorFile(QString::fromStdString(root_.file("interrupt-console.log")),
                                       QIODevice::Append);
            agent.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
            ASSERT_TRUE(agent.waitForStarted(10000));
            // The moment of the signal is the case itself, not a wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(static_cast<pid_t>(agent.processId()), SIGINT);
            const bool ended = agent.waitForFinished(20000);
            if (!ended)
                Corvanta::Test::killAgent(agent);
            ASSERT_TRUE(ended) << "the agent outlived its SIGINT\n" << console();
        }
    }
}

// Crash reports earlier runs left (a crash loop writes one per crash) are
// kept at their bound by the start itself, in a run that never turns crash
// reporting on: the newest 200 stay, and what is no report (the handler's
// context) is neither counted nor removed.
TEST_F(DaemonIntegration, TheStartKeepsTheCrashReportsOfEarlierRunsAtTheirBound)
{
    const std::string folder = root_.file("opt/CorvantaAgent/programdata/sentry_db");
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const time_t now = ::time(nullptr);
    const auto report = [&](int i) { return folder + "/crash-" + std::to_string(1000 + i) + ".json"; };
    for (int i = 0; i < 250; ++i) {
        Corvanta::Test::writeFile(report(i), "{}\n");
        const struct timespec times[2] = {{now - 3600 + i, 0}, {now - 3600 + i, 0}}; // the first the oldest
        ASSERT_EQ(::utimensat(AT_FDCWD, report(i).c_str(), times, 0), 0);
    }
    Corvanta::Test::writeFile(folder + "/handler-context.json", "{}\n");
    const struct timespec oldest[2] = {{now - 86400, 0}, {now - 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/handler-context.json").c_str(), oldest, 0), 0);
    const auto reports = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            n += e.path().filename().string().rfind("crash-", 0) == 0 ? 1 : 0;
        return n;
    };

    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    EXPECT_TRUE(waitFor([&] { return reports() == 200; }, 10000)) << reports() << " reports\n" << console();
    EXPECT_FALSE(std::filesystem::exists(report(49)));
    EXPECT_TRUE(std::filesystem::exists(report(50)));
    EXPECT_TRUE(std::filesystem::exists(report(249)));
    EXPECT_TRUE(std::filesystem::exists(folder + "/handler-context.json"));
}

} // namespace
