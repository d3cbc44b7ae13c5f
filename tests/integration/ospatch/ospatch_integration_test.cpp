// The agent program's OS patch worker against the development server, in a
// temporary installation root: the configuration fetched at start, saved and
// stored in the patching database; the configuration and job pushes (jobs
// once the maintenance configuration is known); a
// non-JSON configuration that changes nothing; and an apply-now job run by
// the patch engine stand-in, which the agent installs from the server's
// component manifest, with its job updates and patch data; a two-job batch
// under job pushes every few milliseconds, each job run and reported once;
// an agent killed during an apply: the next start waits for the engine's
// work it left and reports the job failed (interrupted), never running it
// again, also when the starts in between were ended while they waited for
// it; a service an apply started, neither waited for nor ended by the next
// start; a final report refused with HTTP 500, sent again (also by the next
// start, which does not apply again); job entries without a usable uid and
// junk, which run nothing; a job push before the maintenance configuration
// is known, fetched once it is; and the policy's pre- and post-update
// scripts run on the agent's scripting worker.

#include "agent_under_test.h"
#include "devserver.h"
#include "patch_fixture.h"

#include "agent-common/server/answer_bound.h"
#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <cstring>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

namespace Patch = Corvanta::Test::Patch;
using Patch::compact;
using Patch::kApply;
const QString kConfigPath = QString::fromLatin1(Patch::kConfigPath);
const QString kJobsPath = QString::fromLatin1(Patch::kJobsPath);
using Patch::kScan;
const char* kApplyNow = "ceb41a0a-bf93-4a08-97cf-c04eba5e6c81";

QJsonObject config(bool enabled)
{
    return {{"config", QJsonObject{{"general", QJsonObject{{"enabled", enabled}}},
                                   {"controlPatchManagement", QJsonObject{}}}}};
}

