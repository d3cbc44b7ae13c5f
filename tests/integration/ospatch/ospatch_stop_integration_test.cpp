// The agent program stopped (SIGTERM) around the end of an OS patch apply,
// and while it sends the final reports an earlier run kept, with the server
// answering job reports slowly: no engine starts once the stop began, and
// after a restart the server holds one final report per job. And what the
// stop cuts: SIGTERM at known moments of an apply (the engine stand-in
// pauses there) or of its post-update script keeps the apply's history for
// the next start; SIGTERM during the pre-update script interrupts the job
// instead of failing it for the script.

#include "agent_under_test.h"
#include "devserver.h"
#include "patch_fixture.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

namespace Patch = Corvanta::Test::Patch;
const QString kConfigPath = QString::fromLatin1(Patch::kConfigPath);
const QString kJobsPath = QString::fromLatin1(Patch::kJobsPath);
const QString kSubmitJob = "/ws/agent/submit/job";
using Patch::compact;
using Patch::kApply;
using Patch::kScan;
constexpr int kApplyMs = 1500; // how long the engine's apply takes

class OsPatchStopIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("DELETE", "/control/script");
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        setDocument(kConfigPath, compact(QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                                           {"controlPatchManagement", QJsonObject{}}}}}));
        listJobs(QJsonArray{});
        ASSERT_TRUE(Patch::publishEngine(server_, files_, TRELM_STANDIN_PATH))
            << "the engine stand-in's zip cannot be made";
        QJsonObject scenario{{"os-apply", QJsonObject{{"sleepMs", kApplyMs}}}, {"os-scan", QJsonObject{}}};
        scenario_.insert("TRELM_STANDIN_SCENARIO",
                         QString::fromStdString(files_.write("scenario.json", compact(scenario).toStdString())));
        startId_ = server_.lastRequestId();
    }
    void TearDown() override
    {
        Corvanta::Test::stopAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    void setDocument(const QString& path, const QString& body) { Patch::setDocument(server_, path, body); }
    void listJobs(const QJsonArray& jobs) { Patch::listJobs(server_, jobs); }
    static QJsonObject patchJob(const QString& uid, const char* kind) { return Patch::patchJob(uid, kind); }

    // `waitForFetch`: until the agent asked for the jobs (its patch worker
    // runs).
    void startAgent(bool waitForFetch = true)
    {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const QString& k : scenario_.keys())
            env.insert(k, scenario_.value(k));
        const int since = server_.lastRequestId();
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
        if (waitForFetch)
            ASSERT_TRUE(waitFor([&] { return jobFetches(since) > 0; }, 60000)) << log();
    }
    void fetchJobs()
    {
        waitFor([&] {
            const QJsonObject answer =
                Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{"PATCH_MANAGEMENT_JOB"});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
    }
    void terminateAndWait()
    {
        ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
        ASSERT_TRUE(agent_.waitForFinished(40000)) << "the agent did not end on SIGTERM\n" << log();
    }

    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    int jobFetches(int since)
    {
        int n = 0;
        for (const auto& r : server_.requests(kJobsPath + "/0", since))
            n += r.toObject().value("method").toString() == "GET";
        return n;
    }
    // Waits until the agent asked for the jobs `n` more times.
    bool moreJobFetches(int n)
    {
        const int since = server_.lastRequestId();
        return waitFor([&] { return jobFetches(since) >= n; }, 30000);
    }
    // uid -> "STARTED/", "COMPLETED/SUCCESS", ... as the server took them.
    QMap<QString, QStringList> taken() { return Patch::allReportStates(server_, node()); }
    int finals(const QString& uid) { return taken().value(uid).filter("COMPLETED/").size(); }
    // Whether the server has received a report of the job with that status
    // (recorded when it came, before any scripted answer).
    bool posted(const QString& uid, const QString& status, int since)
    {
        for (const auto& r : server_.requests(kSubmitJob, since)) {
            const QString body = r.toObject().value("body").toString();
            if (body.contains("\"" + uid + "\"") && body.contains("\"" + status + "\""))
                return true;
        }
        return false;
    }
    bool finalPosted(const QString& uid, int since) { return posted(uid, "COMPLETED", since); }
    // The engine's runs so far, each "<command>".
    QStringList engineRuns() const
    {
        QStringList out;
        std::istringstream in(Corvanta::Test::readFile(files_.file("calls.log")));
        for (std::string line; std::getline(in, line);) {
            const QJsonArray argv =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("argv").toArray();
            out << argv.at(1).toString();
        }
        return out;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // Every job's reports, for failure messages.
    std::string states()
    {
        std::string out;
        const auto all = taken();
        for (auto it = all.begin(); it != all.end(); ++it)
            out += it.key().toStdString() + ": " + it.value().join(",").toStdString() + "\n";
        return out;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    TempDir files_;
    QProcessEnvironment scenario_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

// An apply job and a scan job behind it in one pass; job reports are
// answered 0.3 s late. SIGTERM just before the apply's engine ends, as it
// ends, once the server holds the apply's final report, or once it holds the
// scan's STARTED report: no engine starts after the signal, and after a
// restart each job has one final report (the scan runs then, or is reported
// interrupted), the apply applied once.
TEST_F(OsPatchStopIntegration, AStopAroundAnApplysEndStartsNoEngineAndEachJobEndsOnce)
{
    startAgent();
    fetchJobs(); // the agent's procedures are registered
    const struct {
        const char* name;
        int fromEngineEndMs; // SIGTERM this long after the apply engine's end,
        const char* posted;  // or once the server holds this report: "a COMPLETED" or "b STARTED"
    } moments[] = {{"just before the engine's end", -400, nullptr},
                   {"at the engine's end", 0, nullptr},
                   {"the apply's final posted", 0, "a COMPLETED"},
                   {"the scan's start posted", 0, "b STARTED"}};
    int round = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const QString apply = QString("ps-%1-a").arg(round);
        const QString scan = QString("ps-%1-b").arg(round);
        ++round;
        const int since = server_.lastRequestId();
        const int appliesBefore = engineRuns().count("os-apply");
        const int scansBefore = engineRuns().count("os-scan");
        server_.script(QJsonObject{{"path", kSubmitJob}, {"method", "POST"}, {"delay", 0.3}, {"times", -1}});
        listJobs(QJsonArray{patchJob(apply, kApply), patchJob(scan, kScan)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return engineRuns().count("os-apply") == appliesBefore + 1; }, 60000, 20))
            << states() << log();
        const auto engineStarted = std::chrono::steady_clock::now();
        if (moment.posted) {
            const QString which = QString::fromLatin1(moment.posted);
            const QString uid = which.startsWith('a') ? apply : scan;
            ASSERT_TRUE(waitFor([&] { return posted(uid, which.section(' ', 1), since); }, 30000, 20)) << log();
        } else {
            const auto at = engineStarted + std::chrono::milliseconds(kApplyMs + moment.fromEngineEndMs);
            waitFor([&] { return std::chrono::steady_clock::now() >= at; }, kApplyMs + 1000, 10);
        }
        const QStringList runsAtSignal = engineRuns();
        terminateAndWait();
        EXPECT_EQ(engineRuns(), runsAtSignal) << "an engine started after the signal";

        server_.control("DELETE", "/control/script");
        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(apply) >= 1 && finals(scan) >= 1; }, 90000)) << states() << log();
        // A report sent twice, or a job run again, would show by then.
        ASSERT_TRUE(moreJobFetches(3)) << log();
        EXPECT_EQ(finals(apply), 1) << states();
        EXPECT_EQ(finals(scan), 1) << states();
        EXPECT_TRUE(taken().value(apply).contains("COMPLETED/SUCCESS")) << states();
        EXPECT_EQ(engineRuns().count("os-apply"), appliesBefore + 1) << "applied again";
        EXPECT_LE(engineRuns().count("os-scan"), scansBefore + 1) << "scanned again";
    }
}

