// The platform-independent half of the OS patch worker's platform part: the
// job table and job updates, the maintenance entry of a job, the schedule
// times, and the patch data and history submission.

#include "qt-svclib/workers/ospatch/ospatchworker_p.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/json_document.h"
#include "agent-common/time/retry_pause.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/private_files.h"
#include "agent-common/process/run_marks.h"
#include "agent-common/storage/run_ledger.h"
#include "agent-common/storage/run_settlement.h"
#include "agent-common/uid_bytes.h"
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
#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"
#include "qt-svclib/workers/ospatch/ospatchworker.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <sys/stat.h>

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
    unsentPath_ = folder + UnsentDataFileName;
    // Left by an earlier run: posted by the first poll.
    struct stat st {};
    unsentPending_.store(::lstat(unsentPath_.c_str(), &st) == 0);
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
    if (earlierRunPending()) {
        VRLOG_INFO("Will not get jobs: the patch engine of an earlier run of the agent still runs.");
        owner_.rememberJobFetch();
        return;
    }
    if (isJobRunning()) {
        VRLOG_INFO("Will not get jobs: another job is currently running.");
        return;
    }
    // A window of the server that holds patching back must be known before
    // any job runs: until the maintenance worker has taken in the server's
    // configuration since start, jobs wait for a later heartbeat or push.
    if (const auto maintenance = maintenanceWorker(); maintenance && !maintenance->serverConfigurationSettled()) {
        VRLOG_INFO("Will not get jobs: the maintenance configuration of the server is not known yet.");
        // Fetched as soon as it is known (a push is not repeated).
        owner_.rememberJobFetch();
        return;
    }
    owner_.getJobs();
}

bool OSPatchWorkerPrivate::readJobList(const std::string& answer, std::vector<ListedJob>& jobs)
{
    nlohmann::json document;
    QJsonDocument byQt;
    try {
        document = Corvanta::Common::parseJson(answer);
    } catch (const nlohmann::json::exception&) {
        // The reader of the jobs refuses a text that holds an escape of an
        // unpaired surrogate; Qt's reader keeps one. Such a list is read
        // entry by entry: its other entries are taken, and that one is
        // answered under its own uid.
        byQt = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(answer));
        if (!byQt.isObject()) {
            Corvanta::Common::readJson(answer, "OS patch job list"); // logs the refusal, once per text
            return false;
        }
    }
    if (!byQt.isObject()) {
        if (!document.is_object())
            return false;
        const auto code = document.find("resultCode");
        if (code == document.end() || !code->is_string() || code->get<std::string>() != "SUCCESS")
            return false;
        const auto list = document.find("jobs");
        if (list == document.end() || !list->is_array())
            return false;
        jobs.reserve(list->size());
        for (nlohmann::json& element : *list)
            jobs.push_back(ListedJob{std::move(element), {}, {}, {}, {}});
        return true;
    }
    const QJsonObject root = byQt.object();
    const QJsonValue code = root.value(QStringLiteral("resultCode"));
    const QJsonValue list = root.value(QStringLiteral("jobs"));
    if (!code.isString() || code.toString() != QLatin1String("SUCCESS") || !list.isArray())
        return false;
    const QJsonArray entries = list.toArray();
    jobs.reserve(static_cast<std::size_t>(entries.size()));
    for (const QJsonValue& value : entries) {
        ListedJob job;
        // An object as the text the scripting worker's reader is given, so
        // that both workers name the same cause.
        const QByteArray text = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                                 : QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        try {
            nlohmann::json read = Corvanta::Common::parseJson(text.toStdString());
            job.element = value.isObject() ? std::move(read) : std::move(read.at(0));
        } catch (const nlohmann::json::exception& e) {
            job.unreadable = e.what();
            job.text = text.toStdString();
            const QJsonObject object = value.toObject();
            const QJsonValue uid = object.value(QStringLiteral("jobUid"));
            if (uid.isString() && !uid.toString().isEmpty())
                job.uid = Corvanta::Common::uidBytes(uid.toString());
            job.status = object.value(QStringLiteral("jobStatus")).toString().toStdString();
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

void OSPatchWorkerPrivate::processJobs(const QByteArray& answer)
{
    VRLOG_INFO("Processing job information");
    std::vector<ListedJob> entries;
    if (!readJobList(answer.toStdString(), entries))
        return;
    std::size_t unlogged = 0;
    std::set<std::string> listed;
    for (const ListedJob& entry : entries) {
        if (!entry.unreadable.empty()) {
            if (entry.uid.empty()) {
                refuseUidless(entry.text, unlogged);
                continue;
            }
            // Never run: answered under its own uid, as the server sent it.
            listed.insert(entry.uid);
            auto job = std::make_shared<PatchManagementJob>(VR_TRACER("processJobs"), entry.uid);
            job->jobType = PatchManagementJob::JobType;
            const std::string message = "The job cannot be read: " + entry.unreadable;
            refuseListedJob(job, message, message, listed);
            continue;
        }
        const nlohmann::json& element = entry.element;
        // Without the server's uid a job cannot be told apart from its next
        // listing: it would run again at every fetch under a new uid.
        if (!hasUsableUid(element, unlogged))
            continue;
        // The job reads its own fields and reports an unreadable one.
        listed.insert(element["jobUid"].get<std::string>());
        auto job = std::make_shared<PatchManagementJob>(VR_TRACER("processJobs"), element);
        if (!job->isValid())
            continue;
        // A uid the ledger cannot hold could not be kept from running twice:
        // refused, and the server hears why (once; it stays listed).
        std::string uidRefusal;
        if (!Corvanta::Common::RunLedger::canHold(job->getUid(), &uidRefusal)) {
            refuseListedJob(job, "The job cannot be run: " + uidRefusal, uidRefusal, listed);
            continue;
        }
        // A job of the pass that runs, or one the ledger holds (it started or
        // ended, in this run or an earlier one), is still on the server's
        // list until the server has taken its final report: it is not queued
        // again.
        if (isTakenOrEnded(job->getUid())) {
            VRLOG_DEBUG("OS patch job {} is running or has ended; not queued again", job->getUid());
            continue;
        }
        std::lock_guard<std::mutex> lock(tableMutex_);
        jobs_.emplace(job->getUid(), job); // a job already held stays
    }
    // The whole list: the ledger lets go of the jobs whose final report was
    // taken and that the server no longer lists.
    if (Corvanta::Common::RunLedger* ledger = runLedger())
        ledger->forgetUnlisted(listed);
    if (unlogged > 0)
        VRLOG_WARN("{} OS patch job entries of this list without a usable jobUid refused, never run, not logged one "
                   "by one ({} distinct entries were logged already)",
                   unlogged, kRefusedEntriesKept);
}

void OSPatchWorkerPrivate::refuseListedJob(const JobPtr& job, const std::string& message, const std::string& why,
                                           std::set<std::string>& listed)
{
    // Once, also across restarts: an entry of its own stands for the
    // answered job while the server lists it.
    const std::string& uid = job->getUid();
    Corvanta::Common::RunLedger* ledger = runLedger();
    std::string error;
    if (ledger && !ledger->answerRefusedOnce(uid, listed, &error))
        return;
    // What the ledger does not hold (it is not open, or had no room) is
    // remembered here, so that this run answers it once.
    if (!ledger || !ledger->holds(Corvanta::Common::RunLedger::refusedUidKey(uid))) {
        const std::size_t key = std::hash<std::string>{}("uid:" + uid);
        std::lock_guard<std::mutex> lock(tableMutex_);
        if (refused_.count(key) || refused_.size() >= kRefusedEntriesKept)
            return;
        refused_.insert(key);
    }
    if (!error.empty())
        VRLOG_WARN("The OS patch run ledger could not note that job {}... was answered: {}", uid.substr(0, 64), error);
    VRLOG_ERROR("OS patch job {}... cannot be run: {}", uid.substr(0, 64), why);
    UpdateJob(job, message, "COMPLETED", "FAILURE", "");
}

bool OSPatchWorkerPrivate::hasUsableUid(const nlohmann::json& element, std::size_t& unlogged)
{
    if (element.is_object()) {
        const auto uid = element.find("jobUid");
        if (uid != element.end() && uid->is_string() && !uid->get_ref<const std::string&>().empty())
            return true;
    }
    refuseUidless(element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), unlogged);
    return false;
}

void OSPatchWorkerPrivate::refuseUidless(const std::string& text, std::size_t& unlogged)
{
    const std::size_t key = std::hash<std::string>{}(text);
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        if (refused_.count(key))
            return;
        // Full: the entries remembered stay (forgetting the oldest would log
        // a long list again at every fetch); the rest is counted.
        if (refused_.size() >= kRefusedEntriesKept) {
            ++unlogged;
            return;
        }
        refused_.insert(key);
    }
    VRLOG_WARN("OS patch job without a usable jobUid refused, never run: {}",
               text.size() > 300 ? text.substr(0, 300) + "..." : text);
}

