#pragma once
// The platform part of the OS patch worker: the job table and job updates,
// the maintenance entry of a job, the schedule times, the patch data and
// history submission (ospatchworker_private.cpp), and the Linux flows: the
// support check, the patch engine's scan and apply, the journal, ad hoc,
// automation and scheduled runs and the reboot (ospatchworker_linux.cpp).
//
// Threads: the job flows run in the worker's thread; the job fetch, the job
// table and the job-running flag are also reached from the push handlers'
// threads. The table has its own lock (the flows work on a table swapped
// out under it); "job running" is an atomic flag, never a lock held across
// a run, so a nested event loop of the worker's thread (the pre-update
// script wait, HTTP waits) cannot deadlock on it.

#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/patchmanagement/shared/patch_management_job.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IMaintenanceWindows;
class OSPatchWorker;

namespace Corvanta::AgentLib::Policy {
struct ScheduleEx;
}
namespace Corvanta::Common::PatchManagement {
class IPatchingStorage;
class ITrelmPatchManagementSDK;
struct TrelmOsScanPatch;
} // namespace Corvanta::Common::PatchManagement

class OSPatchWorkerPrivate {
public:
    using JobPtr = Corvanta::Common::PatchManagement::PatchManagementJobPtr;
    using PatchMap = Corvanta::Common::PatchManagement::PatchMap;
    using HistoryRecord = Corvanta::Common::PatchManagement::PMPatchMgmtLogRecord;
    using Outcomes = std::map<std::string, std::string>;
    using Engine = Corvanta::Common::PatchManagement::ITrelmPatchManagementSDK;
    using EngineFactory = std::function<std::unique_ptr<Engine>()>;
    // (name, scripts, succeeded, blocked by maintenance mode) -> queued
    using PrePostRunner = std::function<bool(const QString&, const QJsonArray&, bool&, bool&)>;

    static constexpr char ScanSourceUid[] = "16c45430-0d74-4405-be7a-8db1f27fe927";
    static constexpr char ApplySourceUid[] = "9b55c184-cb84-4133-9df1-53150deee3fd";
    static constexpr char ApplyNowSourceUid[] = "ceb41a0a-bf93-4a08-97cf-c04eba5e6c81";
    static constexpr char RecordsFileName[] = "jsonoutput-softwarepatchrecords-os.json";
    static constexpr char HistoryFileName[] = "jsonoutput-softwarepatch_history_records-os.json";
    static constexpr char JournalFileName[] = "jsonoutput-softwarepatch-journal-os.json";
    static constexpr char RebootScriptResource[] = ":/scripts/linux_rebootMachine.sh";
    static constexpr int kCommandLimitMs = 60000;

    explicit OSPatchWorkerPrivate(OSPatchWorker& owner);
    virtual ~OSPatchWorkerPrivate();

    // ---- jobs and job updates ----
    void getJobsIfIdle();
    void processJobs(const QByteArray& answer);
    void UpdateJob(const JobPtr& job, const std::string& message, const std::string& status,
                   const std::string& result, const std::string& activityStatus);
    // The job's message code: its key and named parameters.
    static void setMessageCode(const JobPtr& job, const std::string& key,
                               std::vector<std::pair<std::string, std::string>> params = {});
    // A copy of the pending jobs (for tests and the ad hoc pass).
    std::map<std::string, JobPtr> jobTable() const;

    // ---- maintenance entry of a job ----
    void enterMaintenanceMode(const std::string& jobId);
    void endMaintenanceMode();
    bool maintenanceFlag() const { return maintenance_.load(); }
    // True when the active maintenance settings hold back patching.
    static bool patchingBlockedByMaintenance();

    // ---- schedules ----
    std::int64_t GetNextScheduledTime(std::int64_t now, const Corvanta::AgentLib::Policy::ScheduleEx& schedule,
                                      bool makeUpMissed, bool scan);

    // ---- patch data and history submission ----
    void buildPatchDataToSend(const PatchMap& results, const Outcomes& outcomes, std::vector<HistoryRecord> records,
                              bool rebootPending);

    // ---- Linux: system, configuration, start-up ----
    virtual bool isOsSupported();
    virtual bool isEnvironmentReady();
    bool detectPackageManager();
    void storePatchingConfig(const std::string& config);
    std::unique_ptr<Corvanta::Common::PatchManagement::IPatchingStorage> openPatchingStorage();
    void initialize();
    std::string distribution() const;
    std::string distributionArgument() const;