// Whether a process runs (a zombie that waits for its reaper does not).
bool processRuns(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class OsPatchIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        setDocument(kConfigPath, compact(config(true)));
        setDocument(kJobsPath, R"({"resultCode":"SUCCESS","jobs":[]})");
        startId_ = server_.lastRequestId();
    }
    void TearDown() override { Corvanta::Test::stopAgent(agent_); }

    void setDocument(const QString& path, const QString& body) { Patch::setDocument(server_, path, body); }
    // What the engine's stand-in is to do, written beside the test's files
    // and named in the environment the agent (and so the engine) gets.
    static QProcessEnvironment scenarioEnvironment(const TempDir& files, const QJsonObject& scenario)
    {
        QProcessEnvironment extra;
        extra.insert("TRELM_STANDIN_SCENARIO",
                     QString::fromStdString(files.write("scenario.json", compact(scenario).toStdString())));
        return extra;
    }
    // `heartbeatMs` > 0: every worker's heartbeat (written with the
    // settings; a restart keeps what the agent stored since).
    void startAgent(const QProcessEnvironment& extra = {}, int heartbeatMs = 0)
    {
        if (heartbeatMs > 0)
            Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [heartbeatMs](Settings& s) {
                s.set(SettingsType::Agent, "WorkerHeartbeatMs", heartbeatMs);
            });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const QString& k : extra.keys())
            env.insert(k, extra.value(k));
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }
    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    // One ".fetch" call; until the agent's procedures are registered the
    // router has none, so the call is repeated for a while.
    QJsonObject fetch(const QString& what)
    {
        QJsonObject answer;
        waitFor([&] {
            answer = Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{what});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
        return answer;
    }
    // GETs of the path followed by "/0", as the worker asks.
    int gets(const QString& path, int since)
    {
        int n = 0;
        for (const auto& r : server_.requests(path + "/0", since))
            if (r.toObject().value("method").toString() == "GET")
                ++n;
        return n;
    }
    std::string data() const { return root_.file("opt/CorvantaAgent/programdata"); }
    std::string savedConfig() const
    {
        return Corvanta::Test::readFile(data() + "/policy/ws.agent.config.patchmanagement.json");
    }
    // The stored OS patching configuration text ("" when there is none).
    std::string storedRow() const
    {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2((data() + "/storage/corvanta_trelm_patching.db3").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT os_patching_config_json FROM OS_PATCHING_CONFIG", -1, &st, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW)
                    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                sqlite3_finalize(st);
            }
        }
        sqlite3_close(db);
        return out;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // The agent's lines about OS patching, for failure messages.
    std::string patchLines() const
    {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data() + "/logs", ec)) {
            std::istringstream in(Corvanta::Test::readFile(e.path().string()));
            for (std::string line; std::getline(in, line);)
                if (line.find("OSPATC") != std::string::npos || line.find("patch") != std::string::npos ||
                    line.find("MMC") != std::string::npos)
                    out += line.substr(0, 400) + "\n";
        }
        return out.size() > 60000 ? out.substr(out.size() - 60000) : out;
    }

    // The engine stand-in as the component the server offers.
    void publishEngine(TempDir& files)
    {
        ASSERT_TRUE(Patch::publishEngine(server_, files, TRELM_STANDIN_PATH)) << "the engine stand-in's zip cannot be made";
    }
    // Nodes registered from now on run the scripting worker too.
    void grantScripting()
    {
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP", "FEATURE_WRK_SRC"}}}}});
    }
    // The server's pending patch jobs.
    void listJobs(const QJsonArray& jobs) { Patch::listJobs(server_, jobs); }
    static QJsonObject patchJob(const QString& uid, const char* kind) { return Patch::patchJob(uid, kind); }
    // Every entry reported for the job, in the order the server received them.
    QList<QJsonObject> jobReports(const QString& uid) { return Patch::jobReports(server_, node(), uid); }
    // "STARTED/", "COMPLETED/SUCCESS", ... of the job's reports.
    QStringList reportStates(const QString& uid) { return Patch::reportStates(server_, node(), uid); }
    // The engine runs of a command, as the stand-in logged them: their pids.
    static QList<qint64> engineRuns(const std::string& callsLog, const std::string& command)
    {
        QList<qint64> out;
        std::istringstream in(Corvanta::Test::readFile(callsLog));
        for (std::string line; std::getline(in, line);) {
            const QJsonObject call = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            const QJsonArray argv = call.value("argv").toArray();
            if (argv.size() > 1 && argv[1].toString().toStdString() == command)
                out << static_cast<qint64>(call.value("pid").toDouble());
        }
        return out;
    }
    // Waits until the agent asked for the jobs `n` more times (each heartbeat
    // asks once, after the pass of the one before has ended).
    bool moreJobFetches(int n, int timeoutMs)
    {
        const int since = server_.lastRequestId();
        return waitFor([&] { return gets(kJobsPath, since) >= n; }, timeoutMs);
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(OsPatchIntegration, ConfigurationAndJobPushes)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0 && !storedRow().empty(); }, 60000))
        << gets(kConfigPath, startId_) << patchLines();
    ASSERT_TRUE(waitFor([&] { return !savedConfig().empty(); }, 10000)) << log();
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(savedConfig())).object(), config(true));
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(storedRow())).object(), config(true));

    // The pushes answer once their GET has been answered.
    int since = server_.lastRequestId();
    QJsonObject answer = fetch("PATCHMANAGEMENT_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();
    EXPECT_GE(gets(kConfigPath, since), 1);
    // Jobs are fetched only once the maintenance worker has taken in the
    // server's maintenance configuration (at its first heartbeat): a push
    // before that is answered and fetches nothing.
    ASSERT_TRUE(waitFor([&] {
        return !Corvanta::Test::requestsUnder(server_, "/ws/agent/config/maintenancemode", startId_).isEmpty();
    }, 60000)) << patchLines();
    since = server_.lastRequestId();
    ASSERT_TRUE(waitFor([&] {
        answer = fetch("PATCH_MANAGEMENT_JOB");
        return gets(kJobsPath, since) >= 1;
    }, 20000, 500)) << patchLines();
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();

    // A document that is not JSON changes neither the saved copy nor the row.
    const std::string saved = savedConfig();
    const std::string row = storedRow();
    setDocument(kConfigPath, "<html>maintenance</html>");
    since = server_.lastRequestId();
    answer = fetch("PATCHMANAGEMENT_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    EXPECT_GE(gets(kConfigPath, since), 1);
    EXPECT_EQ(savedConfig(), saved);
    EXPECT_EQ(storedRow(), row);
    EXPECT_NE(patchLines().find("OS patching config refused"), std::string::npos) << patchLines();
}

TEST_F(OsPatchIntegration, ApplyNowJobRunsTheEngine)
{
    TempDir files;
    publishEngine(files);

    // What the engine reports: pkg-1 installed.
    const QJsonObject patch{{"identifier", "pkg-1"}, {"productIdentifier", "debian"}, {"name", "pkg-1"},
                            {"title", "pkg-1 1.2"}, {"impact", "security"}, {"severity", "High"},
                            {"type", "PATCH"}, {"cveNumbers", QJsonArray{}}};
    QJsonObject applied = patch;
    applied.insert("status", "INSTALLED");
    applied.insert("installDate", "1767225600");
    // The rescan after the apply still offers another patch.
    QJsonObject offered = patch;
    offered.insert("identifier", "pkg-2");
    offered.insert("name", "pkg-2");
    offered.insert("status", "APPROVED");
    offered.insert("reboot", "false");
    const QJsonObject scenario{
        {"os-apply", QJsonObject{{"report", QJsonObject{{"os_patch_apply_report", QJsonObject{{"data", QJsonArray{applied}}}},
                                                       {"os_patch_scan_report", QJsonObject{{"data", QJsonArray{offered}}}}}}}}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);

    const QJsonObject job{{"jobUid", "pj-1"}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", "START_REQUESTED"},
                          {"sourceUid", kApplyNow}, {"content", QJsonObject{{"patchesToApply", QJsonArray{"pkg-1"}}}}};
    startAgent(extra);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    setDocument(kJobsPath, compact(QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{job}}}));
    EXPECT_EQ(fetch("PATCH_MANAGEMENT_JOB").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});

    // The next heartbeat runs the job: STARTED, then COMPLETED/SUCCESS.
    auto updates = [&] {
        QStringList out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, "/ws/agent/submit/job", startId_)) {
            const QJsonObject j = body.value("nodes").toArray().first().toObject().value("jobs").toArray().first().toObject();
            if (j.value("jobUid").toString() == "pj-1")
                out << j.value("jobStatus").toString() + "/" + j.value("jobResult").toString();
        }
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return updates().size() >= 2; }, 90000)) << updates().join(",").toStdString() << log();
    EXPECT_EQ(updates(), (QStringList{"STARTED/", "COMPLETED/SUCCESS"})) << log();

    EXPECT_TRUE(QFile::exists(QString::fromStdString(data() + "/components/app-patching-trelm/VemraTrelm")));
    const std::string calls = Corvanta::Test::readFile(files.file("calls.log"));
    EXPECT_NE(calls.find(R"("os-apply","--mon-time")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("--os-distribution","deb")"), std::string::npos) << calls;

    // The patch data and history reached the server, pkg-1 installed.
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject n = server_.control("GET", "/control/node?id=" + QString::number(node())).toObject();
        const QJsonObject sets = n.value("data").toObject().value("Unclassified").toObject();
        return compact(QJsonObject{{"d", sets.value("patchData")}}).contains(R"("identifier":"pkg-2")") &&
               compact(QJsonObject{{"h", sets.value("patchMgmtHistory")}}).contains(R"("identifier":"pkg-1")") &&
               compact(QJsonObject{{"h", sets.value("patchMgmtHistory")}}).contains(R"("status":"INSTALLED")");
    }, 20000)) << patchLines();

    // Reported done: the job document no longer lists it, so it never runs again.
    const int since = server_.lastRequestId();
    EXPECT_EQ(fetch("PATCH_MANAGEMENT_JOB").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    bool listed = false;
    for (const auto& r : server_.requests(kJobsPath + "/0", since))
        listed |= r.toObject().value("answer").toObject().value("body").toString().contains("pj-1");
    EXPECT_FALSE(listed);
}

// The server lists a two-job batch and pushes ".fetch:PATCH_MANAGEMENT_JOB"
// every few milliseconds while it runs and after it ended: each job is run
// by the engine once and reported STARTED, then COMPLETED, once.
TEST_F(OsPatchIntegration, PushesDuringATwoJobBatchRunEachJobOnce)
{
    TempDir files;
    publishEngine(files);
    QJsonObject installed{{"identifier", "pkg-b"}, {"productIdentifier", "debian"}, {"name", "pkg-b"},
                          {"title", "pkg-b 2.0"}, {"impact", "security"}, {"severity", "High"}, {"type", "PATCH"},
                          {"cveNumbers", QJsonArray{}}, {"status", "INSTALLED"}, {"installDate", "1767225600"}};
    const QJsonObject scenario{
        {"os-apply", QJsonObject{{"sleepMs", 300},
                                 {"report", QJsonObject{{"os_patch_apply_report", QJsonObject{{"data", QJsonArray{installed}}}},
                                                        {"os_patch_scan_report", QJsonObject{{"data", QJsonArray{}}}}}}}},
        {"os-scan", QJsonObject{{"sleepMs", 300}}}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB"); // the agent's procedures are registered

    // In uid order the apply runs first, then the scan.
    listJobs(QJsonArray{patchJob("pb-apply", kApply), patchJob("pb-scan", kScan)});
    const std::string once = "STARTED/,COMPLETED/SUCCESS";
    auto done = [&] {
        return reportStates("pb-apply").contains("COMPLETED/SUCCESS") &&
               reportStates("pb-scan").contains("COMPLETED/SUCCESS");
    };
    int pushes = 0;
    int after = 0;
    QElapsedTimer clock;
    clock.start();
    // Pushes until both ended, and 30 more right after.
    while (after < 30 && clock.elapsed() < 120000) {
        const QJsonObject answer =
            Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{"PATCH_MANAGEMENT_JOB"});
        ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();
        ++pushes;
        if (after > 0 || done())
            ++after;
    }
    ASSERT_TRUE(done()) << reportStates("pb-apply").join(",").toStdString() << " | "
                        << reportStates("pb-scan").join(",").toStdString() << patchLines();
    // A job queued again would run at one of the next heartbeats.
    ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
    EXPECT_EQ(reportStates("pb-apply").join(",").toStdString(), once) << pushes << " pushes\n" << patchLines();
    EXPECT_EQ(reportStates("pb-scan").join(",").toStdString(), once) << pushes << " pushes\n" << patchLines();
    EXPECT_EQ(engineRuns(files.file("calls.log"), "os-apply").size(), 1);
    EXPECT_EQ(engineRuns(files.file("calls.log"), "os-scan").size(), 1);
}