bool OSPatchWorkerPrivate::isTakenOrEnded(const std::string& uid)
{
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        if (inPass_.count(uid))
            return true;
    }
    Corvanta::Common::RunLedger* ledger = runLedger();
    return ledger && ledger->holds(uid);
}

void OSPatchWorkerPrivate::leavePass(const std::string& uid)
{
    std::lock_guard<std::mutex> lock(tableMutex_);
    inPass_.erase(uid);
}

// ---- the run ledger --------------------------------------------------------------

std::string OSPatchWorkerPrivate::runLedgerPath() const
{
    return Corvanta::Common::programDataDir() + "/storage/" + LedgerFileName;
}

Corvanta::Common::RunLedger* OSPatchWorkerPrivate::runLedger()
{
    std::lock_guard<std::mutex> lock(ledgerMutex_);
    if (ledger_ || ledgerOpenTried_)
        return ledger_.get();
    ledgerOpenTried_ = true;
    std::string error;
    const std::string folder = Corvanta::Common::programDataDir() + "/storage";
    if (Corvanta::Common::ensurePrivateDirectory(folder, &error))
        ledger_ = Corvanta::Common::RunLedger::open(runLedgerPath(), kLedgerCapacity, &error);
    if (!ledger_) {
        // Tried again at the next use; until then no job starts.
        ledgerOpenTried_ = false;
        if (!ledgerRefusalLogged_.exchange(true))
            VRLOG_ERROR("The OS patch run ledger {} cannot be opened: {}; no OS patch job starts until it can",
                        runLedgerPath(), error);
        return nullptr;
    }
    if (!ledger_->openNote().empty())
        VRLOG_WARN("The OS patch run ledger: {}", ledger_->openNote());
    return ledger_.get();
}

bool OSPatchWorkerPrivate::recordStartInLedger(const JobPtr& job)
{
    std::string error = "the run ledger is not open";
    Corvanta::Common::RunLedger* ledger = runLedger();
    if (ledger && ledger->holds(job->getUid())) {
        // Queued by a push while its pass started it: never twice.
        VRLOG_INFO("OS patch job {} was started before; it is not started again", job->getUid());
        return false;
    }
    if (ledger && ledger->markStarted(job->getUid(), &error)) {
        ledgerRefusalLogged_.store(false);
        return true;
    }
    if (!ledgerRefusalLogged_.exchange(true))
        VRLOG_ERROR("OS patch job {} is not started: its start cannot be recorded ({}); it is taken again at a later "
                    "fetch",
                    job->getUid(), error);
    return false;
}

// ---- jobs left by an earlier run ----------------------------------------------

std::string OSPatchWorkerPrivate::runningJobsPath() const
{
    return Corvanta::Common::programDataDir() + "/storage/" + RunningJobsFileName;
}

void OSPatchWorkerPrivate::writeRunningJobs()
{
    // "mark" names this run (as files before the list of runs did); "runs"
    // holds it with the process groups of its engines that run, and the
    // earlier runs whose engines were not seen to end.
    nlohmann::json jobs = nlohmann::json::array();
    nlohmann::json runs = nlohmann::json::array();
    std::string mark;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        mark = runMark_;
        runs.push_back({{"mark", runMark_}, {"engineGroups", engineGroups_}});
        for (const Corvanta::Common::RunEngines& run : leftoverRuns_)
            runs.push_back({{"mark", run.mark}, {"engineGroups", run.groups}});
        for (const RunningJob& job : runningJobs_) {
            nlohmann::json entry{{"jobUid", job.uid},
                                 {"sourceUid", job.sourceUid},
                                 {"sourceName", job.sourceName},
                                 {"createTime", job.createTime}};
            entry["serverJob"] = job.serverJob;
            if (!job.runMark.empty())
                entry["runMark"] = job.runMark;
            if (!job.engineCommand.empty())
                entry["engineOutput"] = {{"command", job.engineCommand}, {"monTime", job.engineMonTime}};
            if (!job.engineFinal.empty())
                entry["engineFinal"] = {{"report", job.engineFinal}, {"result", job.engineResult}};
            if (!job.finalReport.empty())
                entry["finalReport"] = job.finalReport;
            // A uid that is no valid text (an unpaired surrogate the server
            // sent) is kept exactly beside the text form.
            if (!Corvanta::Common::uidIsUtf8(job.uid))
                entry["jobUidBytes"] = QByteArray::fromStdString(job.uid).toHex().toStdString();
            jobs.push_back(std::move(entry));
        }
    }
    const std::string text = nlohmann::json{{"mark", mark}, {"runs", std::move(runs)}, {"jobs", std::move(jobs)}}
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string error;
    const std::string folder = Corvanta::Common::programDataDir() + "/storage";
    if (!Corvanta::Common::ensurePrivateDirectory(folder, &error) ||
        !Corvanta::Common::writeFileAtomically(runningJobsPath(), text.data(), text.size(), 0600, &error)) {
        runningJobsWrites_.failed("The OS patch running-jobs file", error);
        noteUnkeptReports(error.find("No space left") != std::string::npos ? kLedgerStorageFull
                                                                             : kLedgerStorageRefused);
    } else {
        runningJobsWrites_.succeeded();
    }
}

void OSPatchWorkerPrivate::noteUnkeptReports(int cause)
{
    std::vector<std::string> unkept;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (const RunningJob& job : runningJobs_)
            if (!job.finalReport.empty())
                unkept.push_back(job.uid);
    }
    Corvanta::Common::RunLedger* ledger = unkept.empty() ? nullptr : runLedger();
    if (!ledger)
        return;
    // A stop loses these reports: the ledger's short final then names why.
    for (const std::string& uid : unkept) {
        const auto entry = ledger->find(uid);
        if (entry && entry->state == Corvanta::Common::RunLedger::State::Ended &&
            (entry->result & kLedgerCutMask) != cause)
            ledger->markEnded(uid, (entry->result & ~kLedgerCutMask) | cause);
    }
}

