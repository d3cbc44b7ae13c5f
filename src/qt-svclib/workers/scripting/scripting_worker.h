#pragma once
// The worker for scripts and action sets ("WORKER_SCR", log tag "SCRWRK").
// It takes jobs from the server (downloaded at the first heartbeat after
// log-in and whenever the server calls ".fetch:ACTIONSET_JOB"), from other
// workers through its services, and keeps the two schedule configurations of
// the server. Everything but the services' calls and takeFinishedJobUid runs
// in the worker's own thread: the heartbeat, the remote-call handlers and the
// reply handlers of its HTTP requests (the worker owns every request).
//
// Offers other workers IScriptingJobs, IPrePostScripts and IScriptLibrary;
// needs the monitoring worker's release facts, the OS patch worker's
// automation, the alerting worker's job sink and the maintenance worker's
// windows (setNeeds, by the worker table's factory).
//
// Heartbeat phases, derived from the members and never stored:
//   no session key                 -> nothing at all
//   jobs not requested yet         -> the first job download
//   a configuration missing/failed -> both configuration downloads
//   otherwise                      -> run the jobs, then take the queued ones

#include "qt-svclib/services/i_action_set_job_sink.h"
#include "qt-svclib/services/i_maintenance_windows.h"
#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/i_os_patch_automation.h"
#include "qt-svclib/services/i_pre_post_scripts.h"
#include "qt-svclib/services/i_script_library.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/base/job_qt.h"
#include "qt-svclib/workers/scripting/job_report_store.h"
#include "agent-common/storage/run_settlement.h"
#include "qt-svclib/workers/scripting/running_jobs_record.h"
#include "qt-svclib/workers/scripting/script_run.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QReadWriteLock>
#include <QWriteLocker>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Corvanta::Common {
class RunLedger;
}

class HttpDownloader;
class QScriptingProcess;
class QTimer;
class QEventLoop;
class INetWorker;
struct NetJob;

namespace Corvanta::AgentLib::Credentials {
class ICredentialManager;
}
namespace Corvanta::AgentLib::Core {
struct ActionOutput;
}
namespace Corvanta::AgentLib::Scripting {
class Action;
class Script;
class ScriptingLibManager;
}
namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

class ScriptingWorker : public BaseWorker, public IScriptingJobs, public IPrePostScripts, public IScriptLibrary {
    Q_OBJECT

public:
    template <typename I>
    using Need = Corvanta::Services::Need<I>;
    // What the worker needs of others; each empty while that worker is not
    // created.
    struct Needs {
        Need<IMonitoringData> monitoring;     // "WORKER_MON": the distribution, at init
        Need<IOsPatchAutomation> osPatch;     // "WORKER_OSPATCHING": the in-process patch actions
        Need<IActionSetJobSink> alerting;     // "WORKER_ALR": a copy of each action set run
        Need<IMaintenanceWindows> maintenance; // "WORKER_MAINT": the maintenance actions
    };

    // The schedule kinds of the schedule entries (numbers shared with the
    // policy schedules).
    enum ScheduleType {
        kHourly = 1,
        kDaily = 2,
        kWeekly = 3,
        kMonthly = 4,
        kRunOnce = 6,
        kRunImmediately = 7,
        kNoSchedule = 8,
        kMonthlyWeekNumber = 9,
        kInterval = 10,
        kOnSystemStartup = 11,
        kOnUserLogin = 12,
    };

    static constexpr int kMaxFinishedJobUids = 20;
    static constexpr int kMaxPausedTicks = 120;

    ScriptingWorker(ManagerPtr manager, std::shared_ptr<HttpDownloader> downloader,
                    std::shared_ptr<Corvanta::AgentLib::Credentials::ICredentialManager> credentialManager,
                    int heartbeatMs, QObject* parent = nullptr);
    ~ScriptingWorker() override;

    // "deb", "rh" or empty, from the os-release "id" and "idLike" (letter
    // case ignored).
    static QString distributionFamily(const QString& id, const QString& idLike);
    // Trims and upper-cases `text`, then maps it; unknown texts are kNoSchedule.
    static ScheduleType scheduleTypeFromString(QString& text);

    // Built-in action tables (filled by init). Lookups parse the UID, so
    // letter case and braces do not matter; a text that is no UUID matches
    // nothing.
    bool isInternalAction(const QString& uid) const;
    QString internalActionName(const QString& uid) const;
    QString unsupportedActionMessage(const QString& uid) const; // empty: not retired
    QString agentActionSetting(const QString& uid) const;       // empty: none

    // The data directory the worker keeps its folders and copies in.
    QString dataDirectory() const;
    // The services of other workers (before init).
    void setNeeds(Needs needs) { m_needs = std::move(needs); }
    // The script cache; null before afterStart. Any thread.
    std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> scriptLib() const override;
    // Replaces the source of the script cache (before afterStart; tests).
    void setScriptSource(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> source);