// Ends, when it still runs, the process group that the engine this test made
// the agent start leads (the engine and its child).
struct EndEngineGroup {
    qint64 pid = 0;
    ~EndEngineGroup()
    {
        if (pid > 0 && processRuns(pid))
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
};

// The agent is killed (SIGKILL) while the engine applies patches and its
// child (the package manager) works. The next start leaves that work alone
// until it ended by itself, then, as the engine left no output, reports the
// job failed as interrupted, and never runs it again, although the server
// still lists it. (An engine that leaves its output ends its job with what
// it did: OsPatchStopResultsIntegration.)
TEST_F(OsPatchIntegration, AnAgentKilledDuringAnApplyWaitsForTheEnginesWorkAndTheJobFailsInterrupted)
{
    TempDir files;
    publishEngine(files);
    const std::string record = files.file("child.log");
    const QJsonObject scenario{
        {"os-apply", QJsonObject{{"child", QJsonObject{{"sleepMs", 15000}, {"record", QString::fromStdString(record)}}},
                                 {"output", "none"}}}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    listJobs(QJsonArray{patchJob("pk-crash", kApply)});
    fetch("PATCH_MANAGEMENT_JOB");

    const std::string calls = files.file("calls.log");
    ASSERT_TRUE(waitFor([&] { return !engineRuns(calls, "os-apply").isEmpty(); }, 90000)) << patchLines();
    ASSERT_TRUE(waitFor([&] { return reportStates("pk-crash") == QStringList{"STARTED/"}; }, 20000))
        << reportStates("pk-crash").join(",").toStdString();
    const qint64 engine = engineRuns(calls, "os-apply").first();
    ASSERT_TRUE(processRuns(engine));
    // Whatever the outcome, the stand-in this test made the agent start does
    // not outlive the test.
    EndEngineGroup endEngine{engine};

    Corvanta::Test::killAgent(agent_);
    ASSERT_EQ(agent_.state(), QProcess::NotRunning);
    // The engine outlived the agent that started it...
    EXPECT_TRUE(processRuns(engine));

    // ...and the next start lets its child finish its work.
    startAgent(extra);
    ASSERT_EQ(Corvanta::Test::readFile(record), "") << "the child ended before the agent started again";
    ASSERT_TRUE(waitFor([&] { return reportStates("pk-crash").size() >= 2; }, 60000)) << patchLines();
    // Reported once nothing of the earlier run works any more.
    EXPECT_EQ(Corvanta::Test::readFile(record), "finished\n") << "the package manager child was cut off";
    EXPECT_FALSE(processRuns(engine));
    const QList<QJsonObject> reports = jobReports("pk-crash");
    EXPECT_EQ(reportStates("pk-crash").join(",").toStdString(), "STARTED/,COMPLETED/FAILURE");
    EXPECT_EQ(reports.last().value("data").toObject().value("message").toObject().value("params").toObject().value("error").toString(),
              "Patch job interrupted.")
        << compact(reports.last()).toStdString();

    // Not run again: the engine was started once, whatever the pushes and
    // heartbeats that follow.
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
    EXPECT_EQ(engineRuns(calls, "os-apply").size(), 1);
    EXPECT_EQ(reportStates("pk-crash").size(), 2);
}

// The agent is killed during an apply whose engine's child (the package
// manager) works for 15 s; the next start, waiting for that engine,
// is stopped (SIGTERM), and the one after it killed (SIGKILL) while it waits
// too. The start after them, with another apply listed, runs no engine beside
// the one left: the first job is reported (interrupted) and the next apply
// runs only once the child ended.
TEST_F(OsPatchIntegration, EveryStartWaitsForTheEngineLeftRunningWhateverEndedTheStartsBefore)
{
    TempDir files;
    publishEngine(files);
    const std::string calls = files.file("calls.log");
    // The child notes its end in the engine's call log, so that the log
    // shows whether an engine started before it ended.
    QJsonArray applies;
    // It leaves no output: its job is interrupted.
    applies.append(QJsonObject{{"child", QJsonObject{{"sleepMs", 15000}, {"record", QString::fromStdString(calls)}}},
                               {"output", "none"}});
    applies.append(QJsonObject());
    const QJsonObject scenario{{"os-apply", applies}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    listJobs(QJsonArray{patchJob("pw-first", kApply)});
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(waitFor([&] { return !engineRuns(calls, "os-apply").isEmpty(); }, 90000)) << patchLines();
    ASSERT_TRUE(waitFor([&] { return reportStates("pw-first") == QStringList{"STARTED/"}; }, 20000))
        << reportStates("pw-first").join(",").toStdString();
    const qint64 engine = engineRuns(calls, "os-apply").first();
    EndEngineGroup endEngine{engine};
    Corvanta::Test::killAgent(agent_);
    ASSERT_EQ(agent_.state(), QProcess::NotRunning);

    // Each start writes its own mark into the running-jobs file once it has
    // taken over what the one before left.
    const std::string runningFile = data() + "/storage/ospatch-running-jobs.json";
    auto fileMark = [&] {
        const nlohmann::json file = nlohmann::json::parse(Corvanta::Test::readFile(runningFile), nullptr, false);
        return file.is_object() ? file.value("mark", std::string()) : std::string();
    };
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed while it waits" : "stopped while it waits");
        const std::string before = fileMark();
        startAgent(extra);
        ASSERT_TRUE(waitFor([&] { return fileMark() != before; }, 60000)) << patchLines();
        ASSERT_TRUE(processRuns(engine)) << "the engine ended before the start was ended";
        if (kill)
            Corvanta::Test::killAgent(agent_);
        else
            Corvanta::Test::stopAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
    }

    listJobs(QJsonArray{patchJob("pw-first", kApply), patchJob("pw-next", kApply)});
    startAgent(extra);
    fetch("PATCH_MANAGEMENT_JOB");
    // The first job's report comes only after the child ended.
    std::string callsWhenReported;
    ASSERT_TRUE(waitFor([&] {
        if (reportStates("pw-first").size() < 2)
            return false;
        callsWhenReported = Corvanta::Test::readFile(calls);
        return true;
    }, 90000, 50)) << patchLines();
    EXPECT_NE(callsWhenReported.find("finished\n"), std::string::npos)
        << "reported while the engine's child still worked\n" << callsWhenReported;
    EXPECT_EQ(reportStates("pw-first").join(",").toStdString(), "STARTED/,COMPLETED/FAILURE");
    ASSERT_TRUE(waitFor([&] { return reportStates("pw-next").contains("COMPLETED/SUCCESS"); }, 60000)) << patchLines();

    // In the call log: the first apply, its child's end, then the second.
    std::vector<std::string> order;
    std::istringstream in(Corvanta::Test::readFile(calls));
    for (std::string line; std::getline(in, line);)
        order.push_back(line.find("os-apply") != std::string::npos ? "os-apply" : line);
    EXPECT_EQ(order, (std::vector<std::string>{"os-apply", "finished", "os-apply"}))
        << Corvanta::Test::readFile(calls);
    EXPECT_EQ(reportStates("pw-next").join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS");
}

// An apply whose engine leaves a service running (in a session of its own,
// as a package's maintainer script restarts its service), then a clean stop:
// the next start neither waits for that service nor ends it, and a pushed
// scan runs within a minute.
TEST_F(OsPatchIntegration, AServiceStartedDuringAnApplyIsNeitherWaitedForNorEndedByTheNextStart)
{
    TempDir files;
    publishEngine(files);
    const std::string calls = files.file("calls.log");
    const std::string daemonRecord = files.file("daemon.pid");
    const QJsonObject scenario{
        {"os-apply", QJsonObject{{"daemon", QJsonObject{{"record", QString::fromStdString(daemonRecord)}}}}}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    listJobs(QJsonArray{patchJob("pd-apply", kApply)});
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(waitFor([&] { return reportStates("pd-apply").size() >= 2; }, 90000)) << patchLines();
    EXPECT_EQ(reportStates("pd-apply").join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS");
    const qint64 daemon = std::atoll(Corvanta::Test::readFile(daemonRecord).c_str());
    ASSERT_GT(daemon, 1) << Corvanta::Test::readFile(daemonRecord);
    // The service this test made the engine start does not outlive the test.
    struct EndDaemon {
        qint64 pid;
        ~EndDaemon()
        {
            if (processRuns(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } endDaemon{daemon};
    ASSERT_TRUE(processRuns(daemon));

    Corvanta::Test::stopAgent(agent_);
    ASSERT_EQ(agent_.state(), QProcess::NotRunning);
    listJobs(QJsonArray{patchJob("pd-scan", kScan)});
    QElapsedTimer sinceStart;
    sinceStart.start();
    startAgent(extra);
    fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_TRUE(waitFor([&] { return reportStates("pd-scan").contains("COMPLETED/SUCCESS"); },
                        static_cast<int>(std::max<qint64>(0, 60000 - sinceStart.elapsed()))))
        << reportStates("pd-scan").join(",").toStdString() << patchLines();
    EXPECT_EQ(engineRuns(calls, "os-scan").size(), 1);
    EXPECT_TRUE(processRuns(daemon)) << "the service was ended";
}

// The server answers the final report of an apply with HTTP 500 (until the
// test clears it): the report is sent again and the server ends with
// COMPLETED, by the same agent or, killed meanwhile, by the next start,
// which does not apply again although the server still lists the job.
TEST_F(OsPatchIntegration, AFinalReportRefusedWith500IsSentAgainAlsoAfterARestart)
{
    TempDir files;
    publishEngine(files);
    const QJsonObject scenario{{"os-apply", QJsonObject{{"sleepMs", 5000}}}};
    const QProcessEnvironment extra = scenarioEnvironment(files, scenario);
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB"); // the agent's procedures are registered
    const std::string calls = files.file("calls.log");
    // The final reports the server refused.
    auto refused = [&](const QString& uid, int since) {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            const QJsonObject request = r.toObject();
            n += request.value("status").toInt() == 500 && request.value("body").toString().contains(uid) &&
                 request.value("body").toString().contains("\"COMPLETED\"");
        }
        return n;
    };
    struct Case {
        const char* uid;
        bool restart;
    } cases[] = {{"pr-same-run", false}, {"pr-restart", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const QString uid = QString::fromLatin1(c.uid);
        const int since = server_.lastRequestId();
        const int appliesBefore = engineRuns(calls, "os-apply").size();
        listJobs(QJsonArray{patchJob(uid, kApply)});
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(waitFor([&] { return reportStates(uid) == QStringList{"STARTED/"}; }, 60000)) << patchLines();
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500}, {"times", -1}});
        ASSERT_TRUE(waitFor([&] { return refused(uid, since) >= 1; }, 60000)) << patchLines();
        if (c.restart) {
            Corvanta::Test::killAgent(agent_);
            ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        }
        server_.control("DELETE", "/control/script");
        if (c.restart)
            startAgent(extra, 500);
        ASSERT_TRUE(waitFor([&] { return reportStates(uid).size() >= 2; }, 60000)) << patchLines();
        EXPECT_EQ(reportStates(uid).join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS") << patchLines();
        // Not applied again, although the server listed it until it took
        // the report.
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
        EXPECT_EQ(engineRuns(calls, "os-apply").size(), appliesBefore + 1);
        EXPECT_EQ(reportStates(uid).size(), 2);
    }
}

// A clean stop (SIGTERM) while the engine applies, in five runs: the apply
// ends during the stop, its final report is kept for the next start (a post
// made while the agent stops would reach the server without its answer being
// seen, and be sent again), and the next start sends it: one COMPLETED
// report per job, and no job applied twice.
TEST_F(OsPatchIntegration, AStopDuringAnApplyGetsTheServerOneFinalReportPerJob)
{
    TempDir files;
    publishEngine(files);
    const QProcessEnvironment extra = scenarioEnvironment(files, QJsonObject{{"os-apply", QJsonObject{{"sleepMs", 1500}}}});
    const std::string calls = files.file("calls.log");
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    for (int run = 0; run < 5; ++run) {
        const QString uid = QString("pt-stop-%1").arg(run);
        SCOPED_TRACE(uid.toStdString());
        listJobs(QJsonArray{patchJob(uid, kApply)});
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(waitFor([&] { return reportStates(uid) == QStringList{"STARTED/"}; }, 60000)) << patchLines();
        // Stopped while the engine applies.
        ASSERT_TRUE(waitFor([&] { return engineRuns(calls, "os-apply").size() == run + 1; }, 30000)) << patchLines();
        Corvanta::Test::stopAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        startAgent(extra, 500);
        ASSERT_TRUE(waitFor([&] { return reportStates(uid).contains("COMPLETED/SUCCESS"); }, 60000)) << patchLines();
        // The server lists the job until it took the report; a report sent
        // twice, or the job applied again, would show at the next fetches.
        ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
        EXPECT_EQ(reportStates(uid).join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS") << patchLines();
        EXPECT_EQ(engineRuns(calls, "os-apply").size(), run + 1);
    }
}

// The apply of an ad hoc pass times out (the policy's update window is one
// second, the engine takes five): the apply is reported failed, the scan
// queued behind it in that pass gets no report from it and runs at a later
// fetch, once.
TEST_F(OsPatchIntegration, AScanQueuedBehindAnApplyThatTimedOutRunsAtALaterFetch)
{
    TempDir files;
    publishEngine(files);
    setDocument(kConfigPath,
                compact(QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                           {"controlPatchManagement",
                                                            QJsonObject{{"updateSchedule",
                                                                         QJsonObject{{"scheduleDuration", 1}}}}}}}}));
    const QJsonObject scenario{{"os-apply", QJsonObject{{"sleepMs", 5000}}}, {"os-scan", QJsonObject{}}};
    const std::string calls = files.file("calls.log");
    startAgent(scenarioEnvironment(files, scenario), 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB"); // the agent's procedures are registered
    // In uid order the apply runs first, then the scan.
    listJobs(QJsonArray{patchJob("pt-a-apply", kApply), patchJob("pt-b-scan", kScan)});
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(waitFor([&] { return reportStates("pt-a-apply").contains("COMPLETED/FAILURE"); }, 60000))
        << reportStates("pt-a-apply").join(",").toStdString() << patchLines();
    const QList<QJsonObject> apply = jobReports("pt-a-apply");
    EXPECT_EQ(apply.last().value("data").toObject().value("message").toObject().value("params").toObject()
                  .value("error").toString(),
              "Timeout reached while waiting for update to complete.")
        << compact(apply.last()).toStdString();
    ASSERT_TRUE(waitFor([&] { return reportStates("pt-b-scan").contains("COMPLETED/SUCCESS"); }, 60000))
        << reportStates("pt-b-scan").join(",").toStdString() << patchLines();
    ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
    EXPECT_EQ(reportStates("pt-b-scan").join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS") << patchLines();
    EXPECT_EQ(reportStates("pt-a-apply").join(",").toStdString(), "STARTED/,COMPLETED/FAILURE");
    EXPECT_EQ(engineRuns(calls, "os-apply").size(), 1);
    EXPECT_EQ(engineRuns(calls, "os-scan").size(), 1);
}

// Entries of the server's job list without a usable jobUid, and junk, run
// nothing and give no stream of reports, however often they are fetched.
TEST_F(OsPatchIntegration, JobsWithoutAUsableUidAndJunkRunNothing)
{
    TempDir files;
    publishEngine(files);
    const QProcessEnvironment extra = scenarioEnvironment(files, QJsonObject{{"os-apply", QJsonObject{}}});
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB");
    QJsonObject noUid = patchJob("", kApply);
    noUid.remove("jobUid");
    const QJsonArray listed{noUid, patchJob("", kApplyNow), 42, "job", QJsonObject{}, QJsonValue::Null,
                            QJsonObject{{"jobUid", "pj-junk"}, {"jobType", "PATCH_MANAGEMENT"}, {"sourceUid", "junk"}}};
    const int since = server_.lastRequestId();
    listJobs(listed);
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(moreJobFetches(8, 60000)) << patchLines();
    EXPECT_TRUE(engineRuns(files.file("calls.log"), "os-apply").isEmpty()) << patchLines();
    // The one job with a uid but of no known kind is reported once; nothing
    // else is reported.
    const QList<QJsonObject> posted = Corvanta::Test::postedBodies(server_, "/ws/agent/submit/job", since);
    QStringList uids;
    for (const QJsonObject& body : posted)
        uids << body.value("nodes").toArray().first().toObject().value("jobs").toArray().first().toObject().value("jobUid").toString();
    EXPECT_EQ(uids, QStringList{"pj-junk"}) << patchLines();
    EXPECT_EQ(reportStates("pj-junk"), QStringList{"COMPLETED/FAILURE"});
}

// With patching off, a job push that came while the maintenance
// configuration was not known yet leads to the job fetch once it is known.
TEST_F(OsPatchIntegration, AJobPushBeforeTheMaintenanceConfigurationIsKnownIsFetchedOnceItIs)
{
    setDocument(kConfigPath, compact(config(false)));
    startAgent();
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    const QJsonObject answer = fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();
    // The maintenance worker's first fetch comes at its first heartbeat.
    ASSERT_TRUE(Corvanta::Test::requestsUnder(server_, "/ws/agent/config/maintenancemode", startId_).isEmpty())
        << "the maintenance configuration was fetched before the push";
    ASSERT_TRUE(waitFor([&] {
        return patchLines().find("the maintenance configuration of the server is not known yet") != std::string::npos;
    }, 10000)) << patchLines();
    EXPECT_EQ(gets(kJobsPath, startId_), 0);

    // The backend's push of the maintenance configuration makes it known.
    const QJsonObject pushed =
        Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{"MAINTENANCEMODE_CONFIG"});
    EXPECT_EQ(pushed.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(pushed).toStdString();
    EXPECT_TRUE(waitFor([&] { return gets(kJobsPath, startId_) >= 1; }, 20000)) << patchLines();
}

// The policy's pre- and post-update action sets run on the scripting worker
// of the same agent (the production worker table, both workers granted):
// the pre-update script before the engine's apply, the post-update script
// after it.
TEST_F(OsPatchIntegration, PreAndPostUpdateScriptsRunOnTheScriptingWorkerAroundTheApply)
{
    grantScripting();
    TempDir files;
    publishEngine(files);
    const std::string order = files.file("order.log");
    const std::string calls = files.file("calls.log");
    // Each script notes itself and how many applies the engine had started.
    auto script = [&](int id, const char* name, const char* word) {
        const std::string code = std::string("echo ") + word + " >> '" + order + "'\n" + "grep -c os-apply '" + calls +
                                 "' >> '" + order + "' || true\n";
        setDocument("/ws/agent/scripting/scripts/" + QString::number(id),
                    compact(QJsonObject{{"name", name}, {"contentId", 1}, {"language", "sh"},
                                        {"code", QString::fromLatin1(QByteArray::fromStdString(code).toBase64())},
                                        {"architecture", QJsonArray{"64"}}, {"operatingSystems", QJsonArray{"LINUX"}}}));
        return QJsonObject{{"name", name}, {"scripts", QJsonArray{QJsonObject{{"scriptId", id}, {"scriptName", name}}}}};
    };
    const QJsonObject prePost{{"stopUpdateWhenPreUpdateActionFails", true},
                              {"preUpdateActionSet", script(8801, "Before patching", "pre")},
                              {"postUpdateActionSet", script(8802, "After patching", "post")}};
    setDocument(kConfigPath, compact(QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                                        {"controlPatchManagement",
                                                                         QJsonObject{{"prePostPatchActionScript", prePost}}}}}}));
    const QProcessEnvironment extra = scenarioEnvironment(files, QJsonObject{{"os-apply", QJsonObject{}}});
    startAgent(extra, 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    listJobs(QJsonArray{patchJob("pp-apply", kApply)});
    fetch("PATCH_MANAGEMENT_JOB");

    ASSERT_TRUE(waitFor([&] { return reportStates("pp-apply").contains("COMPLETED/SUCCESS") ||
                                     reportStates("pp-apply").contains("COMPLETED/FAILURE"); }, 120000))
        << reportStates("pp-apply").join(",").toStdString() << patchLines();
    EXPECT_EQ(reportStates("pp-apply").join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS") << patchLines();
    EXPECT_EQ(engineRuns(calls, "os-apply").size(), 1);
    // pre (no apply yet: grep finds no file and prints nothing, or 0), then
    // post (one apply).
    const std::string noted = Corvanta::Test::readFile(order);
    EXPECT_TRUE(noted == "pre\npost\n1\n" || noted == "pre\n0\npost\n1\n") << noted << patchLines();
}

// An automation apply granted while an automation scan runs is not lost:
// the engine runs os-apply after the scan (the action was reported done
// when the request was granted).
TEST_F(OsPatchIntegration, AnAutomationApplyAskedForDuringAnAutomationScanRunsAfterIt)
{
    grantScripting();
    TempDir files;
    publishEngine(files);
    const std::string record = files.file("scan-child.log");
    const QJsonObject scenario{
        {"os-scan", QJsonObject{{"child", QJsonObject{{"sleepMs", 6000}, {"record", QString::fromStdString(record)}}}}},
        {"os-apply", QJsonObject{}}};
    startAgent(scenarioEnvironment(files, scenario), 500);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    auto pushAction = [&](const QString& uid, const char* actionUid, const char* name) {
        const QJsonArray actions{QJsonObject{{"actionUid", actionUid}, {"actionName", name}, {"actionParams", QJsonObject()}}};
        server_.control("POST", "/control/jobs",
                        QJsonObject{{"node", node()},
                                    {"jobs", QJsonArray{QJsonObject{
                                                 {"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                                                 {"nodeId", node()}, {"createTime", "2024-05-01T10:00:00Z"},
                                                 {"content", QJsonObject{{"actionsetScheduleName", name}, {"enabled", true},
                                                                         {"actions", actions}}}}}}});
        fetch("ACTIONSET_JOB");
    };
    // "<jobStatus>/<jobResult>" of the action's report.
    auto actionState = [&](const QString& uid) {
        for (const QJsonObject& r : jobReports(uid))
            if (r.value("jobType").toString() == "ACTION" && r.value("jobStatus").toString() == "COMPLETED")
                return "COMPLETED/" + r.value("jobResult").toString();
        return QString();
    };
    const std::string calls = files.file("calls.log");

    pushAction("pa-scan", "eeccf70f-46d0-4d25-8d2f-e1401415851f", "Scan OS patches");
    ASSERT_TRUE(waitFor([&] { return !engineRuns(calls, "os-scan").isEmpty(); }, 60000)) << patchLines();
    const qint64 scan = engineRuns(calls, "os-scan").first();
    const EndEngineGroup endEngine{scan};
    pushAction("pa-apply", "d4817ce8-3f66-482f-8855-88dae630e79d", "Apply OS patches");
    ASSERT_TRUE(waitFor([&] { return !actionState("pa-apply").isEmpty(); }, 30000)) << patchLines();
    ASSERT_EQ(Corvanta::Test::readFile(record), "") << "the scan ended before the apply was asked for";
    ASSERT_EQ(actionState("pa-apply"), "COMPLETED/SUCCESS") << patchLines();

    // Reported done, so it runs: after the scan's engine ended.
    ASSERT_TRUE(waitFor([&] { return !engineRuns(calls, "os-apply").isEmpty(); }, 30000))
        << "the granted apply never ran\n" << patchLines();
    EXPECT_EQ(Corvanta::Test::readFile(record), "finished\n");
    EXPECT_EQ(engineRuns(calls, "os-scan").size(), 1);
    EXPECT_EQ(engineRuns(calls, "os-apply").size(), 1);
}

// Final reports of many scan jobs made while the server refuses them
// (HTTP 500), a restart (SIGTERM) during that outage, heartbeats of 1 s:
// once the outage ends, the restarted agent has every job's final report
// taken within 90 s, however long one send takes, and no job runs twice. Of
// 70 jobs, 64 full reports are kept; the 6 cut at that bound reach the server
// as short finals and are not run again after the restart either.
TEST_F(OsPatchIntegration, FinalReportsKeptOverARestartDuringAnOutageAreAllTakenAndNoJobRunsTwice)
{
    TempDir files;
    publishEngine(files);
    const QProcessEnvironment extra = scenarioEnvironment(files, QJsonObject{{"os-scan", QJsonObject{}}});
    const std::string calls = files.file("calls.log");
    startAgent(extra, 1000);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB"); // the agent's procedures are registered

    // uid -> "STARTED/", "COMPLETED/SUCCESS", ... as the server took them.
    auto taken = [&] { return Patch::allReportStates(server_, node()); };
    // The final reports the server refused, by job.
    auto refusedFinal = [&](int since) {
        QSet<QString> uids;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            const QJsonObject request = r.toObject();
            if (request.value("status").toInt() != 500 || !request.value("body").toString().contains("\"COMPLETED\""))
                continue;
            const QJsonObject body = QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
            uids << body.value("nodes").toArray().first().toObject().value("jobs").toArray().first().toObject()
                        .value("jobUid").toString();
        }
        return uids;
    };
    // The longest pause between the first post of the restarted agent and
    // its job fetches, and between those: a round of sends again holds the
    // worker's heartbeat (its job fetch) for a bounded time, never for the
    // whole list.
    auto longestFetchGap = [&](int since) {
        double last = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            last = r.toObject().value("time").toDouble();
            break;
        }
        double longest = 0;
        for (const auto& r : server_.requests(kJobsPath + "/0", since)) {
            const double at = r.toObject().value("time").toDouble();
            if (r.toObject().value("method").toString() != "GET" || at < last)
                continue;
            longest = std::max(longest, at - last);
            last = at;
        }
        return longest;
    };
    const struct Case {
        const char* prefix;
        int jobs;
        double answerDelayS; // every post of the restarted agent is answered this late
        int refusedAtRestart; // the outage ends once the restarted agent had this many reports refused
        int taken;            // every job's final, full or short
    } cases[] = {{"pd", 70, 0, 64, 70}, {"pdslow", 60, 1, 8, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const int since = server_.lastRequestId();
        const int runsBefore = engineRuns(calls, "os-scan").size();
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500}, {"times", -1}});
        QJsonArray jobs;
        QStringList uids;
        for (int i = 0; i < c.jobs; ++i) {
            uids << QString("%1-%2").arg(c.prefix).arg(i, 2, 10, QLatin1Char('0'));
            jobs.append(patchJob(uids.last(), kScan));
        }
        listJobs(jobs);
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(waitFor([&] { return refusedFinal(since).size() >= c.jobs; }, 180000))
            << refusedFinal(since).size() << " refused\n" << patchLines();
        ASSERT_EQ(engineRuns(calls, "os-scan").size(), runsBefore + c.jobs);

        // Restarted (SIGTERM) during the outage.
        Corvanta::Test::stopAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        server_.control("DELETE", "/control/script");
        if (c.answerDelayS > 0)
            server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                       {"delay", c.answerDelayS}, {"times", -1}});
        else
            server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500}, {"times", -1}});
        const int restarted = server_.lastRequestId();
        startAgent(extra, 1000);
        ASSERT_TRUE(waitFor([&] { return refusedFinal(restarted).size() >= c.refusedAtRestart; }, 60000))
            << refusedFinal(restarted).size() << " refused\n" << patchLines();
        server_.control("DELETE", "/control/script");
        if (c.answerDelayS > 0)
            server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"},
                                       {"delay", c.answerDelayS}, {"times", -1}});
        auto completed = [&] {
            int n = 0;
            const auto states = taken();
            for (const QString& uid : uids)
                n += states.value(uid).contains("COMPLETED/SUCCESS");
            return n;
        };
        EXPECT_TRUE(waitFor([&] { return completed() >= c.taken; }, 90000))
            << completed() << " of " << c.taken << " taken\n" << patchLines();
        EXPECT_LT(longestFetchGap(restarted), 10.0) << "the heartbeat was held up";
        // A job whose report was not taken would run at one of the next
        // heartbeats.
        ASSERT_TRUE(moreJobFetches(3, 30000)) << patchLines();
        EXPECT_EQ(engineRuns(calls, "os-scan").size(), runsBefore + c.jobs) << "a job ran twice\n" << patchLines();
        EXPECT_EQ(completed(), c.taken);
        server_.control("DELETE", "/control/script");
    }
}