void OSPatchWorkerPrivate::engineStarted(pid_t group, const std::vector<std::string>& arguments)
{
    // The output file the run leaves: its command and its monTime.
    std::string command;
    std::int64_t monTime = 0;
    if (arguments.size() > 1 && (arguments[1] == "os-scan" || arguments[1] == "os-apply")) {
        const auto at = std::find(arguments.begin(), arguments.end(), std::string("--mon-time"));
        if (at != arguments.end() && at + 1 != arguments.end()) {
            try {
                monTime = std::stoll(*(at + 1));
                command = arguments[1];
            } catch (const std::exception&) {
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        engineGroups_.push_back(group);
        // One job of this run runs at a time: the newest started one.
        if (!command.empty())
            for (auto it = runningJobs_.rbegin(); it != runningJobs_.rend(); ++it)
                if (it->runMark == runMark_ && it->finalReport.empty()) {
                    it->engineCommand = command;
                    it->engineMonTime = monTime;
                    break;
                }
    }
    writeRunningJobs();
}

void OSPatchWorkerPrivate::engineEnded(pid_t group)
{
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        const auto it = std::find(engineGroups_.begin(), engineGroups_.end(), group);
        if (it == engineGroups_.end())
            return;
        engineGroups_.erase(it);
    }
    writeRunningJobs();
}

namespace {

// The entry of the uid, added at the end when there is none. Past the bound
// the oldest full final report leaves the file: the ledger keeps the job as
// ended with its result, and its short final is sent in its place.
OSPatchWorkerPrivate::RunningJob& runningEntry(std::vector<OSPatchWorkerPrivate::RunningJob>& jobs,
                                               const OSPatchWorkerPrivate::JobPtr& job, const std::string& runMark)
{
    for (auto& known : jobs)
        if (known.uid == job->getUid())
            return known;
    OSPatchWorkerPrivate::RunningJob entry;
    entry.uid = job->getUid();
    entry.sourceUid = job->sourceUid;
    entry.sourceName = job->sourceName;
    entry.createTime = job->createTime;
    entry.serverJob = job->getSource() == Corvanta::AgentLib::Core::JobSource::Server;
    entry.runMark = runMark;
    jobs.push_back(std::move(entry));
    while (jobs.size() > OSPatchWorkerPrivate::kRunningJobsKept) {
        // The oldest unsent report goes first; a started job keeps its entry.
        auto drop = std::find_if(jobs.begin(), jobs.end() - 1,
                                 [](const OSPatchWorkerPrivate::RunningJob& j) { return !j.finalReport.empty(); });
        if (drop == jobs.end() - 1)
            drop = jobs.begin();
        if (!drop->finalReport.empty())
            VRLOG_WARN("The final report of OS patch job {} is cut to a short one: too many reports wait for the "
                       "server",
                       drop->uid);
        jobs.erase(drop);
    }
    return jobs.back();
}

} // namespace

void OSPatchWorkerPrivate::recordStarted(const JobPtr& job)
{
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        runningEntry(runningJobs_, job, runMark_);
    }
    writeRunningJobs();
}

void OSPatchWorkerPrivate::sendFinalReport(const JobPtr& job, const std::string& text)
{
    const std::string& uid = job->getUid();
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (const RunningJob& known : runningJobs_)
            started |= known.uid == uid;
    }
    // A job that never started (refused, blocked, of no known kind) is kept
    // only when the server did not take its report; a started one is on
    // record already and keeps its report there before it is sent.
    if (!started && owner_.postJobUpdate(QByteArray::fromStdString(text))) {
        if (Corvanta::Common::RunLedger* ledger = runLedger())
            ledger->markFinalTaken(uid);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        RunningJob& entry = runningEntry(runningJobs_, job, runMark_);
        entry.finalReport = text;
        entry.failures = 0;
    }
    writeRunningJobs();
    if (started)
        sendKeptReport(uid);
    else
        retryLater(uid);
}

void OSPatchWorkerPrivate::sendEngineFinal(const RunningJob& entry)
{
    // As UpdateJob ends a job: its end in the ledger first, then the report
    // kept in the running-jobs file, then sent.
    std::string error = "the run ledger is not open";
    Corvanta::Common::RunLedger* ledger = runLedger();
    if (Corvanta::Common::RunLedger::canHold(entry.uid) &&
        (!ledger || !ledger->markEnded(entry.uid, entry.engineResult, &error)))
        VRLOG_ERROR("The end of OS patch job {} cannot be recorded in the run ledger now: {}", entry.uid, error);
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (RunningJob& known : runningJobs_)
            if (known.uid == entry.uid) {
                known.finalReport = entry.engineFinal;
                known.engineFinal.clear();
                known.failures = 0;
            }
    }
    writeRunningJobs();
    sendKeptReport(entry.uid);
}

void OSPatchWorkerPrivate::retryLater(const std::string& uid)
{
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        const auto it = std::find_if(runningJobs_.begin(), runningJobs_.end(),
                                     [&uid](const RunningJob& job) { return job.uid == uid; });
        if (it == runningJobs_.end())
            return;
        ++it->failures;
        const std::int64_t pause = Corvanta::Common::retryPauseMs(reportRetryFirstMs_, kReportRetryMaxMs, it->failures);
        it->due = Corvanta::Common::Clock::instance().steadyNow() + std::chrono::milliseconds(pause);
        VRLOG_WARN("The server did not take the final report of OS patch job {} (try {}); sent again in {} ms", uid,
                   it->failures, pause);
    }
    owner_.wakePoll();
}

bool OSPatchWorkerPrivate::sendKeptReport(const std::string& uid)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        const auto it = std::find_if(runningJobs_.begin(), runningJobs_.end(),
                                     [&uid](const RunningJob& job) { return job.uid == uid; });
        if (it == runningJobs_.end() || it->finalReport.empty())
            return false;
        text = it->finalReport;
    }
    // Kept as it is for the next start: a post made while the agent stops
    // would reach the server without its answer being seen.
    if (owner_.stopping())
        return false;
    if (owner_.postJobUpdate(QByteArray::fromStdString(text))) {
        // Taken: the ledger first, so that a restart in between sends no
        // short final for it.
        if (Corvanta::Common::RunLedger* ledger = runLedger())
            ledger->markFinalTaken(uid);
        recordEnded(uid);
        return true;
    }
    retryLater(uid);
    return false;
}

std::string OSPatchWorkerPrivate::shortFinalText(const std::string& uid, int result) const
{
    auto job = std::make_shared<PatchManagementJob>(VR_TRACER("shortFinalText"), uid);
    job->jobType = PatchManagementJob::JobType;
    switch (result & kLedgerCutMask) {
    case kLedgerStorageFull:
        job->message = "Patch management job has completed; its details were cut (the agent's storage was full).";
        break;
    case kLedgerStorageRefused:
        job->message = "Patch management job has completed; its details were cut (the agent's storage refused "
                       "writes).";
        break;
    default:
        job->message = "Patch management job has completed; its details were cut (too many reports waited for the "
                       "server).";
    }
    job->setStatusAndResult(VR_TRACER("shortFinalText"), "COMPLETED",
                            (result & ~kLedgerCutMask) == kLedgerSucceeded ? "SUCCESS" : "FAILURE");
    job->updateTime = static_cast<std::int64_t>(std::time(nullptr));
    return updateText(job);
}

