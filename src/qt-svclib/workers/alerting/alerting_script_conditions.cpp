// The alerting worker's side of script-result conditions: the two runner
// pools (the policy's script-result conditions, and the script sub-conditions
// of compound conditions), their executor factories, the report of
// evaluation failures with its daily silence, the compound-condition script
// runner and the local jobs that wait for their reset.

#include "qt-svclib/workers/alerting/alerting_worker.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agent-common/worker_keys.h"
#include "agentlib/conditions/runner_pool.h"
#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/core/notification_silencer_storage_qsettings.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/payloads/payload_composer.h"
#include "qt-svclib/workers/alerting/mac_process_executor.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "agentlib/credentials/credential.h"
#include "agentlib/credentials/credential_manager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <set>

namespace {

using Corvanta::AgentLib::AsyncConditionScripts::condition_status;
using Corvanta::AgentLib::AsyncConditionScripts::mac_process_executor;
using Corvanta::AgentLib::AsyncConditionScripts::runner_pool;

const char* const ActivityPath = "/ws/agent/submit/activity";
const char* const ScriptErrorText =
    "Error retrieving script from server. Will attempt to run the script at the next expected interval.";
const char* const ScriptTerminatedText = "Script has terminated unexpectedly. Please check script configuration. "
                                         "Script will not run again until script is reconfigured.";
constexpr std::int64_t SilenceMs = 86400000;

const std::string& displayOrName(const Corvanta::AgentLib::Condition& condition)
{
    return condition.m_data.displayName.empty() ? condition.m_data.conditionName : condition.m_data.displayName;
}

bool isClosedLoop(const Corvanta::AgentLib::Condition& condition)
{
    return condition.m_resetSettings.resetIfNotPresentSeconds != 0;
}

// A nanosecond time as local time in the form "%FT%T%z".
std::string localTime(std::int64_t nanoseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000LL);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[64];
    return std::strftime(text, sizeof(text), "%FT%T%z", &parts) ? std::string(text) : std::string();
}

void writeStatusLine(const Corvanta::AgentLib::Core::Job& job)
{
    CommonUtils::jobStatusLine(job.getUid(), job.sourceName, job.getStatus(), job.getResult(), VR_TRACER("CONDJOB"));
}

// Calls each handler once and releases it.
void runHandlersOnce(std::vector<Corvanta::AgentLib::Core::Job::Handler>& handlers,
                     const Corvanta::AgentLib::Core::Job& job)
{
    auto taken = std::move(handlers);
    handlers.clear();
    for (auto& handler : taken) {
        if (handler && *handler)
            (*handler)(job);
        handler.reset();
    }
}

} // namespace

// ---- the pools ---------------------------------------------------------------

void AlertingWorker::startScriptConditions()
{
    const std::shared_ptr<IScriptLibrary> scripting = m_needs.scriptLibrary.get();
    if (!scripting) {
        VRLOG_ERROR("no worker \"{}\" has been found, can't initialize script result condition pool, will ignore "
                    "conditionUid {}",
                    Corvanta::Common::WORKER_SCR, ScriptResultTypeUid);
    } else {
        // The agent's own temporary folder (private, under the data folder)
        // rather than the machine's shared one.
        makeScriptConditionPools(scripting->scriptLib(), Utils::getTempDir());
    }
    makeNotificationSilencers();
}

void AlertingWorker::makeScriptConditionPools(
    std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> library, const std::string& tempParent)
{
    VRLOG_INFO("create script results condition pool");
    // Scripts and their outputs go into a folder only this user can enter.
    const std::string folder = mac_process_executor::privateFolder(tempParent);
    m_scriptResultPool = std::make_shared<runner_pool>(library, folder);
    m_compoundScriptPool = std::make_shared<runner_pool>(library, folder);
}

void AlertingWorker::makeNotificationSilencers(
    std::shared_ptr<Corvanta::AgentLib::Core::NotificationSilencer::storage> storage)
{
    m_notificationSilencerStorage =
        storage ? std::move(storage)
                : std::make_shared<Corvanta::AgentLib::Core::NotificationSilencer_storage_QSettings>();
    m_notificationSilencers.clear();
    m_notificationSilencers[ScriptResultTypeUid] = std::make_shared<Corvanta::AgentLib::Core::NotificationSilencer>(
        m_notificationSilencerStorage, SilenceMs, m_options.clock);
}

