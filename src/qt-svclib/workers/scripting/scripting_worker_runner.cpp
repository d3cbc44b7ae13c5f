// The job runner: one walk over the held jobs per heartbeat. Every status
// change of a job is reported as it happens; scripts run synchronously.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/storage/run_ledger.h"

#include "agent-common/scaled_numbers.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agent-common/settings/settings.h"
#include "agent-common/uid_bytes.h"
#include "agent-common/worker_keys.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "agentlib/scripting/script.h"
#include "agentlib/scripting/scriptinglibmanager.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"
#include "qt-svclib/scripting/common_action_library.h"
#include "qt-svclib/services/i_action_set_job_sink.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/services/i_os_patch_automation.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace {

using Corvanta::AgentLib::Scripting::Action;
using Corvanta::AgentLib::Scripting::ActionSetSchedule;

const char kSkippedStatusActions[][37] = {"40BE7B53-7567-4DFC-A434-E1E33DE752BA", "812efb48-452a-481e-add2-765f0eb1426c"};
constexpr std::uint32_t kTasksOption =
    static_cast<std::uint32_t>(Corvanta::Common::MaintenanceMode::MaintenanceModeOption::TASKS);

QString identifierOf(const Action& action)
{
    if (!action.script.scriptId.empty())
        return QString::fromStdString(action.script.scriptUid);
    if (!action.actionUid.empty())
        return QString::fromStdString(action.actionUid);
    return QString::fromStdString(action.script.scriptUid);
}

nlohmann::json toNlohmann(const QJsonObject& object)
{
    return Corvanta::Common::parseJson(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

QJsonObject contentOf(const QJsonObject& job)
{
    const QJsonValue content = job.value(QStringLiteral("content"));
    if (content.isString())
        return Corvanta::Common::parseJsonDocument(content.toString().toUtf8()).object();
    return content.toObject();
}

std::vector<Action> actionsOf(const QJsonObject& job)
{
    try {
        return ActionSetSchedule::fromJob(toNlohmann(job)).actions;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Job {}: its actions cannot be read: {}", job.value(QStringLiteral("jobUid")).toString().toStdString(),
                    e.what());
        return {};
    }
}

} // namespace

JobQt* ScriptingWorker::findJob(const QString& uid)
{
    for (JobQt& job : m_jobs)
        if (job.uid() == uid)
            return &job;
    return nullptr;
}

void ScriptingWorker::reportJob(const QString& message, JobQt& job, const QDateTime& lastTick, int actionIndex)
{
    const QString status = job.status();
    if (actionIndex == 0 && (status == QLatin1String("COMPLETED") || status == QLatin1String("CANCELLED")))
        job.endReported = true;
    reportJobJson(message, job.json(), lastTick, actionIndex);
}

void ScriptingWorker::removeJob(const QString& jobUid)
{
    bool leftWithoutEnd = false;
    for (int i = 0; i < m_jobs.size(); ++i) {
        if (m_jobs[i].uid() == jobUid) {
            // Whether it is taken again from a later list is the ledger's
            // to say.
            leftWithoutEnd = !m_jobs[i].endReported;
            m_jobs.removeAt(i);
            break;
        }
    }
    m_serverCancelled.remove(jobUid);
    m_admitted.remove(jobUid);
    m_listedJobs.remove(jobUid);
    // A run dropped without its end (the server cancelled it before it
    // started) still tells whoever waits for it: a tray user's run holds the
    // user's place until then. The oldest watcher of the uid is this run's
    // (a user's next run of the same item is handed over only after it).
    // After a reported end its watcher was told already, and a later run of
    // the same uid may wait with its own.
    if (leftWithoutEnd) {
        std::function<void()> watcher;
        {
            std::lock_guard<std::mutex> lock(m_finishedJobsMutex);
            watcher = takeEndWatcherLocked(jobUid);
        }
        if (watcher)
            watcher();
    }
    bool succeeded = false;
    bool blocked = false;
    Finished finished;
    {
        QWriteLocker lock(&m_queueLock);
        if (m_prePostJobUid.isEmpty() || m_prePostJobUid != jobUid)
            return;
        succeeded = m_prePostSucceeded;
        blocked = m_prePostBlockedByMM;
        m_prePostSucceeded = false;
        m_prePostBlockedByMM = false;
        m_prePostJobUid.clear();
        finished = std::move(m_prePostFinished);
        m_prePostFinished = nullptr;
    }
    if (finished)
        finished(succeeded, blocked);
    emit ScriptFinished(succeeded, blocked, jobUid);
}