bool OSPatchWorkerPrivate::sendShortFinal(const std::string& uid, int result)
{
    if (owner_.stopping())
        return false;
    const std::string text = shortFinalText(uid, result);
    if (!text.empty() && owner_.postJobUpdate(QByteArray::fromStdString(text))) {
        if (Corvanta::Common::RunLedger* ledger = runLedger())
            ledger->markFinalTaken(uid);
        std::lock_guard<std::mutex> lock(runningMutex_);
        shortRetries_.erase(uid);
        return true;
    }
    std::lock_guard<std::mutex> lock(runningMutex_);
    Retry& retry = shortRetries_[uid];
    ++retry.failures;
    const std::int64_t pause = Corvanta::Common::retryPauseMs(reportRetryFirstMs_, kReportRetryMaxMs, retry.failures);
    retry.due = Corvanta::Common::Clock::instance().steadyNow() + std::chrono::milliseconds(pause);
    VRLOG_WARN("The server did not take the short final report of OS patch job {} (try {}); sent again in {} ms", uid,
               retry.failures, pause);
    return false;
}

void OSPatchWorkerPrivate::giveUpFinal(const std::string& uid)
{
    VRLOG_WARN("OS patch job {} is no longer listed by the server; its final report is dropped", uid);
    // The server's lists have left it out long enough: the ledger forgets
    // it (its final was not taken, so it is never noted as taken).
    if (Corvanta::Common::RunLedger* ledger = runLedger())
        ledger->forget(uid);
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        shortRetries_.erase(uid);
    }
    recordEnded(uid);
}

void OSPatchWorkerPrivate::retryFinalReports()
{
    // The due reports, longest due first; one pass sends a bounded batch of
    // them, so that it does not hold the worker's thread for the whole list
    // (the rest is due still at the next pass).
    if (owner_.stopping())
        return; // kept for the next start
    // Notes the ledger could not write land once storage takes writes.
    if (Corvanta::Common::RunLedger* ledger = runLedger(); ledger && ledger->pendingNotes() > 0)
        if (ledger->flushPending())
            VRLOG_INFO("The OS patch run ledger's notes that waited for storage are written");
    struct Due {
        Corvanta::Common::Clock::SteadyTime when;
        std::string uid;
        bool serverJob;
        int shortResult; // 0: the full report of the running-jobs file
    };
    std::vector<Due> due;
    const auto start = Corvanta::Common::Clock::instance().steadyNow();
    std::set<std::string> kept;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (const RunningJob& job : runningJobs_) {
            kept.insert(job.uid);
            if (!job.finalReport.empty() && !job.awaitsList && job.due <= start)
                due.push_back({job.due, job.uid, job.serverJob, 0});
        }
    }
    // The jobs that ended without a full report kept: their short finals.
    // Whether one was the agent's own run is not known any more: it is
    // dropped like a server job once the server does not list it.
    if (Corvanta::Common::RunLedger* ledger = runLedger()) {
        for (const auto& entry : ledger->entries()) {
            if (entry.state != Corvanta::Common::RunLedger::State::Ended || kept.count(entry.uid))
                continue;
            std::lock_guard<std::mutex> lock(runningMutex_);
            const auto retry = shortRetries_.find(entry.uid);
            const auto when = retry == shortRetries_.end() ? Corvanta::Common::Clock::SteadyTime{} : retry->second.due;
            if (when <= start)
                due.push_back({when, entry.uid, true,
                               (entry.result & ~kLedgerCutMask) == kLedgerSucceeded ? entry.result
                                                                                    : kLedgerFailed | (entry.result & kLedgerCutMask)});
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.when < b.when; });
    bool askedList = false;
    std::set<std::string> listed;
    bool listKnown = false;
    std::size_t sent = 0;
    for (const Due& report : due) {
        if (sent == kReportRetryBatch ||
            Corvanta::Common::Clock::instance().steadyNow() - start >= std::chrono::milliseconds(kReportRetryPassMs))
            break;
        ++sent;
        const bool taken = report.shortResult == 0 ? sendKeptReport(report.uid)
                                                   : sendShortFinal(report.uid, report.shortResult);
        if (taken || !report.serverJob || owner_.stopping())
            continue;
        // The server that lists the job no more has no use for its report;
        // one list that leaves it out does not say so (the ledger's rule
        // counts the lists and the time they span).
        Corvanta::Common::RunLedger* ledger = runLedger();
        if (!ledger)
            continue;
        if (!askedList) {
            askedList = true;
            listKnown = owner_.listedJobUids(listed);
            if (listKnown)
                ledger->forgetUnlisted(listed);
        }
        if (listKnown && ledger->goneFromServer(report.uid))
            giveUpFinal(report.uid);
    }
}

std::size_t OSPatchWorkerPrivate::pendingFinalReports()
{
    std::set<std::string> kept;
    std::size_t full = 0;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        for (const RunningJob& job : runningJobs_) {
            kept.insert(job.uid);
            full += !job.finalReport.empty();
        }
    }
    std::size_t cut = 0;
    if (Corvanta::Common::RunLedger* ledger = runLedger()) {
        for (const auto& entry : ledger->entries())
            cut += entry.state == Corvanta::Common::RunLedger::State::Ended && !kept.count(entry.uid);
        // A note owed to storage keeps the poll going until it lands.
        cut += ledger->pendingNotes();
    }
    return full + cut;
}

void OSPatchWorkerPrivate::recordEnded(const std::string& uid)
{
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        const auto it = std::find_if(runningJobs_.begin(), runningJobs_.end(),
                                     [&uid](const RunningJob& job) { return job.uid == uid; });
        if (it == runningJobs_.end())
            return;
        runningJobs_.erase(it);
    }
    writeRunningJobs();
}

namespace {

// The process groups of a run in the running-jobs file (a group is a pid).
std::vector<pid_t> groupsOf(const nlohmann::json& run)
{
    std::vector<pid_t> groups;
    const auto list = run.find("engineGroups");
    if (list == run.end() || !list->is_array())
        return groups;
    for (const nlohmann::json& group : *list)
        if (group.is_number_integer() && group.get<std::int64_t>() > 1 &&
            group.get<std::int64_t>() <= std::numeric_limits<pid_t>::max() &&
            groups.size() < OSPatchWorkerPrivate::kRunningJobsKept)
            groups.push_back(static_cast<pid_t>(group.get<std::int64_t>()));
    return groups;
}

} // namespace

