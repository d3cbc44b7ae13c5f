// A release whose agent cannot start, installed over the real agent program
// that runs against the development server under the stand-in service
// manager: the updater puts the previous programs back and has them
// restarted, ends with 1, the previous agent answers ".ping" again and posts
// the rollback signal, and the next timer run leaves that version alone.
// The updater reaches the server only through the server's extra CA file
// (the program folder's bundle is the one the agent deploys, without the
// development CA).

#include "agent_under_test.h"
#include "devserver.h"
#include "service_standin.h"

#include "agent-common/commonutils_system.h"
#include "support/fake_programs.h"
#include "support/qt_app.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Test {
namespace {

std::string hex(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    return QByteArray(raw.data(), static_cast<int>(raw.size())).toHex().toStdString();
}

ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PatcherRollback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << "the development server did not start";
        clientUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        writeAgentSettings(root, server, clientUid);
        makeDirs(programs);
        std::filesystem::copy_file(CORVANTA_AGENT_PATH, agent);
        std::filesystem::copy_file(CORVANTA_PATCHER_PATH, patcher);
        ::chmod(agent.c_str(), 0755);
        ::chmod(patcher.c_str(), 0755);

        bin.add("uname", "echo x86_64\n");
        bin.add("service", "exit 0\n");
        bin.add("crontab", "exit 0\n");
        env = agentEnvironment(root);
        env.insert("PATH", QString::fromStdString(bin.dir()) + ":/usr/sbin:/usr/bin:/sbin:/bin");
        env.remove("SCREENDUPLICATE");
    }

    // Starts one timer run of the installed updater (or of `program`).
    void startUpdater(QProcess& process, int startTimeoutMs = 4000, const std::string& program = {})
    {
        QProcessEnvironment updaterEnv = env;
        updaterEnv.remove("DAEMON_RUN");
        // A release that cannot start is given a few seconds, not minutes;
        // the previous agent, put back, the time a real one needs.
        updaterEnv.insert("CORVANTA_UPDATE_START_TIMEOUT_MS", QString::number(startTimeoutMs));
        updaterEnv.insert("CORVANTA_UPDATE_STOP_TIMEOUT_MS", "40000");
        updaterEnv.insert("CORVANTA_UPDATE_GRACE_MS", "1000");
        updaterEnv.insert("CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS", "60000");
        process.setProcessEnvironment(updaterEnv);
        process.setWorkingDirectory(QString::fromStdString(workDir.path()));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QString::fromStdString(program.empty() ? patcher : program), QStringList());
    }

    // One timer run of the installed updater; its exit code (-1: it did not end).
    int runUpdater(int startTimeoutMs = 4000, const std::string& program = {})
    {
        QProcess process;
        startUpdater(process, startTimeoutMs, program);
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Publishes `version` with these packages for this node.
    void publish(const QString& version, const std::string& agentPackage, const std::string& patcherPackage,
                 const QString& name)
    {
        const QString tag = clientUid.left(8) + "-" + name;
        server.publishFile("agent-" + tag + ".tar.gz", agentPackage);
        server.publishFile("patcher-" + tag + ".tar.gz", patcherPackage);
        agentFile = "/files/agent-" + tag + ".tar.gz";
        const QString nodeId = QString::number(nodeIdOf(server, clientUid));
        server.control("POST", "/control/document",
                       QJsonObject{{"path", "/ws/agent/version/LINUX/" + clientUid + "/" + nodeId},
                                   {"body", QJsonObject{{"version", version},
                                                        {"agent_url", server.baseUrl() + agentFile},
                                                        {"agent_sha256", QString::fromStdString(hex(agentPackage))},
                                                        {"patcher_url", server.baseUrl() + "/files/patcher-" + tag + ".tar.gz"},
                                                        {"patcher_sha256", QString::fromStdString(hex(patcherPackage))}}}});
    }

    bool answersPing()
    {
        const int node = nodeIdOf(server, clientUid);
        if (node == 0)
            return false;
        const QJsonObject ping = callAgent(server, node, ".ping", "backend", 5);
        return ping.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    }

    std::string updaterLog() const
    {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data + "/logs", ec))
            if (e.path().filename().string().rfind("CorvantaPatcher", 0) == 0)
                text += readFile(e.path().string());
        return text;
    }

    std::string diagnostics() const
    {
        return "\n--- updater log ---\n" + updaterLog() + "\n--- agent log ---\n" + agentLog(root) +
               "\n--- console ---\n" + service.console();
    }

    ScopedCoreApplication app;
    DevServer& server = DevServer::instance();
    TempDir root;
    TempDir workDir;
    QString clientUid;
    const std::string programs = root.file("opt/CorvantaAgent/programfiles");
    const std::string data = root.file("opt/CorvantaAgent/programdata");
    const std::string agent = programs + "/corvanta-dadezozo";
    const std::string patcher = programs + "/corvanta-dadezozo-patcher";
    FakePrograms bin;
    QProcessEnvironment env;
    ServiceStandIn service{bin, agent};
    QString agentFile;
};