// Finals kept by a run that could not send them (the server refused every
// job report) are sent again by the next start, one at a time. SIGTERM while
// the first is on its way; the server takes it while the agent stops. A
// start that finds the server quick again: each job has one final report.
TEST_F(OsPatchStopIntegration, AStopWhileKeptFinalsAreSentAgainSendsNoneTwice)
{
    startAgent();
    fetchJobs();
    QJsonArray jobs;
    QStringList uids;
    for (int i = 0; i < 4; ++i) {
        uids << QString("pk-%1").arg(i);
        jobs.append(patchJob(uids.last(), kScan));
    }
    server_.script(QJsonObject{{"path", kSubmitJob}, {"method", "POST"}, {"status", 500}, {"times", -1}});
    int since = server_.lastRequestId();
    listJobs(jobs);
    fetchJobs();
    ASSERT_TRUE(waitFor([&] {
        for (const QString& uid : uids)
            if (!finalPosted(uid, since))
                return false;
        return true;
    }, 60000)) << log();
    terminateAndWait();

    // Every job report of the next start waits at the gate.
    server_.control("DELETE", "/control/script");
    const QString gate = "kept-finals-" + clientUid_;
    server_.script(QJsonObject{{"path", kSubmitJob}, {"method", "POST"}, {"hold", gate}, {"times", -1}});
    since = server_.lastRequestId();
    startAgent(false); // the held report holds the worker's first rounds
    ASSERT_TRUE(waitFor([&] {
        for (const QString& uid : uids)
            if (finalPosted(uid, since))
                return true;
        return false;
    }, 60000, 20)) << log();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    waitFor([&] { return agent_.state() == QProcess::NotRunning; }, 100, 20);
    server_.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});
    ASSERT_TRUE(agent_.waitForFinished(40000)) << "the agent did not end on SIGTERM\n" << log();

    server_.control("DELETE", "/control/script");
    startAgent();
    ASSERT_TRUE(waitFor([&] {
        for (const QString& uid : uids)
            if (finals(uid) < 1)
                return false;
        return true;
    }, 60000)) << states() << log();
    ASSERT_TRUE(moreJobFetches(3)) << log();
    for (const QString& uid : uids)
        EXPECT_EQ(finals(uid), 1) << uid.toStdString() << " " << states();
    EXPECT_EQ(engineRuns().count("os-scan"), uids.size()) << "a job ran twice";
}

} // namespace