void OSPatchWorkerPrivate::takeOverInterruptedJobs()
{
    std::string fileMark;
    std::map<std::string, std::vector<pid_t>> recordedRuns;
    std::vector<RunningJob> earlier;
    std::vector<std::string> endedEarlier;
    bool noMarkFile = false;
    const nlohmann::json document = Corvanta::Common::readJsonFile(runningJobsPath(), "OS patch mark file",
                                                                   Corvanta::Common::kMaximumJsonBytes, &noMarkFile);
    if (!noMarkFile) {
        if (document.is_object()) {
            if (const auto mark = document.find("mark"); mark != document.end() && mark->is_string())
                fileMark = mark->get<std::string>();
            if (const auto runs = document.find("runs"); runs != document.end() && runs->is_array()) {
                for (const nlohmann::json& run : *runs) {
                    if (!run.is_object() || !run.contains("mark") || !run["mark"].is_string() ||
                        run["mark"].get<std::string>().empty())
                        continue;
                    recordedRuns.emplace(run["mark"].get<std::string>(), groupsOf(run));
                    if (recordedRuns.size() > kRunningJobsKept)
                        break;
                }
            }
            if (const auto jobs = document.find("jobs"); jobs != document.end() && jobs->is_array()) {
                for (const nlohmann::json& j : *jobs) {
                    if (!j.is_object() || !j.contains("jobUid") || !j["jobUid"].is_string() ||
                        j["jobUid"].get<std::string>().empty())
                        continue;
                    RunningJob job;
                    job.uid = j["jobUid"].get<std::string>();
                    if (const auto bytes = j.find("jobUidBytes"); bytes != j.end() && bytes->is_string()) {
                        const QByteArray exact = QByteArray::fromHex(QByteArray::fromStdString(bytes->get<std::string>()));
                        if (!exact.isEmpty())
                            job.uid = exact.toStdString();
                    }
                    job.sourceUid = j.value("sourceUid", std::string());
                    job.sourceName = j.value("sourceName", std::string());
                    job.createTime = j.value("createTime", std::int64_t{0});
                    if (const auto report = j.find("finalReport"); report != j.end() && report->is_string())
                        job.finalReport = report->get<std::string>();
                    if (const auto server = j.find("serverJob"); server != j.end() && server->is_boolean())
                        job.serverJob = server->get<bool>();
                    // A job of a file without marks per job belongs to the
                    // run the file names.
                    job.runMark = fileMark;
                    if (const auto mark = j.find("runMark"); mark != j.end() && mark->is_string())
                        job.runMark = mark->get<std::string>();
                    if (const auto output = j.find("engineOutput"); output != j.end() && output->is_object()) {
                        const auto command = output->find("command");
                        const auto monTime = output->find("monTime");
                        if (command != output->end() && command->is_string() &&
                            (*command == "os-scan" || *command == "os-apply") && monTime != output->end() &&
                            monTime->is_number_integer()) {
                            job.engineCommand = command->get<std::string>();
                            job.engineMonTime = monTime->get<std::int64_t>();
                        }
                    }
                    if (const auto made = j.find("engineFinal"); made != j.end() && made->is_object()) {
                        const auto report = made->find("report");
                        const auto result = made->find("result");
                        if (report != made->end() && report->is_string() && result != made->end() &&
                            result->is_number_integer()) {
                            job.engineFinal = report->get<std::string>();
                            job.engineResult = result->get<int>();
                        }
                    }
                    earlier.push_back(std::move(job));
                    if (earlier.size() >= kRunningJobsKept)
                        break;
                }
            }
            // Jobs whose final report a file before the run ledger dropped
            // unsent: ended, never run again.
            if (const auto ended = document.find("endedJobs"); ended != document.end() && ended->is_array()) {
                for (const nlohmann::json& uid : *ended)
                    if (uid.is_string() && !uid.get_ref<const std::string&>().empty())
                        endedEarlier.push_back(uid.get<std::string>());
            }
        } else {
            VRLOG_ERROR("The OS patch running-jobs file cannot be read; no earlier job is taken over");
        }
    }
    // What the ledger knows decides: a job it holds as ended is not
    // interrupted (its full report, when the file lost it, is replaced by the
    // short final), one whose report was taken is done; a job started
    // without an entry in the file (its write failed) is interrupted too.
    Corvanta::Common::RunLedger* ledger = runLedger();
    if (ledger) {
        using State = Corvanta::Common::RunLedger::State;
        for (const std::string& uid : endedEarlier)
            if (!ledger->holds(uid))
                ledger->markFinalTaken(uid);
        std::set<std::string> inFile;
        for (auto it = earlier.begin(); it != earlier.end();) {
            inFile.insert(it->uid);
            const auto entry = ledger->find(it->uid);
            if (!it->finalReport.empty() && ledger->finalTaken(it->uid)) {
                // The server took it; the file could not be rewritten
                // without it before the agent ended: never sent again.
                VRLOG_INFO("OS patch job {} has its final report with the server; it is not sent again", it->uid);
                it = earlier.erase(it);
            } else if (!it->finalReport.empty()) {
                // Made by a run before the ledger: on record as ended.
                if (!entry) {
                    const nlohmann::json report = Corvanta::Common::readJson(it->finalReport, "kept OS patch report");
                    const nlohmann::json* result = nullptr;
                    if (report.is_object() && report.contains("nodes") && report["nodes"].is_array() &&
                        !report["nodes"].empty() && report["nodes"][0].is_object() &&
                        report["nodes"][0].contains("jobs") && report["nodes"][0]["jobs"].is_array() &&
                        !report["nodes"][0]["jobs"].empty() && report["nodes"][0]["jobs"][0].is_object() &&
                        report["nodes"][0]["jobs"][0].contains("jobResult"))
                        result = &report["nodes"][0]["jobs"][0]["jobResult"];
                    ledger->markEnded(it->uid, result && *result == "SUCCESS" ? kLedgerSucceeded : kLedgerFailed);
                }
                ++it;
            } else if (entry && entry->state != State::Started) {
                VRLOG_INFO("OS patch job {} ended before the agent stopped; it is not reported interrupted",
                           it->uid);
                it = earlier.erase(it);
            } else {
                if (!entry)
                    ledger->markStarted(it->uid);
                ++it;
            }
        }
        for (const auto& entry : ledger->entries()) {
            if (entry.state != State::Started || inFile.count(entry.uid))
                continue;
            RunningJob job;
            job.uid = entry.uid;
            earlier.push_back(std::move(job));
        }
    }
    // No engine of an earlier run may go on beside what this run starts, but
    // one at work is not cut off: it is waited for (earlierRunEnded). Only
    // the runs that left a started job count, each by the groups its engines
    // were started in (none on record: by what the agent starts, see
    // engineProcesses); what an engine left behind after a job that ended is
    // not the engine.
    std::vector<Corvanta::Common::RunEngines> waitedFor;
    for (const RunningJob& job : earlier) {
        if (!job.finalReport.empty() || job.runMark.empty())
            continue;
        if (std::any_of(waitedFor.begin(), waitedFor.end(),
                        [&job](const Corvanta::Common::RunEngines& run) { return run.mark == job.runMark; }))
            continue;
        const auto recorded = recordedRuns.find(job.runMark);
        waitedFor.push_back({job.runMark, recorded == recordedRuns.end() ? std::vector<pid_t>{} : recorded->second});
    }
    const std::vector<std::vector<pid_t>> running = Corvanta::Common::engineProcesses(waitedFor);
    std::vector<Corvanta::Common::RunEngines> left;
    for (std::size_t i = 0; i < waitedFor.size(); ++i)
        if (!running[i].empty())
            left.push_back(std::move(waitedFor[i]));
    if (!left.empty()) {
        leftoverPhase_ = Leftover::Waiting;
        leftoverDeadline_ = Corvanta::Common::Clock::instance().steadyNow() + leftoverWait_;
        leftoverTermed_.clear();
        leftoverRunning_.store(true);
        VRLOG_WARN("A patch engine left by an earlier run of the agent still runs; no OS patch job runs until it "
                   "ended (waited for at most {} ms, then ended)",
                   leftoverWait_.count() + leftoverGrace_.count());
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        runMark_ = Corvanta::Common::newRunMark();
        engineGroups_.clear();
        // In the file beside this run's mark until their engines were seen
        // to end.
        leftoverRuns_ = std::move(left);
        shortRetries_.clear();
        // Kept in the file until the server has taken their final report; a
        // job whose final report was made is not interrupted, its report is
        // sent again.
        runningJobs_ = earlier;
        interruptedJobs_.clear();
        const auto now = Corvanta::Common::Clock::instance().steadyNow();
        for (RunningJob& job : runningJobs_) {
            job.due = now;
            job.awaitsList = job.serverJob && !job.finalReport.empty();
            if (job.finalReport.empty() || job.awaitsList)
                interruptedJobs_.push_back(job);
        }
    }
    writeRunningJobs();
}