    // One heartbeat after the base's checks (timerEvent calls it).
    void heartbeat();

    // Downloads; each returns at once, the reply arrives in this thread.
    void downloadScriptingJobs();
    void downloadScriptingScheduleConfig();
    void downloadTaskSchedulesConfig();
    void onJobsReply(const std::shared_ptr<NetJob>& job);
    void onActionSetSchedulesReply(const std::shared_ptr<NetJob>& job);
    void onScheduledTaskReply(const std::shared_ptr<NetJob>& job);

    // The remote procedures' work (each answers "OK" after calling it).
    void fetchJobsCalled();
    void fetchSchedulesCalled();
    void fetchTasksCalled();

    // Any thread. A job's uid is recorded once per end of the whole job (an
    // action's end is not the job's), and the first watcher of that uid is
    // called.
    void addFinishedJobUid(const QString& jobUid);
    bool takeFinishedJobUid(const QString& jobUid);
    // The tray link's question about a job it started (any thread).
    bool isJobCompleted(const QString& jobUid) override { return takeFinishedJobUid(jobUid); }

    // Views for the job runner and tests (worker thread).
    QList<JobQt>& jobs() { return m_jobs; }
    const QJsonObject& actionSetSchedulesConfig() const { return m_actionSetSchedulesConfig; }
    const QJsonObject& scheduledTaskConfig() const { return m_scheduledTaskConfig; }
    int queuedJobCount();
    // Holds `job` as one a server's list gave (tests).
    void holdListedJobForTest(const QJsonObject& job)
    {
        m_jobs.append(JobQt(job));
        m_listedJobs.insert(m_jobs.last().uid());
    }
    // Empties the queue and returns it (tests).
    QList<QJsonObject> takeQueuedJobsForTest()
    {
        QWriteLocker lock(&m_queueLock);
        QList<QJsonObject> out = m_queuedJobs;
        m_queuedJobs.clear();
        return out;
    }
    bool isPaused() const { return m_paused; }
    void setPaused(bool paused) { m_paused = paused; }
    int pausedTicks() const { return m_pausedTicks; }
    std::int64_t jobsUpdateTime() const { return m_jobsUpdateTime; }
    bool jobsRequested() const { return m_jobsRequested; }
    bool jobsNotApproved() const { return m_jobsNotApproved; }
    bool schedulesNotApproved() const { return m_schedulesNotApproved; }
    bool tasksNotApproved() const { return m_tasksNotApproved; }
    QDateTime lastTick() const { return m_lastTick; }
    QString pendingPrePostJobUid()
    {
        QWriteLocker lock(&m_queueLock);
        return m_prePostJobUid;
    }

    // Replaces RunJobs in the running phase (tests of the phases).
    void setJobRunner(std::function<void()> runner) { m_jobRunner = std::move(runner); }

    // ---- jobs an earlier agent left running; jobs that cannot be read ----
    // Where the started jobs are recorded (storage/scripting-running-jobs.json
    // in the data directory).
    QString runningJobsPath() const;
    const RunningJobsRecord& runningJobs() const { return m_runningJobs; }
    // At the start: ends the scripts the record names by their marks,
    // removes the script files and installers an earlier run left, and
    // reports every recorded job CANCELLED (interrupted); such a job is
    // never run again, whatever the server lists. A job of the server's list
    // (the ledger holds it) whose end the server may have taken meanwhile
    // (its final went out while the storage refused to note it) waits for
    // the first job list answered since the start: only a job that list
    // still holds as waiting (listed, neither COMPLETED nor CANCELLED) is
    // reported interrupted, or gets the short final of its noted end; any
    // other has its final, and is noted so (what the earlier run stored of
    // it, held back until then, is dropped unsent: a report the server took
    // whose removal the storage refused would come again after the job's
    // end). The agent's own jobs (schedules, tray and pre/post jobs), which
    // no list names, are reported at once.
    void takeOverInterruptedJobs();
    static constexpr const char* kInterruptedMessage =
        "The agent stopped while the job ran; the job was not run again";
    // Jobs of an earlier run that wait for the server's job list.
    int awaitingListCount() const { return m_awaitingList.size(); }
    // Job entries of the server's answers that had no usable uid (not text,
    // or empty), dropped with one log line per answer.
    int unusableJobEntries() const { return m_unusableJobEntries; }
    // ---- the run ledger: whether a job may run ----
    // Every job the runner acts on is recorded in the ledger
    // (storage/scripting-run-ledger in the data directory) before it
    // starts; a listed job whose uid the ledger holds is never taken again,
    // whatever their number. An entry stays until the job's final report was
    // taken and the server no longer lists the job. When the ledger cannot
    // record a job, the job is not started (logged once) and is taken again
    // from a later list.
    QString runLedgerPath() const;
    static constexpr std::size_t kRunLedgerCapacity = 65536;
    // Opens the ledger when it is not open (the start; again at each
    // heartbeat after a failure). False while it cannot be opened.
    bool openRunLedger();
    Corvanta::Common::RunLedger* runLedger() const { return m_ledger.get(); }
    // How a job ended, as the ledger keeps it (a small number; no text).
    enum LedgerResult : int {
        kLedgerSucceeded = 1,
        kLedgerFailed = 2,
        kLedgerCancelled = 3,
        kLedgerInterrupted = 4,
        kLedgerConditionJob = 0x10, // added for a CONDITION_ACTIONSET job
        // Why the job's final report was not kept (added once known): none
        // noted means it was lost with a stop.
        kLedgerCutAtBound = 0x100,
        kLedgerStorageFull = 0x200,
        kLedgerStorageRefused = 0x300,
        kLedgerCutMask = 0x300,
        // The agent's own run (no server list names it): its end is told at
        // the next start without waiting for a list.
        kLedgerOwnRun = 0x400,
    };
    static int ledgerResultOf(const QString& jobType, const QString& status, const QString& result, bool interrupted);
    // Reports of unreadable jobs are sent once per uid (the newest this many
    // uids are remembered).
    static constexpr int kMaxRefusedUids = 1000;
    // Jobs held at most: a job list's further jobs are taken from a later
    // list, once held ones have ended. Jobs of a status the runner does not
    // act on (only START_REQUESTED and STARTED are run) are never taken.
    static constexpr int kMaxHeldJobs = 1000;

