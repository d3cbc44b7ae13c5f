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
//
// A job runs once: whether a listed job may run is decided by the run
// ledger (agent-common/storage/run_ledger.h, its own file in the storage
// folder), where a job's uid is written, durably and in room reserved in
// advance, before the engine starts; a listed uid the ledger holds is never
// queued, whatever the number of jobs since and the restarts, and a job
// whose start cannot be recorded does not start (taken again at a later
// fetch). The ledger holds each job's state (started; ended with its
// result; final report taken), keeps it while the server lists the job and
// at least until the server took its final report, and so can always give
// the server a short final (status and result, the details marked as cut).
// The full final reports the server has not taken are kept in the
// running-jobs file (at most kRunningJobsKept; past that the oldest loses
// its full text and is sent as the ledger's short final) and are sent again
// with back-off (also after a restart) until the server takes them or no
// longer lists the job. While the agent stops nothing is posted: a final
// report made then is kept for the next start, and so are the patch data and
// history of a run (written as unsent before every post, ospatch_unsent_data.h).
// The patch engine carries the
// mark of this
// agent's run in its environment and leads a process group of its own, which
// is on record in the running-jobs file (with the run's mark) while the
// engine runs. An agent that starts while the file names a job that was
// running waits for the engines of the runs that started such jobs (the
// processes with their mark in their recorded groups; a service a package
// started in a session of its own is none of them) to end (bounded, then
// SIGTERM and a grace period before SIGKILL: a package manager cut off
// mid-run leaves the package system broken), runs no job meanwhile, and then
// reports those jobs as failed (interrupted), never running them again; a
// job the ledger holds as ended is never reported interrupted. The
// marks of those runs stay in the file until their engines were seen to end,
// so an agent stopped during the wait leaves them to its next start.

#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/patchmanagement/shared/patch_management_job.h"

#include <nlohmann/json.hpp>

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include "agent-common/process/run_marks.h"
#include "agent-common/storage/sqlite_connection.h"
#include "base/clock.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class IMaintenanceWindows;
class OSPatchWorker;

namespace Corvanta::AgentLib::Policy {
struct ScheduleEx;
}
namespace Corvanta::Common {
class RunLedger;
}
namespace Corvanta::Common::PatchManagement {
struct UnsentPatchData;
class IPatchingStorage;
class ITrelmPatchManagementSDK;
struct TrelmOsScanPatch;
struct TrelmOsScanReport;
struct TrelmOsApplyResult;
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
    // The patch data and history a run built and the server has not taken
    // (ospatch_unsent_data.h).
    static constexpr char UnsentDataFileName[] = "jsonoutput-softwarepatch-unsent-os.json";
    static constexpr char RebootScriptResource[] = ":/scripts/linux_rebootMachine.sh";
    static constexpr int kCommandLimitMs = 60000;
    // Entries of the run ledger: far above what the server lists at once.
    static constexpr std::size_t kLedgerCapacity = 16384;
    static constexpr char LedgerFileName[] = "ospatch-run-ledger";
    // How an ended job ended, as the ledger keeps it.
    static constexpr int kLedgerSucceeded = 1;
    static constexpr int kLedgerFailed = 2;
    // Added to an ended job's result when its full final report could not
    // be kept because the storage was full (refused writes): its short final
    // names that cause instead of the bound.
    static constexpr int kLedgerStorageFull = 0x200;
    static constexpr int kLedgerStorageRefused = 0x300;
    static constexpr int kLedgerCutMask = 0x300;
    // How many distinct entries of jobs without a usable uid are remembered,
    // so that each is logged once; entries beyond them are only counted (one
    // line per fetch).
    static constexpr std::size_t kRefusedEntriesKept = 1024;
    // At most this many started jobs and unsent full final reports are kept
    // (one job runs at a time; the rest are reports the server has not
    // taken); past it the oldest report is cut to the ledger's short final.
    static constexpr std::size_t kRunningJobsKept = 64;
    // A final report the server did not take is sent again after this pause,
    // doubled at every failure up to kReportRetryMaxMs.
    static constexpr std::int64_t kReportRetryFirstMs = 5000;
    static constexpr std::int64_t kReportRetryMaxMs = 60000;
    // One retry pass sends at most this many kept reports and starts no new
    // send once it has run this long; the rest waits for the next pass.
    static constexpr std::size_t kReportRetryBatch = 8;
    static constexpr std::int64_t kReportRetryPassMs = 2000;
    // An engine left by an earlier run is waited for this long, then sent
    // SIGTERM and given the grace period before SIGKILL.
    static constexpr std::int64_t kLeftoverWaitMs = 30 * 60 * 1000;
    static constexpr std::int64_t kLeftoverGraceMs = 60 * 1000;
    static constexpr char RunningJobsFileName[] = "ospatch-running-jobs.json";
    static constexpr char InterruptedReason[] = "Patch job interrupted.";