bool ScriptingWorker::isPastOfflineTolerance(const int& toleranceSeconds, const qint64& scheduledSeconds) const
{
    const qint64 now = std::chrono::duration_cast<std::chrono::seconds>(
                           Corvanta::Common::Clock::instance().now().time_since_epoch())
                           .count();
    VRLOG_DEBUG("Current time: {} vs scheduled time: {}", now, scheduledSeconds);
    VRLOG_DEBUG("{} seconds have passed since selected reboot time was supposed to be executed", now - scheduledSeconds);
    return now - scheduledSeconds > toleranceSeconds;
}

QString ScriptingWorker::readBuiltInScript(const QString& uid) const
{
    const QString name = internalActionName(uid);
    const QString path = QStringLiteral(":/scripts/%1.sh").arg(name);
    VRLOG_DEBUG("actionUID: {}, ActionMap: {}, Script location: {}", uid.toStdString(), name.toStdString(),
                path.toStdString());
    QFile file(path);
    if (!file.exists()) {
        VRLOG_ERROR("{} does not exist: {}", path.toStdString(), file.errorString().toStdString());
        return QString();
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VRLOG_ERROR("Failed to open script {}: {}", path.toStdString(), file.errorString().toStdString());
        return QString();
    }
    QByteArray bytes = file.readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

namespace {

// Each in-process action answers to two identifiers; only the second of each
// pair is registered as a built-in action.
const char* const kOsPatchScan[] = {"9463ecd3-5ce4-4620-94da-2802efe9fcb0", "eeccf70f-46d0-4d25-8d2f-e1401415851f"};
const char* const kOsPatchApply[] = {"1ee490cc-14e3-47a6-b775-b5ee5dcf0548", "d4817ce8-3f66-482f-8855-88dae630e79d"};
const char* const kMaintenanceStart[] = {"153a4da2-580a-4825-aa7c-222d4be9dcdc", "b142b40d-ca3f-4d4e-a567-bfa5fccd8709"};
const char* const kMaintenanceEnd[] = {"fc899cc0-2c1d-4729-a713-537d7a3b8a04", "38b43ea4-4cd8-4b96-b777-b22b444ac440"};

bool isOneOf(const QString& id, const char* const (&pair)[2])
{
    return id == QLatin1String(pair[0]) || id == QLatin1String(pair[1]);
}

const char kNoPatchWorker[] = "Failed to get OS patch mgmt worker when running automation";

} // namespace

bool ScriptingWorker::runInternalAction(const Action& action, const QString& jobUid, QString& output)
{
    const QString id = identifierOf(action);
    if (isOneOf(id, kOsPatchScan))
        return requestOsPatchScan(output);
    if (isOneOf(id, kOsPatchApply))
        return requestOsPatchApply(output);

    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 Corvanta::Common::Clock::instance().now().time_since_epoch())
                                 .count();
    Corvanta::AgentLib::Core::ActionOutput record(now, jobUid.toStdString());
    bool result = false;
    // The actions report their outcome in the output record; without a
    // maintenance worker they fail as a worker failure.
    if (isOneOf(id, kMaintenanceStart)) {
        if (m_maintenanceStart) {
            result = m_maintenanceStart(action, record);
        } else {
            Corvanta::Scripting::startMaintenanceMode(action, record, m_needs.maintenance.get());
            result = record.completedWithSuccess();
        }
    } else if (isOneOf(id, kMaintenanceEnd)) {
        if (m_maintenanceEndAll) {
            result = m_maintenanceEndAll(action, record);
        } else {
            Corvanta::Scripting::disableMaintenanceMode(action, record, m_needs.maintenance.get());
            result = record.completedWithSuccess();
        }
    }
    output = QString::fromStdString(record.outputMsg);
    return result;
}


