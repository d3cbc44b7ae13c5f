// The Linux flows of the OS patch worker on a scripted engine: the scan and
// its sorting, the apply and its outcome, pre-update scripts, maintenance
// mode, a heartbeat inside the pre-update wait, the ad hoc, automation and
// scheduled runs, the reboot decisions and the package-manager texts.

#include "ospatch_fixture.h"

#include "agentlib/core/awptree.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include "agent-common/private_files.h"
#include "agent-common/process/run_marks.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "agent-common/storage/run_ledger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QResource>

#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace Corvanta::Test::OsPatch {
namespace {

using Common::PatchManagement::PatchManagementJob;
using Common::PatchManagement::PatchType;
using Common::PatchManagement::PMPatchMgmtLogRecord;
using Common::PatchManagement::TrelmApprovalStatus;
using Common::PatchManagement::TrelmInstallStatus;
using Common::PatchManagement::TrelmOsApplyPatch;
using Common::PatchManagement::TrelmOsScanPatch;
using ::testing::HasSubstr;
namespace MM = Common::MaintenanceMode;

TrelmOsScanPatch offered(const std::string& id, TrelmApprovalStatus approval)
{
    TrelmOsScanPatch p;
    p.identifier = id;
    p.productIdentifier = "debian";
    p.name = id;
    p.title = id + " title";
    p.severity = "High";
    p.type = PatchType::Patch;
    p.status = approval;
    p.reboot = "false";
    return p;
}

TrelmOsApplyPatch tried(const std::string& id, TrelmInstallStatus status, int error = 0)
{
    TrelmOsApplyPatch p;
    p.identifier = id;
    p.name = id;
    p.title = id + " title";
    p.type = PatchType::Patch;
    p.status = status;
    p.error = {error, error ? "dpkg error" : ""};
    p.installDate = "1700000100";
    return p;
}


std::shared_ptr<PatchManagementJob> serverJob(const char* uid, const char* source,
                                              const char* status = "START_REQUESTED",
                                              std::vector<std::string> patches = {})
{
    nlohmann::json j{{"jobUid", uid}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", status}, {"sourceUid", source}};
    if (!patches.empty())
        j["content"] = {{"patchesToApply", patches}};
    return std::make_shared<PatchManagementJob>(VR_TRACER("test"), j);
}

// (status, result) of the updates, in order.
std::vector<std::string> states(FakeInternet& net)
{
    std::vector<std::string> out;
    for (const auto& job : net.jobUpdates())
        out.push_back(job.value("jobStatus", "") + "/" + job.value("jobResult", "") + " " +
                      job["data"]["message"]["code"].get<std::string>());
    return out;
}

class OsPatchLinuxTest : public OsPatchFixture {
protected:
    void SetUp() override
    {
        OsPatchFixture::SetUp();
        giveConfig(configAnswer(true));
        ASSERT_TRUE(d().isOsSupported());
        ASSERT_TRUE(d().isEnvironmentReady());
        internet->clear();
    }
    void writeHistory(const std::vector<PMPatchMgmtLogRecord>& records)
    {
        Common::PatchManagement::writeHistoryRecords(records, d().historyPath());
    }
};

TEST_F(OsPatchLinuxTest, ScanSortsAndJournalsStillOfferedPatches)
{
    TrelmOsScanReport report;
    for (auto p : {offered("a", TrelmApprovalStatus::APPROVED), offered("m", TrelmApprovalStatus::MANUAL),
                   offered("r", TrelmApprovalStatus::REJECTED), offered("u", TrelmApprovalStatus::UNKNOWN)})
        report.patches[p.identifier] = p;
    engine->scans = {report};
    PMPatchMgmtLogRecord installed;
    installed.identifier = "a";
    installed.title = "a title";
    installed.status = "INSTALLED";
    writeHistory({installed});

    OSPatchWorkerPrivate::PatchMap available, failed;
    OSPatchWorkerPrivate::Outcomes rejected;
    ASSERT_TRUE(d().scan(available, rejected, failed));
    EXPECT_EQ(available.size(), 3u);
    EXPECT_EQ(available.count("u"), 0u);
    EXPECT_EQ(rejected, (OSPatchWorkerPrivate::Outcomes{{"r", "REJECTED"}}));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.at("a").resultStatus, "FAILED");
    EXPECT_EQ(engine->calls.back(), "os-scan deb");

    // The job: started and completed updates, "a" journaled as FAILED, data sent.
    auto job = PatchManagementJob::create(VR_TRACER("t"), OSPatchWorkerPrivate::ScanSourceUid, 1);
    EXPECT_TRUE(d().ProcessScanJob(job, true));
    EXPECT_EQ(states(*internet), (std::vector<std::string>{"STARTED/ agent_act_pm_scan_started_automation",
                                                          "COMPLETED/SUCCESS agent_act_pm_scan_complete"}));
    EXPECT_FALSE(d().isJobRunning());
    const std::string journal = [&] {
        QFile f(QString::fromStdString(d().journalPath()));
        f.open(QIODevice::ReadOnly);
        return f.readAll().toStdString();
    }();
    EXPECT_THAT(journal, HasSubstr(R"("identifier":"a")"));
    EXPECT_THAT(journal, HasSubstr(R"("status":"FAILED")"));
    EXPECT_TRUE(::readJournal(d().journalPath()).empty()) << "FAILED records read as gone";
    EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").size(), 1u);

    // An empty successful scan still submits (the patch data changed: all gone).
    internet->clear();
    engine->scans = {TrelmOsScanReport{}};
    EXPECT_TRUE(d().ProcessScanJob(PatchManagementJob::create(VR_TRACER("t"), OSPatchWorkerPrivate::ScanSourceUid, 1), false));
    EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").size(), 1u);

    // A wrong kind is refused without an update.
    internet->clear();
    EXPECT_FALSE(d().ProcessScanJob(serverJob("x", OSPatchWorkerPrivate::ApplySourceUid), false));
    EXPECT_TRUE(internet->jobUpdates().empty());
}

TEST_F(OsPatchLinuxTest, ApplyOutcomes)
{
    struct Case {
        const char* name;
        std::vector<TrelmOsApplyPatch> tried;
        const char* status; // job state
        const char* result;
        bool submitted;
    };
    const Case cases[] = {
        {"all installed", {tried("p1", TrelmInstallStatus::INSTALLED), tried("p2", TrelmInstallStatus::INSTALLED)},
         "START_REQUESTED", "COMPLETED/SUCCESS agent_act_3pp_applying_completed", true},
        {"one failed", {tried("p1", TrelmInstallStatus::INSTALLED), tried("p2", TrelmInstallStatus::FAILED, 100)},
         "START_REQUESTED", "COMPLETED/FAILURE agent_act_3pp_applying_completed", true},
        {"nothing applied", {}, "START_REQUESTED", "COMPLETED/SUCCESS agent_act_3pp_applying_completed", false},
        {"interrupted", {tried("p1", TrelmInstallStatus::INSTALLED)}, "STARTED",
         "COMPLETED/FAILURE agent_act_pm_update_failed_err", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        internet->clear();
        TrelmOsApplyResult result;
        for (const auto& p : c.tried)
            result.apply.patches[p.identifier] = p;
        engine->applies = {result};
        auto job = serverJob(c.name, OSPatchWorkerPrivate::ApplySourceUid, c.status);
        bool reboot = true;
        d().ProcessApplyJob(job, reboot, false);
        EXPECT_FALSE(reboot);
        const auto s = states(*internet);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), c.result);
        EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").empty(), !c.submitted);
        EXPECT_FALSE(d().isJobRunning());
    }
    // The counts of the second case.
    internet->clear();
    TrelmOsApplyResult result;
    result.apply.patches["p1"] = tried("p1", TrelmInstallStatus::INSTALLED);
    result.apply.patches["p2"] = tried("p2", TrelmInstallStatus::FAILED, 100);
    engine->applies = {result};
    bool reboot = false;
    rebootPending = false;
    d().ProcessApplyJob(serverJob("K", OSPatchWorkerPrivate::ApplySourceUid), reboot, false);
    const auto last = internet->jobUpdates().back();
    EXPECT_EQ(last["data"]["message"]["params"], (nlohmann::json{{"applied_count", "1"}, {"failed_count", "1"}}));
    EXPECT_EQ(last["activityStatus"], "PATCH_MANAGEMENT_APPLY_PATCH_COMPLETED");

    // A pending reboot is reported and handed back.
    internet->clear();
    TrelmOsApplyResult one;
    one.apply.patches["p1"] = tried("p1", TrelmInstallStatus::INSTALLED);
    engine->applies = {one};
    rebootPending = true;
    d().ProcessApplyJob(serverJob("L", OSPatchWorkerPrivate::ApplyNowSourceUid, "START_REQUESTED", {"p1"}), reboot, false);
    EXPECT_TRUE(reboot);
    EXPECT_EQ(states(*internet).back(), "COMPLETED/SUCCESS agent_act_pm_update_complete_reboot");
    EXPECT_EQ(internet->jobUpdates().back()["activityStatus"], "PATCH_MANAGEMENT_APPLY_NOW_PATCH_COMPLETED");
}

TEST_F(OsPatchLinuxTest, ApplyNowWithoutPatchesIsClosedAsFailed)
{
    giveConfig(configAnswer(true, R"({"updateSchedule":{"maintenanceMode":{"enabled":true,"disabledOptions":["PATCHING"]}}})"));
    ScopedDistress distress;
    LogCapture log;
    bool reboot = false;
    EXPECT_FALSE(d().ProcessApplyJob(serverJob("N", OSPatchWorkerPrivate::ApplyNowSourceUid), reboot, false));
    EXPECT_EQ(distress->codes(), (std::vector<std::string>{"APPLYNOW_JOB_WITHOUT_PATCHES_FILTER"}));
    EXPECT_THAT(log.text(), HasSubstr("Adding patches filter: 0"));
    EXPECT_EQ(states(*internet), (std::vector<std::string>{"STARTED/ agent_act_pm_update_started",
                                                          "COMPLETED/FAILURE agent_act_pm_update_failed_err"}));
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 0);
    // The job's maintenance entry was opened and is closed again.
    EXPECT_TRUE(MM::MaintenanceConfigManager::instance()->liveConfigs().empty());
    EXPECT_EQ(MM::MaintenanceConfigManager::instance()->disabledConfigs().size(), 1u);
    EXPECT_FALSE(d().isJobRunning());
}

TEST_F(OsPatchLinuxTest, PreUpdateScript)
{
    struct Case {
        const char* name;
        bool queued, succeeded, blocked, stopOnFailure;
        bool applied;
    };
    const Case cases[] = {
        {"failed and stop", true, false, false, true, false},
        {"failed, go on", true, false, false, false, true},
        {"blocked by maintenance", true, false, true, true, true},
        {"not queued", false, false, false, false, false},
        {"succeeded", true, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string control = std::string(R"({"prePostPatchActionScript":{"stopUpdateWhenPreUpdateActionFails":)") +
                                    (c.stopOnFailure ? "true" : "false") +
                                    R"(,"preUpdateActionSet":{"name":"pre","scripts":[{"scriptId":"s1"}]}}})";
        giveConfig(configAnswer(true, control));
        ASSERT_TRUE(worker->config().policy.preUpdateActionSet.enabled) << control;
        internet->clear();
        engine->calls.clear();
        prePost = [&c](bool& ok, bool& blocked) {
            ok = c.succeeded;
            blocked = c.blocked;
            return c.queued;
        };
        bool reboot = false;
        EXPECT_EQ(d().ProcessApplyJob(serverJob(c.name, OSPatchWorkerPrivate::ApplySourceUid), reboot, false), c.applied);
        EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), c.applied ? 1 : 0);
        const auto s = states(*internet);
        ASSERT_EQ(s.size(), 2u);
        if (!c.applied)
            EXPECT_EQ(s.back(), "COMPLETED/FAILURE agent_act_pm_update_pre_script_failed");
    }
}