    // ---- job reports --------------------------------------------------------
    // The batch of one state change: actionIndex 0 reports the whole job, N
    // the N-th action.
    QJsonObject onJobStateChanged(const QString& message, const QJsonObject& job, const QDateTime& updateTime,
                                  int actionIndex) const;
    // Builds, copies to "jsonoutput", posts, and records finished uids.
    void reportJobJson(const QString& message, const QJsonObject& job, const QDateTime& updateTime, int actionIndex);
    // Posts the reports of one job one after another: the next only once the
    // server has answered the one before, a failed one again (after a pause)
    // before any later one. Reports of different jobs go out side by side.
    // `final` marks the report that ends the job. Each report is written to
    // the report store first and leaves it once the server has taken it.
    // `started` marks a STARTED report (of the job or of an action), the
    // first kind the bound drops.
    // `action`: the index of the action whose result this is (0: none).
    void submitScriptingJobs(const QString& jobUid, const QByteArray& body, bool final = false, bool started = false,
                             int action = 0);
    // Sends what waits, where nothing of that job is on its way (the
    // heartbeat calls it; also after each answer).
    void sendQueuedReports();
    // A failed report is tried again until the server takes it, however long
    // that takes: the pause after a failed try starts at the first pause and
    // doubles up to the longest pause, so that reports reach a server that
    // is back within that pause. The agent setting "JobReportRetryMaxPauseMs"
    // (read at the start, at most the default) shortens the longest pause.
    static constexpr int kReportRetryPauseMs = 5000;
    static constexpr int kMaxReportRetryPauseMs = 60000;
    void setReportRetryPauseMs(int ms) { m_reportRetryPauseMs = ms; }
    void setReportRetryMaxPauseMs(int ms) { m_reportRetryMaxPauseMs = ms; }
    // Opens the report store (the agent database "storage/agent.sqlite3" of
    // the data directory) and queues what an earlier run left in it, in its
    // order. The start calls it before it takes over interrupted jobs.
    void restorePendingReports();
    QString reportStorePath() const;
    // When the job's next report is tried (ms of the clock's monotonic time;
    // 0 at once, -1 when none waits); makes it due now (tests). The pauses
    // are measured on the monotonic clock: a step of the wall clock neither
    // holds back nor hurries a waiting report.
    qint64 nextReportTryMs(const QString& jobUid) const;
    void setReportTryDueForTest(const QString& jobUid);
    // What waits to be sent at most. Past it, one report goes at a time, the
    // oldest of the first kind there is: a STARTED report a later report of
    // its job supersedes, any other STARTED report, an action's result, and
    // last a report that ends a job (whose job is then never reported as
    // interrupted). One on its way is never dropped.
    static constexpr int kMaxQueuedReports = 1000;
    // A job's final report that went at the bound is owed: the ledger keeps
    // the job's end, and once fewer than kMaxQueuedReports wait, a short
    // final (the job's status and result, its output marked as cut) is
    // queued in its place. As many are owed as the ledger holds entries
    // (kRunLedgerCapacity); a restart owes every ended job whose final
    // report is neither stored nor taken.
    // Its text names why the report was not kept (the ledger keeps the
    // cause with the job's end). Every action the job reported started gets
    // its own final entry first: its result where the running-jobs record
    // kept it, else CANCELLED.
    static constexpr const char* kShortFinalMessage =
        "The job's report was cut: too many reports waited for the server; its output is not kept";
    static constexpr const char* kShortFinalStorageFullMessage =
        "The job's report was cut: the agent's storage was full; its output is not kept";
    static constexpr const char* kShortFinalStorageRefusedMessage =
        "The job's report was cut: the agent's storage refused writes; its output is not kept";
    static constexpr const char* kShortFinalStopMessage =
        "The job's report was cut: the agent stopped before the server took it; its output is not kept";
    // The short final's text for a ledger result.
    static const char* shortFinalMessage(int ledgerResult);
    int owedFinalCount() const { return m_owedFinals.size(); }
    // The job has reports waiting to be sent (or one on its way).
    bool hasQueuedReports(const QString& jobUid) const;
    static constexpr qint64 kMaxQueuedReportBytes = 64ll * 1024 * 1024;
    int queuedReportCount() const;
    int droppedReportCount() const { return m_droppedReports; }
    // The bound is for an outage: while the server takes posts the job
    // runner waits for room before each job and each action (a job of
    // thousands of actions only goes slower), so that the bound drops
    // reports only when the server does not take them (its last answer was
    // a refusal, or nothing is on its way that would bring room). The walk
    // pauses as it does for a running script and goes on from the answer
    // that made room; the stop ends the wait (no job or action starts any
    // more). Room: kReportRoom reports and kReportRoomBytes below the bounds
    // (what one action and its job's end report at most).
    static constexpr int kReportRoom = 4;
    static constexpr qint64 kReportRoomBytes = 32ll * 1024 * 1024;
    bool walkWaitsForRoom() const { return m_walkWaitsForRoom; }
    // Takes a waiting walk up again once there is room (or no room can
    // come); each answer to a report calls it.
    void resumeWalkForRoom();
    // Once the agent stops (stopping(), or this worker's stop() began) no
    // report is posted and no job or action starts: what waits stays in the
    // report store for the next start, which sends each report once. Reports
    // already on their way when the stop began are waited for, at most this
    // long, so that one the server took is not sent again.
    static constexpr int kStopAnswerWaitMs = 5000;
    bool stopBegun() const { return m_stopRequested || stopping(); }
    // Reports posted whose answers have not come.
    int reportsInFlight() const;

