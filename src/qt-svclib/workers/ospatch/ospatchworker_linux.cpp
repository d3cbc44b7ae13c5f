// The Linux half of the OS patch worker's platform part: which distribution
// and package manager the engine is told, the patching database, the engine's
// scan and apply with their job updates, the journal, the ad hoc, automation
// and scheduled runs, and the reboot that an apply leaves pending.

#include "qt-svclib/workers/ospatch/ospatchworker_p.h"

#include "agent-common/json_document.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/process/command_runner.h"
#include "agent-common/process/run_marks.h"
#include "agent-common/translations/localized_message.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/patchmanagement/pm_schedule.h"
#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"
#include "qt-svclib/patchmanagement/storage/patching_storage.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/ospatch/ospatchworker.h"
#include "qt-svclib/services/script_executor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace Corvanta::Common::PatchManagement;

namespace {

constexpr char ScanStarted[] = "PATCH_MANAGEMENT_SCAN_STARTED";
constexpr char ScanCompleted[] = "PATCH_MANAGEMENT_SCAN_COMPLETED";

bool isApplyKind(const std::string& sourceUid)
{
    return sourceUid == OSPatchWorkerPrivate::ApplySourceUid || sourceUid == OSPatchWorkerPrivate::ApplyNowSourceUid;
}

std::string completedStatus(const std::string& sourceUid)
{
    return sourceUid == OSPatchWorkerPrivate::ApplyNowSourceUid ? "PATCH_MANAGEMENT_APPLY_NOW_PATCH_COMPLETED"
                                                                : "PATCH_MANAGEMENT_APPLY_PATCH_COMPLETED";
}

std::string startedStatus(const std::string& sourceUid)
{
    return sourceUid == OSPatchWorkerPrivate::ApplyNowSourceUid ? "PATCH_MANAGEMENT_APPLY_NOW_PATCH_STARTED"
                                                                : "PATCH_MANAGEMENT_APPLY_PATCH_STARTED";
}

const char* typeText(PatchType type)
{
    switch (type) {
    case PatchType::Installer:
        return "INSTALLER";
    case PatchType::Patch:
        return "PATCH";
    case PatchType::Policy:
        return "POLICY";
    default:
        return "UNKNOWN";
    }
}

const char* approvalText(TrelmApprovalStatus status)
{
    switch (status) {
    case TrelmApprovalStatus::APPROVED:
        return "APPROVED";
    case TrelmApprovalStatus::MANUAL:
        return "MANUAL";
    case TrelmApprovalStatus::REJECTED:
        return "REJECTED";
    default:
        return "UNKNOWN";
    }
}

PatchData::SoftwarePatchData scanRecord(const TrelmOsScanPatch& entry)
{
    PatchData::SoftwarePatchData patch(entry.identifier, entry.productIdentifier, entry.name, entry.title,
                                       entry.impact, entry.severity, typeText(entry.type), entry.cveNumbers,
                                       entry.reboot == "true", entry.releaseDate);
    patch.setStatus(approvalText(entry.status));
    return patch;
}

PatchData::SoftwarePatchData applyRecord(const TrelmOsApplyPatch& entry)
{
    PatchData::SoftwarePatchData patch(entry.identifier, entry.productIdentifier, entry.name, entry.title,
                                       entry.impact, entry.severity, typeText(entry.type), entry.cveNumbers);
    const bool installed = entry.status == TrelmInstallStatus::INSTALLED;
    patch.setStatus(installed ? "INSTALLED" : entry.status == TrelmInstallStatus::FAILED ? "FAILED" : "UNKNOWN");
    patch.installResult = installed ? 0 : 1;
    if (!installed && entry.error.code != 0)
        patch.addErrorCode(PatchErrorCode{entry.error.code, std::to_string(entry.error.code), entry.error.message});
    return patch;
}

// The process-wide lock of the journal.
std::recursive_mutex& journalLock()
{
    static std::recursive_mutex lock;
    return lock;
}

} // namespace

// ---- journal ------------------------------------------------------------------

std::vector<PMPatchMgmtLogRecord> readJournal(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(journalLock());
    std::vector<PMPatchMgmtLogRecord> records;
    const nlohmann::json document = Corvanta::Common::readJsonFile(path, "OS patch records");
    if (document.is_discarded() || !document.is_object())
        return records;
    const auto data = document.find("data");
    if (data == document.end() || !data->is_array())
        return records;
    for (const nlohmann::json& element : *data) {
        PMPatchMgmtLogRecord record;
        try {
            if (parsePatchLogRecord(record, element) && record.status != "FAILED")
                records.push_back(std::move(record));
        } catch (const std::exception& e) {
            VRLOG_ERROR("Skipping unreadable journal record: {}", e.what());
        }
    }
    return records;
}