// ---- what the stop cuts: results kept, scripts interrupted ----

namespace {

const QString kSubmitData = "/ws/agent/submit/data";

// How many times the server was sent the history record of `identifier`
// with the status "INSTALLED" (every data post after request `since`).
int installedRecordsPosted(DevServer& server, const QString& identifier, int since)
{
    int n = 0;
    for (const QJsonObject& body : Corvanta::Test::postedBodies(server, kSubmitData, since))
        for (const auto& node : body.value("nodes").toArray())
            for (const auto& set : node.toObject().value("datasets").toArray()) {
                if (set.toObject().value("dataspecName").toString() != "patchMgmtHistory")
                    continue;
                for (const auto& point : set.toObject().value("datapoints").toArray())
                    for (const auto& record : point.toObject().value("data").toArray())
                        n += record.toObject().value("identifier").toString() == identifier &&
                             record.toObject().value("status").toString() == "INSTALLED";
            }
    return n;
}

// A shell script as the server offers it, and the action set naming it.
QJsonObject offerScript(DevServer& server, int id, const char* name, const std::string& code)
{
    Patch::setDocument(server, "/ws/agent/scripting/scripts/" + QString::number(id),
                       compact(QJsonObject{{"name", name},
                                           {"contentId", 1},
                                           {"language", "sh"},
                                           {"code", QString::fromLatin1(QByteArray::fromStdString(code).toBase64())},
                                           {"architecture", QJsonArray{"64"}},
                                           {"operatingSystems", QJsonArray{"LINUX"}}}));
    return QJsonObject{{"name", name}, {"scripts", QJsonArray{QJsonObject{{"scriptId", id}, {"scriptName", name}}}}};
}

class OsPatchStopResultsIntegration : public OsPatchStopIntegration {
protected:
    // The policy, with the given pre/post-update scripts (empty: none).
    void setPolicy(const QJsonObject& prePost)
    {
        QJsonObject control;
        if (!prePost.isEmpty())
            control.insert("prePostPatchActionScript", prePost);
        setDocument(kConfigPath, compact(QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                                           {"controlPatchManagement", control}}}}));
    }
    // The engine's apply installs `identifier`, taking `applyMs`; with
    // `pauseAtMs` >= 0 it pauses there (marker written, waiting for go).
    void setApply(const QString& identifier, int applyMs, int pauseAtMs)
    {
        const QJsonObject installed{{"identifier", identifier}, {"productIdentifier", "debian"}, {"name", identifier},
                                    {"title", identifier + " 1.0"}, {"impact", "security"}, {"severity", "High"},
                                    {"type", "PATCH"}, {"cveNumbers", QJsonArray{}}, {"status", "INSTALLED"},
                                    {"installDate", "1767225600"}};
        QJsonObject apply{{"sleepMs", applyMs},
                          {"report", QJsonObject{{"os_patch_apply_report", QJsonObject{{"data", QJsonArray{installed}}}},
                                                 {"os_patch_scan_report", QJsonObject{{"data", QJsonArray{}}}}}}};
        if (pauseAtMs >= 0)
            apply.insert("pause", QJsonObject{{"atMs", pauseAtMs},
                                              {"marker", QString::fromStdString(marker())},
                                              {"go", QString::fromStdString(files_.file("go"))}});
        std::remove(marker().c_str());
        std::remove(files_.file("go").c_str());
        files_.write("scenario.json", compact(QJsonObject{{"os-apply", apply}, {"os-scan", QJsonObject{}}}).toStdString());
    }
    std::string marker() const { return files_.file("paused"); }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
    // The stop has begun in the agent (its event loop is quitting).
    int stopsLogged() const
    {
        const std::string text = Corvanta::Test::agentLog(root_, std::string::npos);
        int n = 0;
        for (std::size_t at = text.find("About to Quit signal received"); at != std::string::npos;
             at = text.find("About to Quit signal received", at + 1))
            ++n;
        return n;
    }
    // SIGTERM; once the agent's stop has begun, `whileStopping` (the engine
    // let go on); then the agent's end.
    void signalStop(const std::function<void()>& whileStopping)
    {
        const int before = stopsLogged();
        ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
        ASSERT_TRUE(waitFor([&] { return stopsLogged() > before; }, 20000, 5)) << log();
        if (whileStopping)
            whileStopping();
        ASSERT_TRUE(agent_.waitForFinished(40000)) << "the agent did not end on SIGTERM\n" << log();
    }
    // After a restart: a scan job runs to its end (its data post follows).
    void scanToTheEnd(const QString& uid)
    {
        listJobs(QJsonArray{patchJob(uid, kScan)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << states() << log();
        // The scan's data post (if any) is made right after its final report.
        ASSERT_TRUE(moreJobFetches(2)) << log();
    }
    // The COMPLETED reports of the job, as the server took them.
    QList<QJsonObject> completedReports(const QString& uid)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : Patch::jobReports(server_, node(), uid))
            if (r.value("jobStatus").toString() == "COMPLETED")
                out << r;
        return out;
    }
};