bool OSPatchWorkerPrivate::earlierRunEnded()
{
    if (!leftoverRunning_.load())
        return true;
    std::vector<Corvanta::Common::RunEngines> runs;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        runs = leftoverRuns_;
    }
    const std::vector<std::vector<pid_t>> running = Corvanta::Common::engineProcesses(runs);
    std::vector<pid_t> left;
    std::set<std::string> ended;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        left.insert(left.end(), running[i].begin(), running[i].end());
        if (running[i].empty())
            ended.insert(runs[i].mark);
    }
    if (!ended.empty()) {
        // Seen to end: the next start no longer waits for them.
        {
            std::lock_guard<std::mutex> lock(runningMutex_);
            leftoverRuns_.erase(std::remove_if(leftoverRuns_.begin(), leftoverRuns_.end(),
                                               [&ended](const Corvanta::Common::RunEngines& run) {
                                                   return ended.count(run.mark) > 0;
                                               }),
                                leftoverRuns_.end());
        }
        writeRunningJobs();
    }
    if (left.empty()) {
        VRLOG_INFO("The patch engine left by an earlier run of the agent has ended");
        leftoverPhase_ = Leftover::None;
        leftoverRunning_.store(false);
        return true;
    }
    const auto now = Corvanta::Common::Clock::instance().steadyNow();
    switch (leftoverPhase_) {
    case Leftover::Waiting:
        if (now < leftoverDeadline_)
            return false;
        VRLOG_WARN("The patch engine left by an earlier run of the agent still runs after {} ms; asking {} "
                   "process(es) to end (SIGTERM)",
                   leftoverWait_.count(), left.size());
        leftoverPhase_ = Leftover::Terminating;
        leftoverDeadline_ = now + leftoverGrace_;
        [[fallthrough]];
    case Leftover::Terminating:
        if (now < leftoverDeadline_) {
            // Processes that appeared since are asked too.
            for (const pid_t pid : left)
                if (leftoverTermed_.insert(pid).second)
                    ::kill(pid, SIGTERM);
            return false;
        }
        leftoverPhase_ = Leftover::Killing;
        [[fallthrough]];
    case Leftover::Killing: {
        const int killed = Corvanta::Common::endEngineProcesses(runs);
        if (killed > 0)
            VRLOG_WARN("Ended (SIGKILL) {} patch engine process(es) left by an earlier run of the agent after the "
                       "grace period of {} ms",
                       killed, leftoverGrace_.count());
        return false;
    }
    case Leftover::None:
        break;
    }
    return true;
}

void OSPatchWorkerPrivate::reportInterruptedJobs()
{
    std::vector<RunningJob> jobs;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        jobs = interruptedJobs_;
    }
    if (jobs.empty() || owner_.stopping())
        return;
    // Whether the server still waits for a job of its list is the list's to
    // say: its final may have gone out while the storage refused to note it.
    // The agent's own runs are in no list: they are told whatever the list.
    // Jobs a whole list left out wait for the next one: one list per
    // heartbeat.
    std::map<std::string, std::string> listed;
    std::set<std::string> refused;
    bool listKnown = false;
    const bool serverJobs =
        std::any_of(jobs.begin(), jobs.end(), [](const RunningJob& job) { return job.serverJob; });
    const bool ownRuns = std::any_of(jobs.begin(), jobs.end(), [](const RunningJob& job) { return !job.serverJob; });
    if (serverJobs && Corvanta::Common::Clock::instance().steadyNow() >= nextListAt_) {
        listKnown = owner_.listedJobStatuses(listed, &refused);
        if (!listKnown && !listRefusalLogged_)
            VRLOG_WARN("{} OS patch job(s) of an earlier run wait for the server's job list before they are reported "
                       "interrupted; it could not be read",
                       jobs.size());
        listRefusalLogged_ = !listKnown;
    }
    if (!listKnown && !ownRuns)
        return;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        interruptedJobs_.clear();
    }
    // One settlement for both job workers (run_settlement.h): a job of the
    // server's list is settled only by a list that names it, or by the
    // ledger's forgetting rule; a list that leaves it out decides nothing.
    using E = Corvanta::Common::SettlementEvidence;
    Corvanta::Common::RunLedger* ledger = runLedger();
    if (ledger && listKnown) {
        std::set<std::string> uids;
        for (const auto& named : listed)
            uids.insert(named.first);
        // The keys of the refused jobs' answers are listed while their jobs are.
        for (const std::string& uid : refused)
            uids.insert(Corvanta::Common::RunLedger::refusedUidKey(uid));
        ledger->forgetUnlisted(uids);
    }
    std::vector<RunningJob> waiting;
    for (const RunningJob& entry : jobs) {
        E evidence;
        evidence.own = !entry.serverJob;
        evidence.heldFinal = !entry.finalReport.empty();
        evidence.record = evidence.heldFinal ? E::Record::Ended : E::Record::Running;
        evidence.ledger = E::Ledger::Unread;
        if (ledger) {
            // One the ledger could not hold at the start (it could not be
            // opened) is held now: the forgetting rule counts it from here.
            if (entry.serverJob && !ledger->holds(entry.uid))
                ledger->markStarted(entry.uid);
            const auto held = ledger->find(entry.uid);
            using State = Corvanta::Common::RunLedger::State;
            evidence.ledger = !held                           ? E::Ledger::None
                              : held->state == State::Started ? E::Ledger::Started
                              : held->state == State::Ended   ? E::Ledger::Ended
                                                              : E::Ledger::FinalTaken;
        }
        const auto status = listed.find(entry.uid);
        evidence.lists = !listKnown ? E::Lists::NoListYet
                                    : Corvanta::Common::listsSaid(status != listed.end(),
                                                                  status != listed.end() ? status->second.c_str() : nullptr,
                                                                  ledger && ledger->goneFromServer(entry.uid));
        const Corvanta::Common::Settlement outcome = Corvanta::Common::settleEarlierJob(evidence);
        if (outcome == Corvanta::Common::Settlement::Wait) {
            if (listKnown && waitLogged_.insert(entry.uid).second) {
                if (evidence.heldFinal)
                    VRLOG_INFO("OS patch job {} of an earlier run waits for a job list of the server that names it; "
                               "its kept final report is not sent now",
                               entry.uid);
                else
                    VRLOG_INFO("OS patch job {} of an earlier run waits for a job list of the server that names it; "
                               "it is not reported interrupted now",
                               entry.uid);
            }
            waiting.push_back(entry);
            continue;
        }
        waitLogged_.erase(entry.uid);
        if (outcome == Corvanta::Common::Settlement::Settled) {
            if (evidence.lists == E::Lists::Gone)
                VRLOG_INFO("OS patch job {} is gone from the server's job lists; it is not reported interrupted",
                           entry.uid);
            else if (evidence.heldFinal)
                VRLOG_INFO("OS patch job {} has its end with the server; its kept final report is not sent again",
                           entry.uid);
            else
                VRLOG_INFO("OS patch job {} has its end with the server; it is not reported interrupted", entry.uid);
            std::string error;
            if (ledger && !ledger->markFinalTaken(entry.uid, &error))
                VRLOG_WARN("The OS patch run ledger could not note that job {}'s end was taken: {}", entry.uid, error);
            recordEnded(entry.uid);
            continue;
        }
        if (outcome == Corvanta::Common::Settlement::SendHeld) {
            // Listed as still waiting: its kept final is its real end.
            VRLOG_INFO("OS patch job {} of an earlier run is listed as waiting; its kept final report is sent",
                       entry.uid);
            {
                std::lock_guard<std::mutex> lock(runningMutex_);
                for (RunningJob& job : runningJobs_)
                    if (job.uid == entry.uid) {
                        job.awaitsList = false;
                        job.due = Corvanta::Common::Clock::instance().steadyNow();
                    }
            }
            owner_.wakePoll();
            continue;
        }
        if (outcome != Corvanta::Common::Settlement::SendHeldThenInterrupted) {
            // Its end is in the ledger (noted once storage took it): the
            // short final goes with the kept reports' rounds.
            VRLOG_INFO("OS patch job {} ended before the agent stopped; it is not reported interrupted", entry.uid);
            recordEnded(entry.uid);
            continue;
        }
        if (!entry.engineFinal.empty()) {
            // Its engine ended after the agent and left its output: the job's
            // end is what the engine did.
            VRLOG_INFO("OS patch job {} was running when the agent stopped; its engine's work is reported and the job "
                       "is not run again",
                       entry.uid);
            sendEngineFinal(entry);
            continue;
        }
        VRLOG_WARN("OS patch job {} was running when the agent stopped; it is reported interrupted and not run again",
                   entry.uid);
        auto job = std::make_shared<PatchManagementJob>(VR_TRACER("reportInterruptedJobs"), entry.uid);
        job->jobType = PatchManagementJob::JobType;
        job->sourceUid = entry.sourceUid;
        job->sourceName = entry.sourceName;
        job->createTime = entry.createTime;
        if (entry.sourceUid == ScanSourceUid || entry.sourceUid == ApplySourceUid ||
            entry.sourceUid == ApplyNowSourceUid) {
            failJob(job, InterruptedReason);
        } else {
            // Known only to the ledger (its entry in the file was not
            // written): its kind is not known, its end is.
            setMessageCode(job, "agent_act_pm_update_failed_err", {{"error", InterruptedReason}});
            UpdateJob(job, "Patch management job FAILED to complete.", "COMPLETED", "FAILURE", "");
        }
    }
    // Those a later list (or the forgetting rule) settles.
    if (listKnown && !waiting.empty())
        nextListAt_ = Corvanta::Common::Clock::instance().steadyNow() +
                      std::chrono::milliseconds(std::max(owner_.heartBeatIntervalMs(), OSPatchWorker::kPollMs));
    std::lock_guard<std::mutex> lock(runningMutex_);
    interruptedJobs_.insert(interruptedJobs_.end(), waiting.begin(), waiting.end());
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