AlertingWorker::ScriptExecutorFactory AlertingWorker::scriptResultExecutorFactory()
{
    // The pool is read when an executor is made, so the factory follows a
    // pool made after it.
    return [this](const std::string& configUid) -> std::shared_ptr<
                                                    Corvanta::AgentLib::AsyncConditionScripts::platform_process_executor> {
        return std::make_shared<mac_process_executor>(
            configUid, m_scriptResultPool.get(),
            [this](const std::string& runAs, const std::string& name) { return conditionScriptAccount(runAs, name); });
    };
}

std::string AlertingWorker::conditionScriptAccount(const std::string& runAs, const std::string& actionName) const
{
    if (!m_options.credentials)
        return std::string();
    // The same request as a scripting job's: the credential of that id, for
    // running a script.
    const std::unique_ptr<Corvanta::AgentLib::Credentials::Credential> credential =
        m_options.credentials->fetchCredentials(runAs, actionName, "Run script", "no authorization");
    if (!credential) {
        VRLOG_WARN("Failed to retrieve credentials from server.");
        return std::string();
    }
    return credential->username();
}

AlertingWorker::ScriptExecutorFactory AlertingWorker::compoundExecutorFactory()
{
    std::shared_ptr<ScriptPool> pool = m_compoundScriptPool;
    return [this, pool](const std::string& configUid) -> std::shared_ptr<
                                                    Corvanta::AgentLib::AsyncConditionScripts::platform_process_executor> {
        return std::make_shared<mac_process_executor>(
            configUid, pool.get(),
            [this](const std::string& runAs, const std::string& name) { return conditionScriptAccount(runAs, name); });
    };
}

// ---- compound-condition script runner -----------------------------------------

void AlertingWorker::AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>& conditions)
{
    if (!m_compoundScriptPool)
        return;
    for (const auto& condition : conditions) {
        if (!condition)
            continue;
        const std::string& key = condition->m_data.configUid();
        if (m_compoundScriptPool->find(key))
            m_compoundScriptPool->deactivate(key);
        // A new evaluation starts: results kept from an earlier one are stale.
        m_compoundHeldOutputs.erase(key);
    }
    m_compoundScriptPool->configure(conditions, compoundExecutorFactory());
}

void AlertingWorker::RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>& conditions)
{
    if (!m_compoundScriptPool)
        return;
    for (const auto& condition : conditions) {
        if (!condition)
            continue;
        const std::string& key = condition->m_data.configUid();
        if (m_compoundScriptPool->find(key))
            m_compoundScriptPool->deactivate(key);
        m_compoundHeldOutputs.erase(key);
    }
}

bool AlertingWorker::isConditionScriptCompleted(const std::string& configUid) const
{
    const auto status = m_compoundScriptPool ? m_compoundScriptPool->find(configUid) : nullptr;
    return !status || status->m_completed != 0;
}

bool AlertingWorker::isConditionScriptStarted(const std::string& configUid) const
{
    const auto status = m_compoundScriptPool ? m_compoundScriptPool->find(configUid) : nullptr;
    return status && status->m_runs != 0;
}

