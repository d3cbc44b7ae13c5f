#pragma once
// Sub-conditions decided from what the monitoring worker already knows:
// installed software (its inventory) and the operating system (its "os"
// data set). The device-role check has nothing to read here and never
// matches.

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include <QJsonObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::AgentLib {
struct DeviceRoleCondition;
struct OperatingSystemCondition;
struct SoftwareInstalledCondition;
} // namespace Corvanta::AgentLib

namespace Corvanta::Conditions {

// What the monitoring worker answers; an empty optional when there is none.
struct MonitoringView {
    std::function<std::optional<std::vector<std::string>>()> softwareNames;
    std::function<std::optional<QJsonObject>()> operatingSystem;
};

bool softwareNameMatches(const std::wstring& pattern, const std::string& name);

struct SoftwareInstalledConditionEvaluator {
    static ConditionEvaluationResult evaluate(const MonitoringView& monitoring,
                                              const AgentLib::SoftwareInstalledCondition& condition);
};

struct OperatingSystemConditionEvaluator {
    static ConditionEvaluationResult evaluate(const MonitoringView& monitoring,
                                              const AgentLib::OperatingSystemCondition& condition);
    // True when some value is found in the text: a value with "*" must match
    // the whole text as a wildcard pattern, any other value is looked for as
    // a part of it; letter case ignored.
    static bool containsValue(const std::vector<std::wstring>& values, const std::wstring& text);
};

struct DeviceRoleConditionEvaluator {
    static ConditionEvaluationResult evaluate(const AgentLib::DeviceRoleCondition&) { return {}; }
};

} // namespace Corvanta::Conditions