TEST_F(OsPatchLinuxTest, MaintenanceModeBlocksApplyAndScan)
{
    std::string error;
    MM::MaintenanceConfigSettings window;
    window.type = MM::MaintenanceModeType::AUTOMATION;
    window.disabledOptions = static_cast<MM::MaintenanceFlags>(MM::MaintenanceModeOption::PATCHING);
    window.startTime = 1;
    window.uid = "w";
    ASSERT_TRUE(MM::MaintenanceConfigManager::instance()->AddConfig(window, error)) << error;

    bool reboot = false;
    EXPECT_FALSE(d().ProcessApplyJob(serverJob("A", OSPatchWorkerPrivate::ApplySourceUid), reboot, false));
    d().processJobs(QByteArray::fromStdString(
        nlohmann::json{{"resultCode", "SUCCESS"},
                       {"jobs", {{{"jobUid", "S"}, {"jobStatus", "START_REQUESTED"}, {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}}}}}
            .dump()));
    d().processAdHocJobs();
    const auto updates = internet->jobUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["message"], "OS patch job blocked by Maintenance Mode");
    EXPECT_EQ(updates[0]["data"]["message"]["params"]["action"], "OS Patching");
    EXPECT_EQ(updates[1]["message"], "OS scan job blocked by Maintenance Mode");
    EXPECT_EQ(updates[1]["data"]["message"]["params"]["action"], "OS Patch Scan");
    EXPECT_EQ(updates[1]["jobResult"], "FAILURE");
    EXPECT_TRUE(engine->calls.empty());
    LogCapture log;
    d().checkScheduledScan();
    EXPECT_THAT(log.text(), HasSubstr("MaintenanceMode blocking scheduled patch scan"));
}

TEST_F(OsPatchLinuxTest, HeartbeatInsidePreUpdateWaitReturnsAtOnce)
{
    giveConfig(configAnswer(true, R"({"prePostPatchActionScript":{"preUpdateActionSet":{"name":"pre","scripts":[{"scriptId":"s"}]}}})"));
    internet->documents["/ws/agent/job/patch_management/0"] =
        nlohmann::json{{"resultCode", "SUCCESS"},
                       {"jobs", {{{"jobUid", "H"}, {"jobStatus", "START_REQUESTED"}, {"sourceUid", OSPatchWorkerPrivate::ApplySourceUid}}}}}
            .dump();
    internet->clear();
    int nested = 0;
    prePost = [&](bool& ok, bool&) {
        // What the nested event loop of the real wait may deliver.
        ++nested;
        worker->tick();
        ok = true;
        return true;
    };
    worker->tick();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 1);
    EXPECT_EQ(states(*internet).back(), "COMPLETED/SUCCESS agent_act_3pp_applying_completed");
    EXPECT_EQ(internet->gets.size(), 1u) << "the nested heartbeat fetched nothing";
}

// An engine failure ends the pass: the failed job is closed, the jobs
// behind it get no report from that pass and run at the next fetch (the
// failed one is not run again).
TEST_F(OsPatchLinuxTest, AdHocPassLeavesTheJobsBehindAFailedOneForTheNextFetch)
{
    TrelmOsApplyResult broken;
    broken.apply.error = {7, "engine broke"};
    engine->applies = {broken, TrelmOsApplyResult{}};
    nlohmann::json jobs = nlohmann::json::array();
    for (const char* uid : {"1", "2", "3"})
        jobs.push_back({{"jobUid", uid}, {"jobStatus", "START_REQUESTED"}, {"sourceUid", OSPatchWorkerPrivate::ApplySourceUid}});
    const QByteArray listed =
        QByteArray::fromStdString(nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", jobs}}.dump());
    d().processJobs(listed);
    d().processAdHocJobs();
    auto last = [&] {
        std::map<std::string, std::string> out;
        for (const auto& u : internet->jobUpdates())
            out[u["jobUid"]] = u["jobStatus"].get<std::string>() + "/" + u.value("jobResult", "");
        return out;
    };
    EXPECT_EQ(last(), (std::map<std::string, std::string>{{"1", "COMPLETED/FAILURE"}}));
    EXPECT_EQ(internet->jobUpdates().back()["data"]["message"]["params"]["error"], "engine broke");
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 1);
    EXPECT_TRUE(d().jobTable().empty());
    EXPECT_FALSE(d().isJobRunning());

    // Still listed: the two left behind are queued again and run.
    d().processJobs(listed);
    EXPECT_EQ(d().jobTable().size(), 2u);
    d().processAdHocJobs();
    EXPECT_EQ(last(), (std::map<std::string, std::string>{
                          {"1", "COMPLETED/FAILURE"}, {"2", "COMPLETED/SUCCESS"}, {"3", "COMPLETED/SUCCESS"}}));
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 3);
}

TEST_F(OsPatchLinuxTest, AutomationRunsTheApplyOnlyAndClearsBoth)
{
    worker->scanRequested = true;
    worker->applyRequested = true;
    LogCapture log;
    d().processAdHocJobs();
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 1);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-scan deb"), 0);
    EXPECT_FALSE(worker->scanRequested.load());
    EXPECT_FALSE(worker->applyRequested.load());
    EXPECT_EQ(states(*internet).front(), "STARTED/ agent_act_pm_update_started_automation");
    EXPECT_THAT(log.text(), HasSubstr("Examining ad hoc jobs."));
    EXPECT_THAT(log.text(), HasSubstr("Done with 0 ad hoc jobs."));

    // A scan request alone runs the scan; a failing engine still closes it.
    internet->clear();
    TrelmOsScanReport broken;
    broken.error = {3, "no repo"};
    engine->scans = {broken};
    worker->scanRequested = true;
    d().processAdHocJobs();
    EXPECT_EQ(states(*internet).back(), "COMPLETED/FAILURE agent_act_pm_scan_failed_err");
    EXPECT_FALSE(worker->scanRequested.load());
    EXPECT_FALSE(d().isJobRunning());
}

// A request granted while an automation job runs (the automation was told
// it was granted) is not cleared with the one that runs: the next tick runs
// it.
TEST_F(OsPatchLinuxTest, AnAutomationRequestGrantedDuringAnAutomationRunRunsAtTheNextTick)
{
    const struct Case {
        const char* name;
        bool firstApply;
        bool duringApply; // what is asked for while the first job runs
        const char* second;
    } cases[] = {{"apply during a scan", false, true, "os-apply deb"},
                 {"scan during an apply", true, false, "os-scan deb"},
                 {"apply during an apply", true, true, "os-apply deb"}};
    // The engine's scan and apply runs (without its installs).
    auto runs = [&] {
        std::vector<std::string> out;
        for (const std::string& call : engine->calls)
            if (call.rfind("os-", 0) == 0)
                out.push_back(call);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->calls.clear();
        std::atomic<bool>& during = c.duringApply ? worker->applyRequested : worker->scanRequested;
        engine->duringScan = [&] { during = true; };
        engine->duringApply = [&] { during = true; };
        const char* first = c.firstApply ? "os-apply deb" : "os-scan deb";
        (c.firstApply ? worker->applyRequested : worker->scanRequested) = true;
        d().processAdHocJobs();
        EXPECT_EQ(runs(), std::vector<std::string>{first});
        EXPECT_TRUE(during.load()) << "the request granted during the run was cleared";
        engine->duringScan = nullptr;
        engine->duringApply = nullptr;
        d().processAdHocJobs();
        EXPECT_EQ(runs(), (std::vector<std::string>{first, c.second}));
        EXPECT_FALSE(worker->scanRequested.load());
        EXPECT_FALSE(worker->applyRequested.load());
        d().processAdHocJobs();
        EXPECT_EQ(runs().size(), 2u) << "a request ran twice";
    }
}

TEST_F(OsPatchLinuxTest, ScheduledRuns)
{
    const std::int64_t start = 1767225600; // 2026-01-01T00:00:00Z
    std::int64_t clock = start;
    d().setClock([&clock] { return clock; });

    // Disabled schedules have no next run (0) and never start.
    giveConfig(configAnswer(true, R"({"scanSchedule":{"scheduleType":"NONE"},"updateSchedule":{"scheduleType":"NONE"}})"));
    EXPECT_EQ(d().GetNextScheduledTime(start, worker->config().policy.updateSchedule, true, false), 0);
    for (std::int64_t later : {start, start + 86400 * 30}) {
        clock = later;
        d().checkScheduledApply();
        d().checkScheduledScan();
    }
    EXPECT_TRUE(engine->calls.empty());
    clock = start;
    giveConfig(configAnswer(true));

    const auto policy = worker->config().policy;
    const std::int64_t nextApply = d().GetNextScheduledTime(start, policy.updateSchedule, false, false);
    const std::int64_t nextScan = d().GetNextScheduledTime(start, policy.scanSchedule, false, true);
    ASSERT_GT(nextApply, start);
    ASSERT_GT(nextScan, start);
    LogCapture log;

    // Not yet due: nothing starts.
    d().checkScheduledApply();
    d().checkScheduledScan();
    EXPECT_TRUE(engine->calls.empty());

    // Due while another job runs: missed, with the next time as a number.
    clock = nextApply;
    d().setJobRunning(true);
    d().checkScheduledApply();
    EXPECT_THAT(log.text(), HasSubstr("Cannot execute scheduled apply due to other jobs running. Next apply time: " +
                                      std::to_string(nextApply)));
    clock = nextScan;
    d().checkScheduledScan();
    EXPECT_THAT(log.text(), HasSubstr("Cannot execute scheduled scan due to other jobs running. Next scan time: " +
                                      std::to_string(nextScan)));
    d().setJobRunning(false);
    EXPECT_TRUE(engine->calls.empty());

    // Due (next == now): the apply runs and the next run moves on.
    clock = nextApply;
    d().checkScheduledApply();
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 1);
    EXPECT_THAT(log.text(), HasSubstr("Scheduled apply complete, no reboot needed."));
    EXPECT_GT(d().GetNextScheduledTime(clock, policy.updateSchedule, false, false), nextApply);
    clock = nextScan;
    d().checkScheduledScan();
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-scan deb"), 1);
    EXPECT_GT(d().GetNextScheduledTime(clock, policy.scanSchedule, false, true), nextScan);

    // An engine failure in a scheduled scan closes its job and still moves on.
    TrelmOsScanReport broken;
    broken.error = {5, "mirror down"};
    engine->scans = {broken};
    internet->clear();
    clock = d().GetNextScheduledTime(clock, policy.scanSchedule, false, true);
    d().checkScheduledScan();
    EXPECT_THAT(log.text(), HasSubstr("Scheduled scan failed: mirror down"));
    EXPECT_EQ(states(*internet).back(), "COMPLETED/FAILURE agent_act_pm_scan_failed_err");
    EXPECT_FALSE(d().isJobRunning());
}

// The agent's reboot script, loaded only for the test that needs it.
class ScopedRebootScript {
public:
    ScopedRebootScript() { loaded_ = QResource::registerResource(QStringLiteral(OSPATCH_REBOOT_RCC)); }
    ~ScopedRebootScript()
    {
        if (loaded_)
            QResource::unregisterResource(QStringLiteral(OSPATCH_REBOOT_RCC));
    }
    bool loaded() const { return loaded_; }

private:
    bool loaded_ = false;
};