bool ScriptingWorker::requestOsPatchScan(QString& output)
{
    if (const auto patch = m_needs.osPatch.get())
        return patch->requestAutomationScan(output);
    output = QString::fromLatin1(kNoPatchWorker);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "OS_PATCH_WORKER_AUTOMATION_NULLPTR", kNoPatchWorker);
    return false;
}

bool ScriptingWorker::requestOsPatchApply(QString& output)
{
    if (const auto patch = m_needs.osPatch.get())
        return patch->requestAutomationApply(output);
    output = QString::fromLatin1(kNoPatchWorker);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "OS_PATCH_WORKER_AUTOMATION_NULLPTR", kNoPatchWorker);
    return false;
}

bool ScriptingWorker::validateScriptVariables(const Corvanta::AgentLib::Scripting::Script& script, JobQt& job,
                                              int actionIndex)
{
    std::wstring offending;
    if (script.checkVariables(offending))
        return true;
    const QString reason = QString::fromStdWString(offending);
    job.json().insert(QStringLiteral("message"), QStringLiteral("Invalid script variables detected: %1").arg(reason));
    job.json().insert(QStringLiteral("data"), actionSetFailedMessage(QString::fromStdString(script.name)));
    job.setCancelled(makeTracer(__FILE__, __LINE__, "variables"));
    reportJob(QString(), job, m_lastTick, actionIndex);
    VRLOG_ERROR("Invalid script variables: {}, failure reason: {}", script.name, reason.toStdString());
    return false;
}

void ScriptingWorker::RunJobs()
{
    // A script fetch waits in a nested event loop, and a running script
    // leaves the thread to its event loop: a heartbeat meanwhile never starts
    // a second walk.
    if (m_inRunJobs)
        return;
    m_inRunJobs = true;
    auto* settings = Settings::instance();
    m_launchStartupScript = settings->get(SettingsType::Agent, QStringLiteral("LaunchStartupScript"), 0).toInt() == 1;
    m_launchLoginScript = settings->get(SettingsType::Agent, QStringLiteral("LaunchLoginScript"), 0).toInt() == 1;

    checkScheduleConfigForJobs(m_actionSetSchedulesConfig);
    checkScheduleConfigForJobs(m_scheduledTaskConfig);

    // A reply delivered during the walk may add or drop jobs: the walk
    // follows the uids held when it began and looks each one up afresh.
    m_walkUids.clear();
    for (const JobQt& job : m_jobs)
        m_walkUids.append(job.uid());
    continueWalk();
}

void ScriptingWorker::continueWalk()
{
    while (!m_walkUids.isEmpty()) {
        // No job starts or moves on while the agent stops; the walk is not
        // taken up again.
        if (stopBegun())
            return;
        if (mustWaitForRoom()) {
            m_walkWaitsForRoom = true;
            return; // an answer of the server takes it up again
        }
        const QString uid = m_walkUids.takeFirst();
        if (!runJob(uid))
            return; // a script runs; its end goes on from here
    }
    endWalk();
}

bool ScriptingWorker::mustWaitForRoom() const
{
    if (queuedReportCount() + kReportRoom <= kMaxQueuedReports &&
        m_queuedReportBytes + kReportRoomBytes <= kMaxQueuedReportBytes)
        return false;
    // Only an answer brings room: without one on its way, or while the
    // server refuses, the bound keeps what matters most instead.
    return !m_reportsRefused && reportsInFlight() > 0;
}

void ScriptingWorker::resumeWalkForRoom()
{
    if (!m_walkWaitsForRoom || stopBegun() || mustWaitForRoom())
        return;
    m_walkWaitsForRoom = false;
    if (m_actionWalk) {
        if (!stepActions())
            return; // a script runs, or the walk waits again
        finishActions();
    }
    continueWalk();
}

void ScriptingWorker::endWalk()
{
    auto* settings = Settings::instance();
    if (m_launchStartupScript) {
        settings->set(SettingsType::Agent, QStringLiteral("LaunchStartupScript"), 0);
        m_launchStartupScript = false;
    }
    if (m_launchLoginScript) {
        settings->set(SettingsType::Agent, QStringLiteral("LaunchLoginScript"), 0);
        m_launchLoginScript = false;
    }
    m_inRunJobs = false;
}