TEST_F(PatcherRollback, ReleaseWhoseAgentExitsAtOnceIsRolledBackAndNotRetried)
{
    ASSERT_EQ(service.run("start", env), 0);
    ASSERT_TRUE(waitFor([&] { return answersPing(); }, 60000)) << "the agent did not come up" << diagnostics();
    const pid_t firstAgent = service.programPid();
    const ino_t agentBefore = inodeOf(agent);
    const ino_t patcherBefore = inodeOf(patcher);
    ASSERT_NE(firstAgent, 0);

    // The published agent answers the version check and exits at once
    // whenever it is started.
    const std::string badAgent = "#!/bin/sh\nif [ \"$1\" = -app-version ]; then echo 9.9.9; exit 0; fi\nexit 1\n";
    const std::string agentPackage = tarGz({{"corvanta-dadezozo", badAgent}});
    const std::string patcherPackage = tarGz({{"corvanta-dadezozo-patcher", "#!/bin/sh\nexit 0\n"}});
    const QString tag = clientUid.left(8);
    server.publishFile("rollback-agent-" + tag + ".tar.gz", agentPackage);
    server.publishFile("rollback-patcher-" + tag + ".tar.gz", patcherPackage);
    const QString nodeId = QString::number(nodeIdOf(server, clientUid));
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/version/LINUX/" + clientUid + "/" + nodeId},
                               {"body", QJsonObject{{"version", "9.9.9"},
                                                    {"agent_url", server.baseUrl() + "/files/rollback-agent-" + tag + ".tar.gz"},
                                                    {"agent_sha256", QString::fromStdString(hex(agentPackage))},
                                                    {"patcher_url", server.baseUrl() + "/files/rollback-patcher-" + tag + ".tar.gz"},
                                                    {"patcher_sha256", QString::fromStdString(hex(patcherPackage))}}}});
    const int since = server.lastRequestId();

    EXPECT_EQ(runUpdater(), 1) << diagnostics();
    // Both programs are the files that were installed before.
    EXPECT_EQ(inodeOf(agent), agentBefore);
    EXPECT_EQ(inodeOf(patcher), patcherBefore);
    EXPECT_FALSE(std::filesystem::exists(agent + ".previous"));
    EXPECT_FALSE(std::filesystem::exists(patcher + ".previous"));
    EXPECT_EQ(server.requests("/files/rollback-agent-" + tag + ".tar.gz", since).size(), 1);
    EXPECT_GE(service.starts(), 2) << "the new release was never started";
    const std::string log = updaterLog();
    EXPECT_NE(log.find("The new agent 9.9.9 did not come up (no process runs the new agent after 4 s)"),
              std::string::npos)
        << diagnostics();
    // The release failed so often that the unit gave up: its failure is
    // cleared before the previous agent is started.
    const auto calls = bin.calls("systemctl");
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"reset-failed", "corvanta-agent.service"}),
              calls.end());

    // The previous agent is back and answers.
    EXPECT_TRUE(waitFor([&] { return answersPing(); }, 60000)) << diagnostics();
    const pid_t restarted = service.programPid();
    EXPECT_NE(restarted, 0);
    EXPECT_NE(restarted, firstAgent);
    struct stat running;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(restarted) + "/exe").c_str(), &running), 0);
    EXPECT_EQ(running.st_ino, agentBefore);

    // It posts the signal the updater left.
    QJsonObject rollbackSignal;
    EXPECT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& body : postedBodies(server, "/ws/agent/signal", since))
                if (body.value("code").toString() == "AGENT_UPDATE_ROLLED_BACK")
                    rollbackSignal = body;
            return !rollbackSignal.isEmpty();
        },
        30000))
        << diagnostics();
    EXPECT_EQ(rollbackSignal.value("message").toString(), "update rolled back 9.9.9");
    EXPECT_EQ(rollbackSignal.value("nodeId").toString(), nodeId);

    // The next timer run leaves that version alone and the agent running.
    const int beforeSecond = server.lastRequestId();
    EXPECT_EQ(runUpdater(), 0) << diagnostics();
    EXPECT_EQ(server.requests("/ws/agent/version/LINUX/" + clientUid + "/" + nodeId, beforeSecond).size(), 1);
    EXPECT_EQ(server.requests("/files/rollback-agent-" + tag + ".tar.gz", beforeSecond).size(), 0);
    EXPECT_EQ(server.requests("/files/rollback-patcher-" + tag + ".tar.gz", beforeSecond).size(), 0);
    EXPECT_NE(updaterLog().find("Version \"9.9.9\" was rolled back on this machine and is not installed again"),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(inodeOf(agent), agentBefore);
    EXPECT_EQ(service.programPid(), restarted);
}