// SIGTERM while the apply's engine runs (1.9 s and 1.95 s into its 2 s), as
// it ends (2.0 s: its output written), and 2 s into the 20 s post-update
// script after it: the engine's results are kept. After a restart and a scan
// the server was sent the installed record once, and the apply has one
// final report, COMPLETED.
TEST_F(OsPatchStopResultsIntegration, AStopAfterTheEnginesWorkKeepsItsHistoryForTheNextStart)
{
    server_.control("POST", "/control/server",
                    QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP",
                                                                                         "FEATURE_WRK_SRC"}}}}});
    const std::string scriptMarker = files_.file("post-script-running");
    // Two seconds in, the post-update script says so; it runs 20 s in all.
    const QJsonObject post = offerScript(server_, 8811, "After patching",
                                         "sleep 2\ntouch '" + scriptMarker + "'\nsleep 18\n");
    const struct Moment {
        const char* name;
        int pauseAtMs;   // into the 2 s apply; -1: none
        bool postScript; // SIGTERM 2 s into the post-update script instead
    } moments[] = {{"1.9 s into the apply", 1900, false},
                   {"1.95 s into the apply", 1950, false},
                   {"2.0 s into the apply (its end)", 2000, false},
                   {"2 s into the post-update script", -1, true}};
    int round = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        const QString apply = QString("sr-%1-apply").arg(round);
        const QString scan = QString("sr-%1-scan").arg(round);
        const QString patch = QString("pkg-sr-%1").arg(round);
        ++round;
        const int since = server_.lastRequestId();
        const int appliesBefore = engineRuns().count("os-apply");
        setPolicy(m.postScript ? QJsonObject{{"postUpdateActionSet", post}} : QJsonObject{});
        setApply(patch, 2000, m.pauseAtMs);
        std::remove(scriptMarker.c_str());
        startAgent();
        listJobs(QJsonArray{patchJob(apply, kApply)});
        fetchJobs();
        const std::string moment = m.postScript ? scriptMarker : marker();
        ASSERT_TRUE(waitFor([&] { return exists(moment); }, 60000, 5)) << states() << log();
        signalStop([&] { files_.write("go", "go"); });

        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(apply) >= 1; }, 60000)) << states() << log();
        scanToTheEnd(scan);
        EXPECT_EQ(installedRecordsPosted(server_, patch, since), 1) << "the apply's history was lost or sent twice\n"
                                                                    << log();
        EXPECT_EQ(finals(apply), 1) << states();
        EXPECT_TRUE(taken().value(apply).contains("COMPLETED/SUCCESS")) << states();
        EXPECT_EQ(engineRuns().count("os-apply"), appliesBefore + 1) << "applied again";
        terminateAndWait();
    }
}