    // ---- result messages and activities ------------------------------------
    // The maintenance settings in force: the disabled-option bits at a server
    // time (seconds). Without a provider nothing is disabled.
    using MaintenanceOptionsProvider = std::function<std::uint32_t(std::int64_t serverTime)>;
    void setMaintenanceOptionsProvider(MaintenanceOptionsProvider provider) { m_maintenanceOptions = std::move(provider); }
    std::uint32_t disabledMaintenanceOptions() const;

    QJsonObject actionCompletedMessage(const QString& actionName, const QString& result, const QString& output) const;
    QJsonObject actionFailedMessage(const QString& actionName, const QString& output) const;
    QJsonObject actionSetStartedMessage(const QString& actionName) const;
    QJsonObject actionSetFailedMessage(const QString& actionName) const;
    QByteArray scriptBlockedActivity(const QJsonObject& job) const;
    QByteArray rebootSkippedActivity(const QJsonObject& job) const;
    void sendActionMMBlock(const QByteArray& payload);
    void sendActionSkipReboot(const QByteArray& payload);
    void onActivityReply(const std::shared_ptr<NetJob>& job, const QByteArray& payload);

    // Failed activity posts wait here and are posted again 120 s after each
    // failure; at most 100 wait (the oldest is dropped), and one that has
    // failed for 24 h is dropped.
    static constexpr int kActivityResendSeconds = 120;
    static constexpr int kMaxPendingActivities = 100;
    static constexpr int kActivityGiveUpSeconds = 24 * 3600;
    // Posts the due ones again (the worker's re-send timer calls it).
    void resendDueActivities();
    int pendingActivityCount() const { return static_cast<int>(m_pendingActivities.size()); }
    bool resendTimerActive() const;

