#include "qt-svclib/policy/conditions/compoundconditions/inventory_checks.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/policy/conditions/PolicySettings.h"

#include <QString>

#include <cwctype>

namespace Corvanta::Conditions {

namespace {

std::wstring upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

std::string joined(const std::vector<std::wstring>& names)
{
    std::wstring all;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            all += L", ";
        all += names[i];
    }
    return CommonUtils::toUtf8(all);
}

} // namespace

bool softwareNameMatches(const std::wstring& pattern, const std::string& name)
{
    return CommonUtils::wildcardMatchNoCaseW(CommonUtils::widen(name), pattern);
}

ConditionEvaluationResult SoftwareInstalledConditionEvaluator::evaluate(
    const MonitoringView& monitoring, const AgentLib::SoftwareInstalledCondition& condition)
{
    ConditionEvaluationResult result;
    if (!monitoring.softwareNames)
        return result;
    const std::optional<std::vector<std::string>> inventory = monitoring.softwareNames();
    if (!inventory)
        return result; // no monitoring worker
    const std::size_t n = condition.names.size();
    std::size_t found = 0;
    for (const std::wstring& pattern : condition.names) {
        for (const std::string& name : *inventory) {
            if (softwareNameMatches(pattern, name)) {
                ++found;
                break;
            }
        }
    }
    const bool all = condition.data.matchAll();
    if (n == 0)
        result.matched = all;
    else if (condition.includeFlag())
        result.matched = all ? found == n : found > 0;
    else
        result.matched = all ? found == 0 : found < n;
    if (result.matched) {
        const std::string names = joined(condition.names);
        const bool include = condition.includeFlag();
        result.localizedMessage.key = include ? "agent_win_sw_was_installed" : "agent_win_sw_not_installed";
        result.localizedMessage.addParam("software", names);
        result.message = "The following software : " + names + " was " + (include ? "installed." : "not installed.");
    }
    return result;
}

bool OperatingSystemConditionEvaluator::containsValue(const std::vector<std::wstring>& values,
                                                      const std::wstring& text)
{
    const std::wstring upperText = upper(text);
    for (const std::wstring& value : values) {
        if (value.empty())
            continue;
        if (value.find(L'*') != std::wstring::npos) {
            if (CommonUtils::wildcardMatchNoCaseW(text, value))
                return true;
            continue;
        }
        if (upperText.find(upper(value)) != std::wstring::npos)
            return true;
    }
    return false;
}

ConditionEvaluationResult OperatingSystemConditionEvaluator::evaluate(
    const MonitoringView& monitoring, const AgentLib::OperatingSystemCondition& condition)
{
    ConditionEvaluationResult result;
    if (!monitoring.operatingSystem)
        return result;
    const std::optional<QJsonObject> os = monitoring.operatingSystem();
    if (!os || os->isEmpty())
        return result;
    const std::string& op = condition.operatorName;
    const bool exact = op == "EQUALS" || op == "NOT_EQUALS";
    const std::wstring text = os->value(exact ? "shortName" : "name").toString().toStdWString();
    if (op == "CONTAINS") {
        result.matched = containsValue(condition.values, text);
    } else if (op == "CONTAINS_NONE") {
        result.matched = !containsValue(condition.values, text);
    } else if (exact) {
        bool equal = false;
        for (const std::wstring& value : condition.values)
            equal = equal || value == text;
        result.matched = op == "EQUALS" ? equal : !equal;
    }
    return result;
}

} // namespace Corvanta::Conditions