// SIGTERM 2 s into the 6 s pre-update script, whether or not a failed
// script stops the update: the engine never runs, and after a restart the
// job's one final is the interrupted one, not the script's failure.
TEST_F(OsPatchStopResultsIntegration, AStopDuringThePreUpdateScriptInterruptsTheJob)
{
    server_.control("POST", "/control/server",
                    QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP",
                                                                                         "FEATURE_WRK_SRC"}}}}});
    const std::string scriptMarker = files_.file("pre-script-running");
    const QJsonObject pre = offerScript(server_, 8812, "Before patching",
                                        "sleep 2\ntouch '" + scriptMarker + "'\nsleep 4\n");
    setApply("pkg-pre", 100, -1);
    int round = 0;
    for (const bool stopWhenFails : {true, false}) {
        SCOPED_TRACE(stopWhenFails ? "stopUpdateWhenPreUpdateActionFails" : "the update goes on after a failure");
        const QString apply = QString("pre-%1-apply").arg(round++);
        const int appliesBefore = engineRuns().count("os-apply");
        setPolicy(QJsonObject{{"stopUpdateWhenPreUpdateActionFails", stopWhenFails}, {"preUpdateActionSet", pre}});
        std::remove(scriptMarker.c_str());
        startAgent();
        listJobs(QJsonArray{patchJob(apply, kApply)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return exists(scriptMarker); }, 60000, 5)) << states() << log();
        signalStop(nullptr);
        // The wait the stop ended is not called a time-out of the script.
        EXPECT_EQ(Corvanta::Test::agentLog(root_, std::string::npos).find("did not end within"), std::string::npos)
            << log();
        EXPECT_EQ(engineRuns().count("os-apply"), appliesBefore) << "the engine ran after the stop";
        EXPECT_EQ(finals(apply), 0) << "a final was sent during the stop: " << states();

        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(apply) >= 1; }, 60000)) << states() << log();
        ASSERT_TRUE(moreJobFetches(3)) << log();
        const QList<QJsonObject> completed = completedReports(apply);
        ASSERT_EQ(completed.size(), 1) << states();
        const QString text = compact(completed.first());
        EXPECT_EQ(completed.first().value("jobResult").toString(), "FAILURE") << text.toStdString();
        EXPECT_TRUE(text.contains("Patch job interrupted.")) << text.toStdString();
        EXPECT_FALSE(text.contains("agent_act_pm_update_pre_script_failed")) << text.toStdString();
        EXPECT_EQ(engineRuns().count("os-apply"), appliesBefore) << "the engine ran";
        terminateAndWait();
    }
}

} // namespace

// ---- a kill instead of a stop: the next start finishes what the kill left ----