TEST_F(OsPatchLinuxTest, RebootDecisions)
{
    ScopedRebootScript script;
    ASSERT_TRUE(script.loaded());
    struct Case {
        const char* loggedIn;
        const char* loggedOut;
        const char* who;
        bool reboots;
        const char* activity; // nullptr: none
    };
    const Case cases[] = {
        {"AUTO_REBOOT", "NONE", "root pts/0 2026-01-01 10:00 . 123\n", true, nullptr},
        {"AUTO_REBOOT", "ON_SCHEDULE", "", false, "agent_act_pm_usr_out_cannot_reboot"},
        {"PROMPT", "REBOOT_IMMEDIATELY", "anna tty2 2026-01-01 10:00 old 99\n", false, "agent_act_pm_usr_in_cannot_reboot"},
        {"PROMPT", "REBOOT_IMMEDIATELY", "", true, nullptr},
        {"NONE", "NONE", "", false, "agent_act_pm_reboot_manual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loggedIn) + "/" + c.loggedOut + "/" + c.who);
        giveConfig(configAnswer(true, std::string(R"({"rebootSettings":{"userLoggedIn":{"rebootAction":")") + c.loggedIn +
                                          R"("},"userNotLoggedIn":{"rebootAction":")" + c.loggedOut + R"("}}})"));
        ScopedFakeCommands commands;
        commands->on("who", {"-u"}, FakeAnswer::output(c.who));
        QString scriptText;
        commands->onProgram("/usr/bin/env", [&scriptText](const FakeCall& call) {
            QFile f(call.arguments.value(1));
            f.open(QIODevice::ReadOnly);
            scriptText = QString::fromUtf8(f.readAll());
            return FakeAnswer::output("System will be restarted shortly. ");
        });
        LogCapture log;
        activities.clear();
        d().processReboot();
        const auto runs = commands->callsOf("/usr/bin/env");
        EXPECT_EQ(runs.size(), c.reboots ? 1u : 0u);
        if (c.reboots) {
            ASSERT_EQ(runs[0].arguments.size(), 2);
            EXPECT_EQ(runs[0].arguments[0], "bash");
            EXPECT_TRUE(runs[0].arguments[1].startsWith(QString::fromStdString(settings.root().path())))
                << runs[0].arguments[1].toStdString();
            EXPECT_TRUE(scriptText.contains("shutdown -r +2"));
            EXPECT_FALSE(QFile::exists(runs[0].arguments[1])) << "the script copy is removed";
            EXPECT_THAT(log.text(), HasSubstr("Reboot script complete"));
        }
        EXPECT_EQ(activities, c.activity ? std::vector<std::string>{c.activity} : std::vector<std::string>{});
    }
}

TEST(OsPatchTextsTest, PackageManagerTexts)
{
    EXPECT_EQ(OSPatchWorkerPrivate::packageManagerErrorText(0), "Unable To Access Package Manager");
    EXPECT_EQ(OSPatchWorkerPrivate::packageManagerErrorText(1), "Process Crashed During Package Manager Access");
    EXPECT_EQ(OSPatchWorkerPrivate::packageManagerErrorText(2), "Unable To Acquire Package Manager Lock 2");
    EXPECT_EQ(OSPatchWorkerPrivate::packageManagerErrorText(7), "Package Manager Access Failed 7");
}

TEST_F(OsPatchLinuxTest, ScriptRun)
{
    ScopedFakeCommands commands;
    commands->on("which", {"bash"}, FakeAnswer::output("/usr/bin/bash\n"));
    commands->on("which", {"zsh"}, FakeAnswer::exit(1));
    commands->on("/usr/bin/env", {"bash", "/x.sh"}, FakeAnswer::output("a\nb\n", "e\n"));
    commands->on("/usr/bin/env", {"bash", "/crash.sh"}, FakeAnswer::signal(11));
    QString out;
    EXPECT_TRUE(d().executeScript({"bash", "/x.sh"}, "bash", out));
    EXPECT_EQ(out, "abe");
    out.clear();
    EXPECT_FALSE(d().executeScript({"zsh", "/x.sh"}, "zsh", out));
    EXPECT_EQ(out, "zsh is not installed zsh /x.sh");
    out.clear();
    EXPECT_FALSE(d().executeScript({"bash", "/crash.sh"}, "bash", out));
    EXPECT_EQ(out, "Error executing script bash /crash.sh : Process Crashed During Package Manager Access");
}

} // namespace
} // namespace Corvanta::Test::OsPatch

namespace Corvanta::Test::OsPatch {
namespace {

std::string jobsAnswer(const std::vector<std::pair<const char*, const char*>>& jobs)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [uid, source] : jobs)
        list.push_back({{"jobUid", uid}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", "START_REQUESTED"},
                        {"sourceUid", source}});
    return nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", list}}.dump();
}

// uid -> its updates' "status/result", in order.
std::map<std::string, std::vector<std::string>> updatesByJob(FakeInternet& net)
{
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& u : net.jobUpdates())
        out[u["jobUid"]].push_back(u["jobStatus"].get<std::string>() + "/" + u.value("jobResult", ""));
    return out;
}

TEST_F(OsPatchLinuxTest, AJobListedAgainWhileItsPassRunsOrAfterItEndedRunsOnce)
{
    const std::string answer =
        jobsAnswer({{"j1-scan", OSPatchWorkerPrivate::ScanSourceUid}, {"j2-apply", OSPatchWorkerPrivate::ApplySourceUid}});
    // The server still lists both jobs while each runs (a push between the
    // jobs of the pass, and one inside each engine run).
    int pushes = 0;
    auto push = [&] {
        ++pushes;
        d().processJobs(QByteArray::fromStdString(answer));
    };
    engine->duringScan = push;
    engine->duringApply = push;
    d().processJobs(QByteArray::fromStdString(answer));
    d().processAdHocJobs();
    EXPECT_EQ(pushes, 2);
    EXPECT_TRUE(d().jobTable().empty()) << "a job of the running pass was queued again";

    // An answer the server made before it had the final reports.
    d().processJobs(QByteArray::fromStdString(answer));
    EXPECT_TRUE(d().jobTable().empty()) << "a job that ended was queued again";
    d().processAdHocJobs();

    const std::map<std::string, std::vector<std::string>> expected{
        {"j1-scan", {"STARTED/", "COMPLETED/SUCCESS"}}, {"j2-apply", {"STARTED/", "COMPLETED/SUCCESS"}}};
    EXPECT_EQ(updatesByJob(*internet), expected);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-scan deb"), 1);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 1);

    // A new job is taken as before.
    d().processJobs(QByteArray::fromStdString(jobsAnswer({{"j3-apply", OSPatchWorkerPrivate::ApplySourceUid}})));
    EXPECT_EQ(d().jobTable().size(), 1u);
}

// Every job that ended is refused while the server lists it, whatever the
// number of jobs since (past the bound of an in-memory memory: 1,100 jobs),
// and a new worker on the same data (a restart) refuses them too.
TEST_F(OsPatchLinuxTest, EndedJobsAreRefusedWhateverTheirNumber)
{
    const std::size_t n = 1100;
    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string uid = "e" + std::to_string(i);
        d().UpdateJob(serverJob(uid.c_str(), OSPatchWorkerPrivate::ScanSourceUid), "done", "COMPLETED", "SUCCESS", "");
        listed.push_back({{"jobUid", uid}, {"jobStatus", "START_REQUESTED"}, {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}});
    }
    const QByteArray answer = QByteArray::fromStdString(nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", listed}}.dump());
    EXPECT_TRUE(d().isTakenOrEnded("e0"));
    EXPECT_TRUE(d().isTakenOrEnded("e" + std::to_string(n - 1)));
    EXPECT_FALSE(d().isTakenOrEnded("never-listed"));
    d().processJobs(answer);
    EXPECT_TRUE(d().jobTable().empty()) << "an ended job was queued again";
    // The server took every final report: once its lists leave a job out
    // (five lists spanning an hour; one list is not enough), the ledger lets
    // go of it.
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    ASSERT_NE(d().runLedger(), nullptr);
    EXPECT_EQ(d().runLedger()->size(), n);
    d().processJobs(QByteArray::fromStdString(jobsAnswer({{"e0", OSPatchWorkerPrivate::ScanSourceUid}})));
    EXPECT_EQ(d().runLedger()->size(), n) << "one list that leaves the jobs out forgot them";
    for (int list = 0; list < 4; ++list) {
        clock->advance(std::chrono::minutes(20));
        d().processJobs(QByteArray::fromStdString(jobsAnswer({{"e0", OSPatchWorkerPrivate::ScanSourceUid}})));
    }
    EXPECT_EQ(d().runLedger()->size(), 1u);
    EXPECT_TRUE(d().jobTable().empty());
}

TEST_F(OsPatchLinuxTest, MaintenanceWindowOfTheApply)
{
    auto* store = MM::MaintenanceConfigManager::instance();
    const struct {
        const char* name;
        const char* maintenance;
        bool runs;
        MM::MaintenanceFlags options; // of the window open during the apply
    } cases[] = {
        {"options as one number", R"({"enabled":true,"disabledOptions":13})", true, 13},
        {"options by name", R"({"enabled":true,"disabledOptions":["ALERTS","PATCHING"]})", true, 12},
        {"window without options is refused", R"({"enabled":true,"disabledOptions":0})", false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        internet->clear();
        engine->calls.clear();
        giveConfig(configAnswer(true, std::string(R"({"updateSchedule":{"maintenanceMode":)") + c.maintenance + "}}"));
        std::vector<MM::MaintenanceConfigSettings> during;
        engine->duringApply = [&] { during = store->liveConfigs(); };
        const std::string uid = "mw" + std::to_string(++n);
        bool reboot = false;
        EXPECT_EQ(d().ProcessApplyJob(serverJob(uid.c_str(), OSPatchWorkerPrivate::ApplySourceUid), reboot, false),
                  c.runs);
        const auto updates = internet->jobUpdates();
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back()["jobStatus"], "COMPLETED");
        if (c.runs) {
            ASSERT_EQ(during.size(), 1u);
            EXPECT_EQ(during[0].uid, "OSPatchWorker_" + uid);
            EXPECT_EQ(during[0].disabledOptions, c.options);
            EXPECT_EQ(updates.back()["jobResult"], "SUCCESS");
        } else {
            // Told to the server, and the apply never ran unprotected.
            EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "os-apply deb"), 0);
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0]["jobResult"], "FAILURE");
            EXPECT_THAT(updates[0]["data"]["message"]["params"]["error"].get<std::string>(),
                        HasSubstr("maintenance window of the job was refused"));
        }
        EXPECT_TRUE(store->liveConfigs().empty());
        EXPECT_FALSE(d().maintenanceFlag());
        EXPECT_FALSE(d().isJobRunning());
    }
}

TEST_F(OsPatchLinuxTest, JournalKeepsOneEntryPerPatchAndState)
{
    auto record = [](const char* id, const char* status, const char* at) {
        PMPatchMgmtLogRecord r;
        r.identifier = id;
        r.title = std::string(id) + " title";
        r.status = status;
        r.installedAt = at;
        return r;
    };
    const std::string path = d().journalPath();
    for (const char* at : {"1700000001", "1700000002", "1700000003"})
        appendJournalRecord(record("a", "INSTALLED", at), path);
    appendJournalRecord(record("b", "INSTALLED", "1700000004"), path);
    appendJournalRecord(record("a", "UNINSTALLED", "1700000005"), path);
    const auto journal = readJournal(path);
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].identifier, "a");
    EXPECT_EQ(journal[0].installedAt, "1700000003") << "the latest apply of a patch is kept";
    EXPECT_EQ(journal[1].identifier, "b");
    EXPECT_EQ(journal[2].identifier, "a");
    EXPECT_EQ(journal[2].status, "UNINSTALLED");

    // Applying the same patch again through the job keeps one entry.
    TrelmOsApplyResult result;
    result.apply.patches["c"] = tried("c", TrelmInstallStatus::INSTALLED);
    engine->applies = {result};
    for (const char* uid : {"ja", "jb"}) {
        bool reboot = false;
        EXPECT_TRUE(d().ProcessApplyJob(serverJob(uid, OSPatchWorkerPrivate::ApplySourceUid), reboot, false));
    }
    EXPECT_EQ(readJournal(path).size(), 4u);
}

// Polls the condition until it holds, at most `ms`.
bool waitFor(const std::function<bool()>& condition, int ms, int stepMs)
{
    for (int waited = 0; waited < ms; waited += stepMs) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return condition();
}