    // What the running-jobs file keeps of a started job: enough to report it.
    struct RunningJob {
        std::string uid;
        std::string sourceUid;
        std::string sourceName;
        std::int64_t createTime = 0;
        // The final report's text while the server has not taken it.
        std::string finalReport;
        // Listed by the server (an agent's own scheduled or automation run
        // is not).
        bool serverJob = true;
        // The mark of the agent's run that started it.
        std::string runMark;
        // The engine run of the job ("os-scan" or "os-apply") and the monTime
        // it was given: its output file, once the engine has ended, is the
        // job's result also when the agent that started it was killed.
        std::string engineCommand;
        std::int64_t engineMonTime = 0;
        // Made from that output by a later start: the final report that
        // takes the interrupted report's place once the job is settled as
        // interrupted (a list names it waiting), and its result.
        std::string engineFinal;
        int engineResult = 0;
        // Not kept in the file: a server job's final kept by an earlier run
        // waits for a job list that names the job (the server may have taken
        // it while storage refused to note that).
        bool awaitsList = false;
        // Not kept in the file: the failed sends and when to send again.
        int failures = 0;
        Corvanta::Common::Clock::SteadyTime due{};
    };

    // One entry of the server's job list, as read. An entry whose text the
    // reader of the jobs cannot take (an escape of an unpaired surrogate in
    // one of its texts) has, instead of `element`, why in `unreadable`, its
    // uid as the server's bytes (empty when it has no text uid), its status
    // and its text (for the log).
    struct ListedJob {
        nlohmann::json element;
        std::string unreadable;
        std::string uid;
        std::string status;
        std::string text;
    };
    // The server's job list, entry by entry; false when the answer is no
    // whole list (no JSON, "resultCode" other than "SUCCESS", "jobs" absent
    // or no list).
    static bool readJobList(const std::string& answer, std::vector<ListedJob>& jobs);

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