void appendJournalRecord(const PMPatchMgmtLogRecord& record, const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(journalLock());
    std::vector<PMPatchMgmtLogRecord> records = readJournal(path);
    // One entry per patch and state: a patch installed again replaces its
    // earlier entry, so the file grows with the patches, not with the runs.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&record](const PMPatchMgmtLogRecord& r) {
                                     return r.identifier == record.identifier && r.status == record.status;
                                 }),
                  records.end());
    records.push_back(record);
    nlohmann::json data = nlohmann::json::array();
    for (const auto& r : records) {
        nlohmann::json element;
        patchLogRecordToJson(r, element);
        data.push_back(std::move(element));
    }
    const std::string text = nlohmann::json{{"data", std::move(data)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string error;
    if (!Corvanta::Common::writeFileAtomically(path, text.data(), text.size(), 0600, &error))
        VRLOG_DEBUG("Journal not written: {}", error);
}

// ---- system, configuration, start-up ---------------------------------------------------

bool OSPatchWorkerPrivate::isOsSupported()
{
    const OsInfo info = Utils::getOsInfo();
    if (info.family.empty()) {
        VRLOG_ERROR("OS is not supported: {}", info.id);
        return false;
    }
    std::string family = info.family;
    if (info.id.find("suse") != std::string::npos || info.id.find("sles") != std::string::npos)
        family = "suse";
    std::lock_guard<std::mutex> lock(distributionMutex_);
    distribution_ = family;
    return true;
}

bool OSPatchWorkerPrivate::isEnvironmentReady()
{
    std::string argument = distribution();
    if (argument == "rh")
        argument += detectPackageManager() ? "_yum" : "_dnf";
    std::lock_guard<std::mutex> lock(distributionMutex_);
    distributionArgument_ = argument;
    return true;
}

std::string OSPatchWorkerPrivate::distribution() const
{
    std::lock_guard<std::mutex> lock(distributionMutex_);
    return distribution_;
}

std::string OSPatchWorkerPrivate::distributionArgument() const
{
    std::lock_guard<std::mutex> lock(distributionMutex_);
    return distributionArgument_;
}

bool OSPatchWorkerPrivate::detectPackageManager()
{
    const QByteArray location = Utils::runCommand(QStringLiteral("which"), {QStringLiteral("yum")}, kCommandLimitMs);
    if (location.isEmpty()) {
        VRLOG_INFO("Yum location is empty.");
        return false;
    }
    const QByteArray listing = Utils::runCommand(
        QStringLiteral("ls"), {QStringLiteral("-l"), QString::fromUtf8(location.trimmed())}, kCommandLimitMs);
    if (!listing.contains("dnf")) {
        VRLOG_INFO("We're using yum.");
        return true;
    }
    return false;
}

std::unique_ptr<IPatchingStorage> OSPatchWorkerPrivate::openPatchingStorage()
{
    return PatchingStorage::create(defaultPatchingDatabasePath());
}

void OSPatchWorkerPrivate::storePatchingConfig(const std::string& config)
{
    try {
        openPatchingStorage()->storeOsPatchingConfig(config);
    } catch (const std::exception& e) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SAVE_POLICY_TO_DB_FAILURE",
                            fmt::format("Failed to save OS patching configuration: {}", e.what()));
    }
}

void OSPatchWorkerPrivate::initialize()
{
    // The record paths were set at construction (the alerting engine may
    // read the history from its thread at any time); only the folder is
    // made here.
    const std::string folder = Corvanta::Common::programDataDir() + "/patch/data";
    // The record folder is the daemon's own: private, never through a link.
    std::string error;
    if (!Corvanta::Common::ensurePrivateDirectory(Corvanta::Common::programDataDir() + "/patch", &error) ||
        !Corvanta::Common::ensurePrivateDirectory(folder, &error))
        VRLOG_ERROR("OS patch record folder {} cannot be made: {}", folder, error);
    setJobRunning(false);
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        if (runMark_.empty())
            runMark_ = Corvanta::Common::newRunMark();
    }
    engine_.reset();
    // The engine and everything it starts carry this run's mark, and the
    // engine's process group is on record while it runs: an agent started
    // after a crash finds the engine by both.
    SystemCommandExecuter::Watch watch;
    watch.started = [this](pid_t group, const std::vector<std::string>& arguments) {
        engineStarted(group, arguments);
    };
    watch.ended = [this](pid_t group) { engineEnded(group); };
    engine_ = engineFactory_ ? engineFactory_()
                             : createTrelmPatchManagementSDK(
                                   std::make_shared<SystemCommandExecuter>(
                                       SystemCommandExecuter::Environment{
                                           {Corvanta::Common::kRunMarkVariable, runMark()}},
                                       std::move(watch)),
                                   owner_.helpers().internet, defaultTrelmOutputDirectory());
    scriptExecutor_.reset();
    if (!prePostRunner_) {
        auto executor = std::make_shared<ScriptExecutor>(owner_.needs().scripting);
        scriptExecutor_ = executor;
        prePostRunner_ = [executor](const QString& name, const QJsonArray& scripts, bool& ok, bool& blocked) {
            return executor->addQueuedPrePostScriptJob(name, scripts, ok, blocked);
        };
    }
}

bool OSPatchWorkerPrivate::rebootPending() const
{
    return rebootPendingCheck_ ? rebootPendingCheck_() : Utils::isRebootPending();
}

// ---- time limits -------------------------------------------------------------

namespace {
std::int64_t limitOf(std::int32_t durationSeconds)
{
    return durationSeconds <= 0 ? TrelmPatchManagementSDK::NoTimeout
                                : static_cast<std::int64_t>(durationSeconds) * 1000;
}
} // namespace

std::int64_t OSPatchWorkerPrivate::scanTimeout() const
{
    return limitOf(owner_.config().policy.scanSchedule.scheduleDuration);
}

std::int64_t OSPatchWorkerPrivate::applyTimeout() const
{
    return limitOf(owner_.config().policy.updateSchedule.scheduleDuration);
}

// ---- scan ---------------------------------------------------------------------------