bool AlertingWorker::compoundScriptPass(std::vector<Corvanta::Alerting::ConditionOutput>& outputs,
                                        const std::string& configUid)
{
    if (!m_compoundScriptPool)
        return false;
    std::set<std::string> dormant;
    std::set<std::string> removed;
    const auto onTriggered = [this, &outputs, &configUid](const condition_status& status, ScriptOutputs& triggered) {
        const auto& condition = *status.condition;
        const std::string& key = condition.m_data.configUid();
        // Results of another sub-condition wait for that one's own call: the
        // pool hands them over only once.
        std::vector<Corvanta::Alerting::ConditionOutput>& into =
            key == configUid ? outputs : m_compoundHeldOutputs[key];
        VRLOG_DEBUG("{} is triggered", key);
        for (auto& output : triggered) {
            if (!output)
                continue;
            Corvanta::Alerting::ConditionOutput record;
            record.configUid = key;
            record.conditionUid = condition.m_data.conditionUid;
            record.message = condition.m_data.displayName;
            if (record.message.empty())
                record.message = output->actionName;
            if (record.message.empty()) {
                record.message = key;
                VRLOG_ERROR("The condition {} doesn't have a displayName nor action with the script name", key);
            }
            record.localizedMessage = std::move(output->message);
            into.push_back(std::move(record));
        }
        triggered.clear();
    };
    const auto onError = [this](const condition_status& status, ScriptOutputs& failed) {
        reportEvaluationFailure(status, failed, QStringLiteral("EVALUATION_FAILURE"));
    };
    const auto onReset = [](const condition_status&, ScriptOutputs&) {
        VRLOG_DEBUG("Not used for compound conditions.");
    };
    m_compoundScriptPool->update_status(dormant, removed, onTriggered, onError, onReset);
    const auto held = m_compoundHeldOutputs.find(configUid);
    if (held != m_compoundHeldOutputs.end()) {
        for (auto& record : held->second)
            outputs.push_back(std::move(record));
        m_compoundHeldOutputs.erase(held);
    }
    for (const auto& key : dormant)
        VRLOG_ERROR("Error retrieving script from server. Will attempt to run the script for {} at the next expected "
                    "interval.",
                    key);
    for (const auto& key : removed) {
        VRLOG_INFO("{} has been deleted", key);
        m_compoundHeldOutputs.erase(key);
    }
    return true;
}

// ---- evaluation failures ------------------------------------------------------

std::string AlertingWorker::silencerKey(const std::string& statusKey)
{
    // The status key holds the whole script in Base64: far too long, and not
    // a settings key of its own; its digest is.
    return CommonUtils::toHex(CommonUtils::sha256(statusKey));
}

void AlertingWorker::reportEvaluationFailure(const ScriptStatus& status, ScriptOutputs& outputs,
                                             const QString& activityStatus)
{
    if (!status.condition) {
        outputs.clear();
        return;
    }
    const auto& condition = *status.condition;
    const std::string& configUid = condition.m_data.configUid();
    const std::string key = silencerKey(condition_status::key(status.action.get(), condition));
    const auto found = m_notificationSilencers.find(condition.m_data.conditionUid);
    const auto silencer = found == m_notificationSilencers.end() ? nullptr : found->second;
    if (silencer && !silencer->check(key, false)) {
        VRLOG_DEBUG("EVALUATION_FAILURE suppressed for condition {}", configUid);
        outputs.clear();
        return;
    }
    for (const auto& output : outputs) {
        if (output)
            postConditionActivity(configUid, QString::fromStdString(output->outputMsg), output->message,
                                  activityStatus);
    }
    if (silencer)
        silencer->silence(key);
    outputs.clear();
}

void AlertingWorker::postConditionActivity(const std::string& configUid, const QString& message,
                                           const LocalizedMessage& data, const QString& activityStatus)
{
    QJsonObject dataObject;
    writeLocalizedMessage(data, dataObject);
    const QByteArray payload = PayloadComposer::instance().composeActivityPayload(
        QStringLiteral("CONDITION"), message, QStringLiteral("INFORMATION"), activityStatus, false, dataObject);
    const auto http = net();
    if (!http) {
        VRLOG_ERROR("no HTTP worker: {} activity {} is not sent", configUid, activityStatus.toStdString());
        return;
    }
    QPointer<AlertingWorker> self(this);
    const QString uid = QString::fromStdString(configUid);
    http->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, payload, QString::fromLatin1(ActivityPath),
        [self, uid, activityStatus](NetJobPtr job) {
            if (!self || (job && job->success))
                return;
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("a condition activity post")))
                return;
            qWarning().noquote() << uid << " activity " << activityStatus << " failed: jobID#" << (job ? job->id : 0)
                                 << BaseWorker::describeThreadContext(self.data());
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 10); }, -1, {});
}

// ---- pending jobs of script-result conditions ---------------------------------

void AlertingWorker::reconcileConditions_src(const std::vector<ConditionPtr>& conditions)
{
    if (!m_scriptResultPool)
        return;
    m_scriptResultPool->configure(conditions, scriptResultExecutorFactory());
    for (const auto& job : m_jobs_pending_reset) {
        if (!job || m_scriptResultPool->find(job->sourceConfigUid))
            continue;
        job->pendingSubmit = true;
        job->setStatusAndResult(VR_TRACER("CONDJOB"), "RESET", "SUCCESS");
        job->message = "condition was removed from policy";
        // Nothing is resumed through a job whose condition is gone.
        job->remediationCompletedHandlers.clear();
        job->resetHandlers.clear();
        writeStatusLine(*job);
    }
    m_jobs_pending_actionset.remove_if(
        [this](const auto& job) { return !job || !m_scriptResultPool->find(job->sourceConfigUid); });
}

