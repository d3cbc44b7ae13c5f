// The met records of the process and daemon conditions: the condition
// handlers record what they find met; these steps trigger, close and reset
// them once per tick, and hold back conditions whose alerting delay has not
// passed since the agent started.

#include "agent-common/worker_keys.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/base/worker_manager.h"

#include <QDebug>
#include <QMetaObject>

#include <algorithm>

namespace {

Corvanta::Conditions::time_point nanos(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

void AlertingWorker::setTickTime(const QDateTime& tickTime)
{
    m_tickTime = tickTime.toUTC();
    m_tickTimePoint = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::milliseconds(tickTime.toMSecsSinceEpoch())));
}

std::shared_ptr<Corvanta::Conditions::ConditionHandler> AlertingWorker::findConditionHandler(
    const std::string& typeUid) const
{
    const auto it = m_conditionHandlers.find(typeUid);
    return it == m_conditionHandlers.end() ? nullptr : it->second;
}

bool AlertingWorker::checkStateExists(const Corvanta::Conditions::ConditionPtr& condition)
{
    if (!condition)
        return false;
    const auto handler = findConditionHandler(condition->m_data.conditionUid);
    return handler && handler->CheckStateExists(condition);
}

void AlertingWorker::notifyHandlersMaintenanceMode()
{
    for (const auto& entry : m_conditionHandlers)
        if (entry.second)
            entry.second->EvaluateMaintenanceMode();
}

void AlertingWorker::markClosedLoopResets(std::chrono::system_clock::time_point)
{
    const auto now = nanos(m_options.clock->now());
    for (const auto& met : m_conditionsMet) {
        if (!met || !met->triggered || !met->condition || met->condition->m_resetSettings.resetIfNotPresentSeconds == 0)
            continue;
        const auto handler = findConditionHandler(met->condition->m_data.conditionUid);
        if (!handler || handler->CheckStateExists(met->condition))
            continue;
        const std::int64_t elapsed = (now - met->updateTime) / 1000000000LL;
        if (elapsed > met->condition->m_resetSettings.resetIfNotPresentSeconds) {
            VRLOG_INFO("Resetting closed loop condition: {}", met->condition->m_data.configUid());
            met->resetRequested = true;
        }
    }
}

void AlertingWorker::createResetJobsForMetConditions(std::chrono::system_clock::time_point tick, QJsonArray& jobs)
{
    const auto now = nanos(m_options.clock->now());
    for (auto it = m_conditionsMet.begin(); it != m_conditionsMet.end();) {
        const auto met = *it;
        bool due = met && met->resetRequested;
        if (met && !due && met->triggered && met->condition)
            due = met->updateTime + met->condition->m_resetSettings.resetThreshold * 1000000000LL < now;
        if (!met)
            due = true; // an empty record is of no use to anyone
        if (!due) {
            ++it;
            continue;
        }
        if (met->condition)
            if (const auto handler = findConditionHandler(met->condition->m_data.conditionUid))
                handler->CreateResetJob(nanos(tick), met->condition, met, jobs);
        it = m_conditionsMet.erase(it);
    }
}

void AlertingWorker::checkUptimeDelay(std::chrono::system_clock::time_point tick)
{
    const qint64 uptime = std::max<qint64>(0, (m_options.clock->nowMs() - m_startTime.toMSecsSinceEpoch()) / 60000);
    std::vector<std::shared_ptr<Corvanta::Conditions::ConditionHandler>> used;
    for (const auto& condition : m_conditions) {
        if (!condition || !condition->m_data.enabled)
            continue;
        const std::string& uid = condition->m_data.conditionUid;
        const bool delayedKind = uid == "9b62b476-38d0-45d5-8572-55a31091b392" ||
                                 uid == "44ee32f7-403a-4583-a821-6ab0c9453cdd" ||
                                 uid == "43149a01-8f9f-4ffe-a652-12328002ef15" ||
                                 uid == "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068";
        const bool hasRecord = std::any_of(condition->m_StateChangeConditions.begin(),
                                           condition->m_StateChangeConditions.end(),
                                           [](const auto& record) { return record != nullptr; });
        const qint64 delay = condition->m_data.alertingDelay;
        if (delayedKind && hasRecord && delay != 0 && uptime < delay) {
            VRLOG_INFO("System Uptime Delay of {} minutes for condition {}, {} minutes left", delay, uid,
                       delay - uptime);
            continue;
        }
        const auto handler = findConditionHandler(uid);
        if (!handler)
            continue;
        handler->CheckAndGenerateMetOneIfNeeded(nanos(tick), condition, m_conditionsMet);
        if (std::find(used.begin(), used.end(), handler) == used.end())
            used.push_back(handler);
    }
    for (const auto& handler : used)
        handler->NotifyConditionEvaluationTickEnded(nanos(tick));
}

void AlertingWorker::triggerMetConditions(std::chrono::system_clock::time_point tick, QJsonArray& jobs)
{
    for (const auto& met : m_conditionsMet) {
        if (!met || met->triggered || !met->condition)
            continue;
        const auto handler = findConditionHandler(met->condition->m_data.conditionUid);
        if (!handler || !handler->ShouldTriggerConditionMet(met))
            continue;
        met->triggered = true;
        met->updateTime = nanos(m_options.clock->now());
        qDebug() << "Trigger condition: " << QString::fromStdString(met->condition->m_data.conditionName);
        jobs.append(handler->GenerateJobContent(nanos(tick), met->condition, met));
        if (met->condition->m_data.actionDescription.isEmpty())
            continue;
        const QJsonObject actionSet = handler->CreateActionSetJob(nanos(tick), m_nodeId, met->condition);
        if (actionSet.isEmpty())
            continue;
        if (const auto scripting = m_needs.scriptingJobs.get())
            scripting->addQueuedJob(actionSet);
    }
}