OSPatchWorkerPrivate::PatchMap OSPatchWorkerPrivate::rescanRecords(
    const std::unordered_map<std::string, TrelmOsScanPatch>& entries) const
{
    PatchMap out;
    for (const auto& [id, entry] : entries)
        out.emplace(id, scanRecord(entry));
    return out;
}

bool OSPatchWorkerPrivate::scan(PatchMap& available, Outcomes& rejected, PatchMap& failed)
{
    if (!engine_)
        throw patching::PatchingEngineException("The patch engine is not set up");
    return sortScan(engine_->OsScan(distributionArgument(), scanTimeout()), available, rejected, failed);
}

bool OSPatchWorkerPrivate::sortScan(const TrelmOsScanReport& report, PatchMap& available, Outcomes& rejected,
                                    PatchMap& failed)
{
    if (report.error.code != 0) {
        VRLOG_ERROR("Scan using Trelm failed, Reason: {}", report.error.message);
        throw patching::PatchingEngineException(report.error.message);
    }
    const std::vector<HistoryRecord> history = owner_.getPatchHistoryRecords();
    for (auto& [id, record] : rescanRecords(report.patches)) {
        if (record.status == "APPROVED" || record.status == "MANUAL") {
            const bool installedBefore =
                std::any_of(history.begin(), history.end(), [&identifier = record.identifier](const HistoryRecord& h) {
                    return h.identifier == identifier && h.status == "INSTALLED";
                });
            if (installedBefore) {
                // Installed once, and still offered: the install did not hold.
                record.setResultStatus("FAILED");
                failed[record.identifier] = record;
            }
            available[record.identifier] = record;
        } else if (record.status == "REJECTED") {
            rejected[record.identifier] = "REJECTED";
            available[record.identifier] = record;
        }
    }
    return true;
}

bool OSPatchWorkerPrivate::ProcessScanJob(const JobPtr& job, bool automated)
{
    if (job->sourceUid != ScanSourceUid) {
        VRLOG_ERROR("wrong job type submitted | {}", job->sourceUid);
        return false;
    }
    // On record before the engine starts; not started when it cannot be.
    if (!recordStartInLedger(job))
        return false;
    setJobRunning(true);
    setMessageCode(job, automated ? "agent_act_pm_scan_started_automation" : "agent_act_pm_scan_started");
    UpdateJob(job, automated ? "Automation started patch management scan." : "Patch management scan has started.",
              "STARTED", "", ScanStarted);
    // Neither the engine's update nor the scan starts once the agent stops;
    // the job stays on record as started and the next start reports it
    // interrupted.
    if (stopsBeforeEngine(job)) {
        setJobRunning(false);
        return false;
    }
    if (engine_)
        engine_->InstallEngine(false);
    if (stopsBeforeEngine(job)) {
        setJobRunning(false);
        return false;
    }

    PatchMap available;
    Outcomes rejected;
    PatchMap failed;
    const bool ok = scan(available, rejected, failed); // throws; failJob clears the running flag
    setJobRunning(false);
    finishScan(job, ok, available, rejected, failed);
    return ok;
}

void OSPatchWorkerPrivate::finishScan(const JobPtr& job, bool ok, const PatchMap& available, const Outcomes& rejected,
                                      const PatchMap& failed)
{
    setMessageCode(job, "agent_act_pm_scan_complete");
    UpdateJob(job, "Patch management scan has completed.", "COMPLETED", ok ? "SUCCESS" : "FAILURE", ScanCompleted);

    std::vector<HistoryRecord> records;
    const std::string stamp = std::to_string(now());
    for (const auto& [id, patch] : failed) {
        HistoryRecord record;
        makePatchLogRecord(record, patch, stamp);
        records.push_back(record);
        appendJournalRecord(record, journalPath_);
    }
    if (ok || !records.empty())
        buildPatchDataToSend(available, rejected, records, rebootPending());
}

// ---- apply ---------------------------------------------------------------------------