void AlertingWorker::onScriptConditionReset(const ScriptStatus& status, ScriptOutputs& outputs)
{
    if (!status.condition || !isClosedLoop(*status.condition))
        return;
    const auto& condition = *status.condition;
    std::shared_ptr<Corvanta::AgentLib::Core::ActionOutput> first;
    for (const auto& output : outputs) {
        if (output) {
            first = output;
            break;
        }
    }
    if (!first)
        return;
    const std::string& key = condition.m_data.configUid();
    const std::int64_t at = Corvanta::AgentLib::ConditionFigures::deadlineNs(
        first->startTime, condition.m_resetSettings.resetIfNotPresentSeconds);
    for (const auto& job : m_jobs_pending_reset) {
        if (!job || job->sourceConfigUid != key)
            continue;
        const char* reason = "as scheduled before";
        if (at < job->resetDeadline) {
            job->resetDeadline = at;
            reason = "by resetIfNotPresentSeconds";
        }
        VRLOG_DEBUG("local {}, sourceConfigUid {}: closed loop condition status is NOT TRIGGERED, expires at {} {}",
                    job->getUid(), job->sourceConfigUid, localTime(job->resetDeadline), reason);
    }
}

void AlertingWorker::expirePendingJobs()
{
    for (const auto& job : m_jobs_pending_reset) {
        if (job)
            checkPendingResetJob(job);
    }
    m_jobs_pending_reset.remove_if([](const auto& job) {
        if (job && job->getResult().empty())
            return false;
        if (job)
            VRLOG_INFO("Job completion expected, removing: local {}, sourceConfigUid {}: removed", job->getUid(),
                       job->sourceConfigUid);
        return true;
    });
    const std::int64_t now = m_options.clock->nowMs() / 1000;
    m_jobs_pending_actionset.remove_if([now](const auto& job) {
        if (!job)
            return true;
        if (now <= job->createTime + 86400)
            return false;
        VRLOG_INFO("Job actionset completion was lost: purging local {}, sourceConfigUid {}: force actionset complete "
                   "(has been waiting too long)",
                   job->getUid(), job->sourceConfigUid);
        runHandlersOnce(job->remediationCompletedHandlers, *job);
        return true;
    });
}

void AlertingWorker::checkPendingResetJob(const std::shared_ptr<Corvanta::AgentLib::Core::Job>& job)
{
    std::string note;
    if (job->getResult().empty()) {
        const std::int64_t now = m_options.clock->nowMs() * 1000000LL;
        if (job->resetDeadline <= now) {
            job->setStatus(VR_TRACER("CONDJOB"), "RESET");
            note += ", jobStatus=" + job->getStatus();
        }
        if (job->getStatus() == "RESET") {
            runHandlersOnce(job->resetHandlers, *job);
            job->setResult(VR_TRACER("CONDJOB"), "SUCCESS");
            note += ", jobResult=" + job->getResult();
        }
    }
    // A reset job is reported once more; a triggered one while its send
    // mark is set.
    if (!job->getResult().empty()) {
        note += ", completed";
        job->pendingSubmit = true;
    }
    if (job->pendingSubmit) {
        m_completedPendingJobs.append(QJsonObject(
            Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(job->toJson().dump())).object()));
        note += ", to payload";
        job->pendingSubmit = false;
    }
    writeStatusLine(*job);
    if (!note.empty())
        VRLOG_DEBUG("local {}, sourceConfigUid {}: {}", job->getUid(), job->sourceConfigUid, note);
}

// ---- the script-result pass -----------------------------------------------------