qint64 ScriptingWorker::runningScriptPid() const
{
    return m_activeRun ? m_activeRun->pid() : 0;
}

bool ScriptingWorker::runJob(const QString& uid)
{
    JobQt* job = findJob(uid);
    if (!job)
        return true;
    // The job may carry secure script variables: masked like every payload.
    VRLOG_DEBUG("RunJobs {}", CommonUtils::sanitizeLogPayload(
                                  QJsonDocument(job->json()).toJson(QJsonDocument::Compact).toStdString()));
    const QString type = job->json().value(QStringLiteral("jobType")).toString();
    const bool actionSet = type == QLatin1String("ACTIONSET") || type == QLatin1String("CONDITION_ACTIONSET");

    // Before anything of a listed job happens (its run, a report, a
    // refusal), the ledger records it: a job it cannot record does not start
    // and is taken again from a later list.
    const QString startStatus = job->status();
    if ((startStatus == QLatin1String("START_REQUESTED") || startStatus == QLatin1String("STARTED") ||
         startStatus == QLatin1String("IN_PROCESS")) &&
        !admitJob(uid)) {
        removeJob(uid);
        return true;
    }

    if (type == QLatin1String("ACTIONSET") &&
        (job->status() == QLatin1String("STARTED") || job->status() == QLatin1String("IN_PROCESS")) &&
        actionsOf(job->json()).empty()) {
        VRLOG_WARN("Received an ActionSet Job {} which has no actions to do", uid.toStdString());
        job->setCancelled(makeTracer(__FILE__, __LINE__, "empty"));
        reportJob(QStringLiteral("No actions in actionset"), *job, m_lastTick, 0);
        removeJob(uid);
        return true;
    }

    const QJsonObject content = contentOf(job->json());
    if (actionSet && content.contains(QStringLiteral("skipIfOffline")) &&
        content.contains(QStringLiteral("scheduledTaskStartAt"))) {
        const QJsonValue at = content.value(QStringLiteral("scheduledTaskStartAt"));
        const qint64 scheduled =
            at.isString() ? at.toString().toLongLong() : Corvanta::Common::wholeNumber(at.toDouble()).value_or(0);
        VRLOG_DEBUG("Scheduled time converted: {}", scheduled);
        if (content.value(QStringLiteral("skipIfOffline")).toBool() && isPastOfflineTolerance(600, scheduled)) {
            VRLOG_WARN("Device was offline in rebooting time, skipping reboot script...");
            job->setCancelled(makeTracer(__FILE__, __LINE__, "offline"));
            reportJob(QStringLiteral("Device was offline at the scheduled time"), *job, m_lastTick, 0);
            sendActionSkipReboot(rebootSkippedActivity(job->json()));
        }
    }

    if (job->status() == QLatin1String("START_REQUESTED")) {
        if (!(disabledMaintenanceOptions() & kTasksOption)) {
            VRLOG_INFO("Starting Job {}", uid.toStdString());
            job->setStarted(makeTracer(__FILE__, __LINE__, "start"));
            reportJob(QString(), *job, m_lastTick, 0);
        } else {
            const QJsonValue internal = job->json().value(QStringLiteral("internal"));
            if (!(internal.isBool() && internal.toBool()))
                sendActionMMBlock(scriptBlockedActivity(job->json()));
            VRLOG_INFO("Finishing Job {} that had START_REQUESTED", uid.toStdString());
            job->setCompleted(makeTracer(__FILE__, __LINE__, "blocked"));
            reportJob(QString(), *job, m_lastTick, 0);
            QWriteLocker lock(&m_queueLock);
            if (uid == m_prePostJobUid)
                m_prePostBlockedByMM = true;
        }
    }

    if (job->status() == QLatin1String("STARTED")) {
        if (beginActions(uid) && !stepActions())
            return false; // a script runs
        finishActions();
        return true; // removed by the next walk
    }

    if (job->status() == QLatin1String("COMPLETED")) {
        VRLOG_INFO("Job {} completed", uid.toStdString());
        removeJob(uid);
    } else if (job->status() == QLatin1String("CANCELLED")) {
        VRLOG_INFO("Job {} cancelled", uid.toStdString());
        removeJob(uid);
    }
    return true;
}

