#include "qt-svclib/policy/conditions/compoundconditions/subcondition_checks.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"

#include <QDateTime>


namespace Corvanta::Conditions {

namespace {

// Fills %1, %2, %3 in one pass: a value holding "%2" stays as it is.
std::string fillTemplate(const std::string& text, const std::vector<std::string>& values)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const std::size_t index = static_cast<std::size_t>(text[i + 1] - '1');
            if (index < values.size()) {
                out += values[index];
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string localTimeNow()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Common::Clock::instance().now().time_since_epoch())
                        .count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
}

} // namespace

std::wstring joinNames(const std::vector<std::wstring>& names, const std::wstring& separator)
{
    std::wstring joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            joined += separator;
        joined += names[i];
    }
    return joined;
}

ConditionEvaluationResult CustomFieldsConditionEvaluator::evaluate(const CustomFieldsTest& test,
                                                                   const AgentLib::CustomFieldsCondition& condition)
{
    ConditionEvaluationResult result;
    if (!test)
        return result;
    result.matched = test(condition.parameters).value_or(false);
    if (result.matched) {
        const std::string& name = conditionDisplayName(condition.data);
        result.localizedMessage.key = "agent_customfields_matched";
        result.localizedMessage.addParam("conditionName", name);
        result.message = "Custom Fields condition was matched: " + name;
    }
    return result;
}

ConditionEvaluationResult ProcessStateConditionEvaluator::evaluate(IConditionEvaluationHost* host,
                                                                   const std::shared_ptr<AgentLib::Condition>& condition,
                                                                   const AgentLib::StateChangeCondition& stateChange)
{
    ConditionEvaluationResult result;
    result.matched = host && condition && host->checkStateExists(condition);
    if (!result.matched)
        return result;
    const std::string word = stateChange.state == 1 ? "running" : "not running";
    const std::string names = CommonUtils::toUtf8(joinNames(stateChange.names, L", "));
    result.localizedMessage.key = "agent_process_state";
    result.localizedMessage.addParam("state", word);
    result.localizedMessage.addParam("process_name", names);
    result.message = "The following processes are " + word + " : " + names;
    return result;
}

ConditionEvaluationResult DaemonStateConditionEvaluator::evaluate(IConditionEvaluationHost* host,
                                                                  const std::shared_ptr<AgentLib::Condition>& condition,
                                                                  const AgentLib::StateChangeCondition& stateChange)
{
    ConditionEvaluationResult result;
    result.matched = host && condition && host->checkStateExists(condition);
    if (!result.matched)
        return result;
    const std::string time = localTimeNow();
    const int state = stateChange.state;
    const std::string word = state == 3   ? "exists"
                             : state == 4 ? "does not exist"
                             : state == 1 ? "running"
                                          : "stopped";
    const std::string names = CommonUtils::toUtf8(joinNames(stateChange.names, L", "));
    const bool exists = state == 3 || state == 4;
    result.localizedMessage.key = exists ? "agent_cond_daemon_status_exists" : "agent_cond_daemon_status";
    result.localizedMessage.addParam("daemon_state", word);
    result.message = fillTemplate(exists ? "System Daemon: '%1' %2 at '%3'" : "System Daemon: '%1' is %2 at '%3'",
                                  {names, word, time});
    result.localizedMessage.addParam("daemon_name", names);
    result.localizedMessage.addParam("daemon_state_time", time);
    return result;
}

ConditionEvaluationResult StateChangeConditionEvaluator::evaluate(IConditionEvaluationHost* host,
                                                                  const AgentLib::StateChangeCondition& stateChange,
                                                                  const std::shared_ptr<AgentLib::Condition>& condition)
{
    if (!condition)
        return {};
    const std::string& type = condition->m_data.conditionUid;
    if (AgentLib::sameTypeUid(type, "43149a01-8f9f-4ffe-a652-12328002ef15") ||
        AgentLib::sameTypeUid(type, "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068"))
        return DaemonStateConditionEvaluator::evaluate(host, condition, stateChange);
    if (AgentLib::sameTypeUid(type, "44ee32f7-403a-4583-a821-6ab0c9453cdd") ||
        AgentLib::sameTypeUid(type, "9b62b476-38d0-45d5-8572-55a31091b392"))
        return ProcessStateConditionEvaluator::evaluate(host, condition, stateChange);
    return {};
}

} // namespace Corvanta::Conditions