void AlertingWorker::checkConditionsConfigForJobs_src()
{
    if (!m_scriptResultPool)
        return;
    std::set<std::string> dormant;
    std::set<std::string> removed;
    m_scriptResultPool->update_status(
        dormant, removed,
        [this](const condition_status& status, ScriptOutputs& outputs) { onScriptConditionTriggered(status, outputs); },
        [this](const condition_status& status, ScriptOutputs& outputs) {
            reportEvaluationFailure(status, outputs, QStringLiteral("EVALUATION_FAILURE"));
        },
        [this](const condition_status& status, ScriptOutputs& outputs) { onScriptConditionReset(status, outputs); });
    for (const auto& key : dormant) {
        LocalizedMessage message;
        message.key = "agent_cond_script_error";
        message.addParam("conditionConfigUid", key);
        message.addParam("output_message", ScriptErrorText);
        // The activity's own text says what happened to the script: one that
        // terminated is not retried at the next interval.
        const char* text = ScriptErrorText;
        const auto status = m_scriptResultPool->find(key);
        if (status && status->condition) {
            message.addParam("condition_name", displayOrName(*status->condition));
            message.addParam("script_name", status->action && status->action->hasScript() ? status->action->script.name
                                                                                         : "unknown script name");
            if (status->state == Corvanta::AgentLib::AsyncConditionScripts::TERMINATED)
                text = ScriptTerminatedText;
            message.addParam("output_message", text);
        } else {
            message.addParam("output_message", ScriptErrorText);
        }
        postConditionActivity(key, QString::fromLatin1(text), message, QStringLiteral("EVALUATION_FAILURE"));
    }
}

void AlertingWorker::onScriptConditionTriggered(const ScriptStatus& status, ScriptOutputs& outputs)
{
    if (!status.condition) {
        outputs.clear();
        return;
    }
    const auto& condition = *status.condition;
    const std::string& configUid = condition.m_data.configUid();
    const std::string key = condition_status::key(status.action.get(), condition);
    const std::int64_t nowMs = m_options.clock->nowMs();
    const auto bySource = [&key](const auto& job) { return job && job->sourceIdentifier == key; };
    for (const auto& output : outputs) {
        if (!output)
            continue;
        std::shared_ptr<Corvanta::AgentLib::Core::Job> job;
        auto it = std::find_if(m_jobs_pending_reset.begin(), m_jobs_pending_reset.end(), bySource);
        if (it != m_jobs_pending_reset.end()) {
            job = *it;
        } else {
            it = std::find_if(m_jobs_pending_actionset.begin(), m_jobs_pending_actionset.end(), bySource);
            if (it != m_jobs_pending_actionset.end()) {
                job = *it;
                m_jobs_pending_reset.push_back(job);
            }
        }
        const bool updated = job != nullptr;
        if (updated) {
            job->setResult(VR_TRACER("CONDJOB"), "");
            job->pendingSubmit = true;
        } else {
            job = std::make_shared<Corvanta::AgentLib::Core::Job>(VR_TRACER("CONDJOB"), output->jobUid);
            m_jobs_pending_reset.push_back(job);
            job->jobType = "CONDITION";
            job->sourceUid = condition.m_data.conditionUid;
            job->sourceName = displayOrName(condition);
            job->sourceConfigUid = configUid;
            job->sourceIdentifier = key;
            job->activityStatus.clear();
            job->setStatusAndResult(VR_TRACER("CONDJOB"), "TRIGGERED", "");
            job->jobMessage.clear();
            job->internal = false;
            job->errorMessage.clear();
            job->createTime = nowMs / 1000;
            job->content = output->toJson().dump();
            job->dataMessage = output->message;
            writeStatusLine(*job);
        }
        if (status.reset_handler && job->resetHandlers.empty())
            job->resetHandlers.push_back(status.reset_handler);
        job->message += "; " + output->outputMsg;
        const std::int64_t lifetime = isClosedLoop(condition) ? 31536000 : condition.m_resetSettings.resetThreshold;
        job->resetDeadline = Corvanta::AgentLib::ConditionFigures::deadlineNs(job->createTime, lifetime);
        VRLOG_DEBUG("local {}, sourceConfigUid {}: {} j.jobStatus={}, pending reset, expires {}", job->getUid(),
                    job->sourceConfigUid, updated ? "updated" : "added", job->getStatus(),
                    localTime(job->resetDeadline));
    }
    outputs.clear();

    const QString uid = QString::fromStdString(configUid);
    const QJsonObject entry =
        m_policy.entries.value(uid).toObject();
    if (!startActionSetIfNeeded(entry, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC), uid))
        return;
    for (const auto& job : m_jobs_pending_reset) {
        if (!bySource(job))
            continue;
        if (status.remediation_handler && job->remediationCompletedHandlers.empty())
            job->remediationCompletedHandlers.push_back(status.remediation_handler);
        m_jobs_pending_actionset.push_back(job);
        VRLOG_DEBUG("local {}, sourceConfigUid {}: pending actionset complete", job->getUid(), job->sourceConfigUid);
    }
}