    // ---- running one action ----------------------------------------------------
    // Runs the action's script and waits for its end (blocking this thread;
    // the job runner uses startScript instead): true when the child ran and
    // exited by itself (any exit code, given in exitCode); false when it
    // could not be prepared or started, was ended by a signal or outlived
    // its time limit (then it is killed with its process group). `output`
    // gets the variables line and the merged output, at most kMaxOutputBytes
    // of it; on failure the cause, then what the script printed.
    bool executeScript(const Corvanta::AgentLib::Scripting::Action& action, const QString& script,
                       const QString& arguments, QString& output, int& exitCode, bool runThroughBash);
    // Prepares the run of one action's script (account, file, environment,
    // installer) and starts it without waiting: `ended` comes later from
    // this thread's event loop. Null, with the cause in `failure`, when it
    // could not be prepared.
    std::unique_ptr<ScriptRun> startScript(const Corvanta::AgentLib::Scripting::Action& action, const QString& script,
                                           const QString& arguments, bool runThroughBash, ScriptRun::Ended ended,
                                           QString& failure);
    // The output text of an ended run (see executeScript).
    static QString scriptOutputText(const Corvanta::AgentLib::Scripting::Action& action,
                                    const ScriptRun::Outcome& outcome);
    // Writes the script into a new private file in `directory` (named
    // "vemraAgentCurrentScript_<n>_XXXXXX.sh"); its path in `path`. False
    // (no file left) with the cause in `error` when it cannot be written.
    bool createScriptFileContent(const std::string& directory, const QString& content, QString& path,
                                 QString* error = nullptr);
    // The install action: downloads the installer from `url` (https only) and,
    // when at least 10 bytes came, keeps them in a new private folder under the
    // name `fileName` (empty: the URL's part after its last "/"), starts
    // "/bin/bash <scriptFile> <installer> <arguments>" (the argument string as
    // one argument) in `process` and waits up to the script time limit for it
    // to end (a child still running then is ended with its process group).
    // The installer is removed afterwards. Blocks until all of it is done;
    // the caller reads the result from `process`. A download that is refused
    // or fails throws InstallRefused with the reason, and nothing is run.
    struct InstallRefused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct InstallerFile;
    // Downloads the installer into a new private folder; the argument that
    // names it to the install script (a descriptor path for another
    // account). Throws InstallRefused.
    QString fetchInstaller(const std::string& url, const std::string& fileName, bool throughDescriptor,
                           std::shared_ptr<InstallerFile>& installer);
    void DownloadAndInstallApplication(const std::string& url, const QString& scriptFile,
                                       std::shared_ptr<QScriptingProcess>& process, const QString& arguments,
                                       const std::string& fileName);
    // The folder script files are written to (private to the agent).
    QString scriptDirectory() const;
    // The time a script may run (the agent setting "ScriptTimeLimitMs",
    // default one hour, read at the start).
    void setScriptTimeoutMs(int ms) { m_scriptTimeoutMs = ms; }
    int scriptTimeoutMs() const { return m_scriptTimeoutMs; }
    static constexpr int kMinScriptTimeoutMs = 1000;
    // The shell that runs scripts ("/bin/bash").
    void setShellProgram(const QString& program) { m_shellProgram = program; }
    static constexpr int kDefaultScriptTimeoutMs = 3600000;
    static constexpr int kMaxOutputBytes = 4 * 1024 * 1024;
    // File-transfer actions: (action, output) -> result. By default a new
    // FileTransferAutomation over the worker's downloader and credential
    // manager carries out each one (tests replace it).
    using FileTransferRunner =
        std::function<bool(const Corvanta::AgentLib::Scripting::Action& action, QString& output)>;
    void setFileTransferRunner(FileTransferRunner runner) { m_fileTransfer = std::move(runner); }

    // ---- schedules -------------------------------------------------------------------
    // Gives every enabled entry of the document without a next run one, and
    // queues a job for every entry whose next run has passed (`m_lastTick`
    // is the present).
    void checkScheduleConfigForJobs(QJsonObject& document);
    static Qt::DayOfWeek dayOfWeekFromString(const QString& day);
    void setLastTick(const QDateTime& tick) { m_lastTick = tick; }
    void setLaunchFlags(bool startup, bool login)
    {
        m_launchStartupScript = startup;
        m_launchLoginScript = login;
    }