bool OSPatchWorkerPrivate::applyPatchesFilter(const JobPtr& job)
{
    try {
        auto storage = openPatchingStorage();
        std::lock_guard<std::mutex> lock(filterMutex_);
        if (!storage->clearPatchesFilter()) {
            VRLOG_ERROR("Failed to delete patches filter");
            return false;
        }
        if (job->sourceUid == ApplyNowSourceUid) {
            VRLOG_INFO("Adding patches filter: {}", job->patchesToApply.size());
            if (job->patchesToApply.empty()) {
                VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "APPLYNOW_JOB_WITHOUT_PATCHES_FILTER",
                                    "ApplyNow job is missing patches to appply. Skipping the job");
                return false;
            }
            if (!storage->addPatchesFilter(job->patchesToApply)) {
                VRLOG_ERROR("Failed to add patches filter");
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to write patches filter: {}", e.what());
        return false;
    }
}

namespace {

// Ends an apply job on every way out: the job's maintenance entry is closed,
// the running flag cleared, and a job that was left without its completed
// update gets one (unless an exception is on its way to the caller, which
// closes the job with the reason).
class ApplyScope {
public:
    ApplyScope(OSPatchWorkerPrivate& d, const OSPatchWorkerPrivate::JobPtr& job, bool automated)
        : d_(d), job_(job), automated_(automated), exceptions_(std::uncaught_exceptions())
    {
    }
    ~ApplyScope()
    {
        try {
            if (std::uncaught_exceptions() == exceptions_ && job_->getStatus() != "COMPLETED" && !interrupted_) {
                OSPatchWorkerPrivate::setMessageCode(job_, "agent_act_pm_update_failed_err",
                                                     {{"error", failure_}});
                d_.UpdateJob(job_, "Patch management update FAILED to complete.", "COMPLETED", "FAILURE",
                             completedStatus(job_->sourceUid));
            }
            if (!automated_)
                d_.endMaintenanceMode();
        } catch (...) {
            VRLOG_ERROR("OS patch job {} could not be closed", job_->getUid());
        }
        d_.setJobRunning(false);
    }
    void setFailure(std::string text) { failure_ = std::move(text); }
    // The agent stops before the job's engine ran: no result now; the job
    // stays on record as started and the next start reports it interrupted.
    void leaveInterrupted() { interrupted_ = true; }

private:
    OSPatchWorkerPrivate& d_;
    OSPatchWorkerPrivate::JobPtr job_;
    bool automated_;
    bool interrupted_ = false;
    int exceptions_;
    std::string failure_ = "Patch job ended unexpectedly.";
};

} // namespace

bool OSPatchWorkerPrivate::stopsBeforeEngine(const JobPtr& job)
{
    if (!owner_.stopping())
        return false;
    VRLOG_INFO("The agent stops: the patch engine does not start for OS patch job {}; the next start reports it "
               "interrupted",
               job->getUid());
    return true;
}

bool OSPatchWorkerPrivate::runPrePost(const char* which, const QString& name, const QJsonArray& scripts,
                                      bool& succeeded, bool& blocked)
{
    VRLOG_INFO("Executing {} update script: {}", which, name.toStdString());
    if (!prePostRunner_)
        return false;
    return prePostRunner_(name, scripts, succeeded, blocked);
}

bool OSPatchWorkerPrivate::ProcessApplyJob(const JobPtr& job, bool& rebootPending, bool automated)
{
    rebootPending = false;
    const std::string completed = completedStatus(job->sourceUid);
    if (patchingBlockedByMaintenance()) {
        VRLOG_INFO("Maintenance mode blocking OS patch job {}", job->getUid());
        job->message = "OS patch job blocked by Maintenance Mode";
        setMessageCode(job, "agent_act_mm_blocking", {{"action", "OS Patching"}});
        UpdateJob(job, "OS patch job blocked by Maintenance Mode", "COMPLETED", "FAILURE", "");
        return false;
    }
    // A second apply while one runs is refused before it opens an entry of
    // its own, so the running job's entry stays open.
    if (jobRunning_.exchange(true)) {
        setMessageCode(job, "agent_act_pm_unable_create_job");
        UpdateJob(job, "Unable to create patch management job until the current one completes.", "COMPLETED",
                  "FAILURE", "");
        return false;
    }
    // On record before anything of the job runs; not started when it cannot
    // be (no report: the job is taken again at a later fetch).
    if (!recordStartInLedger(job)) {
        setJobRunning(false);
        return false;
    }
    ApplyScope scope(*this, job, automated);
    if (!automated) {
        // The policy asks for a window around the apply: without it the
        // apply does not run, and the server hears why.
        std::string refusal;
        if (!enterMaintenanceMode(job->getUid(), &refusal)) {
            VRLOG_ERROR("OS patch job {} does not run: its maintenance window was refused: {}", job->getUid(),
                        refusal);
            scope.setFailure("The maintenance window of the job was refused: " + refusal);
            return false;
        }
    }

    if (job->getStatus() != "START_REQUESTED") {
        VRLOG_INFO("Patch Management job {} received in a state other than the expected START_REQUESTED. Job "
                   "previously interrupted. Job received in state: {}",
                   job->getUid(), job->getStatus());
        setMessageCode(job, "agent_act_pm_update_failed_err", {{"error", "Patch job interrupted."}});
        UpdateJob(job, "Patch management update FAILED to complete.", "COMPLETED", "FAILURE", completed);
        return false;
    }

    setMessageCode(job, automated ? "agent_act_pm_update_started_automation" : "agent_act_pm_update_started");
    UpdateJob(job, automated ? "Automation started patch management update." : "Patch Management update has started.",
              "STARTED", "", startedStatus(job->sourceUid));

    const ControlPMConfiguration policy = owner_.config().policy;
    if (stopsBeforeEngine(job)) {
        scope.leaveInterrupted();
        return false;
    }
    if (policy.preUpdateActionSet.enabled) {
        bool succeeded = false;
        bool blocked = false;
        const bool queued =
            runPrePost("pre", policy.preUpdateActionSet.scriptName, policy.preUpdateActionSet.scripts, succeeded, blocked);
        // Cut by the stop (the script ended with the agent, or its wait did):
        // the job is interrupted, which is no failure of the customer's
        // script, whatever its run reported.
        if (stopsBeforeEngine(job)) {
            scope.leaveInterrupted();
            return false;
        }
        if (!queued || (!succeeded && !blocked && policy.stopUpdateWhenPreUpdateActionFails)) {
            VRLOG_ERROR("Patch Management job {} pre-update script has failed to execute successfully", job->getUid());
            setMessageCode(job, "agent_act_pm_update_pre_script_failed",
                           {{"error", "Pre-update script has failed to execute successfully"}});
            UpdateJob(job, "Patch management update FAILED to complete.", "COMPLETED", "FAILURE", completed);
            return false;
        }
    }

    if (stopsBeforeEngine(job)) {
        scope.leaveInterrupted();
        return false;
    }
    if (engine_)
        engine_->InstallEngine(false);

    if (!applyPatchesFilter(job)) {
        scope.setFailure(job->sourceUid == ApplyNowSourceUid && job->patchesToApply.empty()
                             ? "No patches were named to apply."
                             : "The patches filter could not be written.");
        return false;
    }

    if (!engine_)
        throw patching::PatchingEngineException("The patch engine is not set up");
    if (stopsBeforeEngine(job)) {
        scope.leaveInterrupted();
        return false;
    }
    const TrelmOsApplyResult result = engine_->OsApply(distributionArgument(), applyTimeout());

    // Its outcome is not used: cut by the stop, the apply still ends with
    // what the engine did, and its results are kept for the next start.
    if (policy.postUpdateActionSet.enabled) {
        bool succeeded = false;
        bool blocked = false;
        runPrePost("post", policy.postUpdateActionSet.scriptName, policy.postUpdateActionSet.scripts, succeeded,
                   blocked);
    }
    return finishApply(job, result, rebootPending);
}

bool OSPatchWorkerPrivate::finishApply(const JobPtr& job, const TrelmOsApplyResult& result, bool& rebootPending)
{
    const std::string completed = completedStatus(job->sourceUid);
    if (result.scan.error.code != 0) {
        VRLOG_ERROR("Apply using Trelm failed pre/post scan, Reason: {}", result.scan.error.message);
        throw patching::PatchingEngineException(result.scan.error.message);
    }
    if (result.apply.error.code != 0) {
        VRLOG_ERROR("Apply using Trelm failed, Reason: {}", result.apply.error.message);
        throw patching::PatchingEngineException(result.apply.error.message);
    }

    PatchMap available;
    Outcomes rejected;
    for (auto& [id, record] : rescanRecords(result.scan.patches)) {
        if (record.status == "APPROVED" || record.status == "MANUAL") {
            available[id] = record;
        } else if (record.status == "REJECTED") {
            rejected[id] = "REJECTED";
            available[id] = record;
        }
    }

    std::map<std::string, const TrelmOsApplyPatch*> applied; // in identifier order
    for (const auto& [id, entry] : result.apply.patches)
        applied.emplace(id, &entry);
    std::vector<HistoryRecord> records;
    for (const auto& [id, entry] : applied) {
        const PatchData::SoftwarePatchData patch = applyRecord(*entry);
        HistoryRecord record;
        makePatchLogRecord(record, patch, entry->installDate);
        records.push_back(record);
        appendJournalRecord(record, journalPath_);
    }
    long appliedCount = 0;
    long failedCount = 0;
    for (const auto& record : records) {
        if (record.status == "INSTALLED")
            ++appliedCount;
        else if (record.status == "FAILED" && record.action != "delete")
            ++failedCount;
    }

    if (this->rebootPending()) {
        VRLOG_INFO("Has pending Reboot");
        rebootPending = true;
        setMessageCode(job, "agent_act_pm_update_complete_reboot");
    } else {
        setMessageCode(job, "agent_act_3pp_applying_completed",
                       {{"applied_count", fmt::format("{}", appliedCount)},
                        {"failed_count", fmt::format("{}", failedCount)}});
    }
    UpdateJob(job, "Patch management update is completed.", "COMPLETED", failedCount == 0 ? "SUCCESS" : "FAILURE",
              completed);
    if (appliedCount > 0 || failedCount > 0)
        buildPatchDataToSend(available, rejected, records, rebootPending);
    VRLOG_INFO("Patching job {} complete. {} patches applied. {} patches failed.", job->getUid(), appliedCount,
               failedCount);
    return true;
}

void OSPatchWorkerPrivate::failJob(const JobPtr& job, const std::string& reason)
{
    if (job->sourceUid == ScanSourceUid) {
        setMessageCode(job, "agent_act_pm_scan_failed_err", {{"error", reason}});
        UpdateJob(job, "Patch management scan has completed.", "COMPLETED", "FAILURE", ScanCompleted);
    } else if (isApplyKind(job->sourceUid)) {
        setMessageCode(job, "agent_act_pm_update_failed_err", {{"error", reason}});
        UpdateJob(job, "Patch management update completed. ", "COMPLETED", "FAILURE", completedStatus(job->sourceUid));
    }
    setJobRunning(false);
}

// ---- an engine that outlived its agent ---------------------------------------------------

void OSPatchWorkerPrivate::finishLeftEngineRuns()
{
    if (owner_.stopping())
        return; // the next start finishes them
    std::vector<RunningJob> left;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (RunningJob& job : interruptedJobs_)
            if (!job.engineCommand.empty() && job.engineFinal.empty())
                left.push_back(job);
    }
    if (left.empty())
        return;
    // Only the output of the very run the job started counts: its monTime
    // is the one on record (the wrapper checks it), so an older file, or one
    // of a later run, is never taken for it.
    TrelmPatchManagementSDK reader(nullptr, nullptr, defaultTrelmOutputDirectory());
    for (const RunningJob& entry : left) {
        auto job = std::make_shared<PatchManagementJob>(VR_TRACER("finishLeftEngineRuns"), entry.uid);
        job->jobType = PatchManagementJob::JobType;
        job->sourceUid = entry.sourceUid;
        job->sourceName = entry.sourceName;
        job->createTime = entry.createTime;
        const bool apply = entry.engineCommand == "os-apply" && isApplyKind(entry.sourceUid);
        const bool scanJob = entry.engineCommand == "os-scan" && entry.sourceUid == ScanSourceUid;
        TrelmOsApplyResult applied;
        TrelmOsScanReport scanned;
        std::string unusable;
        try {
            if (apply)
                applied = reader.loadOsApplyOutput(entry.engineMonTime);
            else if (scanJob)
                scanned = reader.loadOsScanOutput(entry.engineMonTime);
            else
                unusable = "the engine's command does not belong to the job's kind";
        } catch (const std::exception& e) {
            unusable = e.what();
        }
        if (!unusable.empty()) {
            VRLOG_WARN("The patch engine that OS patch job {} started before the agent ended left no usable output "
                       "({}); the job is reported interrupted",
                       entry.uid, unusable);
        } else {
            VRLOG_INFO("The patch engine that OS patch job {} started before the agent ended has ended; the job ends "
                       "with what the engine did",
                       entry.uid);
            // As the agent that started it would have ended it (the engine's
            // own failure when it reported one): the journal and the patch
            // data now, the final kept for the job's settlement.
            capturedFinal_ = CapturedFinal{true, {}, {}};
            try {
                if (apply) {
                    bool rebootWaits = false;
                    finishApply(job, applied, rebootWaits);
                } else {
                    PatchMap available;
                    Outcomes rejected;
                    PatchMap failed;
                    const bool ok = sortScan(scanned, available, rejected, failed);
                    finishScan(job, ok, available, rejected, failed);
                }
            } catch (const std::exception& e) {
                failJob(job, e.what());
            }
            capturedFinal_.capturing = false;
        }
        const int result = capturedFinal_.result == "SUCCESS" ? kLedgerSucceeded : kLedgerFailed;
        {
            // Taken once: the output is not read again, also by a later start.
            std::lock_guard<std::mutex> lock(runningMutex_);
            for (std::vector<RunningJob>* list : {&interruptedJobs_, &runningJobs_})
                for (RunningJob& known : *list)
                    if (known.uid == entry.uid) {
                        known.engineCommand.clear();
                        if (unusable.empty() && !capturedFinal_.text.empty()) {
                            known.engineFinal = capturedFinal_.text;
                            known.engineResult = result;
                        }
                    }
        }
        capturedFinal_ = CapturedFinal{};
        writeRunningJobs();
    }
}

