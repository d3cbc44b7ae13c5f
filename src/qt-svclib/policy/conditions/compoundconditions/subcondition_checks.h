#pragma once
// Sub-conditions of a compound condition that other components decide:
// custom fields (the custom-fields worker's test, handed in by the alerting
// worker), process and daemon state (the condition handler the alerting
// worker registered for the type).

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IConditionEvaluationHost;

namespace Corvanta::AgentLib {
class Condition;
struct CustomFieldsCondition;
struct StateChangeCondition;
} // namespace Corvanta::AgentLib

namespace Corvanta::Conditions {

// The custom-fields worker's test of a condition's parameters; nothing when
// no custom-fields worker runs.
using CustomFieldsTest = std::function<std::optional<bool>(const QJsonObject& parameters)>;

std::wstring joinNames(const std::vector<std::wstring>& names, const std::wstring& separator);

struct CustomFieldsConditionEvaluator {
    // Not matched without a test (no custom-fields worker).
    static ConditionEvaluationResult evaluate(const CustomFieldsTest& test,
                                              const AgentLib::CustomFieldsCondition& condition);
};

struct ProcessStateConditionEvaluator {
    static ConditionEvaluationResult evaluate(IConditionEvaluationHost* host,
                                              const std::shared_ptr<AgentLib::Condition>& condition,
                                              const AgentLib::StateChangeCondition& stateChange);
};

struct DaemonStateConditionEvaluator {
    static ConditionEvaluationResult evaluate(IConditionEvaluationHost* host,
                                              const std::shared_ptr<AgentLib::Condition>& condition,
                                              const AgentLib::StateChangeCondition& stateChange);
};

struct StateChangeConditionEvaluator {
    // Routes by type; a null host answers "not matched".
    static ConditionEvaluationResult evaluate(IConditionEvaluationHost* host,
                                              const AgentLib::StateChangeCondition& stateChange,
                                              const std::shared_ptr<AgentLib::Condition>& condition);
};

} // namespace Corvanta::Conditions
