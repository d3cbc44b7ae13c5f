#include "qt-svclib/workers/ospatch/ospatchworker.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/interfaces/i_wamp_registrator.h"
#include "agent-common/json_document.h"
#include "agent-common/storage/run_ledger.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/payloads/payload_sender.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/ospatch/ospatchworker_p.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QThread>
#include <QTimer>

#include <cstring>
#include <utility>

using Corvanta::Common::PatchManagement::readHistoryRecords;
using Corvanta::Common::PatchManagement::writeHistoryRecords;
using Corvanta::Common::PatchManagement::writePatchLogRecords;

// Leaves the step on every way out of a scope.
struct OSPatchWorker::StepGuard {
    OSPatchWorker& worker;
    ~StepGuard() { worker.leaveStep(); }
};

OSPatchWorker::OSPatchWorker(HelperInterfaces helpers, int heartBeatMs, QObject* parent)
    : BaseWorker(QStringLiteral("OSPATCHING"), helpers.manager, parent, heartBeatMs),
      helpers_(std::move(helpers)),
      d_(std::make_unique<OSPatchWorkerPrivate>(*this))
{
}

OSPatchWorker::~OSPatchWorker()
{
    d_.reset();
}

void OSPatchWorker::init()
{
    BaseWorker::init();
}

void OSPatchWorker::stop()
{
    BaseWorker::stop();
}

void OSPatchWorker::afterStart()
{
    BaseWorker::afterStart();
    // Ready first: the record of an earlier run holds its kept reports, which
    // may be large, and the agent's start gives its workers little time to
    // say they are ready. Still before any job can be fetched (the poll and
    // the remote calls start below): what an earlier run of the agent left
    // running is waited for, and its started jobs are never run again.
    d_->takeOverInterruptedJobs();
    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, &OSPatchWorker::pollPending);
    registerHandlers();
    getConfig();
    d_->initialize();
    pollPending();
}

bool OSPatchWorker::maintenanceConfigurationKnown() const
{
    const auto maintenance = needs_.maintenance.get();
    return !maintenance || maintenance->serverConfigurationSettled();
}

void OSPatchWorker::rememberJobFetch()
{
    jobFetchWanted_.store(true);
    wakePoll();
}

void OSPatchWorker::wakePoll()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (poll_ && !poll_->isActive())
                poll_->start();
        },
        Qt::QueuedConnection);
}

bool OSPatchWorker::enterStep(Step step)
{
    int holder = static_cast<int>(Step::None);
    if (d_->stepRunning_.compare_exchange_strong(holder, static_cast<int>(step)))
        return true;
    // The other step holds the thread (its waits serve this thread's events):
    // this one runs as soon as that one ended, so that a tick whose waits
    // always cover the poll's timer (or the other way round) never skips it
    // for good.
    if (holder != static_cast<int>(step))
        (step == Step::Tick ? tickWanted_ : pollWanted_).store(true);
    return false;
}

void OSPatchWorker::leaveStep()
{
    d_->stepRunning_.store(static_cast<int>(Step::None));
    const bool tickAgain = tickWanted_.exchange(false);
    const bool pollAgain = pollWanted_.exchange(false);
    if (!tickAgain && !pollAgain)
        return;
    QMetaObject::invokeMethod(
        this,
        [this, tickAgain, pollAgain] {
            if (!isReady())
                return;
            if (tickAgain)
                tick();
            if (pollAgain)
                pollPending();
        },
        Qt::QueuedConnection);
}

void OSPatchWorker::pollPending()
{
    // Not inside a running flow (a nested event loop of its waits).
    if (!enterStep(Step::Poll))
        return;
    bool more = false;
    {
        StepGuard guard{*this};
        if (d_->earlierRunEnded()) {
            // What an engine that outlived its agent did is the job's end;
            // only the jobs without it are interrupted.
            d_->finishLeftEngineRuns();
            d_->reportInterruptedJobs();
            if (jobFetchWanted_.load() && maintenanceConfigurationKnown()) {
                jobFetchWanted_.store(false);
                VRLOG_INFO("Fetching the OS patch jobs asked for while they could not be fetched.");
                d_->getJobsIfIdle();
            }
        } else {
            more = true;
        }
        d_->retryFinalReports();
        d_->sendUnsentData();
        more = more || d_->pendingFinalReports() > 0 || jobFetchWanted_.load() || d_->interruptedJobsPending() ||
               d_->unsentDataPending();
    }
    if (poll_) {
        if (!more)
            poll_->stop();
        else if (!poll_->isActive())
            poll_->start();
    }
}