// ---- ad hoc, automation and scheduled runs ----------------------------------------------

bool OSPatchWorkerPrivate::runGuarded(const JobPtr& job, const std::function<void()>& run, const char* failureLine)
{
    std::string reason;
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    if (failureLine)
        VRLOG_ERROR(failureLine, reason);
    failJob(job, reason);
    return false;
}

void OSPatchWorkerPrivate::processAdHocJobs()
{
    if (isJobRunning()) {
        VRLOG_INFO("Another job is currently running. Jobs will not be processed.");
        return;
    }
    if (owner_.scanRequested.load() || owner_.applyRequested.load()) {
        processAutomationJobs();
    } else {
        std::lock_guard<std::mutex> lock(tableMutex_);
        if (jobs_.empty())
            return;
    }
    VRLOG_INFO("Examining ad hoc jobs.");
    // The pass works on the table as it is now; jobs that arrive meanwhile
    // wait for the next pass.
    std::map<std::string, JobPtr> pass;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        pass.swap(jobs_);
        // Listed again while the pass runs (a push between its jobs), a job
        // of the pass is not queued a second time.
        for (const auto& entry : pass)
            inPass_.insert(entry.first);
    }
    // After a job of the pass failed, or once the agent stops, the jobs
    // behind it get no report from this pass: they leave it unrun and
    // unrecorded, and the next fetch takes them again while the server
    // still lists them.
    std::size_t handled = 0;
    for (const auto& [uid, job] : pass) {
        if (owner_.stopping()) {
            VRLOG_INFO("The agent stops: OS patch job {} and the {} after it wait for the next start", uid,
                       pass.size() - handled - 1);
            break;
        }
        ++handled;
        struct Ended {
            OSPatchWorkerPrivate& d;
            const std::string& uid;
            ~Ended() { d.leavePass(uid); }
        } ended{*this, uid};
        std::string reason;
        try {
            if (isApplyKind(job->sourceUid)) {
                VRLOG_DEBUG("Calling ProcessApplyJob on ad hoc Apply Patch job {}", uid);
                bool rebootPending = false;
                ProcessApplyJob(job, rebootPending, false);
                if (rebootPending)
                    processReboot();
            } else if (job->sourceUid == ScanSourceUid) {
                if (patchingBlockedByMaintenance()) {
                    job->message = "OS scan job blocked by Maintenance Mode";
                    setMessageCode(job, "agent_act_mm_blocking", {{"action", "OS Patch Scan"}});
                    UpdateJob(job, "OS scan job blocked by Maintenance Mode", "COMPLETED", "FAILURE", "");
                } else {
                    VRLOG_DEBUG("Calling ProcessScanJob on Ad hoc Scan job {}", uid);
                    ProcessScanJob(job, false);
                }
            } else {
                VRLOG_ERROR("Encountered Unknown Ad hoc job type {} for job {}", job->jobType, uid);
                setMessageCode(job, "agent_act_pm_update_failed_err", {{"error", "Unknown job type"}});
                UpdateJob(job, "Unknown job type sent to OS patcher", "COMPLETED", "FAILURE", "");
            }
            continue;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unknown error";
        }
        failJob(job, reason);
        if (handled < pass.size())
            VRLOG_INFO("OS patch job {} failed: the {} job(s) after it in this pass are taken again at the next "
                       "fetch",
                       uid, pass.size() - handled);
        break;
    }
    {
        // The jobs not run leave the pass without being kept as ended.
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (const auto& entry : pass)
            inPass_.erase(entry.first);
    }
    VRLOG_INFO("Done with {} ad hoc jobs.", pass.size());
}

