// The platform-independent half of the OS patch worker's platform part: the
// job table and job updates, the maintenance entry of a job, the schedule
// times, and the patch data and history submission.

#include "qt-svclib/workers/ospatch/ospatchworker_p.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_time.h"
#include "agentlib/core/activity_aggregator.h"
#include "agentlib/core/awptree.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/patchmanagement/patch_vocabulary.h"
#include "qt-svclib/patchmanagement/pm_schedule.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/ospatch/ospatchworker.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

using namespace Corvanta::Common::PatchManagement;
namespace MM = Corvanta::Common::MaintenanceMode;
using Corvanta::AgentLib::awptree;

namespace {

constexpr char MaintenanceUidPrefix[] = "OSPatchWorker";
constexpr char HistoryDataSetName[] = "patchMgmtHistory";
constexpr char PatchDataSetName[] = "patchData";

} // namespace

OSPatchWorkerPrivate::OSPatchWorkerPrivate(OSPatchWorker& owner) : owner_(owner)
{
    // The paths are known from the start, so that the alerting engine can
    // read the history before the worker has started.
    const std::string folder = Corvanta::Common::programDataDir() + "/patch/data/";
    recordsPath_ = folder + RecordsFileName;
    historyPath_ = folder + HistoryFileName;
    journalPath_ = folder + JournalFileName;
}

OSPatchWorkerPrivate::~OSPatchWorkerPrivate() = default;

