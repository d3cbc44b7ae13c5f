#include "qt-svclib/policy/conditions/program_state_condition_handler.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "logging/vr_log.h"

#include <QDebug>

#include <array>

namespace Corvanta::Conditions {

AgentLib::StateChangeCondition* GetStateChangeCondition(const AgentLib::Condition& condition)
{
    static const std::array<const char*, 6> uids = {
        "43149a01-8f9f-4ffe-a652-12328002ef15", "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068",
        "9b62b476-38d0-45d5-8572-55a31091b392", "44ee32f7-403a-4583-a821-6ab0c9453cdd",
        "347443f1-c019-423c-8ab0-2f8ece3908d6", "69a87e2e-9115-4a83-bad2-3d10cbd03dee"};
    for (const char* uid : uids) {
        if (!AgentLib::sameTypeUid(condition.m_data.conditionUid, uid))
            continue;
        // Whichever of the six members the reader filled for this type.
        for (const auto& member : condition.m_StateChangeConditions) {
            if (member)
                return member.get();
        }
        return nullptr;
    }
    return nullptr;
}

void ProgramStateConditionHandler::CheckDurationAndAddConditionMet(ConditionMetList& conditionsMet, time_point now,
                                                                   const ConditionPtr& condition,
                                                                   const Program& program)
{
    const std::wstring name = CommonUtils::widen(program.first);
    auto fresh = std::make_shared<ConditionMet>(now, *condition, name);
    const AgentLib::StateChangeCondition* state = GetStateChangeCondition(*condition);
    if (!state) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return;
    }
    const bool listed = FindConditionMet(conditionsMet, condition, name) != conditionsMet.end();
    if (state->duration == 0) {
        if (!listed)
            conditionsMet.push_back(fresh);
        return;
    }
    const auto pending = FindConditionMet(durationConditionsMet, condition, name);
    if (pending == durationConditionsMet.end()) {
        qDebug() << "Duration waiting created for program_state_change_condition met"
                 << QString::fromStdString(program.first);
        fresh->triggered = true;
        fresh->updateTime = now;
        durationConditionsMet.push_back(fresh);
        return;
    }
    const std::int64_t elapsedMinutes = (now - (*pending)->createTime) / 60000000000LL;
    if (state->duration > elapsedMinutes) {
        qDebug() << "Duration not exceeded for program_state_change_condition met"
                 << QString::fromStdString(program.first);
        (*pending)->triggered = true;
        (*pending)->updateTime = now;
        return;
    }
    qDebug() << "Duration exceeded for program_state_change_condition met" << QString::fromStdString(program.first);
    if (!listed)
        conditionsMet.push_back(fresh);
}

void ProgramStateConditionHandler::RemoveDurationConditionMet(const ConditionPtr& condition,
                                                              const std::string& programName)
{
    const std::wstring pattern = CommonUtils::widen(programName);
    for (auto it = durationConditionsMet.begin(); it != durationConditionsMet.end(); ++it) {
        const ConditionMetPtr& met = *it;
        if (!met || !met->condition || met->condition->m_data.configUid() != condition->m_data.configUid())
            continue;
        if (!programName.empty() && !CommonUtils::wildcardMatchNoCaseW(met->programName, pattern))
            continue;
        const ConditionMetPtr found = met;
        durationConditionsMet.remove(found);
        return;
    }
}

QJsonObject ProgramStateConditionHandler::CreateTriggeredJob(time_point now, const ConditionPtr& condition,
                                                             const ConditionMetPtr& met)
{
    const std::string uid = CommonUtils::randomGuid();
    met->jobUid = uid;
    QJsonObject job;
    job["jobUid"] = QString::fromStdString(uid);
    job["jobType"] = "CONDITION";
    job["createTime"] = static_cast<qint64>(jobTime(met->createTime));
    job["sourceName"] = "";
    job["sourceConfigUid"] = QString::fromStdString(condition->m_data.configUid());
    job["sourceUid"] = QString::fromStdString(condition->m_data.conditionUid);
    job["sourceIdentifier"] = "";
    job["updateTime"] = static_cast<qint64>(jobTime(now));
    job["jobStatus"] = "TRIGGERED";
    logConditionJob(job, __FILE__, __LINE__);
    return job;
}

void ProgramStateConditionHandler::NotifyConditionEvaluationTickEnded(time_point tickTime)
{
    for (auto it = durationConditionsMet.begin(); it != durationConditionsMet.end();) {
        const ConditionMetPtr& met = *it;
        if (met && met->updateTime == tickTime) {
            ++it;
            continue;
        }
        if (met)
            qDebug() << "Removing unmet duration condition: " << QString::fromStdWString(met->programName)
                     << " UID: " << QString::fromStdString(met->condition ? met->condition->m_data.conditionUid : "");
        it = durationConditionsMet.erase(it);
    }
}

ConditionMetPtr ProgramStateConditionHandler::RestoreConditionMetFromJob(const QJsonObject& job,
                                                                         const ConditionPtr& condition)
{
    const QJsonObject params =
        job.value("data").toObject().value("message").toObject().value("params").toObject();
    if (params.isEmpty())
        return nullptr;
    const std::wstring name = params.value(ProgramNameKey()).toString().toStdWString();
    if (name.empty())
        return nullptr;
    return CreateConditionMetFromJob(job, name, condition);
}

} // namespace Corvanta::Conditions