    // ---- jobs left by earlier runs of the agent ----
    // Before any job can be fetched: notes whether engines of the earlier
    // runs that left a started job still run (then no job runs until
    // earlierRunEnded), keeps their started jobs as ended (never run again),
    // takes over their unsent final reports and records this run's mark
    // beside the marks still waited for.
    void takeOverInterruptedJobs();
    // Reports the earlier runs' started jobs as failed (interrupted); the
    // worker calls it once no engine of those runs runs (earlierRunEnded).
    // A job of the server's list is reported only when the server's job
    // list, read first, still holds it as waiting (listed, neither
    // COMPLETED nor CANCELLED): one it no longer lists, or lists as done,
    // had its final taken (its note could not be written) and is noted so.
    // While the list cannot be read the jobs wait for the next poll.
    void reportInterruptedJobs();
    bool interruptedJobsPending() const
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        return !interruptedJobs_.empty();
    }
    // True once no engine of the earlier runs runs; a run whose engine was
    // seen to end leaves the running-jobs file. Until the wait has passed,
    // the processes are left alone; then they get SIGTERM, and those still
    // there after the grace period SIGKILL. Called again until it is true
    // (the worker's poll); the times run on the process clock (Clock).
    bool earlierRunEnded();
    bool earlierRunPending() const { return leftoverRunning_.load(); }
    void setLeftoverTimes(std::chrono::milliseconds wait, std::chrono::milliseconds grace)
    {
        leftoverWait_ = wait;
        leftoverGrace_ = grace;
    }
    // Sends the final reports whose pause has passed, longest due first, in a
    // bounded batch (kReportRetryBatch, kReportRetryPassMs); after a failed
    // send of a server job, a job the server no longer lists is dropped.
    void retryFinalReports();
    // Final reports (full or short) the server has not taken yet.
    std::size_t pendingFinalReports();
    // The run ledger (opened at the first use; null when it cannot be
    // opened: then no job starts).
    Corvanta::Common::RunLedger* runLedger();
    std::string runLedgerPath() const;
    void setReportRetryFirstMs(std::int64_t ms) { reportRetryFirstMs_ = ms; }
    const std::string& runMark() const { return runMark_; }
    // The engine of this run started in (ended with) its process group: on
    // record in the running-jobs file while it may run.
    void engineStarted(pid_t group, const std::vector<std::string>& arguments = {});
    void engineEnded(pid_t group);
    // Once no engine of the earlier runs runs: a job of theirs whose engine
    // left its output (the command and monTime on record) ends with what the
    // engine did, as if its agent had seen the engine end: journal, history
    // and patch data (kept as unsent, then posted) at once, and the job's
    // final made from the output, kept in the running-jobs file: it is sent
    // where the interrupted report would be (reportInterruptedJobs, once a
    // list names the job waiting; a list naming it done settles it). A job
    // without a usable output is reported interrupted. Nothing happens
    // while the agent stops.
    void finishLeftEngineRuns();
    std::string runningJobsPath() const;
    // True while the uid runs in a pass or the ledger holds it.
    bool isTakenOrEnded(const std::string& uid);

    // ---- maintenance entry of a job ----
    // False (with the maintenance worker's reason) when a window was needed
    // and the maintenance worker refused it; true otherwise.
    bool enterMaintenanceMode(const std::string& jobId, std::string* refusal = nullptr);
    void endMaintenanceMode();
    bool maintenanceFlag() const { return maintenance_.load(); }
    // True when the active maintenance settings hold back patching.
    static bool patchingBlockedByMaintenance();

    // ---- schedules ----
    std::int64_t GetNextScheduledTime(std::int64_t now, const Corvanta::AgentLib::Policy::ScheduleEx& schedule,
                                      bool makeUpMissed, bool scan);

    // ---- patch data and history submission ----
    // Merges the run into what the server was told (or, while a submission
    // waits unsent, into that one), keeps the merged state as unsent on disk
    // and then posts it.
    void buildPatchDataToSend(const PatchMap& results, const Outcomes& outcomes, std::vector<HistoryRecord> records,
                              bool rebootPending);
    // Posts the kept unsent submission once its pause has passed (nothing
    // while the agent stops); the worker's poll calls it.
    void sendUnsentData();
    bool unsentDataPending() const { return unsentPending_.load(); }
    const std::string& unsentDataPath() const { return unsentPath_; }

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
    // The scan's report sorted into the three maps (throws when the engine
    // reported a failure).
    bool sortScan(const Corvanta::Common::PatchManagement::TrelmOsScanReport& report, PatchMap& available,
                  Outcomes& rejected, PatchMap& failed);
    // What follows a scan job's engine run: its final, journal and patch data.
    void finishScan(const JobPtr& job, bool ok, const PatchMap& available, const Outcomes& rejected,
                    const PatchMap& failed);
    // What follows an apply job's engine run (throws when the engine
    // reported a failure): journal, final and patch data.
    bool finishApply(const JobPtr& job, const Corvanta::Common::PatchManagement::TrelmOsApplyResult& result,
                     bool& rebootPending);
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
    // True (with a log line) once the agent stops: the job's engine does
    // not start.
    bool stopsBeforeEngine(const JobPtr& job);
    bool runPrePost(const char* which, const QString& name, const QJsonArray& scripts, bool& succeeded,
                    bool& blocked);
    void sendRebootActivity(const std::string& key, const std::string& message);
    // True (with a log line) once the agent stops: the reboot decision does
    // not act.
    bool stopsBeforeReboot();
    // The uid leaves the running pass.
    void leavePass(const std::string& uid);
    // Records the job's start in the ledger before it starts; false (logged
    // once until a record succeeds again) when it cannot be recorded: the
    // job does not start.
    bool recordStartInLedger(const JobPtr& job);
    // The job's update as the server takes it.
    static std::string updateText(const JobPtr& job);
    // The short final of an ended job: its status and result (the ledger's
    // result, with its cause), the details marked as cut and why.
    std::string shortFinalText(const std::string& uid, int result) const;
    // One send of the ledger's short final; true when the server took it.
    bool sendShortFinal(const std::string& uid, int result);
    // The server no longer lists the job: its final report is given up.
    void giveUpFinal(const std::string& uid);
    // The running-jobs file: a job is added at its start update and removed
    // after its final one.
    void recordStarted(const JobPtr& job);
    void recordEnded(const std::string& uid);
    void writeRunningJobs();
    // The running-jobs file could not be written: the ledger notes, with the
    // ends of the jobs whose full final report it should hold, why they
    // were not kept.
    void noteUnkeptReports(int cause);
    // Keeps the final report in the running-jobs file, then sends it; the
    // job leaves the file once the server took it.
    void sendFinalReport(const JobPtr& job, const std::string& text);
    // One send of a kept final report; true when the server took it.
    bool sendKeptReport(const std::string& uid);
    // The final an earlier run's engine left (finishLeftEngineRuns) ends the
    // job: noted in the ledger, kept, sent.
    void sendEngineFinal(const RunningJob& entry);
    // The next send of a kept report after the pause of its failures.
    void retryLater(const std::string& uid);
    // The submission of a merged state: kept as unsent, posted, and once the
    // server took it written to the record files (the unsent file goes).
    void submitPatchData(Corvanta::Common::PatchManagement::UnsentPatchData state);
    // Reads the kept unsent state into `state`; false when there is none (a
    // taken one is finished here, an unreadable one dropped).
    bool takeUnsentData(Corvanta::Common::PatchManagement::UnsentPatchData& state);
    void dropUnsentData();
    // The next try of the unsent data (its post, or a write the storage
    // refused) after the back-off pause of its failures.
    void unsentLater();
    // True when the entry of the server's job list has a usable uid;
    // otherwise logs it, once per distinct entry while fewer than
    // kRefusedEntriesKept are remembered; past that, counts it in `unlogged`.
    bool hasUsableUid(const nlohmann::json& element, std::size_t& unlogged);
    // Logs the entry (its text) as refused for want of a usable uid, as
    // hasUsableUid does.
    void refuseUidless(const std::string& text, std::size_t& unlogged);
    // A listed job that never runs gets the failed final `message` once,
    // also across restarts, while the server lists it (its answer's key
    // goes to `listed`); `why` is logged.
    void refuseListedJob(const JobPtr& job, const std::string& message, const std::string& why,
                         std::set<std::string>& listed);

    std::string recordsPath_;
    std::string historyPath_;
    std::string journalPath_;
    std::string unsentPath_;

    // The unsent submission (worker thread, but read by the poll's check).
    std::atomic<bool> unsentPending_{false};
    int unsentFailures_ = 0;
    Corvanta::Common::Clock::SteadyTime unsentDue_{};
    Corvanta::Common::Storage::WriteFailureNotice unsentWrites_{"OS patch unsent data"};
    // This run's word on the unsent data, over the file (which storage may
    // have refused to rewrite or remove): once the server took a post, it
    // is never posted again in this run, whatever the file holds.
    std::unique_ptr<Corvanta::Common::PatchManagement::UnsentPatchData> unsentHeld_;
    // The file holds nothing to post any more: only its removal is owed.
    bool unsentFileVoid_ = false;
    Corvanta::Common::Storage::WriteFailureNotice unsentRecordWrites_{"OS patch records"};

    std::atomic<bool> maintenance_{false};
    std::mutex maintenanceMutex_;
    std::string maintenanceJobId_;

    mutable std::mutex tableMutex_;
    std::map<std::string, JobPtr> jobs_;
    std::set<std::string> inPass_;          // uids of the pass that runs
    std::set<std::size_t> refused_;         // entries without a usable uid (hashes), never forgotten

    mutable std::mutex runningMutex_;
    // Its failed writes are logged once per outage (the jobs stay in memory).
    Corvanta::Common::Storage::WriteFailureNotice runningJobsWrites_{"OS patch running jobs"};
    std::string runMark_;
    std::vector<RunningJob> runningJobs_;     // as written to the running-jobs file
    std::vector<RunningJob> interruptedJobs_; // left by the earlier run, to report
    // Sends of the ledger's short finals that the server did not take.
    struct Retry {
        int failures = 0;
        Corvanta::Common::Clock::SteadyTime due{};
    };
    std::map<std::string, Retry> shortRetries_;
    std::int64_t reportRetryFirstMs_ = kReportRetryFirstMs;

    std::vector<pid_t> engineGroups_;         // of this run's engines that run

    // The earlier runs' engines: waited for, then SIGTERM, then SIGKILL.
    enum class Leftover { None, Waiting, Terminating, Killing };
    std::atomic<bool> leftoverRunning_{false};
    Leftover leftoverPhase_ = Leftover::None;
    // Not seen to end yet; kept in the running-jobs file (runningMutex_).
    std::vector<Corvanta::Common::RunEngines> leftoverRuns_;
    Corvanta::Common::Clock::SteadyTime leftoverDeadline_{};
    std::set<pid_t> leftoverTermed_;
    std::chrono::milliseconds leftoverWait_{kLeftoverWaitMs};
    std::chrono::milliseconds leftoverGrace_{kLeftoverGraceMs};

    std::mutex ledgerMutex_;
    std::unique_ptr<Corvanta::Common::RunLedger> ledger_;
    bool ledgerOpenTried_ = false;
    std::atomic<bool> ledgerRefusalLogged_{false};
    bool listRefusalLogged_ = false; // the list that interrupted jobs wait for (worker thread)
    // When jobs of an earlier run that a list left out ask for the next one
    // (worker thread).
    Corvanta::Common::Clock::SteadyTime nextListAt_{};
    // The waiting jobs whose wait was logged (at most the interrupted ones).
    std::set<std::string> waitLogged_;

    std::atomic<bool> jobRunning_{false};
    // While finishLeftEngineRuns makes a final: UpdateJob keeps its text
    // here instead of sending it (worker thread).
    struct CapturedFinal {
        bool capturing = false;
        std::string text;
        std::string result;
    } capturedFinal_;
    std::atomic<int> stepRunning_{0}; // the owner's step that holds the worker's thread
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
