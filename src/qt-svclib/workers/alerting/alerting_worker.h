#pragma once
// The alerting engine's worker ("ALRWRK"): fetches the policy conditions and
// the server's condition jobs, and on every heartbeat builds the tick's
// CONDITION jobs and posts them to "/ws/agent/submit/job". Everything runs in
// the worker's own thread; only the completed action sets are handed in from
// the scripting worker's thread, under a mutex.
//
// Offers IActionSetJobSink; needs the monitoring worker's data, the
// custom-fields worker's test, the OS patch worker's history and the
// scripting worker's jobs and script cache (setNeeds).

#include "agentlib/core/notification_silencer.h"
#include "qt-svclib/policy/conditions/condition_handler.h"
#include "qt-svclib/workers/alerting/alerting_checks.h"
#include "qt-svclib/services/i_action_set_job_sink.h"
#include "qt-svclib/services/i_custom_field_conditions.h"
#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/i_os_patch_history.h"
#include "qt-svclib/services/i_script_library.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/base/job_qt.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class INetWorker;
class QTimer;

namespace Corvanta::AgentLib::Core {
class Job;
struct ActionOutput;
}
namespace Corvanta::AgentLib::AsyncConditionScripts {
class runner_pool;
class condition_status;
class platform_process_executor;
} // namespace Corvanta::AgentLib::AsyncConditionScripts
namespace Corvanta::AgentLib::Scripting {
class ScriptingLibManager;
}
namespace Corvanta::AgentLib::Credentials {
class ICredentialManager;
}
namespace Corvanta::Common {
class Clock;
}
namespace Corvanta::Alerting {
struct EvaluationSources;
}

class AlertingWorker : public BaseWorker, public IActionSetJobSink, public IConditionEvaluationHost {
    Q_OBJECT

public:
    // Every input the worker reads from the machine; empty members take the
    // agent's own (settings store, data directory, HTTP and WAMP workers of
    // the manager, process clock).
    struct Options {
        std::shared_ptr<INetWorker> net;
        QString dataPath;
        // The administrator's test configuration, applied on top of the
        // server's when the setting "TestConditionConfig" is true.
        QString testConfigPath;
        // Owner the test configuration and its two folders must have.
        uint testConfigOwner = 0;
        std::function<bool()> testConfigEnabled;
        std::function<QString()> nodeId;
        // True while maintenance mode disables alerts.
        std::function<bool()> alertsDisabled;
        std::shared_ptr<Corvanta::Common::Clock> clock;
        // The server's credentials for condition scripts that run as another
        // account; without them such scripts never run.
        std::shared_ptr<Corvanta::AgentLib::Credentials::ICredentialManager> credentials;
        // The pause between a refused post of a job batch and its next post.
        std::chrono::milliseconds retryPause = std::chrono::minutes(2);
    };
    template <typename I>
    using Need = Corvanta::Services::Need<I>;
    // What the worker needs of others; each empty while that worker is not
    // created.
    struct Needs {
        Need<IMonitoringData> monitoring;           // "WORKER_MON"
        Need<ICustomFieldConditions> customFields;  // "WORKER_CUSTOMFIELDS"
        Need<IOsPatchHistory> osPatches;            // "WORKER_OSPATCHING"
        Need<IScriptingJobs> scriptingJobs;         // "WORKER_SCR": condition action sets
        Need<IScriptLibrary> scriptLibrary;         // "WORKER_SCR": the condition scripts' cache
    };

    static constexpr const char* ScriptResultTypeUid = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
    // Dated copies kept: of the job batches in "jsonoutput", of the server's
    // condition-job lists in "jsoninput" (the newest).
    static constexpr int KeptBatchCopies = 100;
    static constexpr int KeptJobListCopies = 20;

    AlertingWorker(ManagerPtr manager, int heartBeatInterval = 15000, QObject* parent = nullptr);
    AlertingWorker(ManagerPtr manager, Options options, int heartBeatInterval = 15000, QObject* parent = nullptr);
    ~AlertingWorker() override;

