// The agent program's scripting worker end to end against the development
// server, in a temporary installation root: the job download and the two
// schedule configurations after log-in, the server's ".fetch" calls, a
// refusal of an unapproved node, and the private policy copies.

#include "agent_under_test.h"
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
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kSchedules = "/ws/agent/config/actionsetschedules";
const QString kTasks = "/ws/agent/config/scheduledTask";

class ScriptingIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the scripting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject fetch(const QString& what)
    {
        return Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10, QJsonArray{what});
    }

    // Ids of the recorded GETs under `path` (with the agent's time suffix).
    std::vector<int> gets(const QString& path, int since)
    {
        std::vector<int> ids;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            ids.push_back(r.value("id").toInt());
        return ids;
    }

    // The tail, for failure messages; the whole log to look for a line.
    std::string console() const { return Corvanta::Test::agentLog(root_); }
    bool logged(const std::string& line) const
    {
        return Corvanta::Test::agentLog(root_, std::string::npos).find(line) != std::string::npos;
    }
    std::string dataFile(const std::string& name) const { return root_.file("opt/CorvantaAgent/programdata/" + name); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(ScriptingIntegration, DownloadsJobsAndConfigurationsAndAnswersFetchCalls)
{
    // The first scheduled-task download is refused for an unapproved node.
    server_.script(QJsonObject{{"path", kTasks}, {"prefix", true}, {"method", "GET"}, {"status", 403},
                               {"body", QJsonObject{{"resultCode", "ERROR"}, {"errorMessage", "Node is not approved."}}},
                               {"times", 1}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();

    // The first tick asks for the jobs with update time 0; the configurations
    // follow at the next tick.
    ASSERT_TRUE(waitFor([&] { return !gets(kTasks, startId_).empty(); }, 60000)) << console();
    const std::vector<int> jobGets = gets(kJobs, startId_);
    ASSERT_FALSE(jobGets.empty());
    const QJsonArray first =
        server_.control("GET", "/control/requests?prefix=" + kJobs + "&since=" + QString::number(startId_))
            .toObject().value("requests").toArray();
    EXPECT_EQ(first.at(0).toObject().value("path").toString(), kJobs + "/0");
    EXPECT_LT(jobGets.front(), gets(kSchedules, startId_).front());
    EXPECT_LT(jobGets.front(), gets(kTasks, startId_).front());

    // Only the refused download stops: the schedules keep being fetched at
    // every tick while the scheduled tasks are missing.
    ASSERT_TRUE(waitFor([&] { return logged("Node is not approved. Will not retry."); },
                        10000))
        << console();
    const int refusal = gets(kTasks, startId_).front();
    ASSERT_TRUE(waitFor([&] { return gets(kSchedules, refusal).size() >= 2; }, 40000)) << console();
    EXPECT_EQ(gets(kTasks, startId_).size(), 1u) << "the refused download is not repeated by the heartbeat";
    EXPECT_FALSE(std::filesystem::exists(dataFile("policy/ws.agent.config.scheduledTask.json")));

    // Each ".fetch" answers OK and causes its download; the one of the
    // scheduled tasks clears the refusal.
    const struct {
        const char* what;
        QString path;
    } calls[] = {{"SCHEDULEDTASK_CONFIG", kTasks},
                 {"ACTIONSET_JOB", kJobs},
                 {"ALL_CONFIG", kSchedules},
                 {"ACTIONSETSCHEDULES_CONFIG", kSchedules}};
    for (const auto& c : calls) {
        const int since = server_.lastRequestId();
        const QJsonObject answer = fetch(c.what);
        // Every worker that keeps a configuration also takes ALL_CONFIG and
        // the first to answer gives the call's result, so for that one only
        // an answer without error is asked for.
        if (QLatin1String(c.what) == QLatin1String("ALL_CONFIG"))
            EXPECT_TRUE(answer.value("error").isNull()) << QJsonDocument(answer).toJson().toStdString();
        else
            EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
                << c.what << QJsonDocument(answer).toJson().toStdString();
        EXPECT_TRUE(waitFor([&] { return !gets(c.path, since).empty(); }, 10000)) << c.what;
    }

    // ---- a server job runs a library script and its result reaches the server
    const char* secret = "s3cret-Value-91";
    const QString script = "echo \"args=[$1][$2] count=$#\"\necho \"secret-length=${#SECRET_VAR}\"\n";
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", "/ws/agent/scripting/scripts/12"},
                                {"body", QJsonObject{{"name", "Echo"}, {"contentId", 1}, {"language", "sh"},
                                                     {"code", QString::fromLatin1(script.toUtf8().toBase64())},
                                                     {"architecture", QJsonArray{"64"}},
                                                     {"operatingSystems", QJsonArray{"LINUX"}}}}});
    const auto job = [&](const QString& uid) {
        const QJsonObject action{{"scriptId", 12},
                                 {"scriptName", "Echo"},
                                 {"parameters", QJsonObject{{"scriptParam", "alpha 'b c'"}}},
                                 {"scriptVariables", QJsonArray{QJsonObject{{"calculatedName", "SECRET_VAR"},
                                                                            {"value", secret},
                                                                            {"type", "SECURE"}}}}};
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", nodeId().toInt()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true},
                                                   {"actions", QJsonArray{action}}}}};
    };
    // (jobType, jobStatus, jobResult, data) of the reports of one job.
    const auto reports = [&](const QString& uid, int since) {
        std::vector<QJsonObject> out;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            for (const auto& e : r.toObject().value("json").toObject().value("nodes").toArray().at(0).toObject()
                                     .value("jobs").toArray()) {
                if (e.toObject().value("jobUid").toString() == uid)
                    out.push_back(e.toObject());
            }
        }
        return out;
    };
    const auto finished = [&](const QString& uid, int since) {
        for (const QJsonObject& e : reports(uid, since))
            if (e.value("jobType").toString() == "ACTIONSET" && e.value("jobStatus").toString() == "COMPLETED")
                return true;
        return false;
    };

    int since = server_.lastRequestId();
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{job("job-1")}}});
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return finished("job-1", since); }, 40000)) << console();
    const std::vector<QJsonObject> seen = reports("job-1", since);
    std::string sequence;
    for (const QJsonObject& e : seen)
        sequence += QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString() + "\n";
    ASSERT_EQ(seen.size(), 4u) << sequence;
    // The HTTP worker posts in parallel, so the server may see them in
    // another order than they were made: compare them as a set.
    QStringList got;
    QJsonObject completedAction;
    for (const QJsonObject& e : seen) {
        got << e.value("jobType").toString() + " " + e.value("jobStatus").toString() + " " + e.value("jobResult").toString();
        if (e.value("jobType").toString() == "ACTION" && e.value("jobStatus").toString() == "COMPLETED")
            completedAction = e;
    }
    got.sort();
    EXPECT_EQ(got, (QStringList{"ACTION COMPLETED SUCCESS", "ACTION STARTED ", "ACTIONSET COMPLETED SUCCESS",
                                "ACTIONSET STARTED "}))
        << sequence;
    const QString output = completedAction.value("data").toObject().value("message").toObject().value("params").toObject()
                               .value("output").toString();
    EXPECT_TRUE(output.contains("args=[alpha][b c] count=2")) << output.toStdString();
    EXPECT_TRUE(output.contains(QString("secret-length=%1").arg(std::strlen(secret)))) << output.toStdString();
    // The job left the server's pending list.
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());

    // A second job pushed by the server runs within one heartbeat.
    since = server_.lastRequestId();
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{job("job-2")}}});
    const auto pushed = std::chrono::steady_clock::now();
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return finished("job-2", since); }, 25000)) << console();
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(17));

    // The secure value is nowhere: not in the log, the copies or a request.
    const std::string programData = root_.file("opt/CorvantaAgent/programdata");
    for (const auto& e : std::filesystem::recursive_directory_iterator(programData)) {
        if (e.is_regular_file() && e.path().string().find("/scriptlib/") == std::string::npos)
            EXPECT_EQ(Corvanta::Test::readFile(e.path().string()).find(secret), std::string::npos)
                << e.path() << ": "
                << Corvanta::Test::readFile(e.path().string())
                       .substr(Corvanta::Test::readFile(e.path().string()).find(secret) > 300
                                   ? Corvanta::Test::readFile(e.path().string()).find(secret) - 300
                                   : 0,
                               400);
    }
    const QJsonArray all = server_.control("GET", "/control/requests?since=" + QString::number(startId_))
                               .toObject().value("requests").toArray();
    for (const auto& r : all) // what the agent sent (the server's own answers hold the job)
        EXPECT_FALSE(r.toObject().value("body").toString().contains(secret)) << r.toObject().value("path").toString().toStdString();
    // No script file is left.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(programData + "/tmp/scripts", ec))
        ADD_FAILURE() << "left behind: " << e.path();

    // ---- a schedule that runs at once: queued, run, reported, marked once
    const QJsonObject entry{{"enabled", true},
                            {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"}, {"timeZone", "UTC"}}},
                            {"scripts", QJsonArray{QJsonObject{{"scriptId", 12}, {"scriptName", "Echo"}}}}};
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"node", nodeId().toInt()},
                                {"body", QJsonObject{{"config", QJsonObject{{"sched-1", entry}}}, {"updateTime", "3"}}}});
    since = server_.lastRequestId();
    fetch("ACTIONSETSCHEDULES_CONFIG");
    const auto scheduledRuns = [&](int from) {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/job", from))
            for (const auto& e : r.toObject().value("json").toObject().value("nodes").toArray().at(0).toObject()
                                     .value("jobs").toArray())
                n += e.toObject().value("sourceConfigUid").toString() == "sched-1" &&
                     e.toObject().value("jobType").toString() == "ACTIONSET" &&
                     e.toObject().value("jobStatus").toString() == "COMPLETED" &&
                     e.toObject().value("jobResult").toString() == "SUCCESS";
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return scheduledRuns(since) == 1; }, 70000)) << console();
    Corvanta::Common::setRootOverride(root_.path());
    const std::string actionsFile = Corvanta::Common::programFilesDir() + "/config/actions.conf";
    Corvanta::Common::clearRootOverride();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(actionsFile).find("sched-1=1") != std::string::npos; },
                        5000))
        << Corvanta::Test::readFile(actionsFile);
    // Downloaded again: the mark keeps it from running a second time.
    since = server_.lastRequestId();
    fetch("ACTIONSETSCHEDULES_CONFIG");
    ASSERT_TRUE(waitFor([&] { return !gets(kSchedules, since).empty(); }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(33));
    EXPECT_EQ(scheduledRuns(since), 0);

    // The policy copies are private.
    for (const char* name : {"policy/ws.agent.config.actionsetschedules.json", "policy/ws.agent.config.scheduledTask.json"}) {
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dataFile(name)); }, 10000)) << name;
        struct stat st {};
        ASSERT_EQ(::stat(dataFile(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

} // namespace