TEST_F(PatcherRollback, UpdaterEndedDuringTheWatchIsFinishedByTheNextRunAndAFixedPackageIsTaken)
{
    ASSERT_EQ(service.run("start", env), 0);
    ASSERT_TRUE(waitFor([&] { return answersPing(); }, 60000)) << "the agent did not come up" << diagnostics();
    const ino_t agentBefore = inodeOf(agent);
    const ino_t patcherBefore = inodeOf(patcher);
    const std::string hanging = readFile(AGENT_STANDIN_HANG_PATH);
    const std::string patcherPackage = tarGz({{"corvanta-dadezozo-patcher", "#!/bin/sh\nexit 0\n"}});

    // Killed outright, and ended the way a shutdown ends it.
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        // A release whose agent runs and never reaches its login (each
        // round its own package).
        const std::string package =
            tarGz({{"corvanta-dadezozo", hanging}, {"notes", "round " + std::to_string(signal)}});
        publish("9.9.9", package, patcherPackage, QString::number(signal));
        const std::size_t logBefore = updaterLog().size();

        QProcess first;
        startUpdater(first, 120000);
        ASSERT_TRUE(first.waitForStarted(10000));
        // Ended while it watches the new agent.
        ASSERT_TRUE(waitFor([&] { return updaterLog().find("The new agent runs as process", logBefore) != std::string::npos; },
                            60000))
            << diagnostics();
        ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), signal), 0);
        ASSERT_TRUE(first.waitForFinished(30000));
        EXPECT_TRUE(std::filesystem::exists(agent + ".previous"));
        EXPECT_TRUE(std::filesystem::exists(data + "/update-in-progress.json"));

        // The next timer run (of the updater the release brought, here the
        // same program) finishes it before it asks the server anything.
        EXPECT_EQ(runUpdater(4000, CORVANTA_PATCHER_PATH), 1) << diagnostics();
        const std::string log = updaterLog().substr(logBefore);
        EXPECT_NE(log.find("An update to version 9.9.9 was interrupted while the new agent was watched"), std::string::npos)
            << diagnostics();
        EXPECT_NE(log.find("did not reach its login after 4 s"), std::string::npos) << diagnostics();
        EXPECT_EQ(inodeOf(agent), agentBefore);
        EXPECT_EQ(inodeOf(patcher), patcherBefore);
        EXPECT_FALSE(std::filesystem::exists(agent + ".previous"));
        EXPECT_FALSE(std::filesystem::exists(patcher + ".previous"));
        EXPECT_FALSE(std::filesystem::exists(data + "/update-in-progress.json"));
        EXPECT_TRUE(waitFor([&] { return answersPing(); }, 60000)) << diagnostics();
        // The previous agent logged in again: the release is held.
        EXPECT_NE(readFile(data + "/update-rolled-back.json").find(hex(package)), std::string::npos);
    }

    // A package of that version published anew (another digest) is tried,
    // and kept once its agent came up.
    const std::string fixed = tarGz({{"corvanta-dadezozo", readFile(AGENT_STANDIN_PATH)}});
    publish("9.9.9", fixed, patcherPackage, "fixed");
    const int since = server.lastRequestId();
    EXPECT_EQ(runUpdater(20000), 0) << diagnostics();
    EXPECT_EQ(server.requests(agentFile, since).size(), 1);
    EXPECT_NE(updaterLog().find("was rolled back here with another package"), std::string::npos) << diagnostics();
    EXPECT_EQ(readFile(agent), readFile(AGENT_STANDIN_PATH));
    EXPECT_FALSE(std::filesystem::exists(agent + ".previous"));
    EXPECT_EQ(readFile(data + "/update-rolled-back.json").find("9.9.9"), std::string::npos)
        << "a version that came up is still held";
}