void OSPatchWorkerPrivate::processAutomationJobs()
{
    // The requests are taken when the step starts: one granted while the
    // job runs stays for the next tick instead of being cleared unrun (the
    // automation was told it was granted). A scan asked for together with an
    // apply is covered by the apply's own scans.
    const bool apply = owner_.applyRequested.exchange(false);
    const bool scan = owner_.scanRequested.exchange(false);
    const std::int64_t time = currentServerTime(0);
    if (apply) {
        auto job = PatchManagementJob::create(VR_TRACER("processAutomationJobs"), ApplySourceUid, time);
        runGuarded(job, [&] {
            bool rebootPending = false;
            ProcessApplyJob(job, rebootPending, true);
            if (rebootPending)
                processReboot();
        }, nullptr);
    } else if (scan) {
        auto job = PatchManagementJob::create(VR_TRACER("processAutomationJobs"), ScanSourceUid, time);
        runGuarded(job, [&] { ProcessScanJob(job, true); }, nullptr);
    }
}

void OSPatchWorkerPrivate::checkScheduledApply()
{
    const std::int64_t t = now();
    const ControlPMConfiguration policy = owner_.config().policy;
    const std::int64_t next = GetNextScheduledTime(t, policy.updateSchedule, policy.updateMakeupMissed, false);
    const bool running = isJobRunning();
    const bool start = next > 0 && next <= t && !running;
    VRLOG_INFO("apply_should_start[{}], next_apply_time[{}], now[{}], makeup_missed_updates[{}], "
               "is_another_job_running[{}]",
               start, formatLocalAndUtcTime(next), formatLocalAndUtcTime(t), policy.updateMakeupMissed, running);
    if (!start) {
        if (running)
            VRLOG_INFO("Cannot execute scheduled apply due to other jobs running. Next apply time: {}", next);
        else
            VRLOG_DEBUG("Apply Schedule not met, next apply time: {}", next);
        return;
    }
    VRLOG_INFO("Running a scheduled OS apply...");
    auto job = PatchManagementJob::create(VR_TRACER("checkScheduledApply"), ApplySourceUid, t);
    runGuarded(job, [&] {
        bool rebootPending = false;
        ProcessApplyJob(job, rebootPending, false);
        if (rebootPending) {
            VRLOG_INFO("Scheduled apply complete, Reboot required after scheduled apply.");
            processReboot();
        } else {
            VRLOG_INFO("Scheduled apply complete, no reboot needed.");
        }
    }, "Scheduled apply failed: {}");
    computeNextScheduledTime(t + 60, "OS Schedule Apply", NextOSUpdateTimeKey, policy.updateSchedule);
}

