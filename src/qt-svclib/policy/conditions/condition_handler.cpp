#include "qt-svclib/policy/conditions/condition_handler.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/translations/localized_message.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "base/clock.h"
#include "logging/tracer.h"

#include <QJsonValue>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

namespace Corvanta::Conditions {

namespace {

constexpr std::int64_t kMillisecondsFrom = 1000000000000LL; // 10^12

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::int64_t jobTime(time_point t) { return t / 1000000 + 1; }

time_point timeFromJob(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (!std::isfinite(number) || number < 0 || number > 9.2e18)
        return 0;
    const auto whole = static_cast<std::int64_t>(number);
    if (whole < kMillisecondsFrom)
        return AgentLib::ConditionFigures::addSecondsNs(0, whole);
    const time_point seconds = AgentLib::ConditionFigures::addSecondsNs(0, whole / 1000);
    const std::int64_t rest = (whole % 1000) * 1000000;
    return seconds > std::numeric_limits<time_point>::max() - rest ? seconds : seconds + rest;
}

time_point nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Common::Clock::instance().now().time_since_epoch())
        .count();
}

ConditionMet::ConditionMet(time_point created, const AgentLib::Condition& source, std::wstring name)
    : condition(std::make_shared<AgentLib::Condition>(source)), createTime(created), programName(std::move(name))
{
}

bool ConditionMet::IsResetDue(time_point now) const
{
    if (resetRequested)
        return true;
    if (!triggered || !condition)
        return false;
    return AgentLib::ConditionFigures::addSecondsNs(updateTime, condition->m_resetSettings.resetThreshold) < now;
}

void logConditionJob(const QJsonObject& job, const char* file, int line)
{
    CommonUtils::jobStatusLine(job.value("jobUid").toString().toStdString(),
                               job.value("sourceName").toString().toStdString(),
                               job.value("jobStatus").toString().toStdString(),
                               job.value("jobResult").toString().toStdString(), makeTracer(file, line, "CONDJOB"));
}

void ConditionHandler::CreateResetJob(time_point now, const ConditionPtr& condition, const ConditionMetPtr& met,
                                      QJsonArray& jobs)
{
    if (!met || !condition || met->jobUid.empty())
        return;
    const auto& data = condition->m_data;
    const QString name = QString::fromStdString(data.conditionName);
    QJsonObject job;
    job["jobUid"] = QString::fromStdString(met->jobUid);
    job["jobType"] = "CONDITION";
    job["createTime"] = static_cast<qint64>(
        jobTime(AgentLib::ConditionFigures::addSecondsNs(met->updateTime, condition->m_resetSettings.resetThreshold)));
    job["sourceName"] = "";
    job["sourceConfigUid"] = QString::fromStdString(data.configUid());
    job["sourceUid"] = QString::fromStdString(data.conditionUid);
    job["sourceIdentifier"] = "";
    job["updateTime"] = static_cast<qint64>(jobTime(now));
    job["jobStatus"] = "RESET";
    job["jobResult"] = "SUCCESS";
    job["message"] = QStringLiteral("Reset condition: '%1'").arg(name);
    LocalizedMessage message;
    message.key = "agent_condition_reset_condition";
    message.addParam("condition_name", data.conditionName);
    QJsonObject dataObject;
    writeLocalizedMessage(message, dataObject);
    job["data"] = dataObject;
    job["content"] = "";
    job["resultContent"] = QJsonObject{{"errorMessage", ""}};
    logConditionJob(job, __FILE__, __LINE__);
    jobs.append(job);
}

ConditionMetList::iterator ConditionHandler::FindConditionMet(ConditionMetList& list, const ConditionPtr& condition,
                                                              const std::wstring& programName)
{
    if (!condition)
        return list.end();
    const std::string& key = condition->m_data.configUid();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const ConditionMetPtr& met = *it;
        if (!met || !met->condition)
            continue;
        if (!programName.empty() && !CommonUtils::wildcardMatchW(met->programName, programName))
            continue;
        if (met->condition->m_data.configUid() == key)
            return it;
    }
    return list.end();
}

QJsonObject ConditionHandler::CreateActionSetJob(time_point now, std::int32_t nodeId, const ConditionPtr& condition)
{
    if (!condition)
        return {};
    const QJsonObject& actionSet = condition->m_data.actionDescription;
    const QJsonArray actions = actionSet.value("actions").toArray();
    const QJsonArray scripts = actionSet.value("scripts").toArray();
    if (actions.isEmpty() && scripts.isEmpty())
        return {};
    QStringList names;
    for (const QJsonValue& action : actions)
        names << action.toObject().value("actionName").toString();
    for (const QJsonValue& script : scripts) {
        const QJsonObject object = script.toObject();
        if (object.contains("scriptName"))
            names << object.value("scriptName").toString();
    }
    const QString list = names.join(", ");
    QJsonObject job;
    job["jobUid"] = QString::fromStdString(CommonUtils::randomGuid());
    job["nodeId"] = nodeId;
    job["jobType"] = "CONDITION_ACTIONSET";
    job["jobStatus"] = "START_REQUESTED";
    job["createTime"] = static_cast<qint64>(jobTime(now));
    job["updateTime"] = static_cast<qint64>(jobTime(now));
    job["appUserId"] = 0;
    job["sourceUid"] = QString::fromStdString(condition->m_data.configUid());
    job["message"] = QStringLiteral("Condition actions: %1").arg(list);
    LocalizedMessage message;
    message.key = "agent_cond_actions";
    message.addParam("action_names", list.toStdString());
    QJsonObject dataObject;
    writeLocalizedMessage(message, dataObject);
    job["data"] = dataObject;
    job["content"] = actionSet;
    logConditionJob(job, __FILE__, __LINE__);
    return job;
}

ConditionMetPtr ConditionHandler::CreateConditionMetFromJob(const QJsonObject& job, const std::wstring& programName,
                                                            const ConditionPtr& condition)
{
    if (programName.empty() || job.isEmpty() || !condition)
        return nullptr;
    auto met = std::make_shared<ConditionMet>(timeFromJob(job.value("createTime")), *condition, programName);
    met->updateTime = timeFromJob(job.value("updateTime"));
    met->triggered = true;
    met->jobUid = job.value("jobUid").toString().toStdString();
    if (job.value("jobStatus").toString() == "RESET")
        met->resetRequested = true;
    else if (met->IsResetDue(nowNs()))
        met->resetRequested = true;
    return met;
}

void ConditionHandlerRegistry::registerConditionHandler(const std::string& typeUid, ConditionHandlerPtr handler)
{
    handlers_[lowerCase(typeUid)] = std::move(handler);
}

ConditionHandlerPtr ConditionHandlerRegistry::findConditionHandler(const std::string& typeUid) const
{
    const auto it = handlers_.find(lowerCase(typeUid));
    return it == handlers_.end() ? nullptr : it->second;
}

void ConditionHandlerRegistry::evaluateMaintenanceModeForAll()
{
    for (auto& [key, handler] : handlers_) {
        if (handler)
            handler->EvaluateMaintenanceMode();
    }
}

} // namespace Corvanta::Conditions