    // The services of other workers (before the worker starts).
    void setNeeds(Needs needs) { m_needs = std::move(needs); }

    // From the scripting worker's thread.
    void addCompletedActionSet(JobQt job);
    void addFinishedActionSetJob(JobQt job) override { addCompletedActionSet(std::move(job)); }

    // One heartbeat's work (the timer calls it after the base's check).
    void tick();
    void downloadConditionConfig();
    void downloadConditionJobs();
    // False, and nothing changed, for a document that is not a JSON object.
    bool applyConditionConfig(const QByteArray& bytes);
    // True for an entry of the configuration that the condition factory
    // refused: the passes neither evaluate nor trigger it.
    bool isRejectedCondition(const QString& key) const;
    // The job array of one tick.
    QJsonArray processConditions();
    void sendConditionJobs(const QJsonArray& jobs);
    // A remote configuration push or job request; false (and nothing fetched)
    // for a caller the router did not name as the backend.
    bool handleFetch(const QString& key, bool trustedCaller);

    // ---- state, for the passes and for tests ----
    // The stored policy as one document (made whole for the asking: the
    // worker itself reads its entries and members apart).
    QJsonObject conditionsConfig() const
    {
        return m_policyHasEntries ? Corvanta::Alerting::wholePolicy(m_policy) : m_policy.members;
    }
    const QJsonObject& policyEntries() const { return m_policy.entries; }
    const std::list<Corvanta::Conditions::ConditionPtr>& conditions() const { return m_conditions; }
    Corvanta::Conditions::ConditionMetList& conditionsMet() { return m_conditionsMet; }
    QJsonArray& jobsToReset() { return m_jobsToReset; }
    QJsonArray& completedPendingJobs() { return m_completedPendingJobs; }
    std::list<std::shared_ptr<Corvanta::AgentLib::Core::Job>>& jobsPendingActionSet()
    {
        return m_jobs_pending_actionset;
    }
    bool conditionJobsRequested() const { return m_conditionJobsRequested; }
    bool nodeNotApproved() const { return m_nodeNotApproved; }
    void setSkipNextEvaluation() { m_skipNextEvaluation = true; }
    // Job batches refused and waiting for another post, or waiting behind one.
    std::size_t queuedRetries() const { return m_retries.waiting(); }
    // The evaluation passes run by evaluating ticks (set by the passes' owners).
    void setEvaluationPass(std::function<void()> pass) { m_evaluationPass = std::move(pass); }

    void processCompletedActionsetJobs();