// 1,100 scan jobs listed while the server refuses every job report (HTTP
// 500), more job fetches and a restart (SIGTERM) during that outage: each
// job's engine runs once. What refuses a job listed again is the run ledger,
// which holds every job that started, whatever their number, until the
// server took its final report and no longer lists it.
TEST_F(OsPatchIntegration, ElevenHundredScansDuringAReportOutageEachRunTheEngineOnce)
{
    TempDir files;
    publishEngine(files);
    const QProcessEnvironment extra = scenarioEnvironment(files, QJsonObject{{"os-scan", QJsonObject{}}});
    const std::string calls = files.file("calls.log");
    startAgent(extra, 1000);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch("PATCH_MANAGEMENT_JOB"); // the agent's procedures are registered
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500}, {"times", -1}});
    const int jobs = 1100;
    QJsonArray listed;
    for (int i = 0; i < jobs; ++i)
        listed.append(patchJob(QString("pm-%1").arg(i, 4, 10, QLatin1Char('0')), kScan));
    listJobs(listed);
    fetch("PATCH_MANAGEMENT_JOB");
    // Each engine run is one line of the call log.
    auto scans = [&] { return engineRuns(calls, "os-scan").size(); };
    ASSERT_TRUE(waitFor([&] { return scans() >= jobs; }, 300000, 500)) << scans() << " scans\n" << patchLines();
    // Two more pushes and the heartbeats' fetches, then a restart during the
    // outage and more fetches: nothing runs again.
    fetch("PATCH_MANAGEMENT_JOB");
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(moreJobFetches(3, 60000)) << patchLines();
    EXPECT_EQ(scans(), jobs) << "a job ran twice\n" << patchLines();
    Corvanta::Test::stopAgent(agent_);
    ASSERT_EQ(agent_.state(), QProcess::NotRunning);
    startAgent(extra, 1000);
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(moreJobFetches(3, 60000)) << patchLines();
    EXPECT_EQ(scans(), jobs) << "a job ran twice after the restart\n" << patchLines();
    server_.control("DELETE", "/control/script");
}