namespace {

// The agent killed (SIGKILL) 1 s into a 3 s engine run that is left to end
// by itself: the next start waits for the engine, then ends the job with
// what the engine did (the apply's installed patch reaches the history
// once, the scan's own result), as the agent that started it would have.
// An engine that left no output, or only one of another run (another
// monTime), leaves its job interrupted.
TEST_F(OsPatchStopResultsIntegration, AKillDuringAnEngineRunLeavesWhatTheEngineDidToTheNextStart)
{
    const struct Row {
        const char* name;
        const char* kind;      // the job's source: the apply or the scan
        const char* command;   // the engine's command
        const char* output;    // the stand-in's "output"
        int monTimeOffset;     // of the output written
        const char* final;     // the job's one final
        int installedPosted;   // times the installed record reached the server
    } rows[] = {
        {"an apply whose engine wrote its output", kApply, "os-apply", "write", 0, "COMPLETED/SUCCESS", 1},
        {"a scan whose engine wrote its output", kScan, "os-scan", "write", 0, "COMPLETED/SUCCESS", 0},
        {"an apply whose engine wrote nothing", kApply, "os-apply", "none", 0, "COMPLETED/FAILURE", 0},
        {"an apply whose output is another run's", kApply, "os-apply", "write", -1, "COMPLETED/FAILURE", 0},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString job = QString("kl-%1-job").arg(round);
        const QString scan = QString("kl-%1-scan").arg(round);
        const QString patch = QString("pkg-kl-%1").arg(round);
        ++round;
        const int since = server_.lastRequestId();
        const int runsBefore = engineRuns().count(row.command);
        setApply(patch, 3000, 1000);
        // The step of the row's command, pausing 1 s into its 3 s.
        QJsonObject scenario = QJsonDocument::fromJson(QByteArray::fromStdString(
                                                           Corvanta::Test::readFile(files_.file("scenario.json"))))
                                   .object();
        QJsonObject step = scenario.value("os-apply").toObject();
        step.insert("output", row.output);
        step.insert("monTimeOffset", row.monTimeOffset);
        if (QString(row.command) == "os-scan") {
            const QJsonObject offered{{"identifier", patch}, {"productIdentifier", "debian"}, {"name", patch},
                                      {"title", patch + " 1.0"}, {"impact", "security"}, {"severity", "High"},
                                      {"type", "PATCH"}, {"cveNumbers", QJsonArray{}}, {"status", "APPROVED"},
                                      {"reboot", "false"}};
            step.insert("report", QJsonObject{{"os_patch_scan_report", QJsonObject{{"data", QJsonArray{offered}}}}});
            scenario.insert("os-scan", step);
            scenario.insert("os-apply", QJsonObject());
        } else {
            scenario.insert("os-apply", step);
        }
        files_.write("scenario.json", compact(scenario).toStdString());

        startAgent();
        listJobs(QJsonArray{patchJob(job, row.kind)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return exists(marker()); }, 60000, 5)) << states() << log();
        ASSERT_TRUE(waitFor([&] { return taken().value(job) == QStringList{"STARTED/"}; }, 20000)) << states();
        Corvanta::Test::killAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        files_.write("go", "go"); // the engine goes on, 2 s more

        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(job) >= 1; }, 60000)) << states() << log();
        scanToTheEnd(scan);
        EXPECT_EQ(taken().value(job).join(",").toStdString(), std::string("STARTED/,") + row.final) << states();
        const QList<QJsonObject> completed = completedReports(job);
        ASSERT_EQ(completed.size(), 1) << states();
        EXPECT_EQ(compact(completed.first()).contains("Patch job interrupted."),
                  QString(row.final) == "COMPLETED/FAILURE")
            << compact(completed.first()).toStdString();
        EXPECT_EQ(installedRecordsPosted(server_, patch, since), row.installedPosted) << log();
        if (row.installedPosted > 0) {
            // In the history the agent keeps, once.
            const std::string history = Corvanta::Test::readFile(
                root_.file("opt/CorvantaAgent/programdata/patch/data/jsonoutput-softwarepatch_history_records-os.json"));
            std::size_t seen = 0;
            for (std::size_t at = history.find("\"" + patch.toStdString() + "\""); at != std::string::npos;
                 at = history.find("\"" + patch.toStdString() + "\"", at + 1))
                ++seen;
            EXPECT_GE(seen, 1u) << history;
            EXPECT_EQ(Corvanta::Test::readFile(root_.file("opt/CorvantaAgent/programdata/patch/data/"
                                                          "jsonoutput-softwarepatch-journal-os.json"))
                          .find(patch.toStdString()) != std::string::npos,
                      true);
        }
        // Never run again.
        EXPECT_EQ(engineRuns().count(row.command), runsBefore + 1 + (QString(row.command) == "os-scan" ? 1 : 0))
            << engineRuns().join(",").toStdString();
        terminateAndWait();
    }
}