std::int64_t OSPatchWorkerPrivate::now() const
{
    return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

// ---- jobs ---------------------------------------------------------------

void OSPatchWorkerPrivate::getJobsIfIdle()
{
    VRLOG_INFO("Getting OS Patch Management Jobs.");
    if (isJobRunning()) {
        VRLOG_INFO("Will not get jobs: another job is currently running.");
        return;
    }
    // A window of the server that holds patching back must be known before
    // any job runs: until the maintenance worker has taken in the server's
    // configuration since start, jobs wait for a later heartbeat or push.
    if (const auto maintenance = maintenanceWorker(); maintenance && !maintenance->serverConfigurationSettled()) {
        VRLOG_INFO("Will not get jobs: the maintenance configuration of the server is not known yet.");
        return;
    }
    owner_.getJobs();
}

void OSPatchWorkerPrivate::processJobs(const QByteArray& answer)
{
    VRLOG_INFO("Processing job information");
    const nlohmann::json document = nlohmann::json::parse(answer.toStdString(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return;
    const auto code = document.find("resultCode");
    if (code == document.end() || !code->is_string() || code->get<std::string>() != "SUCCESS")
        return;
    const auto list = document.find("jobs");
    if (list == document.end() || !list->is_array())
        return;
    for (const nlohmann::json& element : *list) {
        // The job reads its own fields and reports an unreadable one.
        auto job = std::make_shared<PatchManagementJob>(VR_TRACER("processJobs"),
                                                        element.is_object() ? element : nlohmann::json::object());
        if (!job->isValid())
            continue;
        std::lock_guard<std::mutex> lock(tableMutex_);
        jobs_.emplace(job->getUid(), job); // a job already held stays
    }
}

std::map<std::string, OSPatchWorkerPrivate::JobPtr> OSPatchWorkerPrivate::jobTable() const
{
    std::lock_guard<std::mutex> lock(tableMutex_);
    return jobs_;
}

void OSPatchWorkerPrivate::setMessageCode(const JobPtr& job, const std::string& key,
                                          std::vector<std::pair<std::string, std::string>> params)
{
    job->dataMessage = LocalizedMessage();
    job->dataMessage.key = key;
    for (auto& [name, value] : params)
        job->dataMessage.addParam(name, std::move(value));
}

void OSPatchWorkerPrivate::UpdateJob(const JobPtr& job, const std::string& message, const std::string& status,
                                     const std::string& result, const std::string& activityStatus)
{
    job->jobType = PatchManagementJob::JobType;
    job->message = message;
    job->setStatusAndResult(VR_TRACER("UpdateJob"), status, result);
    job->activityStatus = activityStatus;
    job->updateTime = static_cast<std::int64_t>(std::time(nullptr));
    CommonUtils::jobStatusLine(job->getUid(), job->sourceName, job->getStatus(), job->getResult(),
                               VR_TRACER("UpdateJob"));

    std::string text;
    try {
        awptree jobTree;
        job->toPropertyTree(jobTree);
        awptree jobs;
        jobs.push_back({std::string(), jobTree});
        awptree node;
        node.put("nodeId", Utils::getNodeId().toStdString());
        node.add_child("jobs", jobs);
        awptree nodes;
        nodes.push_back({std::string(), node});
        awptree root;
        root.add_child("nodes", nodes);
        text = Corvanta::AgentLib::toJsonText(root);
    } catch (const std::exception& e) {
        VRLOG_ERROR("OS patch job update {} cannot be written: {}", job->getUid(), e.what());
        return;
    }
    CommonUtils::jobStatusLine(job->getUid(), job->jobType, job->getStatus(), job->getResult(),
                               VR_TRACER("UpdateJob"));
    owner_.SendJobUpdate(QByteArray::fromStdString(text));
}

// ---- maintenance entry ------------------------------------------------------

std::shared_ptr<IMaintenanceWindows> OSPatchWorkerPrivate::maintenanceWorker() const
{
    return owner_.needs().maintenance.get();
}

bool OSPatchWorkerPrivate::patchingBlockedByMaintenance()
{
    const auto settings = MM::MaintenanceConfigManager::instance()->GetActiveSettings(currentServerTime(0));
    return (settings.disabledOptions & static_cast<MM::MaintenanceFlags>(MM::MaintenanceModeOption::PATCHING)) != 0;
}

void OSPatchWorkerPrivate::enterMaintenanceMode(const std::string& jobId)
{
    const auto worker = maintenanceWorker();
    if (!worker)
        return;
    const auto policy = owner_.config().policy.maintenanceMode;
    if (!policy.enabled)
        return;
    if (maintenance_.exchange(true))
        return; // an entry of another job is open
    MM::MaintenanceConfigSettings entry;
    entry.type = MM::MaintenanceModeType::PATCHING;
    entry.disabledOptions = policy.disabledOptions;
    entry.creationTime = currentServerTime(0);
    entry.startTime = entry.creationTime;
    entry.endTime = MM::MaintenanceNoEnd;
    entry.uid = fmt::format("{}_{}", MaintenanceUidPrefix, jobId);
    entry.action = MM::MaintenanceModeAction::NONE;
    entry.enabled = true;
    entry.synchronized = false;
    {
        std::lock_guard<std::mutex> lock(maintenanceMutex_);
        maintenanceJobId_ = jobId;
    }
    VRLOG_DEBUG("[MMC] EnterMaintenanceMode with job_id '{}'", jobId);
    worker->EnterMaintenanceMode(entry);
}

void OSPatchWorkerPrivate::endMaintenanceMode()
{
    const auto worker = maintenanceWorker();
    if (!worker)
        return;
    std::string jobId;
    {
        std::lock_guard<std::mutex> lock(maintenanceMutex_);
        jobId = maintenanceJobId_;
    }
    VRLOG_DEBUG("[MMC] EndMaintenanceMode with job_id '{}'", jobId);
    worker->DisableConfigByUid(fmt::format("{}_{}", MaintenanceUidPrefix, jobId));
    maintenance_.store(false);
}

// ---- schedules -----------------------------------------------------------------

std::int64_t OSPatchWorkerPrivate::GetNextScheduledTime(std::int64_t now,
                                                        const Corvanta::AgentLib::Policy::ScheduleEx& schedule,
                                                        bool makeUpMissed, bool scan)
{
    const char* name = scan ? "OS Scheduled Scan" : "OS Scheduled Apply";
    const char* key = scan ? NextOSScanTimeKey : NextOSUpdateTimeKey;
    auto notice = [this, scan](std::int64_t minutes, int code) {
        VRLOG_INFO("Patch management {} staggered: delay {} minute(s), notice code {}", scan ? "scan" : "update",
                   minutes, code);
        auto activity = scheduleInfoMessage(code == 1, minutes, scan, true);
        if (activity && owner_.helpers().aggregator)
            owner_.helpers().aggregator->add(activity);
    };
    return resolveNextScheduledTime(now, name, key, schedule, makeUpMissed, notice);
}

// ---- patch data and history submission ------------------------------------------

namespace {

bool buildHistoryDataSet(const std::vector<PMPatchMgmtLogRecord>& history, nlohmann::json& dataSets,
                         PatchStatusCounters& counters, const std::string& name)
{
    std::int32_t changed = 0;
    nlohmann::json data = nlohmann::json::array();
    try {
        for (const auto& record : history) {
            if (!record.changed)
                continue;
            ++changed;
            nlohmann::json element;
            patchLogRecordToJson(record, element);
            data.push_back(std::move(element));
        }
        VRLOG_INFO("History records needing serialization count : {}", changed);
        nlohmann::json point = nlohmann::json::object();
        point["monTime"] = CommonUtils::isoUtcTime(static_cast<std::int64_t>(std::time(nullptr)));
        point["action"] = "update";
        std::int32_t installed = 0;
        std::int32_t failed = 0;
        for (const auto& record : history) {
            if (record.action == "delete")
                continue;
            if (record.status == "INSTALLED")
                ++installed;
            else if (record.status == "FAILED")
                ++failed;
        }
        counters.installedCount = installed;
        counters.failedCount = failed;
        point["independentData"] = {{"failedCount", failed}, {"installedCount", installed}};
        point["data"] = changed > 0 ? std::move(data) : nlohmann::json(nullptr);
        nlohmann::json set = nlohmann::json::object();
        set["dataspecName"] = name;
        set["datapoints"] = nlohmann::json::array({std::move(point)});
        dataSets.push_back(std::move(set));
        VRLOG_DEBUG("JSON Dump: {}", dataSets.dump());
    } catch (const nlohmann::json::type_error& e) {
        VRLOG_ERROR("ospatch - Type error preparing history {}. Tree history type {} ", e.what(),
                    dataSets.type_name());
    }
    return changed > 0;
}

std::string buildSubmissionDocument(PatchMap& patchData, std::vector<PMPatchMgmtLogRecord>& history,
                                    const nlohmann::json& dataSets, bool dropPatchData, bool dropHistory)
{
    nlohmann::json node = nlohmann::json::object();
    node["nodeId"] = Utils::getNodeId().toStdString();
    node["datasets"] = dataSets;
    nlohmann::json root = nlohmann::json::object();
    root["nodes"] = nlohmann::json::array({std::move(node)});
    if (dropHistory)
        history.erase(std::remove_if(history.begin(), history.end(),
                                     [](const PMPatchMgmtLogRecord& r) { return r.action == "delete"; }),
                      history.end());
    if (dropPatchData) {
        for (auto it = patchData.begin(); it != patchData.end();)
            it = it->second.action == "delete" ? patchData.erase(it) : std::next(it);
    }
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void OSPatchWorkerPrivate::buildPatchDataToSend(const PatchMap& results, const Outcomes& outcomes,
                                                std::vector<HistoryRecord> records, bool rebootPending)
{
    nlohmann::json dataSets = nlohmann::json::array();
    PatchMap stored = readPatchLogRecords(recordsPath_);
    const bool firstRun = stored.empty();
    applyScanDelta(stored, results);
    const bool patchDataChanged =
        buildPatchStatusDataspec(stored, owner_.counters(), dataSets, firstRun, PatchDataSetName, rebootPending, 0,
                                 static_cast<std::int64_t>(std::time(nullptr)));

    std::vector<HistoryRecord> history;
    if (!readHistoryRecords(history, historyPath_))
        VRLOG_ERROR("OS patch history read partly; going on with {} record(s)", history.size());

    // Merge the run's records: a known patch updates its stored record.
    std::vector<HistoryRecord> retained;
    for (const HistoryRecord& record : records) {
        auto known = std::find_if(history.begin(), history.end(),
                                  [&record](const HistoryRecord& h) { return h.identifier == record.identifier; });
        if (known != history.end()) {
            known->updateFrom(record);
            continue;
        }
        if (record.status == "FAILED") {
            const auto outcome = outcomes.find(record.identifier);
            if (outcome != outcomes.end() &&
                (outcome->second == "NOT_APPLICABLE" || outcome->second == "ALREADY_PATCHED"))
                continue;
        }
        retained.push_back(record);
    }
    history.insert(history.end(), retained.begin(), retained.end());

    // Mark records to be sent once more and then dropped.
    for (HistoryRecord& record : history) {
        const auto outcome = outcomes.find(record.identifier);
        const bool hasOutcome = outcome != outcomes.end();
        const bool inResults = results.find(record.identifier) != results.end();
        if (record.status == "FAILED" && (hasOutcome || !inResults)) {
            VRLOG_INFO("Marking previously FAILED patch for deletion {}/{}", record.identifier, record.title);
            record.action = "delete";
            record.changed = true;
        } else if (hasOutcome && record.status == "INSTALLED" && outcome->second == "REJECTED" && !inResults) {
            VRLOG_INFO("Marking for deletion previously {} and now REJECTED and not installed patch {}/{}",
                       record.status, record.identifier, record.title);
            record.action = "delete";
            record.changed = true;
        }
    }

    const bool historyChanged = buildHistoryDataSet(history, dataSets, owner_.counters(), HistoryDataSetName);
    if (!patchDataChanged && !historyChanged)
        return;
    const std::string document = buildSubmissionDocument(stored, history, dataSets, patchDataChanged, historyChanged);
    VRLOG_INFO("SoftwarePatchData to send: {}", document);
    owner_.SubmitDataToServer(QByteArray::fromStdString(document), stored, history, patchDataChanged, historyChanged,
                              recordsPath_, historyPath_);
}