    // ---- the job runner ------------------------------------------------------------
    // One walk over the held jobs: start, run every action, report each
    // change, drop finished jobs. Not re-entered. A script runs without
    // blocking the thread: the walk pauses while it runs and goes on when it
    // has ended (remote calls and replies are handled meanwhile).
    void RunJobs();
    // True while a walk has not ended (a script may be running).
    bool walking() const { return m_inRunJobs; }
    bool scriptRunning() const { return m_activeRun != nullptr; }
    // Pid of the running script's child (0 when none).
    qint64 runningScriptPid() const;
    void reportJob(const QString& message, JobQt& job, const QDateTime& lastTick, int actionIndex);
    bool isPastOfflineTolerance(const int& toleranceSeconds, const qint64& scheduledSeconds) const;
    // The built-in script of an action UID; empty when there is none.
    QString readBuiltInScript(const QString& uid) const;
    // An in-process built-in action (OS patch scan or apply, start or end
    // of maintenance mode); false with the reason in output. The identifier
    // is compared as exact text: another letter case matches nothing.
    virtual bool runInternalAction(const Corvanta::AgentLib::Scripting::Action& action, const QString& jobUid,
                                   QString& output);
    // Marks an OS patch scan (apply) in the patch worker; false with the
    // patch worker's refusal, or a distress report when there is none.
    bool requestOsPatchScan(QString& output);
    bool requestOsPatchApply(QString& output);
    // The maintenance-mode operations of the two maintenance actions: the
    // action and its output record (result and message) -> result. By
    // default the common action library's with the maintenance worker this
    // worker needs (a worker failure without one), the outcome taken from
    // the output record.
    using MaintenanceActionRunner = std::function<bool(const Corvanta::AgentLib::Scripting::Action& action,
                                                       Corvanta::AgentLib::Core::ActionOutput& output)>;
    void setMaintenanceActions(MaintenanceActionRunner start, MaintenanceActionRunner endAll)
    {
        m_maintenanceStart = std::move(start);
        m_maintenanceEndAll = std::move(endAll);
    }
    // What runs a prepared script (executeScript unless replaced; tests).
    using ScriptRunner = std::function<bool(const Corvanta::AgentLib::Scripting::Action& action, const QString& script,
                                            const QString& arguments, QString& output, int& exitCode)>;
    void setScriptRunner(ScriptRunner runner) { m_scriptRunner = std::move(runner); }

signals:
    // The pre/post job `jobUid` left the job list.
    void ScriptFinished(bool succeeded, bool blocked_by_mm, QString jobUid);

public:
    // The pre/post service: queues the job and calls `finished` when it
    // leaves the job list (in this worker's thread).
    void runPrePostScriptJob(const QString& jobUid, QJsonObject job, Finished finished) override;

public slots:
    void addQueuedJob(QJsonObject job) override;
    void addWatchedJob(QJsonObject job, std::function<void()> ended) override;
    void addQueuedPrePostScriptJob(QString job_uid, QJsonObject job);
    void init() override;
    void stop() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

protected:
    std::shared_ptr<INetWorker> netWorker() const;
    // Takes the queued jobs into m_jobs in order (the running phase's end).
    void drainQueuedJobs();
    // A JobQt of `job`, or false with an error line naming the job's uid
    // (and the reason in `reason`) when its content is no action set.
    static bool makeJob(const QJsonObject& job, JobQt& out, QString* reason = nullptr);
    // The job's uid when it is text (or a whole number, written in decimal);
    // empty when it has none that can be reported.
    static QString usableUid(const QJsonValue& uid);
    // Reports a job the worker cannot read as CANCELLED with the reason, once
    // per uid, so that it leaves the server's pending list.
    void refuseUnreadableJob(const QJsonObject& job, const QString& uid, const QString& reason);
    // Notes the started job (and the mark of its running script) in the
    // record.
    void recordRunning(const QString& uid, const QString& mark);
    void removeScriptLeftovers();

    QReadWriteLock m_queueLock;
    std::atomic<bool> m_jobsNotApproved{false};
    std::atomic<bool> m_schedulesNotApproved{false};
    std::atomic<bool> m_tasksNotApproved{false};
    // A configuration refused past its bound was told (until one is taken).
    bool m_schedulesRefusalSaid = false;
    bool m_tasksRefusalSaid = false;
    QMap<QUuid, QString> m_internalActions;
    std::unordered_map<std::string, std::string> m_unsupportedActions;
    QMap<QUuid, QString> m_agentActions;
    QDateTime m_lastTick;
    std::atomic<bool> m_configRetry{false};
    QJsonObject m_actionSetSchedulesConfig;
    QJsonObject m_scheduledTaskConfig;
    bool m_jobsRequested = false;
    std::int64_t m_jobsUpdateTime = 0;
    QList<JobQt> m_jobs;
    bool m_launchLoginScript = false;
    bool m_launchStartupScript = false;
    QStringList m_loginScheduleUids;
    QList<QJsonObject> m_queuedJobs;
    QString m_scriptLibDir;
    std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> m_scriptLib;
    std::shared_ptr<HttpDownloader> m_downloader;
    std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> m_scriptSource;
    std::shared_ptr<Corvanta::AgentLib::Credentials::ICredentialManager> m_credentialManager;
    QStringList m_finishedJobUids;
    // Callers waiting for the end of a queued job, by uid, first come first
    // called (under m_finishedJobsMutex).
    QHash<QString, QList<std::function<void()>>> m_jobEndWatchers;
    // The oldest watcher of `uid`, taken off the list (empty when none);
    // m_finishedJobsMutex is held. Called outside the lock.
    std::function<void()> takeEndWatcherLocked(const QString& uid);
    QString m_prePostJobUid;
    Finished m_prePostFinished; // under m_queueLock, with m_prePostJobUid
    bool m_prePostSucceeded = false;
    bool m_prePostBlockedByMM = false;
    std::mutex m_finishedJobsMutex;