// The worker of the agent's next start, on the same data folder.
class OsPatchRestartTest : public OsPatchLinuxTest {
protected:
    void restart()
    {
        worker.reset();
        internet->clear();
        OSPatchWorker::HelperInterfaces helpers;
        helpers.sender = std::make_shared<PayloadSender>(internet);
        helpers.registrator = registrator;
        helpers.internet = internet;
        worker = std::make_unique<OSPatchWorker>(helpers, OSPatchWorker::kHeartBeatMs);
        setMaintenancePresent(true);
        d().setEngineFactory([this] {
            auto e = std::make_unique<FakeEngine>();
            engine = e.get();
            return e;
        });
        d().setPrePostRunner([](const QString&, const QJsonArray&, bool& ok, bool&) { return ok = true; });
    }
    nlohmann::json runningFile()
    {
        QFile f(QString::fromStdString(d().runningJobsPath()));
        if (!f.open(QIODevice::ReadOnly))
            return nlohmann::json();
        return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
    }
    // A process that carries `mark` and writes how it ended to `record`:
    // "finished" after `seconds`, "terminated" on SIGTERM, or (ignoring
    // SIGTERM) "ignored" for each one until it is killed. It leads a session
    // of its own, as a service does, or (`engine`) only a process group, as
    // the engine the agent starts.
    void startMarked(QProcess& p, const std::string& mark, const std::string& record, const char* seconds,
                     bool ignoreTerm, bool engine = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Common::kRunMarkVariable, QString::fromStdString(mark));
        p.setProcessEnvironment(env);
        const std::string onTerm = ignoreTerm ? "echo ignored >> \"$1\"" : "echo terminated >> \"$1\"; exit 0";
        const std::string code = "trap '" + onTerm + "' TERM\n: > \"$1.ready\"\nend=$((SECONDS + $2))\n"
                                 "while [ $SECONDS -lt $end ]; do read -t 0.05 <> <(:) || true; done\n"
                                 "echo finished >> \"$1\"\n";
        // Either runs bash in its own place (this child leads no group yet).
        const QStringList bash{"bash", "-c", QString::fromStdString(code), "marked", QString::fromStdString(record),
                               seconds};
        if (engine)
            p.start("perl", QStringList{"-e", "setpgrp(0, 0); exec @ARGV or exit 127"} + bash);
        else
            p.start("setsid", bash);
        ASSERT_TRUE(p.waitForStarted(5000));
        // Signals are sent only once its handler is in place.
        ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(record + ".ready")); }, 10000, 10));
    }
    // The run as the agent leaves it when it dies during an apply: a job
    // started and its engine (`engine`, `seconds` of work) on record.
    void startJobAndEngine(const char* uid, QProcess& engine, const std::string& record, const char* seconds,
                           bool ignoreTerm = false)
    {
        d().UpdateJob(serverJob(uid, OSPatchWorkerPrivate::ApplySourceUid), "Patch Management update has started.",
                      "STARTED", "", "PATCH_MANAGEMENT_APPLY_PATCH_STARTED");
        startMarked(engine, d().runMark(), record, seconds, ignoreTerm, true);
        d().engineStarted(static_cast<pid_t>(engine.processId()));
    }
    // The marks of the runs in the running-jobs file, this run's first.
    std::vector<std::string> recordedRuns()
    {
        std::vector<std::string> out;
        for (const auto& run : runningFile().value("runs", nlohmann::json::array()))
            out.push_back(run.value("mark", std::string()));
        return out;
    }
};

TEST_F(OsPatchRestartTest, AJobStartedBeforeACrashIsReportedInterruptedOnceItsEngineEnded)
{
    // The first run: a job started, its engine (a stand-in process carrying
    // the run's mark) still at work when the agent died.
    d().takeOverInterruptedJobs();
    const std::string mark = d().runMark();
    ASSERT_FALSE(mark.empty());
    TempDir files;
    const std::string record = files.file("record");
    QProcess engineLeft;
    startJobAndEngine("crashed", engineLeft, record, "60");
    restart();
    internet->documents["/ws/agent/job/patch_management/0"] =
        jobsAnswer({{"crashed", OSPatchWorkerPrivate::ApplySourceUid}});

    d().takeOverInterruptedJobs();
    EXPECT_NE(d().runMark(), mark);
    d().initialize();
    // The engine at work is left alone: no report, no job fetched or run.
    worker->pollPending();
    worker->tick();
    d().getJobsIfIdle();
    EXPECT_EQ(engineLeft.state(), QProcess::Running);
    EXPECT_TRUE(internet->jobUpdates().empty());
    EXPECT_TRUE(internet->gets.empty());
    EXPECT_TRUE(worker->jobFetchRemembered());
    // Listed again by the server before the report: not queued.
    d().processJobs(QByteArray::fromStdString(jobsAnswer({{"crashed", OSPatchWorkerPrivate::ApplySourceUid}})));
    EXPECT_TRUE(d().jobTable().empty());

    // It ends by itself: the job is reported, the remembered fetch made.
    engineLeft.terminate();
    ASSERT_TRUE(engineLeft.waitForFinished(5000));
    // The engine's last short-lived children may still be on their way out.
    ASSERT_TRUE(waitFor([&] { worker->pollPending(); return !d().earlierRunPending(); }, 5000, 10));
    const auto updates = internet->jobUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["jobUid"], "crashed");
    EXPECT_EQ(updates[0]["jobStatus"], "COMPLETED");
    EXPECT_EQ(updates[0]["jobResult"], "FAILURE");
    EXPECT_EQ(updates[0]["data"]["message"]["params"]["error"], "Patch job interrupted.");
    // The list read before the job was reported, then the remembered fetch.
    EXPECT_EQ(internet->gets, (std::vector<std::string>{"/ws/agent/job/patch_management/0",
                                                         "/ws/agent/job/patch_management/0"}));
    EXPECT_FALSE(worker->jobFetchRemembered());
    EXPECT_TRUE(d().jobTable().empty()) << "the interrupted job was queued again";
    EXPECT_TRUE(engine->calls.empty());

    // Reported once: the record of started jobs holds none, only this
    // run's mark.
    worker->pollPending();
    EXPECT_EQ(internet->jobUpdates().size(), 1u);
    const nlohmann::json file = runningFile();
    EXPECT_EQ(file.value("mark", std::string()), d().runMark()) << file.dump();
    EXPECT_EQ(recordedRuns(), std::vector<std::string>{d().runMark()}) << file.dump();
    EXPECT_TRUE(file.value("jobs", nlohmann::json::array()).empty()) << file.dump();
}

// Starts ended while they wait for an engine left by an earlier run (a crash
// loop, an update, a restart) leave that run's mark and engine on record: the
// start after them waits for the same engine, and reports the job only once
// it ended.
TEST_F(OsPatchRestartTest, StartsEndedWhileTheyWaitLeaveTheEngineToTheNextStart)
{
    d().takeOverInterruptedJobs();
    const std::string first = d().runMark();
    TempDir files;
    const std::string record = files.file("record");
    QProcess engineLeft;
    startJobAndEngine("crashed", engineLeft, record, "60");
    // The server still waits for the job's end.
    internet->documents["/ws/agent/job/patch_management/0"] =
        jobsAnswer({{"crashed", OSPatchWorkerPrivate::ApplySourceUid}});
    for (int start = 2; start <= 4; ++start) {
        SCOPED_TRACE(start);
        restart();
        d().takeOverInterruptedJobs();
        d().initialize();
        worker->pollPending();
        worker->tick();
        EXPECT_TRUE(d().earlierRunPending());
        EXPECT_EQ(recordedRuns(), (std::vector<std::string>{d().runMark(), first}));
        EXPECT_TRUE(internet->jobUpdates().empty());
        EXPECT_TRUE(engine->calls.empty());
    }
    engineLeft.terminate();
    ASSERT_TRUE(engineLeft.waitForFinished(5000));
    // The engine's last short-lived children may still be on their way out.
    EXPECT_TRUE(waitFor([&] { worker->pollPending(); return !d().earlierRunPending(); }, 5000, 10));
    const auto updates = internet->jobUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["jobUid"], "crashed");
    EXPECT_EQ(updates[0]["jobResult"], "FAILURE");
    EXPECT_EQ(recordedRuns(), std::vector<std::string>{d().runMark()}) << "the ended engine's run is still on record";
}

// A running-jobs file as agents wrote it before they kept a list of runs
// (one mark, no process groups): its started job waits for the engine the
// agent started (a group of its own in the agent's session), not for a
// service of that run (a session of its own).
TEST_F(OsPatchRestartTest, AnEngineNamedByAFileOfTheFormerLayoutIsWaitedFor)
{
    const std::string mark = Common::newRunMark();
    TempDir files;
    QProcess engineLeft;
    startMarked(engineLeft, mark, files.file("engine"), "60", false, true);
    QProcess service;
    startMarked(service, mark, files.file("service"), "60", false);
    const nlohmann::json former{{"mark", mark},
                                {"jobs", {{{"jobUid", "former"}, {"sourceUid", OSPatchWorkerPrivate::ApplySourceUid},
                                           {"sourceName", "Apply"}, {"createTime", 1700000000}, {"serverJob", true}}}}};
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(d().runningJobsPath())).path()));
    QFile file(QString::fromStdString(d().runningJobsPath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(former.dump()));
    file.close();
    restart();
    // The server still waits for the job's end.
    internet->documents["/ws/agent/job/patch_management/0"] =
        jobsAnswer({{"former", OSPatchWorkerPrivate::ApplySourceUid}});

    d().takeOverInterruptedJobs();
    EXPECT_EQ(recordedRuns(), (std::vector<std::string>{d().runMark(), mark}));
    worker->pollPending();
    EXPECT_TRUE(d().earlierRunPending());
    EXPECT_TRUE(internet->jobUpdates().empty());
    engineLeft.terminate();
    ASSERT_TRUE(engineLeft.waitForFinished(5000));
    // The engine's last short-lived children may still be on their way out.
    EXPECT_TRUE(waitFor([&] { worker->pollPending(); return !d().earlierRunPending(); }, 5000, 10))
        << "waited for the service";
    ASSERT_EQ(internet->jobUpdates().size(), 1u);
    EXPECT_EQ(internet->jobUpdates()[0]["jobUid"], "former");
    EXPECT_EQ(internet->jobUpdates()[0]["jobResult"], "FAILURE");
    EXPECT_EQ(service.state(), QProcess::Running);
}

// What an engine started and left in a session of its own (a service a
// package restarted) is not the engine: after a job that ended it is not
// waited for at all, and while the engine of an interrupted job is waited
// for, ended and killed, it is left alone.
TEST_F(OsPatchRestartTest, AServiceTheEngineStartedIsNeitherWaitedForNorEnded)
{
    using std::chrono::milliseconds;
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    d().takeOverInterruptedJobs();
    TempDir files;
    QProcess service;
    startMarked(service, d().runMark(), files.file("service"), "60", true);

    // The job ended as it should: nothing is waited for.
    d().UpdateJob(serverJob("done", OSPatchWorkerPrivate::ApplySourceUid), "started", "STARTED", "", "");
    d().UpdateJob(serverJob("done", OSPatchWorkerPrivate::ApplySourceUid), "done", "COMPLETED", "SUCCESS", "");
    restart();
    d().takeOverInterruptedJobs();
    EXPECT_FALSE(d().earlierRunPending());
    EXPECT_TRUE(d().earlierRunEnded());

    // Interrupted, its engine ignoring SIGTERM: the engine is killed, the
    // service (of the same run) lives on.
    QProcess engineLeft;
    startJobAndEngine("crashed", engineLeft, files.file("engine"), "60", true);
    QProcess serviceOfThisRun;
    startMarked(serviceOfThisRun, d().runMark(), files.file("service2"), "60", true);
    restart();
    d().setLeftoverTimes(milliseconds(600000), milliseconds(30000));
    d().takeOverInterruptedJobs();
    ASSERT_TRUE(d().earlierRunPending());
    clock->advance(milliseconds(600001));
    EXPECT_FALSE(d().earlierRunEnded());
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(files.file("engine")).find("ignored") != std::string::npos; },
                        10000, 20));
    clock->advance(milliseconds(30001));
    ASSERT_TRUE(waitFor([&] { return d().earlierRunEnded(); }, 10000, 20));
    ASSERT_TRUE(engineLeft.waitForFinished(5000));
    EXPECT_EQ(engineLeft.exitStatus(), QProcess::CrashExit);
    for (QProcess* p : {&service, &serviceOfThisRun}) {
        EXPECT_EQ(p->state(), QProcess::Running);
        p->kill();
        p->waitForFinished(5000);
    }
    EXPECT_EQ(Corvanta::Test::readFile(files.file("service")), "");
    EXPECT_EQ(Corvanta::Test::readFile(files.file("service2")), "") << "the service was sent SIGTERM";
}