    // ---- condition jobs, trigger and reset pass, server jobs, met records ----
    // (alerting_jobs.cpp, alerting_trigger_reset.cpp, alerting_server_jobs.cpp,
    // alerting_met_conditions.cpp)
    QJsonArray triggerEqualsConditions();
    void resetConditions(QJsonArray& jobs);
    QJsonObject createTriggeredJob(const QJsonObject& trigger, const QJsonObject& condition, const QString& key,
                                   QJsonArray& triggerUids);
    QJsonObject createResetJob(const QJsonObject& trigger, const QJsonObject& condition, const QJsonObject& reference,
                               const QString& key);
    void dropActiveServerJobs(QJsonArray& jobs);
    // False when the condition has neither actions nor scripts, or when no
    // scripting worker takes the job.
    bool startActionSetIfNeeded(const QJsonObject& condition, const QDateTime& start, const QString& key);
    static bool conditionAlreadyContainsTriggeredJobByKey(QJsonObject condition, const char* field,
                                                          const QString& value);
    // The server's condition-job list (the body of a successful reply).
    void applyConditionJobsReply(const QByteArray& body);
    // The dated copy of a condition-job list in "jsoninput".
    void writeConditionJobsCopy(const QByteArray& text);
    bool applyServerJob(const QJsonObject& job);
    bool resetDroppedConditions(const QJsonObject& job);
    bool resetDisabledConditionJob(const QJsonObject& job);
    void applyServerTriggeredJob(QJsonObject& entry, const QJsonObject& job);
    void notifyHandlersMaintenanceMode();
    void markClosedLoopResets(std::chrono::system_clock::time_point tick);
    void createResetJobsForMetConditions(std::chrono::system_clock::time_point tick, QJsonArray& jobs);
    void checkUptimeDelay(std::chrono::system_clock::time_point tick);
    void triggerMetConditions(std::chrono::system_clock::time_point tick, QJsonArray& jobs);
    bool checkStateExists(const Corvanta::Conditions::ConditionPtr& condition);
    std::shared_ptr<Corvanta::Conditions::ConditionHandler> findConditionHandler(const std::string& typeUid) const;
    // For the passes' tests.
    void setConditionsConfig(QJsonObject config)
    {
        m_policyHasEntries = config.contains(QStringLiteral("config"));
        m_policy.entries = config.value(QStringLiteral("config")).toObject();
        config.remove(QStringLiteral("config"));
        m_policy.members = std::move(config);
    }
    void setTickTime(const QDateTime& tickTime);
    const QJsonArray& activeServerJobs() const { return m_activeServerJobs; }
    void setActiveServerJobs(QJsonArray jobs) { m_activeServerJobs = std::move(jobs); }
    void setConditionHandler(const std::string& typeUid,
                             std::shared_ptr<Corvanta::Conditions::ConditionHandler> handler)
    {
        m_conditionHandlers[typeUid] = std::move(handler);
    }
    qint64 conditionJobsUpdateTime() const { return m_conditionJobsUpdateTime; }

public slots:
    void init() override;
    void stop() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    std::shared_ptr<INetWorker> net() const;
    QString dataPath() const;
    QString nodeId() const;
    void onConfigReply(const NetJobPtr& job);
    void onConditionJobsReply(const NetJobPtr& job);
    void onSubmitReply(Corvanta::Alerting::RetryQueue::Id batch, const NetJobPtr& job);
    void applyTestConfig();
    void submitConditionJobs(const Corvanta::Alerting::RetryQueue::Post& post);
    void resubmitDue();
    // Sets the timer to the moment the next refused batch may go again.
    void armResubmission();
    void registerProcedures();

    Options m_options;
    Needs m_needs;
    bool m_conditionJobsRequested = false;
    qint64 m_conditionJobsUpdateTime = 0;
    QJsonArray m_activeServerJobs;
    std::atomic<bool> m_conditionsConfigDownloadFailed{false};
    // The last answer was refused past the policy's bound: the worker goes
    // on with the policy it holds (none at all when it holds none) and the
    // tick does not ask again; a push does. Told once until a policy is
    // taken again.
    bool m_policyRefused = false;
    bool m_policyRefusalSaid = false;
    // The stored policy (empty until one is applied); "config" is a member
    // once one was applied or entries were stored by a pass.
    Corvanta::Alerting::StoredPolicy m_policy;
    bool m_policyHasEntries = false;
    bool policyStored() const { return m_policyHasEntries || !m_policy.members.isEmpty(); }
    void storePolicyEntries(const QJsonObject& entries)
    {
        m_policy.entries = entries;
        m_policyHasEntries = true;
    }
    QDateTime m_tickTime;
    QDateTime m_startTime;
    std::atomic<bool> m_skipNextEvaluation{false};
    std::chrono::system_clock::time_point m_tickTimePoint;
    std::list<Corvanta::Conditions::ConditionPtr> m_conditions;
    Corvanta::Conditions::ConditionMetList m_conditionsMet;
    std::map<std::string, std::shared_ptr<Corvanta::Conditions::ConditionHandler>> m_conditionHandlers;
    std::int32_t m_nodeId = 0;
    QJsonArray m_jobsToReset;
    QJsonArray m_completedPendingJobs;
    std::list<std::shared_ptr<Corvanta::AgentLib::Core::Job>> m_jobs_pending_reset;
    std::list<std::shared_ptr<Corvanta::AgentLib::Core::Job>> m_jobs_pending_actionset;
    std::mutex m_completedActionSetsMutex;
    std::list<JobQt> m_completedActionSets;
    std::atomic<bool> m_nodeNotApproved{false};
    Corvanta::Alerting::ConditionSchedules m_conditionSchedules;
    std::set<QString> m_rejectedConditions;