    struct PendingActivity {
        QByteArray payload;
        std::int64_t firstFailure; // seconds of the monotonic clock
        std::int64_t nextAttempt;
        bool inFlight = false;
    };
    int postActivity(const QByteArray& payload, bool skipReboot);
    QList<PendingActivity> m_pendingActivities;
    QTimer* m_resendTimer = nullptr;
    MaintenanceOptionsProvider m_maintenanceOptions;

    JobQt* findJob(const QString& uid);
    void removeJob(const QString& jobUid);
    bool validateScriptVariables(const Corvanta::AgentLib::Scripting::Script& script, JobQt& job, int actionIndex);

    // ---- the walk and the actions of the job it runs ----
    // Moves one job on; false when the job waits for a script (the walk
    // pauses).
    bool runJob(const QString& uid);
    void continueWalk();
    void endWalk();
    // The walk must wait for room for its next reports (see kReportRoom).
    bool mustWaitForRoom() const;

    // The actions of the STARTED job being run.
    struct ActionWalk {
        QString uid;
        std::vector<Corvanta::AgentLib::Scripting::Action> actions;
        int done = 0; // actions taken so far (the next report index is done + 1)
        bool failed = false;
        bool cancelled = false;
        bool ran = false;
    };
    // Builds the job's action list; false when it has none to run (the
    // status action refused the job).
    bool beginActions(const QString& uid);
    // Runs actions until one waits for its script (false) or all are done
    // (true).
    bool stepActions();
    // The rest of a job whose actions are done: its final state and report.
    void finishActions();
    // Reports an action's run or failure to run.
    void reportActionResult(const Corvanta::AgentLib::Scripting::Action& action, int index, bool ran,
                            const QString& output, int exitCode, bool cancelled);
    void onScriptEnded(const ScriptRun::Outcome& outcome);
    ScriptRunner m_scriptRunner;
    bool m_inRunJobs = false;
    QStringList m_walkUids;
    std::unique_ptr<ActionWalk> m_actionWalk;
    std::unique_ptr<ScriptRun> m_activeRun;