bool ScriptingWorker::beginActions(const QString& uid)
{
    JobQt* job = findJob(uid);
    m_actionWalk = std::make_unique<ActionWalk>();
    m_actionWalk->uid = uid;
    const QString type = job->json().value(QStringLiteral("jobType")).toString();
    const bool conditionJob = type == QLatin1String("CONDITION_ACTIONSET");
    std::vector<Action> actions = actionsOf(job->json());

    const QJsonObject content = contentOf(job->json());
    if (!actions.empty() && content.contains(QStringLiteral("actionStatus"))) {
        const QJsonValue status = content.value(QStringLiteral("actionStatus"));
        if (status.toObject().value(QStringLiteral("actionUid")).isNull() &&
            status.toObject().contains(QStringLiteral("actionUid"))) {
            VRLOG_WARN("Received a Job {} with no action UID", uid.toStdString());
            job->setCancelled(makeTracer(__FILE__, __LINE__, "no-uid"));
            reportJob(QStringLiteral("No actionUid"), *job, m_lastTick, 0);
        } else if (!status.toObject().isEmpty()) {
            const QByteArray text = QJsonDocument(status.toObject()).toJson(QJsonDocument::Compact);
            VRLOG_DEBUG("action json: {}", text.toStdString());
            try {
                Action extra(Corvanta::Common::parseJson(text.toStdString()),
                             conditionJob ? Corvanta::AgentLib::Scripting::CONDITION_ACTION
                                          : Corvanta::AgentLib::Scripting::ACTION);
                const QString id = identifierOf(extra);
                if (id.compare(QLatin1String(kSkippedStatusActions[0]), Qt::CaseSensitive) != 0 &&
                    id.compare(QLatin1String(kSkippedStatusActions[1]), Qt::CaseSensitive) != 0)
                    actions.push_back(extra);
            } catch (const std::exception& e) {
                VRLOG_ERROR("Job {}: its status action cannot be read: {}", uid.toStdString(), e.what());
            }
        }
    }
    m_actionWalk->actions = std::move(actions);
    if (job->status() != QLatin1String("STARTED"))
        return false;
    // Until the server has its end, a restarted agent reports it interrupted.
    // A run of the agent's own is a run of its own: an earlier run of the
    // same item (a tray automation clicked again) whose final the server
    // took leaves the ledger, so that this run's end is noted and told.
    // A job no list gave is the agent's own run, whatever an earlier job of
    // the same uid was: its ledger entry is one of its own.
    const bool own = !m_listedJobs.contains(uid) && !m_admitted.contains(uid);
    // Bounded as the ledger is (its own key finds the rest).
    if (own && m_ownRuns.size() < static_cast<int>(kRunLedgerCapacity))
        m_ownRuns.insert(uid);
    if (own && m_ledger) {
        const std::string key = Corvanta::Common::RunLedger::ownRunKey(Corvanta::Common::uidBytes(uid));
        const auto earlier = m_ledger->find(key);
        std::string why;
        if (earlier && earlier->state == Corvanta::Common::RunLedger::State::FinalTaken && !m_ledger->forget(key, &why))
            VRLOG_WARN("The run ledger could not let go of the earlier run of job {} now: {}; the note is kept and "
                       "written once storage takes writes again",
                       uid.toStdString(), why);
    }
    m_runningJobs.begin(job->json(), static_cast<int>(m_actionWalk->actions.size()), own);
    return true;
}