    // ---- script-result conditions, evaluation failures, pending jobs and the
    // compound-condition script runner (alerting_script_conditions.cpp) -----
public:
    using ScriptPool = Corvanta::AgentLib::AsyncConditionScripts::runner_pool;
    using ScriptStatus = Corvanta::AgentLib::AsyncConditionScripts::condition_status;
    using ScriptOutputs = std::vector<std::shared_ptr<Corvanta::AgentLib::Core::ActionOutput>>;
    using ScriptExecutorFactory =
        std::function<std::shared_ptr<Corvanta::AgentLib::AsyncConditionScripts::platform_process_executor>(
            const std::string& configUid)>;

    // Both runner pools, their scripts and outputs in a private folder under
    // `tempParent`; afterStart makes them from the scripting worker's script
    // library and the system's temporary folder.
    void makeScriptConditionPools(std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> library,
                                  const std::string& tempParent);
    // The silencer of the script-result type: 24 h per condition, kept by
    // `storage` (null: the agent settings file).
    void makeNotificationSilencers(std::shared_ptr<Corvanta::AgentLib::Core::NotificationSilencer::storage> storage = {});
    const std::shared_ptr<ScriptPool>& scriptResultPool() const { return m_scriptResultPool; }
    const std::shared_ptr<ScriptPool>& compoundScriptPool() const { return m_compoundScriptPool; }
    ScriptExecutorFactory scriptResultExecutorFactory();
    ScriptExecutorFactory compoundExecutorFactory();
    // The account of a condition script's "runAs" credential (from the
    // server, through the credential manager); empty when it cannot be had.
    std::string conditionScriptAccount(const std::string& runAs, const std::string& actionName) const;

    // The compound-condition evaluator's side of the second pool.
    void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>& conditions) override;
    void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>& conditions) override;
    bool isConditionScriptCompleted(const std::string& configUid) const;
    bool isConditionScriptStarted(const std::string& configUid) const;
    bool isCompoundScriptDone(const std::string& configUid) override { return isConditionScriptCompleted(configUid); }
    bool isCompoundScriptStarted(const std::string& configUid) override { return isConditionScriptStarted(configUid); }
    void CheckCompoundConditionScriptResults(std::vector<Corvanta::Alerting::ConditionOutput>& outputs,
                                             const std::string& configUid) override
    {
        compoundScriptPass(outputs, configUid);
    }
    // One pass over the compound pool: false without a pool.
    bool compoundScriptPass(std::vector<Corvanta::Alerting::ConditionOutput>& outputs, const std::string& configUid);

    // Reports each evaluation-failure output as an activity, unless the
    // condition's silencer holds it back; empties the list.
    void reportEvaluationFailure(const ScriptStatus& status, ScriptOutputs& outputs, const QString& activityStatus);
    // The settings key of a condition status key in the silencer.
    static std::string silencerKey(const std::string& statusKey);
    // Reconfigures the script-result pool and settles the pending jobs of
    // conditions that left it.
    void reconcileConditions_src(const std::vector<ConditionPtr>& conditions);
    // One pass over the script-result pool: evaluation failures reported,
    // triggered and reset results handed to the pending jobs, dormant
    // conditions reported once.
    void checkConditionsConfigForJobs_src();
    void onScriptConditionTriggered(const ScriptStatus& status, ScriptOutputs& outputs);
    void onScriptConditionReset(const ScriptStatus& status, ScriptOutputs& outputs);
    // A server job of a script-result condition: updates or makes its local job.
    bool updateScriptConditionJobFromServer(const QJsonObject& job);
    void expirePendingJobs();
    void checkPendingResetJob(const std::shared_ptr<Corvanta::AgentLib::Core::Job>& job);
    std::list<std::shared_ptr<Corvanta::AgentLib::Core::Job>>& jobsPendingReset() { return m_jobs_pending_reset; }

