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

#include <QDateTime>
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
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

class HttpDownloader;
class QScriptingProcess;
class QTimer;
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

    // Any thread.
    void addFinishedJobUid(const QString& jobUid);
    bool takeFinishedJobUid(const QString& jobUid);
    // The tray link's question about a job it started (any thread).
    bool isJobCompleted(const QString& jobUid) override { return takeFinishedJobUid(jobUid); }

    // Views for the job runner and tests (worker thread).
    QList<JobQt>& jobs() { return m_jobs; }
    const QJsonObject& actionSetSchedulesConfig() const { return m_actionSetSchedulesConfig; }
    const QJsonObject& scheduledTaskConfig() const { return m_scheduledTaskConfig; }
    int queuedJobCount();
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

    // ---- job reports --------------------------------------------------------
    // The batch of one state change: actionIndex 0 reports the whole job, N
    // the N-th action.
    QJsonObject onJobStateChanged(const QString& message, const QJsonObject& job, const QDateTime& updateTime,
                                  int actionIndex) const;
    // Builds, copies to "jsonoutput", posts, and records finished uids.
    void reportJobJson(const QString& message, const QJsonObject& job, const QDateTime& updateTime, int actionIndex);
    void submitScriptingJobs(const QByteArray& body);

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
    // Runs the action's script: true when the child ran and exited by itself
    // (any exit code, given in exitCode); false when it could not be
    // prepared or started, was ended by a signal or outlived its time limit
    // (then it is killed with its process group). `output` gets the
    // variables line and the merged output, at most kMaxOutputBytes of it.
    bool executeScript(const Corvanta::AgentLib::Scripting::Action& action, const QString& script,
                       const QString& arguments, QString& output, int& exitCode, bool runThroughBash);
    // Writes the script into a new private file in `directory` (named
    // "vemraAgentCurrentScript_<n>_XXXXXX.sh"); its path in `path`.
    bool createScriptFileContent(const std::string& directory, const QString& content, QString& path);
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
    void DownloadAndInstallApplication(const std::string& url, const QString& scriptFile,
                                       std::shared_ptr<QScriptingProcess>& process, const QString& arguments,
                                       const std::string& fileName);
    // The folder script files are written to (private to the agent).
    QString scriptDirectory() const;
    void setScriptTimeoutMs(int ms) { m_scriptTimeoutMs = ms; }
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
    // change, drop finished jobs. Not re-entered.
    void RunJobs();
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
    // when its content is no action set.
    static bool makeJob(const QJsonObject& job, JobQt& out);

    QReadWriteLock m_queueLock;
    std::atomic<bool> m_jobsNotApproved{false};
    std::atomic<bool> m_schedulesNotApproved{false};
    std::atomic<bool> m_tasksNotApproved{false};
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
    QString m_prePostJobUid;
    Finished m_prePostFinished; // under m_queueLock, with m_prePostJobUid
    bool m_prePostSucceeded = false;
    bool m_prePostBlockedByMM = false;
    std::mutex m_finishedJobsMutex;

    struct PendingActivity {
        QByteArray payload;
        std::int64_t firstFailure; // seconds of the process clock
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
    // Runs the actions of a STARTED job; false when the server cancelled
    // the job meanwhile.
    bool runActions(const QString& uid);
    void runJob(const QString& uid);
    ScriptRunner m_scriptRunner;
    bool m_inRunJobs = false;
    // Held jobs the server cancelled: their remaining actions do not run.
    QSet<QString> m_serverCancelled;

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