bool ScriptingWorker::stepActions()
{
    ActionWalk& walk = *m_actionWalk;
    const QString uid = walk.uid;
    walk.ran = true;
    while (walk.done < static_cast<int>(walk.actions.size())) {
        // No action starts while the agent stops: the job stays recorded as
        // started, and the next start reports it interrupted.
        if (stopBegun())
            return false;
        if (m_serverCancelled.contains(uid)) {
            walk.cancelled = true;
            return true;
        }
        JobQt* job = findJob(uid);
        if (!job) {
            walk.ran = false;
            return true;
        }
        if (mustWaitForRoom()) {
            m_walkWaitsForRoom = true;
            return false; // an answer of the server takes it up again
        }
        const int index = ++walk.done;
        Action& action = walk.actions[static_cast<std::size_t>(index - 1)];
        const QString id = identifierOf(action);
        const QString name = QString::fromStdString(action.name);
        QString scriptText;
        QString params;
        // The action's end is reported once: a refusal reports it here.
        bool reported = false;
        const auto cancelWith = [&](const QString& message) {
            job->setCancelled(makeTracer(__FILE__, __LINE__, "action"));
            reportJob(message, *job, m_lastTick, index);
            walk.failed = true;
            reported = true;
        };

        if (isInternalAction(id) && internalActionName(id).isEmpty()) {
            QString output;
            if (runInternalAction(action, uid, output)) {
                job->setCompleted(makeTracer(__FILE__, __LINE__, "internal"));
                reportJob(QString(), *job, m_lastTick, index);
            } else {
                job->json().insert(QStringLiteral("data"), actionFailedMessage(name, output));
                cancelWith(output);
            }
            continue;
        }

        if (action.script.scriptId.empty()) {
            const QString key = action.actionUid.empty() ? QString::fromStdString(action.script.scriptUid)
                                                         : QString::fromStdString(action.actionUid);
            if (!isInternalAction(key)) {
                QString message = unsupportedActionMessage(key);
                if (message.isEmpty())
                    message = QStringLiteral("This action is not supported by this OS");
                job->json().insert(QStringLiteral("message"), message);
                job->json().insert(QStringLiteral("data"), actionFailedMessage(name, message));
                cancelWith(message);
                VRLOG_ERROR("This internal action can't run on this machine: {}, not supported by the OS", id.toStdString());
            } else {
                scriptText = readBuiltInScript(key);
                if (QFileInfo::exists(QStringLiteral("/etc/redhat-release")))
                    scriptText.replace(QStringLiteral("yum format-updates"), QStringLiteral("yum check-update"));
                if (scriptText.isEmpty()) {
                    job->json().insert(QStringLiteral("data"), actionSetFailedMessage(name));
                    cancelWith(QStringLiteral("Failed to open file for action '%1'").arg(key));
                    VRLOG_ERROR("Cannot get the file for internal action: {}", key.toStdString());
                } else {
                    job->json().insert(QStringLiteral("message"), QStringLiteral("Running script: %1\nVariables: ---\n").arg(name));
                    job->json().insert(QStringLiteral("data"), actionSetStartedMessage(name + QStringLiteral(" Variables: ---")));
                    job->setStarted(makeTracer(__FILE__, __LINE__, "builtin"));
                    reportJob(QString(), *job, m_lastTick, index);
                }
                const QString setting = agentActionSetting(key);
                if (!setting.isEmpty())
                    Settings::instance()->set(SettingsType::Memory, setting, true);
            }
        } else {
            if (!m_scriptLib && m_scriptSource)
                std::atomic_store(&m_scriptLib, std::make_shared<Corvanta::AgentLib::Scripting::ScriptingLibManager>(
                    (dataDirectory() + QStringLiteral("/scriptlib")).toStdString(), m_scriptSource));
            Corvanta::AgentLib::Scripting::Script script =
                m_scriptLib ? m_scriptLib->getScript(action.script.scriptId, action.script.scriptUid, 3)
                            : Corvanta::AgentLib::Scripting::Script();
            // The agent began to stop during the fetch: the action neither
            // starts nor fails (the fetch was cut, whatever it left); the job
            // stays recorded as started, and the next start reports it
            // interrupted.
            if (stopBegun()) {
                VRLOG_INFO("The agent stops: action {} of job {} does not start", index, uid.toStdString());
                return false;
            }
            // The fetch waited in an event loop: the job may have changed.
            job = findJob(uid);
            if (!job) {
                walk.ran = false;
                return true;
            }
            if (m_serverCancelled.contains(uid)) {
                walk.cancelled = true;
                return true;
            }
            action.setScript(script);
            std::string error;
            if (!action.script.validate(error)) {
                // A script that came but cannot be written fails with the
                // write error, not as one this system does not support.
                job->json().insert(QStringLiteral("message"),
                                   action.script.storeError.empty()
                                       ? QStringLiteral("This script is not supported by this OS: ") +
                                             QString::fromStdString(action.script.name)
                                       : QString::fromStdString(error));
                job->json().insert(QStringLiteral("data"), actionSetFailedMessage(QString::fromStdString(action.script.name)));
                cancelWith(QString::fromStdString(error));
                VRLOG_ERROR("This script can't run on this machine: {}, failure reason: {}", action.script.name, error);
            } else {
                params = QString::fromStdString(action.script.scriptParam);
                VRLOG_DEBUG("Script params {}", params.toStdString());
                if (!Action::isSafeCommandLine(action.script.scriptParam)) {
                    const QString message = QStringLiteral("Invalid command line parameter detected: %1").arg(params);
                    job->json().insert(QStringLiteral("message"), message);
                    job->json().insert(QStringLiteral("data"), actionSetFailedMessage(QString::fromStdString(action.script.name)));
                    cancelWith(message);
                    VRLOG_ERROR("This script can't run on this machine: {}, failure reason: {}", action.script.name,
                                message.toStdString());
                } else if (!validateScriptVariables(action.script, *job, index)) {
                    walk.failed = true;
                    reported = true;
                } else if (action.isBinaryInstall() || action.isBinaryRun()) {
                    const QString message = action.isBinaryInstall() ? QStringLiteral("Linux binary install not yet supported")
                                                                     : QStringLiteral("Binary run not yet supported for mac/linux.");
                    job->json().insert(QStringLiteral("message"), message);
                    job->json().insert(QStringLiteral("data"), actionSetFailedMessage(QString::fromStdString(action.script.name)));
                    cancelWith(QString());
                    VRLOG_ERROR("{}", message.toStdString());
                } else {
                    scriptText = QString::fromStdString(action.script.code);
                    const QString scriptName = QString::fromStdString(action.script.name);
                    const std::string summary = action.scriptVariablesText();
                    const QString vars = summary.empty() ? QStringLiteral(" Variables: ---")
                                                         : QStringLiteral(" Variables: ") + QString::fromStdString(summary) + "\n";
                    if (action.isFileTransfer()) {
                        job->json().insert(QStringLiteral("message"), QStringLiteral("Running file transfer: ") + scriptName);
                        job->json().insert(QStringLiteral("data"), actionSetStartedMessage(scriptName));
                    } else {
                        job->json().insert(QStringLiteral("message"), QStringLiteral("Running script: ") + scriptName + vars);
                        job->json().insert(QStringLiteral("data"), actionSetStartedMessage(scriptName + vars));
                    }
                    job->setStarted(makeTracer(__FILE__, __LINE__, "script"));
                    reportJob(QString(), *job, m_lastTick, index);
                }
            }
        }

        if (scriptText.isEmpty()) {
            if (!reported)
                reportActionResult(action, index, false, QString(), 0, false);
            continue;
        }
        if (m_scriptRunner || action.isFileTransfer()) {
            // Carried out here and now (a file transfer, or a stand-in runner).
            QString output;
            int exitCode = 0;
            const bool ran = m_scriptRunner ? m_scriptRunner(action, scriptText, params, output, exitCode)
                                            : executeScript(action, scriptText, params, output, exitCode, true);
            // Cut by the stop (a transfer's wait ends with it): not a
            // failure of the action; its job is reported interrupted.
            if (!ran && stopBegun())
                return false;
            reportActionResult(action, index, ran, output, exitCode, false);
            continue;
        }
        QString failure;
        m_activeRun = startScript(action, scriptText, params, true,
                                  [this](const ScriptRun::Outcome& outcome) { onScriptEnded(outcome); }, failure);
        if (m_activeRun) {
            recordRunning(uid, m_activeRun->mark());
            return false;
        }
        // An installer download cut by the stop is no failure of the action
        // either: the job is reported interrupted.
        if (stopBegun())
            return false;
        reportActionResult(action, index, false, failure, 0, false);
    }
    return true;
}