// The engine package's download held by the server, then SIGTERM: the cut
// download is no failed download. The next start fetches the engine at its
// first scan, which ends COMPLETED SUCCESS, and no "failed to download"
// signal is posted: when no engine is installed yet, and when a new
// release replaces the installed one.
TEST_F(OsPatchStopIntegration, AnEngineDownloadCutByTheStopIsFetchedAgainByTheNextStart)
{
    const struct Row {
        const char* name;
        const char* version;
    } rows[] = {{"first install", "1.0.0"}, {"update", "2.0.0"}};
    const std::string components = root_.file("opt/CorvantaAgent/programdata/components/Trelm");
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString cut = QString("dl-%1-cut").arg(round);
        const QString next = QString("dl-%1-next").arg(round);
        ++round;
        const int since = server_.lastRequestId();
        ASSERT_TRUE(Patch::publishEngine(server_, files_, TRELM_STANDIN_PATH, row.version));
        const QString package = Patch::enginePackagePath(row.version);
        server_.script(QJsonObject{{"path", package}, {"method", "GET"}, {"hold", "engine"}});
        startAgent();
        listJobs(QJsonArray{patchJob(cut, kScan)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return !server_.requests(package, since).isEmpty(); }, 60000)) << log();
        terminateAndWait();
        server_.control("DELETE", "/control/script"); // the gate opens: nothing waits for it
        EXPECT_EQ(engineRuns().count("os-scan"), round - 1) << "a scan ran without its engine";

        const int restart = server_.lastRequestId();
        startAgent();
        listJobs(QJsonArray{patchJob(cut, kScan), patchJob(next, kScan)});
        fetchJobs();
        ASSERT_TRUE(waitFor([&] { return finals(next) >= 1; }, 60000)) << states() << log();
        EXPECT_EQ(taken().value(next).join(",").toStdString(), "STARTED/,COMPLETED/SUCCESS") << states() << log();
        EXPECT_FALSE(server_.requests(package, restart).isEmpty()) << "the engine was not fetched again";
        EXPECT_EQ(::access((components + "/Trelm_" + row.version + "_Linux_amd64.zip").c_str(), F_OK), 0);
        EXPECT_EQ(Corvanta::Test::bodiesContaining(server_, "/ws/agent/signal", "COMPONENT_FAILED_TO_DOWNLOAD", since), 0)
            << log();
        terminateAndWait();
    }
}

} // namespace

// ---- OS patch data the server took while storage refused writes ----

namespace {

const std::string kPatchData = "opt/CorvantaAgent/programdata/patch/data";
const std::string kUnsentName = "jsonoutput-softwarepatch-unsent-os.json";

class OsPatchTakenDataIntegration : public OsPatchStopResultsIntegration {
protected:
    void TearDown() override
    {
        OsPatchStopResultsIntegration::TearDown();
        Corvanta::Test::killAgent(holder_);
    }
    // A process holding a mount namespace in which the patch data folder is
    // a small tmpfs of its own; agents are started into it. False when the
    // kernel refuses.
    bool holdDataFolder()
    {
        if (::geteuid() != 0)
            return false;
        Corvanta::Test::makeDirs(root_.file(kPatchData));
        holder_.setProcessChannelMode(QProcess::MergedChannels);
        holder_.start("unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=2m,mode=0700 none \"$1\" || exit 90; echo ready; "
                                  "exec sleep 900",
                                  "sh", QString::fromStdString(root_.file(kPatchData))});
        return holder_.waitForReadyRead(10000) && holder_.readAll().contains("ready");
    }
    // The patch data folder as the agent sees it.
    std::string dataFolder() const
    {
        return "/proc/" + std::to_string(holder_.processId()) + "/root" + root_.file(kPatchData);
    }
    void startAgentInHolder()
    {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const QString& k : scenario_.keys())
            env.insert(k, scenario_.value(k));
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")), QIODevice::Append);
        const int since = server_.lastRequestId();
        agent_.start("nsenter", {"-t", QString::number(holder_.processId()), "-m",
                                 QStringLiteral(CORVANTA_AGENT_BINARY)});
        ASSERT_TRUE(agent_.waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return jobFetches(since) > 0; }, 60000)) << log();
    }
    // Fills the data folder to the last byte; false when it still takes a
    // write.
    bool fillDataFolder()
    {
        {
            std::ofstream filler(dataFolder() + "/filler", std::ios::binary);
            const std::string block(64 * 1024, 'f');
            while (filler.write(block.data(), block.size()))
                ;
        }
        std::ofstream more(dataFolder() + "/more", std::ios::binary);
        const std::string block(4096, 'm');
        more.write(block.data(), block.size());
        more.flush();
        return !more.good();
    }
    void emptyDataFolder()
    {
        std::remove((dataFolder() + "/filler").c_str());
        std::remove((dataFolder() + "/more").c_str());
    }
    int linesWith(const std::string& what) const
    {
        const std::string text = Corvanta::Test::agentLog(root_, std::string::npos);
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    QProcess holder_;
};

} // namespace