void OSPatchWorkerPrivate::checkScheduledScan()
{
    if (patchingBlockedByMaintenance()) {
        VRLOG_INFO("MaintenanceMode blocking scheduled patch scan");
        return;
    }
    const std::int64_t t = now();
    const ControlPMConfiguration policy = owner_.config().policy;
    const std::int64_t next = GetNextScheduledTime(t, policy.scanSchedule, policy.scanMakeupMissed, true);
    const bool running = isJobRunning();
    const bool start = next > 0 && next <= t && !running;
    VRLOG_INFO("scan_should_start[{}], utc_now >= next_scan_time[{}], next_scan_time[{}], now[{}], "
               "makeup_missed_scans[{}], is_another_job_running[{}]",
               start, t >= next, formatLocalAndUtcTime(next), formatLocalAndUtcTime(t), policy.scanMakeupMissed,
               running);
    if (!start) {
        if (running)
            VRLOG_INFO("Cannot execute scheduled scan due to other jobs running. Next scan time: {}", next);
        else
            VRLOG_DEBUG("Scan Schedule not met, next scan time: {}", next);
        return;
    }
    VRLOG_INFO("Running a scheduled OS scan...");
    auto job = PatchManagementJob::create(VR_TRACER("checkScheduledScan"), ScanSourceUid, t);
    if (runGuarded(job, [&] { ProcessScanJob(job, false); }, "Scheduled scan failed: {}"))
        VRLOG_DEBUG("Scheduled scan completed.");
    computeNextScheduledTime(t + 60, "OS Scheduled Scan", NextOSScanTimeKey, policy.scanSchedule);
}

// ---- reboot and scripts -------------------------------------------------------------------

void OSPatchWorkerPrivate::sendRebootActivity(const std::string& key, const std::string& message)
{
    if (activitySender_) {
        activitySender_(key, message);
        return;
    }
    LocalizedMessage localized;
    localized.key = key;
    owner_.sendActivityStatus(QStringLiteral("PATCH_MANAGEMENT_MESSAGE"), QString::fromStdString(message), localized,
                              QStringLiteral("PATCH_MANAGEMENT"));
}

bool OSPatchWorkerPrivate::stopsBeforeReboot()
{
    if (!owner_.stopping())
        return false;
    // Nothing is kept for later: the machine itself keeps saying that it
    // waits for a reboot, and the next scan reports it.
    VRLOG_INFO("The agent stops: the reboot the OS patch apply left pending is not processed");
    return true;
}