// What an earlier run left at work is waited for, then asked to end
// (SIGTERM), and killed only after the grace period; the times run on the
// process clock.
TEST_F(OsPatchRestartTest, AnEngineLeftByAnEarlierRunIsWaitedForThenAskedToEndThenKilled)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* seconds;  // how long the process works
        bool ignoreTerm;
        milliseconds advance; // clock moves after the first poll
        const char* record;   // how it ended
    } cases[] = {
        {"ends by itself within the wait", "1", false, milliseconds(0), "finished\n"},
        {"outlives the wait, ends on SIGTERM", "60", false, milliseconds(600001), "terminated\n"},
        {"ignores SIGTERM, killed after the grace", "60", true, milliseconds(600001), "ignored\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<Common::ManualClock>();
        Common::ScopedClock scopedClock(clock);
        d().takeOverInterruptedJobs();
        TempDir files;
        const std::string record = files.file("record");
        QProcess left;
        startJobAndEngine(c.name, left, record, c.seconds, c.ignoreTerm);
        restart();
        d().setLeftoverTimes(milliseconds(600000), milliseconds(30000));
        d().takeOverInterruptedJobs();
        ASSERT_TRUE(d().earlierRunPending());
        EXPECT_FALSE(d().earlierRunEnded());
        clock->advance(c.advance);
        // Polled until it ended; the grace passes once SIGTERM was sent.
        bool graceGiven = false;
        const bool ended = waitFor([&] {
            if (d().earlierRunEnded())
                return true;
            if (c.ignoreTerm && !graceGiven && Corvanta::Test::readFile(record).find("ignored") != std::string::npos) {
                graceGiven = true;
                clock->advance(milliseconds(30001));
            }
            return false;
        }, 10000, 20);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(left.waitForFinished(5000));
        EXPECT_EQ(Corvanta::Test::readFile(record), c.record);
        EXPECT_EQ(left.exitStatus() == QProcess::CrashExit, c.ignoreTerm) << "killed only after the grace period";
        EXPECT_FALSE(d().earlierRunPending());
    }
}

// A final report the server did not take stays in the running-jobs file
// and is sent again: after 5 s, then doubling up to a minute, until the
// server takes it; a server job the server no longer lists is dropped; the
// agent's own runs are kept until taken; at most kRunningJobsKept wait.
TEST_F(OsPatchRestartTest, AFinalReportTheServerDidNotTakeIsSentAgainWithBackOff)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    const std::string listPath = "/ws/agent/job/patch_management/0";
    internet->documents[listPath] = jobsAnswer({{"r1", OSPatchWorkerPrivate::ScanSourceUid}});
    engine->duringScan = [&] { internet->postsSucceed = false; };
    d().processJobs(QByteArray::fromStdString(internet->documents[listPath]));
    d().processAdHocJobs();
    auto finalPosts = [&](const std::string& uid) {
        std::vector<std::string> out;
        for (const auto& p : internet->postsTo("/ws/agent/submit/job")) {
            const auto j = nlohmann::json::parse(p.body)["nodes"][0]["jobs"][0];
            if (j["jobUid"] == uid && j["jobStatus"] == "COMPLETED")
                out.push_back(p.body);
        }
        return out;
    };
    ASSERT_EQ(finalPosts("r1").size(), 1u);
    EXPECT_EQ(d().pendingFinalReports(), 1u);
    const nlohmann::json kept = runningFile();
    ASSERT_EQ(kept["jobs"].size(), 1u) << kept.dump();
    EXPECT_EQ(kept["jobs"][0]["finalReport"], finalPosts("r1")[0]);

    using std::chrono::milliseconds;
    std::size_t tries = 1;
    for (const long long pause : {5000, 10000, 20000, 40000, 60000, 60000}) {
        SCOPED_TRACE(pause);
        clock->advance(milliseconds(pause - 1));
        d().retryFinalReports();
        EXPECT_EQ(finalPosts("r1").size(), tries) << "sent again before its pause";
        clock->advance(milliseconds(1));
        d().retryFinalReports();
        EXPECT_EQ(finalPosts("r1").size(), ++tries);
    }
    // Taken: the same report, and the job leaves the file.
    internet->postsSucceed = true;
    clock->advance(milliseconds(60000));
    d().retryFinalReports();
    const auto sent = finalPosts("r1");
    ASSERT_EQ(sent.size(), tries + 1);
    EXPECT_EQ(sent.back(), sent.front());
    EXPECT_EQ(d().pendingFinalReports(), 0u);
    EXPECT_TRUE(runningFile()["jobs"].empty());
    clock->advance(milliseconds(60000));
    d().retryFinalReports();
    EXPECT_EQ(finalPosts("r1").size(), tries + 1) << "sent again after it was taken";

    // Not taken: a server job that the server's lists have left out (five
    // lists spanning an hour, one read at each try) is dropped, never at
    // the first list; the agent's own run is kept.
    internet->postsSucceed = false;
    internet->documents[listPath] = jobsAnswer({});
    d().UpdateJob(serverJob("gone", OSPatchWorkerPrivate::ScanSourceUid), "done", "COMPLETED", "SUCCESS", "");
    d().UpdateJob(PatchManagementJob::create(VR_TRACER("t"), OSPatchWorkerPrivate::ScanSourceUid, 1700000000), "done",
                  "COMPLETED", "SUCCESS", "");
    EXPECT_EQ(d().pendingFinalReports(), 2u);
    LogCapture log;
    clock->advance(milliseconds(5000));
    d().retryFinalReports();
    EXPECT_EQ(finalPosts("gone").size(), 2u);
    EXPECT_EQ(d().pendingFinalReports(), 2u) << "given up at the first list that left it out";
    for (int list = 0; list < 4; ++list) {
        clock->advance(std::chrono::minutes(15));
        d().retryFinalReports();
    }
    EXPECT_EQ(finalPosts("gone").size(), 6u);
    EXPECT_EQ(d().pendingFinalReports(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("OS patch job gone is no longer listed by the server"));
    ASSERT_NE(d().runLedger(), nullptr);
    EXPECT_FALSE(d().runLedger()->holds("gone")) << "forgotten, never noted as taken";

    // Reports of many jobs the server does not take: the newest are kept in
    // full, the older ones are cut to short finals, none is lost.
    internet->documents[listPath] = jobsAnswer({{"x", "x"}});
    const std::size_t many = OSPatchWorkerPrivate::kRunningJobsKept + 5;
    for (std::size_t i = 0; i < many; ++i)
        d().UpdateJob(serverJob(("many" + std::to_string(i)).c_str(), OSPatchWorkerPrivate::ScanSourceUid), "done",
                      "COMPLETED", i == 0 ? "FAILURE" : "SUCCESS", "");
    // One of the agent's own runs waits still.
    EXPECT_EQ(d().pendingFinalReports(), many + 1);
    const nlohmann::json file = runningFile();
    ASSERT_EQ(file["jobs"].size(), OSPatchWorkerPrivate::kRunningJobsKept);
    EXPECT_EQ(file["jobs"].back()["jobUid"], "many" + std::to_string(many - 1));
    EXPECT_THAT(log.text(), HasSubstr("is cut to a short one"));
    // The jobs whose full report was cut: a restart, with the server listing
    // them still, runs none of them and reports none interrupted; once the
    // server takes reports, each gets its short final with its result.
    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t i = 0; i < many; ++i)
        listed.push_back({{"jobUid", "many" + std::to_string(i)}, {"jobStatus", "START_REQUESTED"},
                          {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}});
    internet->documents[listPath] = nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", listed}}.dump();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        restart();
        d().takeOverInterruptedJobs();
        d().initialize();
        d().reportInterruptedJobs();
        d().processJobs(QByteArray::fromStdString(internet->documents[listPath]));
        EXPECT_TRUE(d().jobTable().empty()) << "a job whose report was cut is queued again";
        d().processAdHocJobs();
        EXPECT_TRUE(engine->calls.empty());
        EXPECT_EQ(d().pendingFinalReports(), many + 1) << "a report was lost over the restart";
    }
    internet->clear();
    internet->postsSucceed = true;
    for (int round = 0; round < 20 && d().pendingFinalReports() > 0; ++round) {
        clock->advance(milliseconds(60000));
        d().retryFinalReports();
    }
    EXPECT_EQ(d().pendingFinalReports(), 0u);
    std::map<std::string, std::vector<std::string>> finals;
    std::map<std::string, std::string> messages;
    for (const auto& update : internet->jobUpdates()) {
        finals[update["jobUid"]].push_back(update["jobStatus"].get<std::string>() + "/" +
                                           update["jobResult"].get<std::string>());
        messages[update["jobUid"]] = update["message"];
    }
    for (std::size_t i = 0; i < many; ++i)
        EXPECT_EQ(finals["many" + std::to_string(i)],
                  std::vector<std::string>{i == 0 ? "COMPLETED/FAILURE" : "COMPLETED/SUCCESS"})
            << "many" << i;
    EXPECT_EQ(messages["many0"],
              "Patch management job has completed; its details were cut (too many reports waited for the server).");
    EXPECT_EQ(messages["many" + std::to_string(many - 1)], "done");
    EXPECT_TRUE(runningFile()["jobs"].empty());
}

// A round of sends again is bounded (at most kReportRetryBatch reports, and
// none started once it ran kReportRetryPassMs), takes the reports due the
// longest first, and leaves the rest due for the next round: every kept
// report is sent again, however many wait and however slow the server.
TEST_F(OsPatchRestartTest, ARoundOfKeptReportsIsBoundedAndTakesTheLongestDueFirst)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    internet->postsSucceed = false;
    std::vector<std::string> uids;
    for (int i = 0; i < 20; ++i)
        uids.push_back("kept" + std::to_string(i));
    std::vector<std::pair<const char*, const char*>> listed;
    for (const std::string& uid : uids)
        listed.emplace_back(uid.c_str(), OSPatchWorkerPrivate::ScanSourceUid);
    internet->documents["/ws/agent/job/patch_management/0"] = jobsAnswer(listed);
    for (const std::string& uid : uids)
        d().UpdateJob(serverJob(uid.c_str(), OSPatchWorkerPrivate::ScanSourceUid), "done", "COMPLETED", "SUCCESS", "");
    ASSERT_EQ(d().pendingFinalReports(), 20u);
    // Sends of each job's final report so far.
    auto sends = [&] {
        std::map<std::string, int> out;
        for (const auto& p : internet->postsTo("/ws/agent/submit/job"))
            ++out[nlohmann::json::parse(p.body)["nodes"][0]["jobs"][0]["jobUid"].get<std::string>()];
        return out;
    };
    using std::chrono::milliseconds;
    const struct Case {
        const char* name;
        long long waitMs;  // before the first round: every report is due
        long long postMs;  // one post takes this long
        std::vector<std::size_t> rounds; // reports sent by each round
    } cases[] = {{"a fast server", 5000, 0, {8, 8, 4, 0}},
                 {"a server that answers after 1 s", 10000, 1000, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}}};
    int expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(milliseconds(c.waitMs));
        internet->duringPost = [&] { clock->advance(milliseconds(c.postMs)); };
        for (std::size_t round = 0; round < c.rounds.size(); ++round) {
            SCOPED_TRACE(round);
            const std::size_t before = internet->postsTo("/ws/agent/submit/job").size();
            d().retryFinalReports();
            EXPECT_EQ(internet->postsTo("/ws/agent/submit/job").size() - before, c.rounds[round]);
        }
        internet->duringPost = nullptr;
        // Every report was sent again once before any was sent twice.
        ++expected;
        for (const std::string& uid : uids)
            EXPECT_EQ(sends()[uid], expected) << uid;
    }
    EXPECT_EQ(d().pendingFinalReports(), 20u);
}