std::string OSPatchWorkerPrivate::updateText(const JobPtr& job)
{
    try {
        awptree jobTree;
        job->toPropertyTree(jobTree);
        // The tree keeps text only: a uid that is no valid text (an unpaired
        // surrogate the server sent) stands there as a placeholder, and the
        // text written gets the uid in the server's form in its place.
        const std::string& uid = job->getUid();
        std::string placeholder;
        if (!Corvanta::Common::uidIsUtf8(uid)) {
            placeholder = "uid-bytes-" + QByteArray::fromStdString(uid).toHex().toStdString();
            jobTree.put("jobUid", placeholder);
        }
        awptree jobs;
        jobs.push_back({std::string(), jobTree});
        awptree node;
        node.put("nodeId", Utils::getNodeId().toStdString());
        node.add_child("jobs", jobs);
        awptree nodes;
        nodes.push_back({std::string(), node});
        awptree root;
        root.add_child("nodes", nodes);
        std::string text = Corvanta::AgentLib::toJsonText(root);
        if (!placeholder.empty()) {
            // The job's uid is the first "jobUid" of the text.
            const std::string written = "\"jobUid\":\"" + placeholder + "\"";
            const std::size_t at = text.find(written);
            if (at == std::string::npos)
                throw std::runtime_error("its uid is not in the text written");
            text.replace(at, written.size(), "\"jobUid\":" + Corvanta::Common::uidJson(uid));
        }
        return text;
    } catch (const std::exception& e) {
        VRLOG_ERROR("OS patch job update {} cannot be written: {}", job->getUid(), e.what());
    }
    return std::string();
}