void OSPatchWorker::registerHandlers()
{
    auto registrator = helpers_.registrator;
    if (!registrator)
        return;
    Corvanta::Common::Interfaces::WampHandler configHandler = [this](vemra_wamp_invocation invocation) {
        VRLOG_DEBUG("WAMP Fetch Config Handler Called.");
        getConfig();
        if (invocation)
            invocation->result(std::vector<std::string>{"OK"});
    };
    registrator->registerAsyncHandler(".fetch:ALL_CONFIG", configHandler);
    registrator->registerAsyncHandler(".fetch:PATCHMANAGEMENT_CONFIG", configHandler);
    registrator->registerAsyncHandler(".fetch:PATCH_MANAGEMENT_JOB", [this](vemra_wamp_invocation invocation) {
        VRLOG_DEBUG("WAMP Fetch Jobs Handler Called.");
        d_->getJobsIfIdle();
        if (invocation)
            invocation->result(std::vector<std::string>{"OK"});
    });
}

bool OSPatchWorker::isEnabled() const
{
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_.enabled;
}

std::vector<IOsPatchHistory::Record> OSPatchWorker::patchRecords()
{
    std::vector<IOsPatchHistory::Record> out;
    for (const HistoryRecord& r : getPatchHistoryRecords()) {
        IOsPatchHistory::Record record;
        record.name = r.patchName.empty() ? r.title : r.patchName;
        record.status = r.status;
        // The history keeps the install time as seconds since 1970; the
        // condition compares UTC time texts.
        const bool seconds = !r.installedAt.empty() && r.installedAt.size() <= 12 &&
                             r.installedAt.find_first_not_of("0123456789") == std::string::npos;
        record.timeUtc = seconds ? CommonUtils::isoUtcTime(std::stoll(r.installedAt)) : r.installedAt;
        out.push_back(std::move(record));
    }
    return out;
}

OSPatchWorker::Config OSPatchWorker::config() const
{
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_;
}

bool OSPatchWorker::isModuleAllowed(QString& reason)
{
    if (!isEnabled()) {
        reason = QStringLiteral("This module is not allowed to run under the policy's current configuration");
        return false;
    }
    if (!d_->isOsSupported()) {
        reason = QStringLiteral("This module is not allowed to run due to the OS not being supported");
        return false;
    }
    if (!d_->isEnvironmentReady()) {
        reason = QStringLiteral("This module is not allowed to run due to the environment not being ready");
        return false;
    }
    return true;
}

bool OSPatchWorker::requestScan(QString& reason)
{
    if (!isModuleAllowed(reason))
        return false;
    scanRequested.store(true);
    return true;
}

bool OSPatchWorker::requestApply(QString& reason)
{
    if (!isModuleAllowed(reason))
        return false;
    applyRequested.store(true);
    return true;
}

void OSPatchWorker::timerEvent(QTimerEvent* event)
{
    // The base's readiness check keeps the stop protocol; the tick runs anyway.
    BaseWorker::timerEvent(event);
    tick();
}

void OSPatchWorker::tick()
{
    // A nested event loop of a running tick (the pre-update script wait, an
    // HTTP wait) can deliver the next heartbeat; it must not start the flow
    // again inside the one that runs.
    if (!enterStep(Step::Tick))
        return;
    StepGuard guard{*this};

    VRLOG_DEBUG("OSPatcher TIMER is called ");
    // No patch flow while an engine of an earlier run still works.
    if (!d_->earlierRunEnded()) {
        VRLOG_INFO("OS patching waits for the patch engine left by an earlier run of the agent.");
        return;
    }
    if (!isEnabled()) {
        VRLOG_DEBUG("OS Patch Management Is Not Enabled.");
        return;
    }
    if (!d_->isOsSupported())
        return;
    if (!d_->isEnvironmentReady()) {
        VRLOG_INFO("OS Patch Management enabled. Environment is not ready.");
        return;
    }
    // No job starts once the agent stops.
    for (void (OSPatchWorkerPrivate::*step)() :
         {&OSPatchWorkerPrivate::getJobsIfIdle, &OSPatchWorkerPrivate::processAdHocJobs,
          &OSPatchWorkerPrivate::checkScheduledApply, &OSPatchWorkerPrivate::checkScheduledScan}) {
        if (stopping())
            return;
        ((*d_).*step)();
    }
}

