#pragma once
// The whole agent: one development server and one agent program for this
// test program, the agent's workers created by the production worker table
// with every optional worker granted, short heartbeats (the agent setting
// "WorkerHeartbeatMs"), and stand-ins only for platform tools (service
// manager, package tools, "who", ...), which the development server answers.
//
// A case prepares what it needs before the agent starts, at static
// initialisation in its own file, and its TEST waits for the outcome (no
// fixed sleeps):
//
//   const WholeAgent::Preparation prepareX("x", [](WholeAgent::Setup& s) {
//       s.document("/ws/agent/config/...", QJsonObject{...});
//       s.standin("apt", QJsonArray{"update"}, "");
//   });
//
//   TEST(WholeAgent, X)
//   {
//       WholeAgent::Agent& agent = WholeAgent::Agent::get();
//       ASSERT_TRUE(waitFor([&] { return !agent.jobReports("uid").isEmpty(); }, 60000)) << agent.log();
//   }
//
// Cases share the one agent, so each uses its own names (job uids,
// condition keys, file names) and never changes what another prepared.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QVariant>

#include <functional>
#include <string>
#include <vector>

namespace Corvanta::Test::WholeAgent {

// What a case may prepare before the agent starts.
class Setup {
public:
    Setup(DevServer& server, const TempDir& root) : server(server), root(root) {}

    DevServer& server;
    const TempDir& root;

    // A document the server answers to every node.
    void document(const QString& path, const QJsonValue& body);
    // A file served at <base URL>/files/<name>; returns its URL.
    QString file(const QString& name, const QByteArray& bytes);
    // What the stand-in of `tool` answers: for exactly `args` (an array of
    // texts), or for any arguments (null); `passthrough` runs that program
    // instead.
    void standin(const QString& tool, const QJsonValue& args, const QString& output, int exitCode = 0,
                 const QString& passthrough = QString());
    // The machine's services as the service manager lists them:
    // [{"name", "running", "enabled"?}].
    void services(const QJsonArray& list);
    // Custom-field values of the node: [{"attributeId", "attributeName", "value", ...}].
    void customFields(const QJsonArray& fields);
    // An agent setting, written with the installation's settings.
    void setting(SettingsType type, const QString& key, const QVariant& value);
    // One entry of the policy's condition configuration (all cases' entries
    // make the one configuration the server answers).
    void condition(const QString& key, const QJsonObject& condition) { conditions.insert(key, condition); }

    // Collected for the start.
    std::vector<std::function<void(Settings&)>> settings;
    QJsonObject conditions;
};

// A case's preparation, registered at static initialisation.
class Preparation {
public:
    Preparation(const char* name, std::function<void(Setup&)> prepare);
};

// The running agent and what the server saw of it.
class Agent {
public:
    // Started before the first test of the program.
    static Agent& get();

    DevServer& server() { return DevServer::instance(); }
    const TempDir& root() const { return root_; }
    // The node the agent registered as (waits up to a minute for it).
    int node();
    // Whether the agent program still runs.
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // One ".fetch" call with the argument `what`, repeated while the agent
    // has not registered its procedures yet.
    QJsonObject fetch(const QString& what);
    // Lists the jobs as this node's pending action-set jobs and asks the
    // agent to fetch them.
    void pushActionSetJobs(const QJsonArray& jobs);

    // Every entry the agent reported for the job to "/ws/agent/submit/job",
    // in the order the server received them.
    QList<QJsonObject> jobReports(const QString& jobUid);
    // The CONDITION jobs of a condition configuration key.
    QList<QJsonObject> conditionJobs(const QString& key);
    // Every job entry of that type ("CONDITION_ACTIONSET", "ACTION", ...).
    QList<QJsonObject> jobsOfType(const QString& jobType);
    // The activities posted to "/ws/agent/submit/activity" with that status.
    QList<QJsonObject> activities(const QString& status);
    // The stand-in calls of one tool: [{"tool", "args", ...}].
    QJsonArray standinCalls(const QString& tool);

    // The agent's log (its tail; the whole of it with npos).
    std::string log(std::size_t tail = 8000) const;
    bool logged(const std::string& line) const;

    // The program's environment drives these two.
    void start();
    void stop();

private:
    Agent() = default;
    TempDir root_;
    QString clientUid_;
    QProcess process_;
};

} // namespace Corvanta::Test::WholeAgent