// A job list of 1,500 distinct entries without a usable uid, fetched again
// and again: each entry is logged once at most, and past the bound of
// remembered entries one summary line per fetch.
TEST_F(OsPatchIntegration, ALongJunkJobListIsNotLoggedAgainAtEveryFetch)
{
    startAgent({}, 1000);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    QJsonArray junk;
    for (int i = 0; i < 1500; ++i)
        junk.append(QJsonObject{{"jobType", "PATCH_MANAGEMENT"}, {"n", i}});
    const int since = server_.lastRequestId();
    listJobs(junk);
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(moreJobFetches(10, 60000)) << patchLines();
    const int fetches = gets(kJobsPath, since);
    // Lines still being written for the last fetch are counted as its own.
    auto count = [&](const std::string& needle) {
        const std::string text = Corvanta::Test::agentLog(root_, std::string::npos);
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    const int entries = count("OS patch job without a usable jobUid refused");
    const int summaries = count("without a usable jobUid refused, never run, not logged one by one");
    EXPECT_GT(entries, 0);
    EXPECT_LE(entries, 1500) << fetches << " fetches";
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, gets(kJobsPath, since)) << entries << " entry lines";
}

// The engine's package answered with 600 MiB, its length announced or
// chunked (made by the server as it goes), for an apply job on a machine
// without the engine: the transfer ends by the package bound (512 MiB), the
// job is reported failed, and no file of the package is left (neither the
// package nor a staging copy).
TEST_F(OsPatchIntegration, AnEnginePackagePastTheBoundLeavesNoFileAndTheJobFails)
{
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kFlood = 600 * kMiB;
    const QString path = "/files/trelm-flood.zip";
    // Each case offers a version of its own: a failed download of one
    // version is not tried again within a day.
    const auto offer = [&](const char* version) {
        const QJsonArray manifest{QJsonObject{{"code", "PATCH_MGMT_TRELM_LINUX"},
                                              {"version", version},
                                              {"urlMap", QJsonObject{{"url_x64", server_.baseUrl() + path}}},
                                              {"sha256Map", QJsonObject{{"sha256_x64", QString(64, QLatin1Char('a'))}}}}};
        setDocument("/ws/agent/patching/components/LINUX", QString::fromUtf8(QJsonDocument(manifest).toJson()));
    };
    const auto bigFiles = [&] {
        return Corvanta::Test::filesOfAtLeast(root_, kMiB);
    };
    startAgent({}, 1000);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    const struct {
        const char* uid;
        const char* version;
        bool chunked;
    } cases[] = {{"pj-flood-announced", "1.0.1", false}, {"pj-flood-chunked", "1.0.2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        offer(c.version);
        const int since = server_.lastRequestId();
        server_.script(QJsonObject{{"path", path}, {"method", "GET"}, {"status", 200}, {"body_text", ""},
                                   {"content_type", "application/zip"}, {"flood", kFlood}, {"chunked", c.chunked}});
        listJobs(QJsonArray{QJsonObject{{"jobUid", c.uid}, {"jobType", "PATCH_MANAGEMENT"},
                                        {"jobStatus", "START_REQUESTED"}, {"sourceUid", kApplyNow},
                                        {"content", QJsonObject{{"patchesToApply", QJsonArray{"pkg-1"}}}}}});
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(waitFor([&] { return reportStates(c.uid).contains("COMPLETED/FAILURE"); }, 150000))
            << reportStates(c.uid).join(",").toStdString() << patchLines();
        EXPECT_FALSE(reportStates(c.uid).contains("COMPLETED/SUCCESS"));
        double flooded = -1;
        for (const QJsonValue& r : server_.requests(path, since))
            flooded = std::max(flooded, r.toObject().value("flooded").toDouble(-1));
        std::cout << c.uid << ": " << flooded << " bytes sent" << std::endl;
        EXPECT_GE(flooded, 0.0) << "the package was never asked for";
        // What the agent took stops at the bound; the server counts too what
        // the connection's buffers (the kernel's on both ends, the TLS layer's,
        // the reply's 4 MiB) still held when the agent ended it.
        EXPECT_LE(flooded, 560.0 * kMiB);
        EXPECT_EQ(bigFiles(), std::vector<std::string>{}) << patchLines();
        server_.control("DELETE", "/control/script");
        listJobs(QJsonArray{});
    }
}

// The engine's package at sizes a real one may reach, up to exactly the
// package bound (512 MiB), its length announced or in chunks: it is taken
// whole, installed, and the scan it was fetched for ends COMPLETED/SUCCESS.
// One byte past the bound, announced or as it comes, is refused: the scan
// fails and no file of the package is left. (Each package is a real zip, the
// stand-in beside a stored member of zeros; each case offers a version of
// its own, so that each is fetched.)
TEST_F(OsPatchIntegration, AnEnginePackageUpToThePackageBoundInstallsAndOnePastIsRefused)
{
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kBound = Corvanta::Common::kMaximumPackageBytes;
    static_assert(kBound == 512 * kMiB);
    TempDir files;
    const std::string engine = data() + "/components/app-patching-trelm/VemraTrelm";
    startAgent({}, 1000);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    const struct {
        const char* uid;
        const char* version;
        qint64 bytes;
        bool chunked;
        bool installs;
    } cases[] = {
        {"pe-past-announced", "3.0.1", kBound + 1, false, false},
        {"pe-past-chunked", "3.0.2", kBound + 1, true, false},
        {"pe-300-announced", "3.0.3", 300 * kMiB, false, true},
        {"pe-300-chunked", "3.0.4", 300 * kMiB, true, true},
        {"pe-512-announced", "3.0.5", kBound, false, true},
        {"pe-512-chunked", "3.0.6", kBound, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const QString name = QString("trelm-%1.zip").arg(c.uid);
        const std::string zip = files.file(name.toStdString());
        ASSERT_FALSE(Patch::enginePackage(TRELM_STANDIN_PATH, zip).isEmpty());
        ASSERT_TRUE(Corvanta::Test::padZip(zip, c.bytes));
        const QJsonObject published = server_.putFile(name, QString::fromStdString(zip));
        std::filesystem::remove(zip);
        ASSERT_EQ(published.value("size").toVariant().toLongLong(), c.bytes);
        const QString path = "/files/" + name;
        const QJsonArray manifest{
            QJsonObject{{"code", "PATCH_MGMT_TRELM_LINUX"},
                        {"version", c.version},
                        {"urlMap", QJsonObject{{"url_x64", server_.baseUrl() + path}}},
                        {"sha256Map", QJsonObject{{"sha256_x64", published.value("sha256").toString()}}}}};
        setDocument("/ws/agent/patching/components/LINUX", QString::fromUtf8(QJsonDocument(manifest).toJson()));
        if (c.chunked)
            server_.script(QJsonObject{{"path", path}, {"method", "GET"}, {"chunked", true}, {"times", -1}});
        // What is left of earlier cases (an installed engine) stays as it is.
        const std::vector<std::string> before = Corvanta::Test::filesOfAtLeast(root_, kMiB);
        const int since = server_.lastRequestId();
        listJobs(QJsonArray{patchJob(c.uid, kScan)});
        fetch("PATCH_MANAGEMENT_JOB");
        ASSERT_TRUE(waitFor([&] { return reportStates(c.uid).filter("COMPLETED/").size() > 0; }, 150000))
            << reportStates(c.uid).join(",").toStdString() << patchLines();
        const QJsonArray asked = server_.requests(path, since);
        ASSERT_GE(asked.size(), 1) << "the package was never asked for";
        EXPECT_EQ(asked.size(), 1) << "a refused package is not asked for again";
        if (c.installs) {
            EXPECT_EQ(reportStates(c.uid), (QStringList{"STARTED/", "COMPLETED/SUCCESS"})) << patchLines();
            EXPECT_TRUE(std::filesystem::exists(engine));
            // This case's package is the one installed (a scan would succeed
            // with an earlier case's engine too).
            std::error_code ec;
            EXPECT_EQ(std::filesystem::file_size(
                          data() + "/components/Trelm/Trelm_" + c.version + "_Linux_amd64.zip", ec),
                      static_cast<std::uintmax_t>(c.bytes))
                << ec.message() << patchLines();
        } else {
            EXPECT_TRUE(reportStates(c.uid).contains("COMPLETED/FAILURE")) << patchLines();
            EXPECT_FALSE(reportStates(c.uid).contains("COMPLETED/SUCCESS"));
            EXPECT_EQ(Corvanta::Test::filesOfAtLeast(root_, kMiB), before) << patchLines();
        }
        std::filesystem::remove(server_.info().value("state_dir").toString().toStdString() + "/files/" +
                                name.toStdString());
        server_.control("DELETE", "/control/script");
        listJobs(QJsonArray{});
    }
}

} // namespace