// A final report still unsent when the agent stopped is sent by the next
// run, as it was made: the job is neither run again nor reported
// interrupted, although the server still lists it.
TEST_F(OsPatchRestartTest, AFinalReportUnsentAtAStopIsSentByTheNextRun)
{
    TrelmOsApplyResult result;
    result.apply.patches["p"] = tried("p", TrelmInstallStatus::INSTALLED);
    engine->applies = {result};
    engine->duringApply = [&] { internet->postsSucceed = false; };
    const std::string listed = jobsAnswer({{"rs", OSPatchWorkerPrivate::ApplySourceUid}});
    d().processJobs(QByteArray::fromStdString(listed));
    d().processAdHocJobs();
    ASSERT_EQ(d().pendingFinalReports(), 1u);

    restart();
    internet->postsSucceed = true;
    internet->documents["/ws/agent/job/patch_management/0"] = listed;
    d().takeOverInterruptedJobs();
    d().processJobs(QByteArray::fromStdString(listed));
    EXPECT_TRUE(d().jobTable().empty());
    d().initialize();
    worker->pollPending();
    worker->tick();
    d().processAdHocJobs();
    EXPECT_EQ(updatesByJob(*internet)["rs"], std::vector<std::string>{"COMPLETED/SUCCESS"});
    EXPECT_TRUE(engine->calls.empty()) << "the job ran again";
    EXPECT_EQ(d().pendingFinalReports(), 0u);
    EXPECT_TRUE(runningFile()["jobs"].empty());
}

// Entries of the server's list without a usable uid are refused, each
// logged once however often it is listed; a job of no known kind is
// reported once.
TEST_F(OsPatchLinuxTest, JobsWithoutAUsableUidAreRefusedAndJunkReportedOnce)
{
    const nlohmann::json apply{{"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", "START_REQUESTED"},
                               {"sourceUid", OSPatchWorkerPrivate::ApplySourceUid}};
    auto with = [&](nlohmann::json uid) {
        nlohmann::json j = apply;
        j["jobUid"] = std::move(uid);
        return j;
    };
    const std::vector<nlohmann::json> refused{apply,          with(""),         with(nullptr),
                                              with(12),       42,               "job",
                                              nlohmann::json::object(), nullptr, nlohmann::json::array({1})};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : refused)
        list.push_back(e);
    list.push_back({{"jobUid", "junk"}, {"jobType", "PATCH_MANAGEMENT"}, {"sourceUid", "not-a-kind"}});
    const std::string answer = nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", list}}.dump();

    LogCapture log;
    for (int fetch = 0; fetch < 4; ++fetch) {
        d().processJobs(QByteArray::fromStdString(answer));
        d().processAdHocJobs();
    }
    EXPECT_TRUE(engine->calls.empty()) << "a job without uid ran";
    EXPECT_EQ(updatesByJob(*internet), (std::map<std::string, std::vector<std::string>>{{"junk", {"COMPLETED/FAILURE"}}}));
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("without a usable jobUid refused"); at != std::string::npos;
         at = text.find("without a usable jobUid refused", at + 1))
        ++lines;
    // Each refused entry is logged once over the four fetches.
    EXPECT_EQ(lines, refused.size());

    // The memory of refused entries is bounded and does not cycle: a list
    // longer than it logs the entries up to the bound once, and then one
    // summary line per fetch; the entries logged before stay silent.
    nlohmann::json many = nlohmann::json::array();
    for (std::size_t i = 0; i < OSPatchWorkerPrivate::kRefusedEntriesKept + 100; ++i)
        many.push_back("entry " + std::to_string(i));
    // Still listed (a job no longer listed is let go of once its report was
    // taken).
    many.push_back(list.back());
    const std::string manyAnswer = nlohmann::json{{"resultCode", "SUCCESS"}, {"jobs", many}}.dump();
    for (int fetch = 0; fetch < 3; ++fetch) {
        SCOPED_TRACE(fetch);
        log.reset();
        d().processJobs(QByteArray::fromStdString(manyAnswer));
        d().processJobs(QByteArray::fromStdString(answer));
        const std::string text = log.text();
        std::size_t entries = 0;
        for (auto at = text.find("without a usable jobUid refused, never run: "); at != std::string::npos;
             at = text.find("without a usable jobUid refused, never run: ", at + 1))
            ++entries;
        EXPECT_EQ(entries, fetch == 0 ? OSPatchWorkerPrivate::kRefusedEntriesKept - refused.size() : 0u);
        std::size_t summaries = 0;
        for (auto at = text.find("not logged one by one"); at != std::string::npos;
             at = text.find("not logged one by one", at + 1))
            ++summaries;
        EXPECT_EQ(summaries, 1u) << "one summary line for the long list, none for the short one";
        EXPECT_THAT(text, HasSubstr(std::to_string(100 + refused.size()) + " OS patch job entries of this list"));
    }
    EXPECT_TRUE(d().jobTable().empty());
}

// A final report the running-jobs file cannot keep (the storage full, or
// refusing writes), the server not taking it, and a stop: the next run sends
// the ledger's short final with the job's result, naming the storage as the
// cause (not the bound of kept reports).
TEST_F(OsPatchRestartTest, AFinalTheStorageCouldNotKeepComesBackNamingTheStorage)
{
    const struct {
        const char* uid;
        int error;
        const char* message;
    } cases[] = {
        {"rs-full", ENOSPC, "Patch management job has completed; its details were cut (the agent's storage was full)."},
        {"rs-refused", EROFS,
         "Patch management job has completed; its details were cut (the agent's storage refused writes)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        restart();
        d().takeOverInterruptedJobs();
        d().initialize();
        TrelmOsApplyResult result;
        result.apply.patches["p"] = tried("p", TrelmInstallStatus::INSTALLED);
        engine->applies = {result};
        const int error = c.error;
        engine->duringApply = [&] {
            internet->postsSucceed = false;
            Corvanta::Common::detail::setAtomicRenameFunction([error](const char*, const char*) {
                errno = error;
                return -1;
            });
        };
        const std::string listed = jobsAnswer({{c.uid, OSPatchWorkerPrivate::ApplySourceUid}});
        d().processJobs(QByteArray::fromStdString(listed));
        d().processAdHocJobs();
        Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
        ASSERT_EQ(d().pendingFinalReports(), 1u);

        restart();
        internet->postsSucceed = true;
        internet->documents["/ws/agent/job/patch_management/0"] = listed;
        d().takeOverInterruptedJobs();
        d().retryFinalReports();
        const auto updates = internet->jobUpdates();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0]["jobUid"], c.uid);
        EXPECT_EQ(updates[0]["jobStatus"], "COMPLETED");
        EXPECT_EQ(updates[0]["jobResult"], "SUCCESS");
        EXPECT_EQ(updates[0]["message"], c.message);
        EXPECT_EQ(d().pendingFinalReports(), 0u);
    }
}

// ---- what the agent's stop cuts ----

// The worker of an agent whose stop can be begun (its worker manager), on
// the same data folder as the fixture's.
class OsPatchStopCutTest : public OsPatchRestartTest {
protected:
    using Manager = WorkerManager<QString, BaseWorker>;
    void SetUp() override
    {
        OsPatchRestartTest::SetUp();
        makeWorker();
    }
    void makeWorker()
    {
        worker.reset();
        OSPatchWorker::HelperInterfaces helpers;
        helpers.manager = manager;
        helpers.sender = std::make_shared<PayloadSender>(internet);
        helpers.registrator = registrator;
        helpers.internet = internet;
        worker = std::make_unique<OSPatchWorker>(helpers, OSPatchWorker::kHeartBeatMs);
        setMaintenancePresent(true);
        d().setEngineFactory([this] {
            auto e = std::make_unique<FakeEngine>();
            engine = e.get();
            return e;
        });
        d().setPrePostRunner([this](const QString& name, const QJsonArray&, bool& ok, bool& blocked) {
            prePostNames.push_back(name.toStdString());
            return prePost ? prePost(ok, blocked) : (ok = true, true);
        });
        d().setRebootPendingCheck([] { return false; });
        d().initialize();
        giveConfig(configAnswer(true, R"({"prePostPatchActionScript":{"stopUpdateWhenPreUpdateActionFails":true,)"
                                      R"("preUpdateActionSet":{"name":"pre","scripts":[{"scriptId":"s1"}]},)"
                                      R"("postUpdateActionSet":{"name":"post","scripts":[{"scriptId":"s2"}]}}})"));
        internet->clear();
    }
    std::vector<std::string> dataPostsHolding(const std::string& needle)
    {
        std::vector<std::string> out;
        for (const auto& p : internet->postsTo("/ws/agent/submit/data"))
            if (p.body.find(needle) != std::string::npos)
                out.push_back(p.body);
        return out;
    }
    bool unsentFileExists() const { return QFile::exists(QString::fromStdString(worker->platform().unsentDataPath())); }

    std::shared_ptr<Manager> manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>());
};

// The stop during the pre-update script, whatever the script's run
// reported: the engine does not run, the job gets no final now (the next
// start reports it interrupted), never the script's failure.
TEST_F(OsPatchStopCutTest, APreUpdateScriptCutByTheStopInterruptsTheJob)
{
    const struct Case {
        const char* name;
        bool queued, succeeded, blocked;
    } cases[] = {{"its wait cut (nothing reported)", false, false, false},
                 {"reported failed", true, false, false},
                 {"reported blocked", true, false, true},
                 {"reported succeeded", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        internet->clear();
        prePost = [&](bool& ok, bool& blocked) {
            manager->beginStop();
            ok = c.succeeded;
            blocked = c.blocked;
            return c.queued;
        };
        LogCapture log;
        bool reboot = false;
        EXPECT_FALSE(d().ProcessApplyJob(serverJob(c.name, OSPatchWorkerPrivate::ApplySourceUid), reboot, false));
        EXPECT_TRUE(engine->calls.empty());
        EXPECT_EQ(states(*internet), std::vector<std::string>{"STARTED/ agent_act_pm_update_started"});
        EXPECT_EQ(d().pendingFinalReports(), 0u);
        EXPECT_THAT(log.text(), HasSubstr("the patch engine does not start for OS patch job"));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("pre-update script has failed")));
        EXPECT_FALSE(d().isJobRunning());
        // The job stays on record as started: the next start reports it.
        bool recorded = false;
        const nlohmann::json running = runningFile();
        for (const auto& job : running["jobs"])
            recorded = recorded || job.value("jobUid", "") == c.name;
        EXPECT_TRUE(recorded) << runningFile().dump();
        // The next case on an agent that has not begun to stop.
        manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>());
        makeWorker();
    }
}

// The stop during the post-update script (after the engine's apply): the
// final and the history are kept, not posted; the next start posts the
// history once, and a scan after it does not send it again.
TEST_F(OsPatchStopCutTest, ResultsOfAnApplyCutAfterTheEngineArePostedByTheNextStartOnce)
{
    TrelmOsApplyResult result;
    result.apply.patches["kept-pkg"] = tried("kept-pkg", TrelmInstallStatus::INSTALLED);
    engine->applies = {result};
    int runs = 0;
    prePost = [&](bool& ok, bool&) {
        if (++runs == 2) // the post-update script
            manager->beginStop();
        return ok = true;
    };
    LogCapture log;
    bool reboot = false;
    EXPECT_TRUE(d().ProcessApplyJob(serverJob("cut-post", OSPatchWorkerPrivate::ApplySourceUid), reboot, false));
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(internet->postsTo("/ws/agent/submit/data").empty());
    EXPECT_THAT(log.text(), HasSubstr("The agent stops: the OS patch data is kept for the next start instead of being "
                                      "posted"));
    EXPECT_TRUE(unsentFileExists());
    EXPECT_EQ(d().pendingFinalReports(), 1u);

    restart();
    internet->documents["/ws/agent/job/patch_management/0"] = jobsAnswer({{"cut-post", OSPatchWorkerPrivate::ApplySourceUid}});
    d().takeOverInterruptedJobs();
    d().initialize();
    EXPECT_TRUE(d().unsentDataPending());
    worker->pollPending();
    ASSERT_EQ(dataPostsHolding(R"("identifier":"kept-pkg")").size(), 1u);
    EXPECT_NE(dataPostsHolding(R"("identifier":"kept-pkg")")[0].find(R"("status":"INSTALLED")"), std::string::npos);
    EXPECT_FALSE(unsentFileExists());
    EXPECT_FALSE(d().unsentDataPending());
    EXPECT_EQ(updatesByJob(*internet)["cut-post"], std::vector<std::string>{"COMPLETED/SUCCESS"});
    ASSERT_EQ(worker->getPatchHistoryRecords().size(), 1u);

    // Taken once: neither the next poll nor a scan sends it again.
    worker->pollPending();
    d().buildPatchDataToSend({}, {}, {}, false);
    EXPECT_EQ(dataPostsHolding(R"("identifier":"kept-pkg")").size(), 1u);
}