bool AlertingWorker::updateScriptConditionJobFromServer(const QJsonObject& serverJob)
{
    if (!m_scriptResultPool)
        return true; // the server list routes these jobs here only while the pool exists
    const std::string jobUid = serverJob.value(QStringLiteral("jobUid")).toString().toStdString();
    const std::string configUid = serverJob.value(QStringLiteral("sourceConfigUid")).toString().toStdString();
    const std::string identifier = serverJob.value(QStringLiteral("sourceIdentifier")).toString().toStdString();
    const std::string jobStatus = serverJob.value(QStringLiteral("jobStatus")).toString().toStdString();
    std::string notes;

    std::shared_ptr<Corvanta::AgentLib::Core::Job> job;
    for (const auto& candidate : m_jobs_pending_reset) {
        if (candidate && (candidate->getUid() == jobUid ||
                          (candidate->sourceConfigUid == configUid && candidate->sourceIdentifier == identifier))) {
            job = candidate;
            break;
        }
    }
    if (job) {
        if (job->getUid().empty())
            job->setUid(VR_TRACER("CONDJOB"), jobUid);
        if (!serverJob.contains(QStringLiteral("jobResult")))
            job->setStatus(VR_TRACER("CONDJOB"), jobStatus);
        else
            job->setStatusAndResult(VR_TRACER("CONDJOB"), jobStatus,
                                    serverJob.value(QStringLiteral("jobResult")).toString().toStdString());
        writeStatusLine(*job);
        notes += "updated by server request";
    } else {
        const QByteArray text = QJsonDocument(serverJob).toJson(QJsonDocument::Compact);
        job = std::make_shared<Corvanta::AgentLib::Core::Job>(
            VR_TRACER("CONDJOB"), Corvanta::Common::readJson(text.toStdString(), "condition job"));
        // The server knows this job already.
        job->pendingSubmit = false;
        m_jobs_pending_reset.push_back(job);
        notes += "added by server request";
    }

    // Both checks below may fail; the job is marked once.
    bool marked = false;
    const auto notFound = [&job, &notes, &marked] {
        if (marked)
            return;
        marked = true;
        job->setStatus(VR_TRACER("CONDJOB"), "RESET");
        // No script-condition status is resumed through this job.
        job->remediationCompletedHandlers.clear();
        job->resetHandlers.clear();
        job->message += "; condition is not found in the policy";
        notes += "; condition is not found in the policy";
        writeStatusLine(*job);
    };
    if (!m_scriptResultPool->sync_job_status(*job))
        notFound();
    if (job->getResult().empty()) {
        const auto status = m_scriptResultPool->find(configUid);
        if (!status || !status->condition) {
            notFound();
        } else {
            const auto& condition = *status->condition;
            // The agent writes milliseconds; the server's list holds seconds.
            std::int64_t created = job->createTime;
            if (created >= 1000000000000LL)
                created /= 1000;
            job->resetDeadline =
                Corvanta::AgentLib::ConditionFigures::deadlineNs(created, condition.m_resetSettings.resetThreshold);
            if (isClosedLoop(condition) && status->m_runs != 0 &&
                status->state == Corvanta::AgentLib::AsyncConditionScripts::NOT_TRIGGERED) {
                job->resetDeadline = Corvanta::AgentLib::ConditionFigures::deadlineNs(
                    created, condition.m_resetSettings.resetIfNotPresentSeconds);
                notes += "; detected TRIGGERED->NOT_TRIGGERED, is closed loop, expiration set by "
                         "ResetIfNotPresentThreshold";
            }
            notes += "; expires " + localTime(job->resetDeadline);
        }
    }
    VRLOG_DEBUG("local {}, sourceConfigUid {}: {}, j.jobStatus={}, j.GetResult()={}", job->getUid(),
                job->sourceConfigUid, notes, job->getStatus(), job->getResult());
    return true;
}
