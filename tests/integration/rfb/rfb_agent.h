#pragma once
// The one agent of the remote file browser's integration program, shared by
// every test file of the program (started by the first test that asks for
// it), and the fixture its tests run in.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <string>

#include <csignal>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Corvanta::Test::Rfb {

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

constexpr rlim_t kServiceOpenFiles = 1024;

inline QString text(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// One agent for the whole program, started by the first test.
class Agent {
public:
    static Agent& instance()
    {
        static Agent agent;
        return agent;
    }

    bool ready() const { return ready_; }
    int node() const { return nodeId_; }
    TempDir& root() { return root_; }
    DevServer& server() { return server_; }

    QJsonObject call(const QString& procedure, const QJsonArray& args, const QJsonObject& kwargs = {},
                     bool progress = false, int timeoutSeconds = 20)
    {
        QJsonObject body{{"node", nodeId_}, {"procedure", procedure}, {"role", "backend"},
                         {"timeout", timeoutSeconds}, {"receive_progress", progress}};
        if (!args.isEmpty())
            body.insert("args", args);
        if (!kwargs.isEmpty())
            body.insert("kwargs", kwargs);
        return server_.control("POST", "/control/call", body).toObject();
    }

    // The activities the agent sent so far, each as compact JSON text.
    QStringList activities()
    {
        QStringList out;
        const QJsonObject node =
            server_.control("GET", "/control/node?id=" + QString::number(nodeId_)).toObject();
        for (const QJsonValue& a : node.value("activities").toArray())
            out << QString::fromUtf8(QJsonDocument(a.toObject()).toJson(QJsonDocument::Compact));
        return out;
    }
    // Waits for an activity holding every needle.
    bool waitForActivity(const QStringList& needles, int timeoutMs = 20000)
    {
        return waitFor(
            [&] {
                for (const QString& a : activities()) {
                    bool all = true;
                    for (const QString& n : needles)
                        all = all && a.contains(n);
                    if (all)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    // The agent runs in a mount namespace of its own, where a pseudo file
    // system (proc, else cgroup2) is mounted at fixture("tree/kernel") and a
    // tmpfs holding "keep.txt" at fixture("holder/mnt"); false when the
    // kernel refused the namespace (the agent then runs without).
    bool namespaced() const { return namespaced_; }
    QString fixture(const QString& relative) const
    {
        return QFileInfo(QString::fromStdString(root_.file("fixture"))).canonicalFilePath() + "/" + relative;
    }
    // A path as the agent sees it (its mounts included).
    QString agentView(const QString& path) const
    {
        return QStringLiteral("/proc/%1/root%2").arg(process_.processId()).arg(path);
    }
    qint64 pid() const { return process_.processId(); }

    // SIGTERM and the time until the agent ended (-1: it did not within
    // the wait and was killed); then a fresh start on the same node.
    qint64 stopTimedAndRestart(int waitMs)
    {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        const auto asked = std::chrono::steady_clock::now();
        const bool ended = process_.waitForFinished(waitMs);
        const qint64 took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - asked)
                                .count();
        if (!ended)
            Corvanta::Test::killAgent(process_);
        ready_ = false;
        start();
        return ended ? took : -1;
    }

    ~Agent() { Corvanta::Test::stopAgent(process_, 15000); }

private:
    Agent() : server_(DevServer::instance()) { start(); }

    void start()
    {
        if (!server_.running())
            return;
        if (clientUid_.isEmpty()) {
            clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
            Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        }
        const QString clientUid = clientUid_;

        // Files from 1 MiB on take the large-file path.
        root_.write("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf",
                    "[General]\nlargeFileUploadThresh=1048576\n");
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("TMPDIR", QString::fromStdString(root_.file("tmp")));
        Corvanta::Test::makeDirs(root_.file("tmp"));
        Corvanta::Test::makeDirs(root_.file("fixture/tree/kernel"));
        Corvanta::Test::makeDirs(root_.file("fixture/holder/mnt"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")), QIODevice::Append);
        // Root makes a plain mount namespace; anybody else needs a user
        // namespace too (and a cgroup one for the cgroup2 mount).
        const QStringList unshare = ::geteuid() == 0 ? QStringList{"-m", "--propagation", "private"}
                                                     : QStringList{"-r", "-m", "-C", "--propagation", "private"};
        namespaced_ = QProcess::execute("unshare", unshare + QStringList{"true"}) == 0;
        if (namespaced_) {
            const QString mounts = QStringLiteral(
                "mount -t proc proc \"$1\" 2>/dev/null || mount -t cgroup2 none \"$1\" || exit 90; "
                "mount -t tmpfs none \"$2\" && echo kept > \"$2/keep.txt\" || exit 91; exec \"$0\"");
            process_.start("unshare", unshare + QStringList{"/bin/sh", "-c", mounts, CORVANTA_AGENT_BINARY,
                                                            QString::fromStdString(root_.file("fixture/tree/kernel")),
                                                            QString::fromStdString(root_.file("fixture/holder/mnt"))});
        } else {
            process_.start(CORVANTA_AGENT_BINARY, QStringList());
        }
        if (!process_.waitForStarted(10000))
            return;
        // The soft limit of open files a service gets by default: every call
        // has to do its work within it.
        struct rlimit files {};
        if (::prlimit(static_cast<pid_t>(process_.processId()), RLIMIT_NOFILE, nullptr, &files) == 0) {
            files.rlim_cur = std::min<rlim_t>(kServiceOpenFiles, files.rlim_max);
            ::prlimit(static_cast<pid_t>(process_.processId()), RLIMIT_NOFILE, &files, nullptr);
        }

        const bool registered = waitFor(
            [&] {
                nodeId_ = Corvanta::Test::nodeIdOf(server_, clientUid);
                return nodeId_ != 0;
            },
            30000);
        // Ready once the file browser's procedures answer.
        ready_ = registered && waitFor(
                                   [&] {
                                       const QJsonObject r = call(".rmm.os.filesystem.volumes", {});
                                       return r.value("result").toObject().value("args").toArray() ==
                                              QJsonArray{"OK"};
                                   },
                                   40000);
    }

    DevServer& server_;
    TempDir root_;
    QProcess process_;
    QString clientUid_;
    int nodeId_ = 0;
    bool ready_ = false;
    bool namespaced_ = false;
};

class RfbIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(agent.server().running()) << "the development server did not start";
        ASSERT_TRUE(agent.ready()) << agent.log();
        agent.server().control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }
    void TearDown() override
    {
        agent.server().control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }

    static QJsonArray args(const QJsonObject& answer) { return answer.value("result").toObject().value("args").toArray(); }
    static QJsonObject kwargs(const QJsonObject& answer)
    {
        return answer.value("result").toObject().value("kwargs").toObject();
    }

    Agent& agent = Agent::instance();
    TempDir work;
};

} // namespace Corvanta::Test::Rfb