void OSPatchWorkerPrivate::UpdateJob(const JobPtr& job, const std::string& message, const std::string& status,
                                     const std::string& result, const std::string& activityStatus)
{
    // A started job is on record before the server hears of it, and leaves
    // the record once the server has taken its final report: an agent
    // killed in between finds it at its next start.
    const bool final = status == "COMPLETED";
    if (final && capturedFinal_.capturing) {
        // A final made from what an earlier run's engine left: kept, sent
        // when the job is settled (finishLeftEngineRuns).
        job->jobType = PatchManagementJob::JobType;
        job->message = message;
        job->setStatusAndResult(VR_TRACER("UpdateJob"), status, result);
        job->activityStatus = activityStatus;
        job->updateTime = static_cast<std::int64_t>(std::time(nullptr));
        capturedFinal_.text = updateText(job);
        capturedFinal_.result = result;
        return;
    }
    struct EndOnReturn {
        OSPatchWorkerPrivate& d;
        std::string uid;
        bool final;
        bool kept = false;
        ~EndOnReturn()
        {
            if (final) {
                d.leavePass(uid);
                if (!kept)
                    d.recordEnded(uid);
            }
        }
    } end{*this, job->getUid(), final};
    if (status == "STARTED")
        recordStarted(job);
    // A job refused for a uid no entry can hold has no entry to end.
    if (final && Corvanta::Common::RunLedger::canHold(job->getUid())) {
        // Ended, with its result, before the server hears of it: whatever
        // becomes of the full report, the ledger can give the server a short
        // final, and the job is never reported interrupted.
        std::string error = "the run ledger is not open";
        Corvanta::Common::RunLedger* ledger = runLedger();
        if (!ledger || !ledger->markEnded(job->getUid(), result == "SUCCESS" ? kLedgerSucceeded : kLedgerFailed, &error))
            VRLOG_ERROR("The end of OS patch job {} cannot be recorded in the run ledger now: {}{}", job->getUid(), error,
                        ledger ? "; the note is kept and written once storage takes writes again" : "");
    }
    job->jobType = PatchManagementJob::JobType;
    job->message = message;
    job->setStatusAndResult(VR_TRACER("UpdateJob"), status, result);
    job->activityStatus = activityStatus;
    job->updateTime = static_cast<std::int64_t>(std::time(nullptr));
    CommonUtils::jobStatusLine(job->getUid(), job->sourceName, job->getStatus(), job->getResult(),
                               VR_TRACER("UpdateJob"));

    const std::string text = updateText(job);
    if (text.empty())
        return;
    CommonUtils::jobStatusLine(job->getUid(), job->jobType, job->getStatus(), job->getResult(),
                               VR_TRACER("UpdateJob"));
    if (final) {
        end.kept = true;
        leavePass(job->getUid());
        sendFinalReport(job, text);
        return;
    }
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

bool OSPatchWorkerPrivate::enterMaintenanceMode(const std::string& jobId, std::string* refusal)
{
    const auto worker = maintenanceWorker();
    if (!worker)
        return true;
    const auto policy = owner_.config().policy.maintenanceMode;
    if (!policy.enabled)
        return true;
    if (maintenance_.exchange(true))
        return true; // an entry of another job is open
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
    std::string reason;
    if (worker->EnterMaintenanceMode(entry, &reason))
        return true;
    maintenance_.store(false);
    if (refusal)
        *refusal = reason.empty() ? std::string("the maintenance window was refused") : reason;
    return false;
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
    // What the server was told, or the submission it has not taken yet (the
    // run's news are added to that one, so one post carries both).
    UnsentPatchData state;
    if (!takeUnsentData(state) && unsentHeld_ && unsentHeld_->taken) {
        // Taken, but its record files wait for storage: they are what the
        // server was told.
        state = unsentHeld_->asRecordFilesHoldIt();
    } else if (!unsentHeld_) {
        state = UnsentPatchData();
        state.patchData = readPatchLogRecords(recordsPath_);
        state.firstRun = state.patchData.empty();
        if (!readHistoryRecords(state.history, historyPath_))
            VRLOG_ERROR("OS patch history read partly; going on with {} record(s)", state.history.size());
    }
    state.rebootPending = rebootPending;
    PatchMap& stored = state.patchData;
    std::vector<HistoryRecord>& history = state.history;
    applyScanDelta(stored, results);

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
    submitPatchData(std::move(state));
}

void OSPatchWorkerPrivate::submitPatchData(UnsentPatchData state)
{
    nlohmann::json dataSets = nlohmann::json::array();
    const bool patchDataChanged =
        buildPatchStatusDataspec(state.patchData, owner_.counters(), dataSets, state.firstRun, PatchDataSetName,
                                 state.rebootPending, 0, static_cast<std::int64_t>(std::time(nullptr)));
    const bool historyChanged = buildHistoryDataSet(state.history, dataSets, owner_.counters(), HistoryDataSetName);
    if (!patchDataChanged && !historyChanged) {
        // Nothing new to tell. Data the server took whose record files wait
        // for storage stays held: they are still to be written from it.
        if (!(unsentHeld_ && unsentHeld_->taken))
            dropUnsentData();
        return;
    }
    // On disk before the post is built: a stop (or a refusal, a kill) before
    // the server took it leaves it for the next start. This run goes by what
    // it holds, also when the file could not be written.
    std::string error;
    if (writeUnsentPatchData(unsentPath_, state, &error)) {
        unsentWrites_.succeeded();
        unsentFileVoid_ = false;
    } else {
        unsentWrites_.failed("The unsent OS patch data", error);
    }
    unsentHeld_ = std::make_unique<UnsentPatchData>(state);
    unsentPending_.store(true);
    PatchMap stored = state.patchData;
    std::vector<HistoryRecord> history = state.history;
    const std::string document = buildSubmissionDocument(stored, history, dataSets, patchDataChanged, historyChanged);
    VRLOG_INFO("SoftwarePatchData to send: {}", document);
    const OSPatchWorker::DataSubmission outcome = owner_.SubmitDataToServer(
        QByteArray::fromStdString(document), stored, history, patchDataChanged, historyChanged, recordsPath_,
        historyPath_);
    if (outcome.taken) {
        if (outcome.written) {
            dropUnsentData();
            return;
        }
        // Never posted again: taken in memory first, then in the file
        // (rewritten, or on a full storage marked in place), so that no
        // later poll or start posts it again; the record files are written
        // from it later.
        state.taken = true;
        unsentHeld_ = std::make_unique<UnsentPatchData>(state);
        if (writeUnsentPatchData(unsentPath_, state, &error) || markUnsentPatchDataTaken(unsentPath_, &error)) {
            unsentWrites_.succeeded();
            unsentFileVoid_ = false;
        } else {
            unsentWrites_.failed("The mark of OS patch data the server took", error);
        }
    } else if (owner_.stopping()) {
        return; // the next start sends it
    }
    unsentLater();
}

void OSPatchWorkerPrivate::unsentLater()
{
    ++unsentFailures_;
    unsentDue_ = Corvanta::Common::Clock::instance().steadyNow() +
                 std::chrono::milliseconds(
                     Corvanta::Common::retryPauseMs(reportRetryFirstMs_, kReportRetryMaxMs, unsentFailures_));
    owner_.wakePoll();
}

bool OSPatchWorkerPrivate::takeUnsentData(UnsentPatchData& state)
{
    if (!unsentHeld_) {
        // Read once per run, at most: from then on this run holds it.
        if (unsentFileVoid_) {
            dropUnsentData();
            return false;
        }
        std::string error;
        UnsentPatchData read;
        switch (readUnsentPatchData(unsentPath_, read, &error)) {
        case UnsentRead::None:
            unsentPending_.store(false);
            return false;
        case UnsentRead::Unreadable:
            VRLOG_ERROR("The unsent OS patch data cannot be read ({}); it is dropped", error);
            dropUnsentData();
            return false;
        case UnsentRead::Read:
            break;
        }
        unsentHeld_ = std::make_unique<UnsentPatchData>(std::move(read));
        unsentPending_.store(true);
    }
    state = *unsentHeld_;
    if (!state.taken)
        return true;
    // The server took it: only the record files were left to write.
    std::string error;
    if (writeHistoryRecords(state.historyAfterTaken(), historyPath_, &error) &&
        writePatchLogRecords(state.patchDataAfterTaken(), recordsPath_, &error)) {
        unsentRecordWrites_.succeeded();
        dropUnsentData();
    } else {
        unsentRecordWrites_.failed("The records of OS patch data the server took", error);
        unsentLater();
    }
    return false;
}

void OSPatchWorkerPrivate::dropUnsentData()
{
    // Whatever the file still holds is not posted again in this run.
    unsentHeld_.reset();
    unsentFileVoid_ = true;
    std::string error;
    if (removeUnsentPatchData(unsentPath_, &error)) {
        unsentWrites_.succeeded();
        unsentPending_.store(false);
        unsentFileVoid_ = false;
        unsentFailures_ = 0;
        return;
    }
    unsentWrites_.failed("Removing the unsent OS patch data", error);
    unsentPending_.store(true);
    unsentLater();
}

void OSPatchWorkerPrivate::sendUnsentData()
{
    if (!unsentPending_.load() || owner_.stopping())
        return;
    if (unsentFailures_ > 0 && Corvanta::Common::Clock::instance().steadyNow() < unsentDue_)
        return;
    UnsentPatchData state;
    if (!takeUnsentData(state))
        return;
    VRLOG_INFO("Posting the OS patch data that the server has not taken yet");
    submitPatchData(std::move(state));
}