void ScriptingWorker::onScriptEnded(const ScriptRun::Outcome& outcome)
{
    VRLOG_INFO("Execution of script finished.");
    // Deleted once this call has returned into the run's own event.
    ScriptRun* ended = m_activeRun.release();
    if (ended)
        ended->deleteLater();
    if (!m_actionWalk)
        return;
    recordRunning(m_actionWalk->uid, QString());
    const int index = m_actionWalk->done;
    const Action& action = m_actionWalk->actions[static_cast<std::size_t>(index - 1)];
    reportActionResult(action, index, outcome.completed, scriptOutputText(action, outcome), outcome.exitCode,
                       outcome.cancelled);
    if (outcome.cancelled)
        m_actionWalk->cancelled = true;
    if (!stepActions())
        return; // the next script runs
    finishActions();
    continueWalk();
}

void ScriptingWorker::reportActionResult(const Action& action, int index, bool ran, const QString& output,
                                         int exitCode, bool cancelled)
{
    ActionWalk& walk = *m_actionWalk;
    JobQt* job = findJob(walk.uid);
    if (!job)
        return;
    const QString name = QString::fromStdString(action.name);
    if (!ran) {
        job->json().insert(QStringLiteral("actionFileName"), QString());
        job->json().insert(QStringLiteral("actionFileName1"), QString());
        job->json().insert(QStringLiteral("actionName"), name);
        // The cause and whatever the script printed travel as its output.
        job->json().insert(QStringLiteral("data"), output.isEmpty() && !action.isFileTransfer()
                                                       ? actionSetFailedMessage(name)
                                                       : actionFailedMessage(name, output));
        job->setCancelled(makeTracer(__FILE__, __LINE__, "action"));
        reportJob(cancelled ? QStringLiteral("The job was cancelled by the server")
                            : QStringLiteral("Failed to execute script."),
                  *job, m_lastTick, index);
        walk.failed = true;
        return;
    }
    const bool succeeded = exitCode == 0;
    job->json().insert(QStringLiteral("data"),
                       actionCompletedMessage(name, succeeded ? QStringLiteral("SUCCESS") : QStringLiteral("FAILURE"),
                                              output));
    job->setCompleted(makeTracer(__FILE__, __LINE__, "ran"));
    // A script that exited with another code than 0 failed.
    if (!succeeded)
        job->setFailed(makeTracer(__FILE__, __LINE__, "exit-code"));
    reportJob(QString(), *job, m_lastTick, index);
    walk.failed = walk.failed || !succeeded;
}

