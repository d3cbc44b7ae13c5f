#include "qt-svclib/policy/conditions/daemon_state_condition_handler.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/translations/localized_message.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "logging/vr_log.h"

#include <QDateTime>

namespace Corvanta::Conditions {

namespace {

constexpr char kLinuxDaemon[] = "43149a01-8f9f-4ffe-a652-12328002ef15";
constexpr char kMacDaemon[] = "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068";

enum State : int { STARTED = 1, STOPPED = 2, EXIST = 3, NOTEXIST = 4, DISABLED = 5 };

const std::wstring* firstMatching(const std::set<std::wstring>& names, const std::wstring& pattern)
{
    for (const std::wstring& name : names) {
        if (CommonUtils::wildcardMatchW(name, pattern))
            return &name;
    }
    return nullptr;
}

} // namespace

DaemonStateConditionHandler::DaemonStateConditionHandler(DatasetRows rows) : rows_(std::move(rows)) {}

bool DaemonStateConditionHandler::IsHandledConditionType(const std::string& conditionUid) const
{
    return AgentLib::sameTypeUid(conditionUid, kLinuxDaemon) || AgentLib::sameTypeUid(conditionUid, kMacDaemon);
}

QString DaemonStateConditionHandler::GetDaemonDataspecName(const AgentLib::Condition& condition)
{
    if (AgentLib::sameTypeUid(condition.m_data.conditionUid, kLinuxDaemon))
        return QStringLiteral("linuxDaemon");
    if (AgentLib::sameTypeUid(condition.m_data.conditionUid, kMacDaemon))
        return QStringLiteral("macDaemon");
    return QStringLiteral("unknown");
}

DaemonInfo DaemonStateConditionHandler::GetDaemonInfo(const QString& dataspecName) const
{
    DaemonInfo info;
    const QJsonArray rows = rows_ ? rows_(dataspecName) : QJsonArray();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const std::wstring name = row.value("name").toString().trimmed().toStdWString();
        const QString state = row.value("state").toString().trimmed().toLower();
        const QString startMode = row.value("startMode").toString().trimmed().toLower();
        info.existing.insert(name);
        if (state == "running")
            info.running.insert(name);
        if (startMode == "disabled")
            info.disabled.insert(name);
    }
    return info;
}

void DaemonStateConditionHandler::CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition,
                                                                 ConditionMetList& conditionsMet)
{
    if (!condition || !IsHandledConditionType(condition->m_data.conditionUid))
        return;
    const AgentLib::StateChangeCondition* change = GetStateChangeCondition(*condition);
    if (!change) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return;
    }
    DaemonInfo info = tickInfo(now, GetDaemonDataspecName(*condition));
    if (info.existing.empty()) {
        VRLOG_INFO("GetDaemonInfo returned empty existing daemon list");
        return;
    }
    m_disabledDaemons = info.disabled;

    const int state = change->state;
    const bool linux = AgentLib::sameTypeUid(condition->m_data.conditionUid, kLinuxDaemon);
    const bool metOnMatch = state == STARTED || state == EXIST || state == DISABLED;
    for (const std::wstring& pattern : change->names) {
        const auto listed = FindConditionMet(conditionsMet, condition, pattern);
        if (listed != conditionsMet.end() && (*listed)->triggered)
            continue;
        const std::string utf8 = CommonUtils::toUtf8(pattern);
        if ((state == STARTED || state == STOPPED) && change->ignoreIfServiceIsDisabled &&
            info.disabled.count(pattern)) {
            VRLOG_DEBUG("Skipping condition {} because service is disabled", condition->m_data.conditionUid);
            continue;
        }
        if (linux && (state == STOPPED || state == EXIST) && m_seenDaemons.count(pattern) &&
            !info.running.count(pattern))
            info.existing.insert(pattern);
        const std::set<std::wstring>& search = (state == EXIST || state == NOTEXIST)      ? info.existing
                                               : (state == STARTED || state == STOPPED) ? info.running
                                                                                          : info.disabled;
        if (const std::wstring* found = firstMatching(search, pattern)) {
            if (metOnMatch)
                CheckDurationAndAddConditionMet(conditionsMet, now, condition, Program(CommonUtils::toUtf8(*found), 0));
            else
                RemoveDurationConditionMet(condition, utf8);
            continue;
        }
        if (state == STOPPED) {
            if (firstMatching(info.existing, pattern))
                CheckDurationAndAddConditionMet(conditionsMet, now, condition, Program(utf8, 0));
            else
                RemoveDurationConditionMet(condition, utf8);
        } else if (state == NOTEXIST) {
            CheckDurationAndAddConditionMet(conditionsMet, now, condition, Program(utf8, 0));
        } else {
            RemoveDurationConditionMet(condition, utf8);
        }
    }
}