void OSPatchWorker::getJobs()
{
    VRLOG_DEBUG("Get OS Patch Management Jobs.");
    std::string answer;
    const bool ok = helpers_.internet &&
                    helpers_.internet->Get("PM_CONFIG", fmt::format("{}/0", kJobsPath), answer);
    if (ok && !answer.empty()) {
        VRLOG_DEBUG("jobs response: {} ", Corvanta::Common::textExcerpt(answer));
        d_->processJobs(QByteArray(answer.c_str(), static_cast<int>(std::strlen(answer.c_str()))));
        return;
    }
    VRLOG_WARN("Failed to get OS Patch Management Jobs | [{}]", Corvanta::Common::textExcerpt(answer));
}

QString OSPatchWorker::savedConfigPath() const
{
    QString name = QString::fromLatin1(kConfigPath);
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    return Utils::buildAgentPath(name + QStringLiteral(".json"), QStringLiteral("policy"),
                                 QString::fromStdString(Corvanta::Common::programDataDir()));
}

void OSPatchWorker::getConfig()
{
    VRLOG_DEBUG("Get Patch Management Config.");
    std::string answer;
    const bool ok = helpers_.internet &&
                    helpers_.internet->Get("PM_CONFIG", fmt::format("{}/0", kConfigPath), answer);
    if (!ok || answer.empty()) {
        VRLOG_ERROR("Failed to read OS patching config | [{}]", Corvanta::Common::textExcerpt(answer));
        return;
    }
    VRLOG_DEBUG("config response: {} ", Corvanta::Common::textExcerpt(answer));

    // An answer that is not JSON is no configuration: the one in force, its
    // saved copy and the stored row stay (patching is not switched off).
    const nlohmann::json document = Corvanta::Common::readJson(answer, "OS patching config");
    if (document.is_discarded()) {
        // Named once by the reader (a malformed or too deeply nested text).
        return;
    }
    // Read into a fresh record; only a record read to its end is put in force.
    Config fresh;
    try {
        fresh.parse(answer);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to read OS patching config: {}; the previous configuration stays", e.what());
        return;
    }

    QString name = QString::fromLatin1(kConfigPath);
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    // Indented for reading unless a deeply nested document would grow many
    // times over; then compact.
    const QByteArray compact = QByteArray::fromStdString(document.dump());
    Utils::writeToFile(Utils::indentationFits(compact) ? QByteArray::fromStdString(document.dump(4)) : compact,
                       name + QStringLiteral(".json"), QStringLiteral("policy"),
                       QString::fromStdString(Corvanta::Common::programDataDir()));
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        config_ = std::move(fresh);
    }
    d_->storePatchingConfig(answer);
}

void OSPatchWorker::SendJobUpdate(const QByteArray& payload)
{
    const std::string text = payload.toStdString();
    VRLOG_DEBUG("OS PATCH MANAGEMENT JOB Payload : {}", text);
    if (!helpers_.sender)
        return;
    // A progress update is not kept: once the agent stops nothing is
    // posted, and the job's final (or the next start's interrupted report)
    // tells the server where the job stands.
    if (stopping()) {
        VRLOG_INFO("The agent stops: an OS patch job update is not posted");
        return;
    }
    helpers_.sender->SendPayload(
        text, kJobUpdatePath,
        [this](std::string&) {
            VRLOG_DEBUG(" OK! LAMBDA OSPATCHING job result {}", describeThreadContext(this).toStdString());
        },
        std::string(), true, 86400);
}