void ScriptingWorker::finishActions()
{
    const std::unique_ptr<ActionWalk> walk = std::move(m_actionWalk);
    const QString uid = walk->uid;
    // A pre/post script set succeeds only when every action exited 0.
    if (walk->ran) {
        QWriteLocker lock(&m_queueLock);
        if (uid == m_prePostJobUid)
            m_prePostSucceeded = !walk->failed && !walk->cancelled && walk->done > 0;
    }
    JobQt* job = findJob(uid);
    if (!job)
        return;
    bool ran = walk->ran;
    if (walk->cancelled) {
        VRLOG_INFO("Job {} cancelled by the server; its remaining actions do not run", uid.toStdString());
        job->setCancelled(makeTracer(__FILE__, __LINE__, "server-cancel"));
        ran = false;
    } else if (ran) {
        job->json().insert(QStringLiteral("jobStatus"), QStringLiteral("COMPLETED"));
        // A refused or failed action fails the job as a whole.
        if (walk->failed)
            job->setFailed(makeTracer(__FILE__, __LINE__, "done"));
        else
            job->setSucceeded(makeTracer(__FILE__, __LINE__, "done"));
    }
    if (ran) {
        if (const auto sink = m_needs.alerting.get())
            sink->addFinishedActionSetJob(*job);
    }
    reportJob(QString(), *job, m_lastTick, 0);
}