    // ---- reports ----
    struct QueuedReport {
        QByteArray body;
        bool final = false;
        int attempts = 0;
        qint64 notBeforeMs = 0; // time of the next try (monotonic ms)
        quint64 seq = 0;        // order of queuing
        qint64 stored = 0;      // its row in the report store (0: none)
        bool started = false;   // a STARTED report
        int action = 0;         // an action's result: its index (1..); 0 otherwise
    };
    // The job has a report that ends it waiting to be sent.
    bool hasQueuedFinalReport(const QString& jobUid) const;
    struct ReportQueue {
        std::deque<QueuedReport> reports;
        bool inFlight = false;
    };
    void sendNextReport(const QString& jobUid);
    void onReportAnswered(const QString& jobUid, bool success);
    void trimReportQueues();
    // The job's last report reached the server.
    void onFinalReportTaken(const QString& jobUid);
    quint64 m_reportSeq = 0;
    QHash<QString, ReportQueue> m_reportQueues;
    qint64 m_queuedReportBytes = 0;
    int m_droppedReports = 0;
    bool m_walkWaitsForRoom = false;
    // The server's last answer to a report was a refusal: an outage, in
    // which waiting for room would hold the jobs for nothing.
    bool m_reportsRefused = false;
    // Jobs an action result of which went at the bound: their end is told
    // by the short final (which closes the actions again), not the full one.
    QSet<QString> m_reportsCut;
    // Drops the job's final report waiting in its queue (not one on its
    // way) in favour of the short final; false when it has none there.
    bool cutQueuedFinal(const QString& jobUid);
    int m_reportRetryPauseMs = kReportRetryPauseMs;
    int m_reportRetryMaxPauseMs = kMaxReportRetryPauseMs;
    std::unique_ptr<JobReportStore> m_reportStore;
    QTimer* m_reportTimer = nullptr;
    bool m_stopRequested = false;   // stop() began (worker thread)
    bool m_stopNoted = false;       // the held reports were logged once
    QEventLoop* m_stopWait = nullptr; // stop() waiting for answers in flight
    // Waits (in a nested event loop, at most kStopAnswerWaitMs) for the
    // answers of reports on their way; logs what stays for the next start.
    void awaitReportsInFlight();
    void noteHeldReports();
    // Writes the removals of taken reports that the storage refused.
    void flushReportRemovals();
    // Held jobs the server cancelled: their remaining actions do not run.
    QSet<QString> m_serverCancelled;
    RunningJobsRecord m_runningJobs;
    QStringList m_refusedUids;
    // The agent's own runs of this run of the agent whose final the server
    // has not taken yet (their ledger key is RunLedger::ownRunKey).
    QSet<QString> m_ownRuns;
    // Listed jobs waiting for the agent's own run of their uid (named once).
    QSet<QString> m_behindOwnRun;
    // ---- the ledger ----
    std::unique_ptr<Corvanta::Common::RunLedger> m_ledger;
    QString m_ledgerFailure; // the last reason it could not be opened (logged once)
    // Jobs of m_jobs the ledger has recorded as started by this run.
    QSet<QString> m_admitted;
    // Jobs of m_jobs taken from the server's list: only they pass the
    // ledger before they start (the agent's own jobs, a tray automation that
    // runs under its item's id again and again, are never listed).
    QSet<QString> m_listedJobs;
    // Records the job in the ledger before it starts; false (logged once per
    // job) when it must not start.
    bool admitJob(const QString& uid);
    QString m_admitFailure; // why the last job could not be recorded (logged once)
    // The job's end in the ledger (and out of the running-jobs record once
    // the ledger holds it).
    void recordJobEnd(const QString& uid, int result);
    // Ended jobs whose final report went at the bound, oldest first.
    QStringList m_owedFinals;
    QSet<QString> m_owedSet;
    void oweFinal(const QString& uid, int cause = 0);
    // Causes of owed finals the ledger could not note (in step with
    // m_owedSet).
    QHash<QString, int> m_owedCauses;
    // Adds the cause to the job's noted end in the ledger.
    void noteCut(const QString& uid, int cause);
    // Listed jobs of an earlier run whose final the server may hold: they
    // wait for the first job list answered since the start.
    struct AwaitingList {
        QJsonObject job;    // its report form (empty: only the ledger knew it)
        int openAction = 0; // the action reported STARTED and not ended
        bool ended = false; // its end is noted: a short final, never an interruption
    };
    QHash<QString, AwaitingList> m_awaitingList;
    // A job list could not be had while jobs wait for one: the next
    // heartbeat asks again.
    bool m_listWanted = false;
    void awaitList(const QString& uid, AwaitingList entry);
    // The list's status of every waiting job it names (absent: not listed)
    // and each named job's element (its form when the record lost it).
    void settleAwaitingJobs(const QHash<QString, QString>& listedStatus,
                            const QHash<QString, QJsonObject>& listedJobs = {});
    // The evidence of an earlier run's job (see run_settlement.h).
    Corvanta::Common::SettlementEvidence evidenceOf(const QString& uid, const RunningJobsRecord::Entry* record) const;
    // Acts on the settlement's outcome for a job at the start (no list yet):
    // tells an own run's end or interruption, keeps a server job waiting.
    void settleAtStart(const QString& uid, const RunningJobsRecord::Entry* record);
    // The short final of a job whose end only the record noted: the ledger
    // takes the end its actions' results tell first.
    void oweFinalOfRecordedEnd(const QString& uid, const RunningJobsRecord::Entry* record, bool own);
    // Whether the job being run now is the agent's own (no server list
    // names it).
    bool isOwnRun(const QString& uid) const;
    // The run ledger's key of the job: the agent's own runs are kept under
    // a key of their own (RunLedger::ownRunKey), so that a server job of the
    // same uid is never taken for one that ran. An entry of an older ledger
    // (an own run noted under its uid) is still found under the uid.
    std::string ledgerKey(const QString& uid) const;
    // Reports the job CANCELLED (interrupted), closing its open action first.
    void reportInterrupted(QJsonObject job, int openAction, const QString& acts = QString());
    // Drops the reports an earlier run stored of a job the server has the
    // end of (they are held, never on their way).
    void dropHeldReports(const QString& uid);
    // Queues short finals of owed jobs while there is room.
    void queueOwedFinals();
    // At the start: every ended job of the ledger whose final report is
    // neither stored nor taken is owed one; a started one that no record
    // names is reported interrupted.
    // `settled`: the jobs the record's entries settled already.
    void oweFinalsOfTheLedger(const QSet<QString>& settled);
    int m_unusableJobEntries = 0;

    int m_scriptTimeoutMs = kDefaultScriptTimeoutMs;
    QString m_shellProgram = QStringLiteral("/bin/bash");
    FileTransferRunner m_fileTransfer;
    MaintenanceActionRunner m_maintenanceStart;
    MaintenanceActionRunner m_maintenanceEndAll;

    bool m_paused = false;
    int m_pausedTicks = 0;
    std::function<void()> m_jobRunner;
    Needs m_needs;
    // The file-transfer action with the worker's own downloader and
    // credential manager.
    bool transferFile(const Corvanta::AgentLib::Scripting::Action& action, QString& output);
};