OSPatchWorker::DataSubmission OSPatchWorker::SubmitDataToServer(const QByteArray& payload, PatchMap& patchData,
                                                               std::vector<HistoryRecord>& records,
                                                               bool savePatchData, bool saveRecords,
                                                               const std::string& patchDataPath,
                                                               const std::string& recordsPath)
{
    DataSubmission outcome;
    if (!helpers_.sender)
        return outcome;
    // Its answer would not be seen while the agent stops; the data was kept
    // as unsent, and the next start posts it.
    if (stopping()) {
        VRLOG_INFO("The agent stops: the OS patch data is kept for the next start instead of being posted");
        return outcome;
    }
    // Shared with the answer's callback, which a queueing sender may run
    // after this call returned.
    auto answered = std::make_shared<DataSubmission>();
    auto done = [this, answered, saveRecords, records, recordsPath, savePatchData, patchData,
                 patchDataPath](std::string&) {
        answered->taken = true;
        answered->written = (!saveRecords || writeHistoryRecords(records, recordsPath)) &&
                            (!savePatchData || writePatchLogRecords(patchData, patchDataPath));
        VRLOG_DEBUG(" OK! LAMBDA OS patch worker send result {}", describeThreadContext(this).toStdString());
    };
    helpers_.sender->SendPayload(payload.toStdString(), kDataPath, done, std::string(), true, 86400);
    return *answered;
}

bool OSPatchWorker::postJobUpdate(const QByteArray& payload)
{
    const std::string text = payload.toStdString();
    VRLOG_DEBUG("OS PATCH MANAGEMENT JOB Payload : {}", text);
    if (!helpers_.sender)
        return false;
    if (stopping()) {
        VRLOG_INFO("The agent stops: an OS patch job update is kept for the next start instead of being posted");
        return false;
    }
    auto taken = std::make_shared<std::atomic<bool>>(false);
    helpers_.sender->SendPayload(
        text, kJobUpdatePath, [taken](std::string&) { taken->store(true); }, std::string(), true, 86400);
    return taken->load();
}

bool OSPatchWorker::listedJobUids(std::set<std::string>& uids)
{
    std::map<std::string, std::string> statuses;
    std::set<std::string> refused;
    if (!listedJobStatuses(statuses, &refused))
        return false;
    for (const auto& listed : statuses)
        uids.insert(listed.first);
    for (const std::string& uid : refused)
        uids.insert(Corvanta::Common::RunLedger::refusedUidKey(uid));
    return true;
}

bool OSPatchWorker::listedJobStatuses(std::map<std::string, std::string>& statuses, std::set<std::string>* refused)
{
    std::string answer;
    if (!helpers_.internet || !helpers_.internet->Get("PM_CONFIG", fmt::format("{}/0", kJobsPath), answer))
        return false;
    std::vector<OSPatchWorkerPrivate::ListedJob> jobs;
    if (!OSPatchWorkerPrivate::readJobList(answer, jobs))
        return false;
    for (const OSPatchWorkerPrivate::ListedJob& entry : jobs) {
        if (!entry.unreadable.empty()) {
            if (!entry.uid.empty()) {
                statuses[entry.uid] = entry.status;
                if (refused)
                    refused->insert(entry.uid);
            }
            continue;
        }
        const nlohmann::json& job = entry.element;
        if (!job.is_object() || !job.contains("jobUid") || !job["jobUid"].is_string())
            continue;
        if (refused && !Corvanta::Common::RunLedger::canHold(job["jobUid"].get_ref<const std::string&>()))
            refused->insert(job["jobUid"].get<std::string>());
        const auto status = job.find("jobStatus");
        statuses[job["jobUid"].get<std::string>()] =
            status != job.end() && status->is_string() ? status->get<std::string>() : std::string();
    }
    return true;
}

std::vector<OSPatchWorker::HistoryRecord> OSPatchWorker::getPatchHistoryRecords()
{
    std::vector<HistoryRecord> records;
    if (!readHistoryRecords(records, d_->historyPath())) {
        VRLOG_ERROR("OS patch history cannot be read; no history is given");
        records.clear();
    }
    return records;
}