private:
    void startScriptConditions();
    void postConditionActivity(const std::string& configUid, const QString& message, const LocalizedMessage& data,
                               const QString& activityStatus);
    std::shared_ptr<ScriptPool> m_scriptResultPool;
    std::shared_ptr<ScriptPool> m_compoundScriptPool;
    std::map<std::string, std::shared_ptr<Corvanta::AgentLib::Core::NotificationSilencer>> m_notificationSilencers;
    std::shared_ptr<Corvanta::AgentLib::Core::NotificationSilencer::storage> m_notificationSilencerStorage;
    // Triggered results the compound pool handed over for another
    // sub-condition than the one asked for, kept for that one's own pass.
    std::map<std::string, std::vector<Corvanta::Alerting::ConditionOutput>> m_compoundHeldOutputs;
    // ---- end of script-result conditions -----------------------------------

    // At most one configuration and one condition-job request in flight; a
    // request whose answer never came stops counting after 10 minutes.
    std::optional<std::chrono::steady_clock::time_point> m_configRequestOpen;
    std::optional<std::chrono::steady_clock::time_point> m_jobsRequestOpen;
    bool requestOpen(const std::optional<std::chrono::steady_clock::time_point>& since) const;
    Corvanta::Alerting::RetryQueue m_retries;
    QTimer* m_resubmitTimer = nullptr; // made in the worker's thread when first needed
    std::function<void()> m_evaluationPass;
    // When the last evaluation ended (the worker's clock) and whether it took
    // longer than the interval (told once per run of such passes).
    std::optional<std::chrono::steady_clock::time_point> m_lastPassEnd;
    bool m_passOverran = false;

    // ---- evaluation pass and condition kinds -----------------------------
    // (alerting_evaluation.cpp, alerting_performance_kinds.cpp,
    // alerting_other_kinds.cpp)
public:
    // Replaces what the pass reads outside the worker (empty members keep
    // the agent's own); set before the worker starts.
    void setEvaluationSources(const Corvanta::Alerting::EvaluationSources& sources);
    // The tick's time stamps taken from the clock, then the evaluation pass.
    void runEvaluationPassNow();
    // The evaluation pass over the stored condition configuration.
    void checkConditionsConfigForJobs();
    bool isTriggerUptimeDelayed(const QJsonObject& entry);
    virtual bool isAgentUptimeDelayed(const QJsonObject& entry);
    bool isScheduleDue(const QString& key, const QJsonObject& entry);
    void scheduleNextRun(const QString& key, const QJsonObject& entry);

private:
    struct EvaluationPass;
    struct EvaluationEntry;
    const Corvanta::Alerting::EvaluationSources& evaluationSources();
    // false: "skip" (no closing step, nothing stored by the pass).
    bool evaluateConditionKind(EvaluationEntry& e);
    void closeEvaluatedEntry(EvaluationEntry& e);
    bool evaluateCpuCondition(EvaluationEntry& e);
    bool evaluateMemoryCondition(EvaluationEntry& e);
    bool evaluateProcessCondition(EvaluationEntry& e);
    bool evaluateNetworkCondition(EvaluationEntry& e);
    bool evaluateDiskCondition(EvaluationEntry& e);
    QString topProcessesText(EvaluationPass& pass, const QString& selector);
    bool evaluateUptimeCondition(EvaluationEntry& e);
    bool evaluateFileVaultCondition(EvaluationEntry& e);
    bool evaluateCustomFieldsCondition(EvaluationEntry& e);
    bool evaluateLastPatchCondition(EvaluationEntry& e);
    bool evaluateBatteryCondition(EvaluationEntry& e);
    bool evaluatePendingRebootCondition(EvaluationEntry& e);
    bool evaluateCompoundCondition(EvaluationEntry& e);
    // Custom-fields conditions already logged as unanswerable (no worker),
    // for the configuration of that "updateTime".
    std::set<QString> m_customFieldsLoggedKeys;
    QString m_customFieldsLoggedVersion;
    std::shared_ptr<Corvanta::Alerting::EvaluationSources> m_evaluationSources;
    // ---- end of the evaluation pass ---------------------------------------
};