    bool isJobRunning() const { return jobRunning_.load(); }
    void setJobRunning(bool running) { jobRunning_.store(running); }

    // ---- Linux: scan and apply ----
    bool ProcessScanJob(const JobPtr& job, bool automated);
    bool ProcessApplyJob(const JobPtr& job, bool& rebootPending, bool automated);
    void failJob(const JobPtr& job, const std::string& reason);
    bool scan(PatchMap& available, Outcomes& rejected, PatchMap& failed);
    bool applyPatchesFilter(const JobPtr& job);
    std::int64_t scanTimeout() const;
    std::int64_t applyTimeout() const;

    // ---- Linux: ad hoc, automation, scheduled runs, reboot ----
    void processAdHocJobs();
    void processAutomationJobs();
    void checkScheduledApply();
    void checkScheduledScan();
    void processReboot();
    bool writePackageScript(const QString& resource, QString& path);
    bool executeScript(const QStringList& arguments, const QString& interpreter, QString& output);
    bool isInstalled(const QString& program);
    static QString packageManagerErrorText(int code);

    const std::string& recordsPath() const { return recordsPath_; }
    const std::string& historyPath() const { return historyPath_; }
    const std::string& journalPath() const { return journalPath_; }

    // ---- seams (tests) ----
    // Made by initialize(); default: the engine wrapper over the system
    // command executer.
    void setEngineFactory(EngineFactory factory) { engineFactory_ = std::move(factory); }
    Engine* engine() { return engine_.get(); }
    // Default: the scripting worker (the owner's need) through a ScriptExecutor.
    void setPrePostRunner(PrePostRunner runner) { prePostRunner_ = std::move(runner); }
    // The machine clock in seconds (default: the system clock).
    void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
    // Where the reboot notices go (default: the worker's activity report).
    void setActivitySender(std::function<void(const std::string& key, const std::string& message)> sender)
    {
        activitySender_ = std::move(sender);
    }
    // Whether the machine waits for a reboot (default: Utils::isRebootPending).
    void setRebootPendingCheck(std::function<bool()> check) { rebootPendingCheck_ = std::move(check); }

protected:
    OSPatchWorker& owner_;

private:
    // The owner's need of the maintenance worker; empty when it is not created.
    std::shared_ptr<IMaintenanceWindows> maintenanceWorker() const;
    std::int64_t now() const;
    bool rebootPending() const;
    PatchMap rescanRecords(const std::unordered_map<std::string, Corvanta::Common::PatchManagement::TrelmOsScanPatch>&
                               entries) const;
    // Runs one job of the ad hoc pass, scheduled or automation run; an
    // exception closes it with failJob. Returns false after an exception.
    bool runGuarded(const JobPtr& job, const std::function<void()>& run, const char* failureLine);
    bool runPrePost(const char* which, const QString& name, const QJsonArray& scripts, bool& succeeded,
                    bool& blocked);
    void sendRebootActivity(const std::string& key, const std::string& message);

    std::string recordsPath_;
    std::string historyPath_;
    std::string journalPath_;

    std::atomic<bool> maintenance_{false};
    std::mutex maintenanceMutex_;
    std::string maintenanceJobId_;

    mutable std::mutex tableMutex_;
    std::map<std::string, JobPtr> jobs_;

    std::atomic<bool> jobRunning_{false};
    std::atomic<bool> tickRunning_{false};
    std::mutex filterMutex_;

    mutable std::mutex distributionMutex_;
    std::string distribution_;
    std::string distributionArgument_;

    EngineFactory engineFactory_;
    std::unique_ptr<Engine> engine_;
    PrePostRunner prePostRunner_;
    std::shared_ptr<void> scriptExecutor_;
    std::function<std::int64_t()> clock_;
    std::function<bool()> rebootPendingCheck_;
    std::function<void(const std::string&, const std::string&)> activitySender_;

    friend class OSPatchWorker;
};

// The journal of installed and failed patches (records with status "FAILED"
// are dropped on every read). Written as a whole under one process-wide lock.
void appendJournalRecord(const Corvanta::Common::PatchManagement::PMPatchMgmtLogRecord& record,
                         const std::string& path);
std::vector<Corvanta::Common::PatchManagement::PMPatchMgmtLogRecord> readJournal(const std::string& path);