const DaemonInfo& DaemonStateConditionHandler::tickInfo(time_point now, const QString& dataspecName)
{
    if (now != m_tickInfoTime) {
        m_tickInfos.clear();
        m_tickInfoTime = now;
    }
    const auto cached = m_tickInfos.find(dataspecName);
    if (cached != m_tickInfos.end())
        return cached->second;
    DaemonInfo info = GetDaemonInfo(dataspecName);
    if (!info.existing.empty()) {
        // What is listed now is seen now; what has been gone for a day is forgotten.
        for (const std::wstring& name : info.existing)
            m_seenDaemons[name] = now;
        for (auto it = m_seenDaemons.begin(); it != m_seenDaemons.end();) {
            if (now - it->second > SEEN_FORGET_NS)
                it = m_seenDaemons.erase(it);
            else
                ++it;
        }
    }
    return m_tickInfos.emplace(dataspecName, std::move(info)).first->second;
}

void DaemonStateConditionHandler::NotifyConditionEvaluationTickEnded(time_point tickTime)
{
    m_tickInfos.clear();
    ProgramStateConditionHandler::NotifyConditionEvaluationTickEnded(tickTime);
}

bool DaemonStateConditionHandler::ShouldTriggerConditionMet(const ConditionMetPtr& met)
{
    if (!met || !met->condition)
        return true;
    const AgentLib::StateChangeCondition* change = GetStateChangeCondition(*met->condition);
    if (!change || !change->ignoreIfServiceIsDisabled)
        return true;
    return m_disabledDaemons.count(met->programName) == 0;
}

QJsonObject DaemonStateConditionHandler::GenerateJobContent(time_point now, const ConditionPtr& condition,
                                                            const ConditionMetPtr& met)
{
    QJsonObject job = CreateTriggeredJob(now, condition, met);
    const AgentLib::StateChangeCondition* change = GetStateChangeCondition(*condition);
    if (!change) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return job;
    }
    const int state = change->state;
    const char* word = state == STARTED    ? "running"
                       : state == STOPPED  ? "stopped"
                       : state == EXIST    ? "exists"
                       : state == NOTEXIST ? "does not exist"
                       : state == DISABLED ? "disabled"
                                           : "UNKNOWN";
    const QString time =
        QDateTime::fromMSecsSinceEpoch(now / 1000000).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const QString name = QString::fromStdString(CommonUtils::toUtf8(met->programName));
    LocalizedMessage message;
    QString text;
    if (state == EXIST || state == NOTEXIST || state == DISABLED) {
        text = QStringLiteral("System Daemon: '%1' %2 at '%3'").arg(name, word, time);
        message.key = "agent_cond_daemon_status_exists";
    } else {
        text = QStringLiteral("System Daemon: '%1' is %2 at '%3'").arg(name, state == STARTED ? "running" : "stopped",
                                                                      time);
        message.key = "agent_cond_daemon_status";
    }
    job["message"] = text;
    job["content"] = "";
    job["resultContent"] = QJsonObject{{"errorMessage", ""}};
    message.addParam("daemon_state", word);
    message.addParam("daemon_name", name.toStdString());
    message.addParam("daemon_state_time", time.toStdString());
    QJsonObject data;
    writeLocalizedMessage(message, data);
    job["data"] = data;
    VRLOG_DEBUG("DaemonStateConditionHandler generated a triggered job {}", text.toStdString());
    return job;
}

bool DaemonStateConditionHandler::CheckStateExists(const ConditionPtr& condition)
{
    if (!condition)
        return false;
    const AgentLib::StateChangeCondition* change = GetStateChangeCondition(*condition);
    if (!change)
        return false;
    ConditionMetList list;
    CheckAndGenerateMetOneIfNeeded(change->evaluationTime != 0 ? change->evaluationTime : nowNs(), condition, list);
    if (condition->m_data.matchAll())
        return list.size() == change->names.size();
    return !list.empty();
}

} // namespace Corvanta::Conditions
