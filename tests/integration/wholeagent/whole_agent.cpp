#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

#include <sys/stat.h>

namespace Corvanta::Test::WholeAgent {

namespace {

// Every optional worker of the table.
const char* const kFeatures[] = {
    "FEATURE_WRK_IPC",  "FEATURE_WRK_CLI",     "FEATURE_WRK_MON",   "FEATURE_WRK_SRC",   "FEATURE_WRK_ALRT",
    "FEATURE_WRK_SPL",  "FEATURE_WRK_WBRT",    "FEATURE_WRK_RFB",   "FEATURE_WRK_LTM",   "FEATURE_WRK_MAINT",
    "FEATURE_WRK_SCRCNT", "FEATURE_WRK_VEMCTRL", "FEATURE_WRK_CF",  "FEATURE_WRK_GRAVZN", "FEATURE_WRK_S1",
    "FEATURE_WRK_CS",   "FEATURE_WRK_OSP"};

// Platform tools the agent may run: each is a stand-in the server answers.
const char* const kTools[] = {"systemctl", "service", "crontab", "who", "ls", "apt", "apt-get", "uuidgen", "dpkg"};

// Short enough for a quick program, long enough for a whole monitoring cycle.
const int kHeartbeatMs = 2000;

std::vector<std::pair<std::string, std::function<void(Setup&)>>>& preparations()
{
    static std::vector<std::pair<std::string, std::function<void(Setup&)>>> list;
    return list;
}

QString compact(const QJsonValue& value)
{
    return value.isArray() ? QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact))
                           : QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The whole program's agent: started before the first test, stopped after
// the last.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { Agent::get().start(); }
    void TearDown() override { Agent::get().stop(); }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

void Setup::document(const QString& path, const QJsonValue& body)
{
    server.control("POST", "/control/document",
                   QJsonObject{{"path", path}, {"body_text", compact(body)}, {"content_type", "application/json"}});
}

QString Setup::file(const QString& name, const QByteArray& bytes)
{
    server.control("POST", "/control/file", QJsonObject{{"name", name}, {"body_b64", QString::fromLatin1(bytes.toBase64())}});
    return server.baseUrl() + "/files/" + name;
}

void Setup::standin(const QString& tool, const QJsonValue& args, const QString& output, int exitCode,
                    const QString& passthrough)
{
    QJsonObject body{{"tool", tool}, {"args", args}, {"output", output}, {"exit", exitCode}};
    if (!passthrough.isEmpty())
        body.insert("passthrough", passthrough);
    server.control("POST", "/control/standin", body);
}

void Setup::services(const QJsonArray& list)
{
    server.control("POST", "/control/services", QJsonObject{{"services", list}});
}

void Setup::customFields(const QJsonArray& fields)
{
    server.control("POST", "/control/custom-fields", QJsonObject{{"fields", fields}});
}

void Setup::setting(SettingsType type, const QString& key, const QVariant& value)
{
    settings.push_back([type, key, value](Settings& s) { s.set(type, key, value); });
}

Preparation::Preparation(const char* name, std::function<void(Setup&)> prepare)
{
    preparations().emplace_back(name, std::move(prepare));
}

Agent& Agent::get()
{
    static Agent agent;
    return agent;
}

void Agent::start()
{
    DevServer& devserver = server();
    ASSERT_TRUE(devserver.running()) << "the development server did not start";
    QJsonArray features;
    for (const char* f : kFeatures)
        features.append(f);
    devserver.control("POST", "/control/server", QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", features}}}});
    devserver.control("POST", "/control/standin", QJsonObject{{"delete", true}});

    // The stand-ins: a wrapper per tool, first on the agent's PATH.
    for (const char* tool : kTools)
        root_.write(std::string("bin/") + tool,
                    std::string("#!/bin/sh\nexec /usr/bin/python3 -I '") + CORVANTA_STANDIN_SCRIPT + "' " + tool +
                        " \"$@\"\n",
                    0755);
    Setup setup(devserver, root_);
    // Anything of "ls" but what a case asks for is the real program's.
    setup.standin("ls", QJsonValue(), QString(), 0, "/bin/ls");
    setup.setting(SettingsType::Agent, "WorkerHeartbeatMs", kHeartbeatMs);
    for (auto& [name, prepare] : preparations()) {
        SCOPED_TRACE(name);
        prepare(setup);
    }
    // An update time near now: the HTTP worker replaces one far from its clock.
    setup.document("/ws/agent/config/conditions",
                   QJsonObject{{"updateTime", QString::number(QDateTime::currentSecsSinceEpoch() - 3600)},
                               {"config", setup.conditions}});

    clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeAgentSettings(root_, devserver, clientUid_, [&setup](Settings& s) {
        for (const auto& apply : setup.settings)
            apply(s);
    });
    // Programs started as a desktop user find theirs under the root.
    ::chmod(root_.path().c_str(), 0755);

    QProcessEnvironment env = agentEnvironment(root_);
    env.insert("CORVANTA_STANDIN_URL", devserver.info().value("control_url").toString() + "/control/standin/run");
    // The machine's services come from the stand-in tools, not from this
    // machine's own init scripts and /proc.
    env.insert("CORVANTA_COLLECT_SOURCE", "commands");
    for (const char* name : {"SCREENDUPLICATE", "SENTINELONE_FORCE_ENABLED", "CROWDSTRIKE_FORCE_ENABLED",
                             "IGNORE_ALERT_DURATION", "IGNORE_ALERT_RESET_THRESHOLD", "VR_DEBUG"})
        env.remove(name);
    ASSERT_TRUE(startAgent(process_, root_, env)) << "the agent program did not start";
}

void Agent::stop()
{
    stopAgent(process_, 20000);
}

int Agent::node()
{
    int id = 0;
    waitFor([&] { return (id = nodeIdOf(server(), clientUid_)) != 0; }, 60000);
    return id;
}

QJsonObject Agent::fetch(const QString& what)
{
    QJsonObject answer;
    const int id = node();
    waitFor([&] {
        answer = callAgent(server(), id, ".fetch", "backend", 20, QJsonArray{what});
        return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
    }, 60000, 500);
    return answer;
}

void Agent::pushActionSetJobs(const QJsonArray& jobs)
{
    server().control("POST", "/control/jobs", QJsonObject{{"node", node()}, {"jobs", jobs}});
    fetch("ACTIONSET_JOB");
}

QList<QJsonObject> Agent::jobReports(const QString& jobUid)
{
    QList<QJsonObject> out;
    for (const QJsonObject& body : postedBodies(server(), "/ws/agent/submit/job", 0))
        for (const QJsonValue& n : body.value("nodes").toArray())
            for (const QJsonValue& j : n.toObject().value("jobs").toArray())
                if (j.toObject().value("jobUid").toString() == jobUid)
                    out << j.toObject();
    return out;
}

QList<QJsonObject> Agent::conditionJobs(const QString& key)
{
    QList<QJsonObject> out;
    for (const QJsonObject& body : postedBodies(server(), "/ws/agent/submit/job", 0))
        for (const QJsonValue& n : body.value("nodes").toArray())
            for (const QJsonValue& j : n.toObject().value("jobs").toArray())
                if (j.toObject().value("jobType").toString() == "CONDITION" &&
                    j.toObject().value("sourceConfigUid").toString() == key)
                    out << j.toObject();
    return out;
}

QList<QJsonObject> Agent::jobsOfType(const QString& jobType)
{
    QList<QJsonObject> out;
    for (const QJsonObject& body : postedBodies(server(), "/ws/agent/submit/job", 0))
        for (const QJsonValue& n : body.value("nodes").toArray())
            for (const QJsonValue& j : n.toObject().value("jobs").toArray())
                if (j.toObject().value("jobType").toString() == jobType)
                    out << j.toObject();
    return out;
}

QList<QJsonObject> Agent::activities(const QString& status)
{
    QList<QJsonObject> out;
    for (const QJsonObject& body : postedBodies(server(), "/ws/agent/submit/activity", 0))
        for (const QJsonValue& n : body.value("nodes").toArray())
            for (const QJsonValue& a : n.toObject().value("activities").toArray())
                if (a.toObject().value("activityStatus").toString() == status)
                    out << a.toObject();
    return out;
}

QJsonArray Agent::standinCalls(const QString& tool)
{
    return server().control("GET", "/control/standin/calls?tool=" + tool).toObject().value("calls").toArray();
}

std::string Agent::log(std::size_t tail) const
{
    return agentLog(root_, tail);
}

bool Agent::logged(const std::string& line) const
{
    return agentLog(root_, std::string::npos).find(line) != std::string::npos;
}

} // namespace Corvanta::Test::WholeAgent