// An apply's data post is refused (kept as unsent data); the patch data
// folder fills; the server takes the next post, and neither the record files
// nor the unsent data's "taken" can be rewritten. The data goes once: not
// again at the later polls, nor at a start on the full storage, nor at a
// start once it has room, nor with the next scan.
TEST_F(OsPatchTakenDataIntegration, DataTheServerTookOnAFullStorageIsPostedOnce)
{
    if (!holdDataFolder())
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    const QString patch = "pkg-taken-on-full";
    setPolicy(QJsonObject{});
    setApply(patch, 300, -1);
    server_.script(QJsonObject{{"path", "/ws/agent/submit/data"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    const int since = server_.lastRequestId();
    ASSERT_NO_FATAL_FAILURE(startAgentInHolder());
    listJobs(QJsonArray{patchJob("taken-on-full-apply", kApply)});
    fetchJobs();
    ASSERT_TRUE(waitFor([&] { return finals("taken-on-full-apply") >= 1; }, 60000)) << states() << log();
    // Refused, and kept as unsent.
    ASSERT_TRUE(waitFor([&] { return installedRecordsPosted(server_, patch, since) >= 1 &&
                                     exists(dataFolder() + "/" + kUnsentName); },
                        60000))
        << log();

    ASSERT_TRUE(fillDataFolder()) << "the patch data folder is not full";
    const int taken = server_.lastRequestId();
    const int failedWrites = linesWith("Failed to write patch log records to disk");
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return installedRecordsPosted(server_, patch, taken) >= 1; }, 60000)) << log();
    ASSERT_TRUE(waitFor([&] { return linesWith("Failed to write patch log records to disk") > failedWrites; }, 20000))
        << log();
    ASSERT_TRUE(moreJobFetches(6)) << log();
    EXPECT_EQ(installedRecordsPosted(server_, patch, taken), 1) << "posted again by a later poll";

    // A start on the full storage, then one with room, then a scan.
    terminateAndWait();
    ASSERT_NO_FATAL_FAILURE(startAgentInHolder());
    ASSERT_TRUE(moreJobFetches(4)) << log();
    EXPECT_EQ(installedRecordsPosted(server_, patch, taken), 1) << "posted again by a start on the full storage";
    terminateAndWait();
    emptyDataFolder();
    ASSERT_NO_FATAL_FAILURE(startAgentInHolder());
    ASSERT_TRUE(waitFor([&] { return !exists(dataFolder() + "/" + kUnsentName); }, 30000))
        << "the unsent data stays\n" << log();
    scanToTheEnd("taken-on-full-scan");
    EXPECT_EQ(installedRecordsPosted(server_, patch, taken), 1) << "posted again once the storage had room";
    EXPECT_EQ(installedRecordsPosted(server_, patch, since), 2) << "the refused post, then the taken one";
}

// A folder at the unsent data's name (left by another run, or made by
// someone else): it is named once, and its removal is tried under the
// back-off and named once, however many polls pass.
TEST_F(OsPatchStopIntegration, AFolderAtTheUnsentDataNameIsNamedOnceAndTriedUnderTheBackOff)
{
    const std::string folder = root_.file(kPatchData + "/" + kUnsentName);
    Corvanta::Test::makeDirs(folder);
    Corvanta::Test::writeFile(folder + "/inside", "someone's");
    startAgent();
    ASSERT_TRUE(moreJobFetches(10)) << log(); // five seconds of polls, at least
    const std::string text = Corvanta::Test::agentLog(root_, std::string::npos);
    const auto count = [&text](const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("The unsent OS patch data cannot be read"), 1) << log();
    EXPECT_LE(count("Removing the unsent OS patch data cannot be stored"), 1) << log();
    EXPECT_EQ(count("Posting the OS patch data that the server has not taken yet"), 0) << log();
}