TEST_F(PatcherRollback, ReleaseInstalledWhileTheServerRefusesLoginsIsKept)
{
    // The agent registers once, so that the server has its node...
    ASSERT_EQ(service.run("start", env), 0);
    ASSERT_TRUE(waitFor([&] { return answersPing(); }, 60000)) << "the agent did not come up" << diagnostics();
    const int node = nodeIdOf(server, clientUid);
    ASSERT_NE(node, 0);
    ASSERT_EQ(service.run("stop", env), 0);
    // ... and an older release (it reports another version) is installed.
    std::filesystem::copy_file(AGENT_STANDIN_PATH, agent, std::filesystem::copy_options::overwrite_existing);
    ::chmod(agent.c_str(), 0755);
    ASSERT_EQ(service.run("start", env), 0);
    ASSERT_TRUE(waitFor([&] { return service.programPid() != 0; }, 10000));

    // The server is in trouble: every login is answered 503.
    server.control("POST", "/control/node",
                   QJsonObject{{"nodeId", node},
                               {"globalAction", QJsonObject{{"word", "SERVICE_UNAVAILABLE"},
                                                            {"status", 503},
                                                            {"times", 1000},
                                                            {"on", QJsonArray{"login"}}}}});
    // The current agent is published under the updater's own version.
    QProcess version;
    version.start(QString::fromStdString(patcher), {"-app-version"});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QString current = QString::fromUtf8(version.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(current.isEmpty());
    publish(current, tarGz({{"corvanta-dadezozo", readFile(CORVANTA_AGENT_PATH)}}),
            tarGz({{"corvanta-dadezozo-patcher", "#!/bin/sh\nexit 0\n"}}), "current");
    const int since = server.lastRequestId();

    EXPECT_EQ(runUpdater(30000), 0) << diagnostics();
    EXPECT_EQ(readFile(agent), readFile(CORVANTA_AGENT_PATH));
    EXPECT_FALSE(std::filesystem::exists(agent + ".previous"));
    EXPECT_FALSE(std::filesystem::exists(data + "/update-in-progress.json"));
    EXPECT_FALSE(std::filesystem::exists(data + "/update-rolled-back.json"));
    EXPECT_NE(updaterLog().find("reached its login as process"), std::string::npos) << diagnostics();
    // The new agent runs, its login reached and refused.
    const pid_t running = service.programPid();
    ASSERT_NE(running, 0);
    struct stat st;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(running) + "/exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodeOf(agent));
    const std::string mark = readFile(data + "/agent-started.json");
    EXPECT_NE(mark.find("\"pid\":" + std::to_string(running)), std::string::npos) << mark;
    EXPECT_NE(mark.find("\"stage\":\"login\""), std::string::npos) << mark;
    EXPECT_GE(server.requests("/ws/agent/login", since).size(), 1) << diagnostics();
}

} // namespace
} // namespace Corvanta::Test
