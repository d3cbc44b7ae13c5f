#pragma once
// Sub-conditions of a compound condition that other components decide:
// custom fields (the custom-fields worker's test), process and daemon state
// (the condition handler the alerting worker registered for the type).

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include <QJsonObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IConditionEvaluationHost;

namespace Corvanta::AgentLib {
class Condition;
struct CustomFieldsCondition;
struct StateChangeCondition;
} // namespace Corvanta::AgentLib

namespace Corvanta::Conditions {

// The custom-fields worker installs its test of a condition's parameters;
// an empty function (no worker) restores "not matched". Thread-safe.
using CustomFieldsTest = std::function<bool(const QJsonObject& parameters)>;
void setCustomFieldsConditionTest(CustomFieldsTest test);

std::wstring joinNames(const std::vector<std::wstring>& names, const std::wstring& separator);

struct CustomFieldsConditionEvaluator {
    static ConditionEvaluationResult evaluate(const AgentLib::CustomFieldsCondition& condition);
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