// A reboot decision reached once the agent stops acts on nothing: no reboot
// script, no activity about a reboot that did not happen. From the ad hoc
// pass and the automation apply (the stop begins during the post-update
// script, after the engine's work), and when the stop begins while "who"
// runs. Nothing is kept for later: the machine itself keeps reporting the
// pending reboot.
TEST_F(OsPatchStopCutTest, ARebootDecisionReachedOnceTheAgentStopsDoesNotAct)
{
    ScopedRebootScript rebootScript;
    ASSERT_TRUE(rebootScript.loaded());
    enum Caller { AdHoc, Automation, WhoRuns };
    const struct Case {
        const char* name;
        const char* loggedIn;
        const char* loggedOut;
        Caller caller;
    } cases[] = {
        {"ad hoc job, the policy reboots", "AUTO_REBOOT", "REBOOT_IMMEDIATELY", AdHoc},
        {"ad hoc job, no policy reboot action", "NONE", "NONE", AdHoc},
        {"automation apply, the policy reboots", "AUTO_REBOOT", "REBOOT_IMMEDIATELY", Automation},
        {"automation apply, no policy reboot action", "NONE", "NONE", Automation},
        {"stop while who runs, the policy reboots", "AUTO_REBOOT", "REBOOT_IMMEDIATELY", WhoRuns},
        {"stop while who runs, users are in and may not be rebooted", "PROMPT", "REBOOT_IMMEDIATELY", WhoRuns},
        {"stop while who runs, nobody is in and no reboot is scheduled", "AUTO_REBOOT", "ON_SCHEDULE", WhoRuns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>());
        makeWorker();
        giveConfig(configAnswer(true, std::string(R"({"prePostPatchActionScript":{"stopUpdateWhenPreUpdateActionFails":true,)"
                                                  R"("preUpdateActionSet":{"name":"pre","scripts":[{"scriptId":"s1"}]},)"
                                                  R"("postUpdateActionSet":{"name":"post","scripts":[{"scriptId":"s2"}]}},)"
                                                  R"("rebootSettings":{"userLoggedIn":{"rebootAction":")") +
                                          c.loggedIn + R"("},"userNotLoggedIn":{"rebootAction":")" + c.loggedOut +
                                          R"("}}})"));
        d().setRebootPendingCheck([] { return true; });
        activities.clear();
        d().setActivitySender([this](const std::string& key, const std::string&) { activities.push_back(key); });
        TrelmOsApplyResult result;
        result.apply.patches["needs-reboot"] = tried("needs-reboot", TrelmInstallStatus::INSTALLED);
        engine->applies = {result};
        int runs = 0;
        prePost = [&](bool& ok, bool&) {
            if (++runs == 2) // the post-update script
                manager->beginStop();
            return ok = true;
        };
        ScopedFakeCommands commands;
        const bool whoRuns = c.caller == WhoRuns;
        commands->onProgram("who", [&](const FakeCall&) {
            if (whoRuns)
                manager->beginStop();
            return FakeAnswer::output(std::string(c.loggedIn) == "PROMPT" ? "anna tty2 2026-01-01 10:00 old 99\n" : "");
        });
        commands->onProgram("/usr/bin/env", FakeAnswer::output("System will be restarted shortly. "));
        LogCapture log;
        if (c.caller == AdHoc) {
            d().processJobs(QByteArray::fromStdString(jobsAnswer({{c.name, OSPatchWorkerPrivate::ApplySourceUid}})));
            d().processAdHocJobs();
        } else if (c.caller == Automation) {
            worker->applyRequested = true;
            d().processAdHocJobs();
        } else {
            d().processReboot();
        }
        if (!whoRuns) {
            EXPECT_EQ(runs, 2);
            EXPECT_EQ(std::count_if(engine->calls.begin(), engine->calls.end(),
                                    [](const std::string& call) { return call.rfind("os-apply", 0) == 0; }),
                      1);
            EXPECT_TRUE(commands->callsOf("who").empty());
        } else {
            EXPECT_EQ(commands->callsOf("who").size(), 1u);
        }
        EXPECT_TRUE(commands->callsOf("/usr/bin/env").empty()) << "a reboot script ran";
        EXPECT_EQ(activities, std::vector<std::string>{});
        EXPECT_THAT(log.text(), HasSubstr("The agent stops: the reboot the OS patch apply left pending is not processed"));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Rebooting per patch policy")));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("so no reboot was scheduled")));
    }
}

// The kept submission against the server's answers and the storage: a
// refused post stays and is sent again after its pause, merged with a later
// run's news into one post; a taken post whose record files could not be
// written is never posted again, its files written at the next poll; when
// the kept file itself is refused the post goes on; an unreadable kept file
// is dropped with an error line.
TEST_F(OsPatchStopCutTest, AnUnsentSubmissionIsSentAgainUntilTakenAndThenNever)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    auto record = [](const std::string& id) {
        Common::PatchManagement::PatchData::SoftwarePatchData patch(id, "debian", id, id + " title", "security",
                                                                    "High", "PATCH", {});
        patch.installResult = 0;
        PMPatchMgmtLogRecord r;
        Common::PatchManagement::makePatchLogRecord(r, patch, "1700000100");
        return r;
    };

    // Refused: kept; not sent again before its pause.
    internet->postsSucceed = false;
    d().buildPatchDataToSend({}, {}, {record("r1")}, false);
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r1")").size(), 1u);
    EXPECT_TRUE(unsentFileExists());
    worker->pollPending();
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r1")").size(), 1u);
    clock->advance(std::chrono::milliseconds(OSPatchWorkerPrivate::kReportRetryFirstMs));
    worker->pollPending();
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r1")").size(), 2u);

    // A later run while it waits: one post carries both, and once it is
    // taken the history holds both.
    internet->postsSucceed = true;
    internet->clear();
    d().buildPatchDataToSend({}, {}, {record("r2")}, false);
    const auto both = internet->postsTo("/ws/agent/submit/data");
    ASSERT_EQ(both.size(), 1u);
    EXPECT_NE(both[0].body.find(R"("identifier":"r1")"), std::string::npos);
    EXPECT_NE(both[0].body.find(R"("identifier":"r2")"), std::string::npos);
    EXPECT_FALSE(unsentFileExists());
    EXPECT_EQ(worker->getPatchHistoryRecords().size(), 2u);
    clock->advance(std::chrono::minutes(5));
    worker->pollPending();
    EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").size(), 1u);

    // Taken, but the history file refuses the write: kept as taken, never
    // posted again; the next poll after its pause writes the file.
    internet->clear();
    Corvanta::Common::detail::setAtomicRenameFunction([](const char* from, const char* to) {
        if (std::string(to).find("history") != std::string::npos) {
            errno = ENOSPC;
            return -1;
        }
        return ::rename(from, to);
    });
    d().buildPatchDataToSend({}, {}, {record("r3")}, false);
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r3")").size(), 1u);
    EXPECT_TRUE(unsentFileExists());
    EXPECT_EQ(worker->getPatchHistoryRecords().size(), 2u);
    clock->advance(std::chrono::minutes(5));
    worker->pollPending();
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r3")").size(), 1u);
    EXPECT_FALSE(unsentFileExists());
    EXPECT_EQ(worker->getPatchHistoryRecords().size(), 3u);

    // The unsent file itself refused: the post goes on without it (the
    // data is not lost while the server takes it), the refusal named.
    internet->clear();
    Corvanta::Common::detail::setAtomicRenameFunction([](const char* from, const char* to) {
        if (std::string(to).find("unsent") != std::string::npos) {
            errno = EROFS;
            return -1;
        }
        return ::rename(from, to);
    });
    {
        LogCapture refused;
        d().buildPatchDataToSend({}, {}, {record("r4")}, false);
        EXPECT_THAT(refused.text(), HasSubstr("The unsent OS patch data"));
    }
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
    EXPECT_EQ(dataPostsHolding(R"("identifier":"r4")").size(), 1u);
    EXPECT_FALSE(unsentFileExists());
    EXPECT_EQ(worker->getPatchHistoryRecords().size(), 4u);

    // Unreadable: dropped, named once.
    ASSERT_TRUE(Corvanta::Common::writeFileAtomically(d().unsentDataPath(), "{not json", 9, 0600));
    restart();
    d().takeOverInterruptedJobs();
    d().initialize();
    LogCapture log;
    worker->pollPending();
    EXPECT_THAT(log.text(), HasSubstr("The unsent OS patch data cannot be read"));
    EXPECT_FALSE(unsentFileExists());
    EXPECT_TRUE(internet->postsTo("/ws/agent/submit/data").empty());
}

// A uid past the ledger's bound gets its failed final once: at the next
// lists, and from a new worker on the same data (a restart) while the server
// lists the job as it was.
TEST_F(OsPatchRestartTest, AnOverLongUidIsAnsweredOnceAlsoAcrossARestart)
{
    d().takeOverInterruptedJobs();
    const std::string uid(4097, 'L');
    const QByteArray listed = QByteArray::fromStdString(jobsAnswer({{uid.c_str(), OSPatchWorkerPrivate::ScanSourceUid}}));
    const auto finalsOf = [&] {
        std::size_t n = 0;
        for (const auto& update : internet->jobUpdates())
            n += update["jobUid"] == uid && update["jobStatus"] == "COMPLETED";
        return n;
    };
    d().processJobs(listed);
    d().processJobs(listed);
    EXPECT_EQ(finalsOf(), 1u);
    const auto updates = internet->jobUpdates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["message"], "The job cannot be run: a job uid must be 1 to 4096 bytes; this one has 4097");

    restart();
    internet->documents["/ws/agent/job/patch_management/0"] = listed.toStdString();
    d().takeOverInterruptedJobs();
    d().initialize();
    d().processJobs(listed);
    d().retryFinalReports();
    EXPECT_EQ(finalsOf(), 0u) << "answered again after the restart";
    EXPECT_TRUE(d().jobTable().empty());
}