void OSPatchWorkerPrivate::processReboot()
{
    using Corvanta::AgentLib::Policy::AutoRebootAction;
    using Corvanta::AgentLib::Policy::RebootAction;
    // Once the agent stops no decision acts: neither a reboot nor an
    // activity about one.
    if (stopsBeforeReboot())
        return;
    VRLOG_INFO("Processing reboot");
    const PMRebootSettings settings = owner_.config().policy.rebootSettings;
    const RebootAction loggedIn = settings.loggedIn.rebootAction;
    const AutoRebootAction loggedOut = settings.loggedOut.rebootAction;
    VRLOG_DEBUG("Logged out reboot action {}", static_cast<int>(loggedOut));
    if (loggedIn != RebootAction::AUTOREBOOT && loggedOut != AutoRebootAction::IMMEDIATELY) {
        VRLOG_INFO("No policy reboot action");
        sendRebootActivity("agent_act_pm_reboot_manual", "This machine requires a manual reboot after updates.");
        return;
    }
    VRLOG_INFO("Policy covers reboot actions");
    const QByteArray who = Utils::runCommand(QStringLiteral("who"), {QStringLiteral("-u")}, kCommandLimitMs);
    int users = 0;
    for (const QByteArray& line : who.split('\n'))
        if (!line.trimmed().isEmpty())
            ++users;
    // "who" may take long: the stop may have begun meanwhile.
    if (stopsBeforeReboot())
        return;

    if ((loggedIn == RebootAction::AUTOREBOOT && users > 0) || (loggedOut == AutoRebootAction::IMMEDIATELY && users == 0)) {
        VRLOG_INFO("Rebooting per patch policy");
        QString path;
        if (!writePackageScript(QString::fromLatin1(RebootScriptResource), path)) {
            VRLOG_ERROR("Unable to load reboot script {}", RebootScriptResource);
            return;
        }
        const QStringList arguments{QStringLiteral("bash"), path};
        const std::string joined = arguments.join(QLatin1Char(' ')).toStdString();
        VRLOG_INFO("Executing {}", joined);
        const Corvanta::Common::CommandResult result =
            Corvanta::Common::commandRunner().run(QStringLiteral("/usr/bin/env"), arguments, 60000, {});
        VRLOG_INFO("Finished execution of {}", joined);
        QFile::remove(path);
        if (result.crashed || result.failedToStart || result.timedOut)
            VRLOG_ERROR("Error executing script {} : {}", joined,
                        packageManagerErrorText(result.failedToStart ? 0 : result.crashed ? 1 : 2).toStdString());
        else
            VRLOG_INFO("Reboot script complete");
    } else if (loggedIn != RebootAction::AUTOREBOOT && users > 0) {
        sendRebootActivity("agent_act_pm_usr_in_cannot_reboot",
                           "This machine requires a manual reboot. Users were logged in so no reboot was scheduled.");
        VRLOG_INFO("This machine requires a reboot. Users were logged in so no reboot was scheduled.");
    } else if (loggedOut != AutoRebootAction::IMMEDIATELY && users == 0) {
        const char* text = "This machine requires a reboot. Users were logged out so no reboot was scheduled.";
        sendRebootActivity("agent_act_pm_usr_out_cannot_reboot", text);
        VRLOG_INFO("{}", text);
    }
}

bool OSPatchWorkerPrivate::writePackageScript(const QString& resource, QString& path)
{
    if (!QFile::exists(resource)) {
        VRLOG_ERROR("File {} does not exist. Cannot load script.", resource.toStdString());
        return false;
    }
    // Never a predictable name in a shared folder: a new file in the
    // daemon's private temporary folder.
    const QFileInfo info(resource);
    path = Utils::unpackScript(info.completeBaseName(), {}, info.completeSuffix());
    return !path.isEmpty();
}

bool OSPatchWorkerPrivate::isInstalled(const QString& program)
{
    const QByteArray out = Utils::runCommand(QStringLiteral("which"), {program}, 60000, nullptr, false);
    return !out.isEmpty() && out.contains(program.toUtf8());
}

bool OSPatchWorkerPrivate::executeScript(const QStringList& arguments, const QString& interpreter, QString& output)
{
    const QString joined = arguments.join(QLatin1Char(' '));
    if (!isInstalled(interpreter)) {
        output = QStringLiteral("%1 is not installed %2").arg(interpreter, joined);
        return false;
    }
    VRLOG_DEBUG("Executing {}", joined.toStdString());
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    const Corvanta::Common::CommandResult result =
        Corvanta::Common::commandRunner().run(QStringLiteral("/usr/bin/env"), arguments, 300000, options);
    if (result.failedToStart) {
        output = QStringLiteral("Failed to launch script %1 Error:[%2]").arg(joined, result.errorText);
        return false;
    }
    if (result.crashed || result.timedOut) {
        output = QStringLiteral("Error executing script %1 : %2").arg(joined, packageManagerErrorText(result.crashed ? 1 : 2));
        return false;
    }
    for (const QByteArray& line : result.standardOutput.split('\n'))
        output += QString::fromUtf8(line);
    for (const QByteArray& line : result.standardError.split('\n'))
        output += QString::fromUtf8(line);
    return true;
}

QString OSPatchWorkerPrivate::packageManagerErrorText(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("Unable To Access Package Manager");
    case 1:
        return QStringLiteral("Process Crashed During Package Manager Access");
    case 2:
        return QStringLiteral("Unable To Acquire Package Manager Lock %1").arg(2);
    default:
        return QStringLiteral("Package Manager Access Failed %1").arg(code);
    }
}