// Uids that differ only in an escape no other pairs with ("\ud800",
// "\ud801"), which the reader of the jobs refuses: the list is taken all the
// same (the readable job beside them is queued), and each gets one failed
// final under its own uid as the server wrote it, naming the escape. One
// whose final the server did not take is kept with its uid exact and sent
// once by the next start, which answers none of them again.
TEST_F(OsPatchRestartTest, UidsThatDifferOnlyInAnUnpairedSurrogateAreEachAnsweredOnceUnderTheirOwnUid)
{
    d().takeOverInterruptedJobs();
    const std::string scan = OSPatchWorkerPrivate::ScanSourceUid;
    const auto entry = [&](const std::string& uid) {
        return R"({"jobUid":")" + uid + R"(","jobType":"PATCH_MANAGEMENT","jobStatus":"START_REQUESTED","sourceUid":")" +
               scan + R"("})";
    };
    const std::string listed = R"({"resultCode":"SUCCESS","jobs":[)" + entry("u-\\ud800") + "," + entry("readable") +
                               "," + entry("u-\\ud801") + "]}";
    const QString first = QString("u-") + QChar(0xD800);
    const QString second = QString("u-") + QChar(0xD801);
    const QString third = QString("u-") + QChar(0xDC00);
    // The finals posted, by uid as the server reads it; their messages.
    QStringList messages;
    const auto finals = [&] {
        QMap<QString, int> out;
        messages.clear();
        for (const auto& post : internet->postsTo("/ws/agent/submit/job")) {
            const QJsonObject job = QJsonDocument::fromJson(QByteArray::fromStdString(post.body))
                                        .object()["nodes"].toArray().at(0).toObject()["jobs"].toArray().at(0).toObject();
            if (job["jobStatus"].toString() == "COMPLETED") {
                ++out[job["jobUid"].toString()];
                messages << job["message"].toString();
            }
        }
        return out;
    };

    std::vector<OSPatchWorkerPrivate::ListedJob> read;
    ASSERT_TRUE(OSPatchWorkerPrivate::readJobList(listed, read));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].uid, "u-\xed\xa0\x80");
    EXPECT_EQ(read[0].status, "START_REQUESTED");
    EXPECT_THAT(read[0].unreadable, HasSubstr("surrogate"));
    EXPECT_EQ(read[1].unreadable, "");
    EXPECT_EQ(read[1].element["jobUid"], "readable");
    EXPECT_EQ(read[2].uid, "u-\xed\xa0\x81");
    std::map<std::string, std::string> statuses;
    internet->documents["/ws/agent/job/patch_management/0"] = listed;
    ASSERT_TRUE(worker->listedJobStatuses(statuses));
    EXPECT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses["u-\xed\xa0\x81"], "START_REQUESTED");
    // The keys of their answers count as listed for the forgetting rule.
    std::set<std::string> uids;
    ASSERT_TRUE(worker->listedJobUids(uids));
    EXPECT_EQ(uids.count(Common::RunLedger::refusedUidKey("u-\xed\xa0\x80")), 1u);
    EXPECT_EQ(uids.count(Common::RunLedger::refusedUidKey("readable")), 0u);

    d().processJobs(QByteArray::fromStdString(listed));
    d().processJobs(QByteArray::fromStdString(listed));
    const auto table = d().jobTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "readable");
    auto taken = finals();
    EXPECT_EQ(taken.value(first), 1);
    EXPECT_EQ(taken.value(second), 1);
    EXPECT_EQ(taken.size(), 2) << taken.keys().join(",").toStdString();
    ASSERT_EQ(messages.size(), 2);
    for (const QString& message : messages) {
        EXPECT_TRUE(message.startsWith("The job cannot be read: ")) << message.toStdString();
        EXPECT_TRUE(message.contains("surrogate")) << message.toStdString();
    }

    // A third whose final the server does not take, then a restart.
    const std::string more = R"({"resultCode":"SUCCESS","jobs":[)" + entry("u-\\ud800") + "," + entry("u-\\ud801") +
                             "," + entry("u-\\udc00") + "]}";
    internet->postsSucceed = false;
    d().processJobs(QByteArray::fromStdString(more));
    EXPECT_EQ(finals().value(third), 1);
    EXPECT_EQ(d().pendingFinalReports(), 1u);

    restart();
    internet->postsSucceed = true;
    internet->documents["/ws/agent/job/patch_management/0"] = more;
    d().takeOverInterruptedJobs();
    d().initialize();
    d().processJobs(QByteArray::fromStdString(more));
    // The kept final waits for the server's list, which names its job as
    // still waiting.
    d().retryFinalReports();
    EXPECT_EQ(finals().size(), 0) << "sent before a list named the job";
    d().reportInterruptedJobs();
    d().retryFinalReports();
    d().processJobs(QByteArray::fromStdString(more));
    taken = finals();
    EXPECT_EQ(taken.value(third), 1) << "the kept final was lost, changed or sent twice";
    EXPECT_EQ(taken.size(), 1) << "answered again after the restart: " << taken.keys().join(",").toStdString();
    EXPECT_EQ(d().pendingFinalReports(), 0u);
    EXPECT_TRUE(d().jobTable().empty());
}

// A kept final the server took, whose removal from the running-jobs file the
// storage refused (the ledger noted the taking in its reserved room), is not
// sent again by the next start.
TEST_F(OsPatchRestartTest, AKeptFinalTheServerTookIsNotSentAgainByTheNextStart)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    d().takeOverInterruptedJobs();
    internet->postsSucceed = false;
    d().UpdateJob(serverJob("kept-taken", OSPatchWorkerPrivate::ScanSourceUid), "done", "COMPLETED", "SUCCESS", "");
    ASSERT_EQ(d().pendingFinalReports(), 1u);
    ASSERT_FALSE(runningFile()["jobs"].empty()) << runningFile().dump();

    // Taken while the file cannot be rewritten.
    internet->postsSucceed = true;
    Corvanta::Common::detail::setAtomicRenameFunction([](const char*, const char*) {
        errno = EROFS;
        return -1;
    });
    clock->advance(std::chrono::seconds(5));
    d().retryFinalReports();
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
    ASSERT_EQ(internet->jobUpdates().size(), 2u);
    ASSERT_NE(d().runLedger(), nullptr);
    ASSERT_EQ(d().runLedger()->find("kept-taken")->state, Common::RunLedger::State::FinalTaken);
    ASSERT_EQ(runningFile()["jobs"].size(), 1u) << "the file lost the final: nothing to test";

    restart();
    internet->documents["/ws/agent/job/patch_management/0"] =
        jobsAnswer({{"kept-taken", OSPatchWorkerPrivate::ScanSourceUid}});
    d().takeOverInterruptedJobs();
    d().initialize();
    d().retryFinalReports();
    clock->advance(std::chrono::seconds(60));
    d().retryFinalReports();
    EXPECT_TRUE(internet->jobUpdates().empty()) << "a final the server took was sent again";
    EXPECT_EQ(d().pendingFinalReports(), 0u);
    EXPECT_TRUE(runningFile()["jobs"].empty()) << runningFile().dump();
}

} // namespace
} // namespace Corvanta::Test::OsPatch

namespace Corvanta::Test::OsPatch {
namespace {

// Jobs an earlier run left interrupted (no engine of it at work any more): a
// job of the server's list is told only once a whole list names it as
// waiting; failed lists (none, no "jobs" member, a "jobs" that is no list)
// and whole lists that leave it out decide nothing of it; the ledger's
// forgetting rule alone settles one no list names any more. The agent's own
// run is told at once, whatever the lists.
TEST_F(OsPatchRestartTest, OnlyAListThatNamesAJobOfAnEarlierRunDecidesIt)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    LogCapture log;
    const std::string listPath = "/ws/agent/job/patch_management/0";
    d().takeOverInterruptedJobs();
    ASSERT_NE(d().runLedger(), nullptr);
    for (const char* uid : {"left", "gone", "own-run"})
        ASSERT_TRUE(d().runLedger()->markStarted(uid));
    const nlohmann::json file{
        {"mark", Common::newRunMark()},
        {"jobs",
         {{{"jobUid", "left"}, {"sourceUid", OSPatchWorkerPrivate::ApplySourceUid}, {"sourceName", "Apply"},
           {"createTime", 1700000000}, {"serverJob", true}},
          {{"jobUid", "gone"}, {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}, {"sourceName", "Scan"},
           {"createTime", 1700000000}, {"serverJob", true}},
          {{"jobUid", "own-run"}, {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}, {"sourceName", "Scan"},
           {"createTime", 1700000000}, {"serverJob", false}}}}};
    {
        QFile out(QString::fromStdString(d().runningJobsPath()));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(file.dump()));
    }
    restart();
    d().takeOverInterruptedJobs();
    ASSERT_TRUE(d().interruptedJobsPending());

    const std::string leftOut[] = {
        "",                                                       // no list could be read
        R"({"resultCode":"SUCCESS"})",                            // no "jobs" member
        R"({"resultCode":"SUCCESS","jobs":"left"})",              // "jobs" is no list
        R"({"resultCode":"SUCCESS","jobs":{"left":"STARTED"}})", // nor is this
        R"({"resultCode":"SUCCESS","jobs":[]})",                  // an empty list
        jobsAnswer({{"someone-else", OSPatchWorkerPrivate::ApplySourceUid}}), // another job only
    };
    for (const std::string& document : leftOut) {
        SCOPED_TRACE(document);
        if (document.empty())
            internet->documents.erase(listPath);
        else
            internet->documents[listPath] = document;
        // One list per heartbeat once a whole list left a job out.
        clock->advance(std::chrono::milliseconds(OSPatchWorker::kHeartBeatMs));
        d().reportInterruptedJobs();
        const auto updates = updatesByJob(*internet);
        EXPECT_EQ(updates.count("left"), 0u) << "told on a list that left it out";
        EXPECT_EQ(updates.count("gone"), 0u) << "told on a list that left it out";
        // The agent's own run is in no list: told at once.
        EXPECT_EQ(updates.count("own-run") ? updates.at("own-run") : std::vector<std::string>{},
                  std::vector<std::string>{"COMPLETED/FAILURE"});
    }
    // The server names the job as still waiting: told once, interrupted.
    internet->documents[listPath] = nlohmann::json{{"resultCode", "SUCCESS"},
                                                   {"jobs", {{{"jobUid", "left"}, {"jobStatus", "STARTED"}}}}}
                                        .dump();
    // Not before the next heartbeat.
    d().reportInterruptedJobs();
    EXPECT_EQ(updatesByJob(*internet).count("left"), 0u) << "a second list within one heartbeat";
    clock->advance(std::chrono::milliseconds(OSPatchWorker::kHeartBeatMs));
    d().reportInterruptedJobs();
    EXPECT_EQ(updatesByJob(*internet)["left"], std::vector<std::string>{"COMPLETED/FAILURE"});
    // "gone" is left out of whole lists for more than an hour: settled
    // without a word.
    for (int i = 0; i < 4 && d().interruptedJobsPending(); ++i) {
        clock->advance(std::chrono::minutes(25));
        d().reportInterruptedJobs();
    }
    EXPECT_FALSE(d().interruptedJobsPending());
    EXPECT_TRUE(log.contains("OS patch job gone is gone from the server's job lists"));
    const auto updates = updatesByJob(*internet);
    EXPECT_EQ(updates.count("gone"), 0u);
    EXPECT_EQ(updates.at("left").size(), 1u);
    EXPECT_EQ(updates.at("own-run").size(), 1u);
    EXPECT_FALSE(d().runLedger()->holds("gone") &&
                 d().runLedger()->find("gone")->state == Common::RunLedger::State::Started)
        << "the forgotten job still looks running";
}

} // namespace
} // namespace Corvanta::Test::OsPatch

// The unsent data's "taken" written in place (as on a full storage): read
// back as taken with all it held; marking again changes nothing; a file the
// writer did not write, a link, or no file is refused and left as it was.
TEST(OsPatchUnsentData, TheTakenMarkIsWrittenInPlace)
{
    namespace PM = Corvanta::Common::PatchManagement;
    Corvanta::Test::TempDir dir;
    const std::string path = dir.file("unsent.json");
    PM::UnsentPatchData data;
    data.firstRun = true;
    PM::PMPatchMgmtLogRecord record;
    record.identifier = "pkg-1";
    record.status = "INSTALLED";
    record.action = "insert";
    record.changed = true;
    data.history.push_back(record);
    std::string error;
    ASSERT_TRUE(PM::writeUnsentPatchData(path, data, &error)) << error;
    const std::string before = Corvanta::Test::readFile(path);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(PM::markUnsentPatchDataTaken(path, &error)) << error;
        PM::UnsentPatchData read;
        ASSERT_EQ(PM::readUnsentPatchData(path, read, &error), PM::UnsentRead::Read) << error;
        EXPECT_TRUE(read.taken);
        EXPECT_TRUE(read.firstRun);
        ASSERT_EQ(read.history.size(), 1u);
        EXPECT_EQ(read.history[0].identifier, "pkg-1");
        EXPECT_EQ(Corvanta::Test::readFile(path).size(), before.size()) << "written in place";
    }

    const std::string other = dir.write("other.json", R"({"taken":false} )");
    EXPECT_FALSE(PM::markUnsentPatchDataTaken(other, &error));
    EXPECT_EQ(Corvanta::Test::readFile(other), R"({"taken":false} )");
    const std::string link = dir.file("link.json");
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    EXPECT_FALSE(PM::markUnsentPatchDataTaken(link, &error));
    EXPECT_FALSE(PM::markUnsentPatchDataTaken(dir.file("none.json"), &error));
}
