#pragma once
// A compound condition: sub-conditions of other types combined by the all
// or the any rule. The cheap state checks (process and daemon state) go
// first, so that a decided result never waits for a script.

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"
#include "qt-svclib/policy/conditions/compoundconditions/filefolderconditionevaluator.h"
#include "qt-svclib/policy/conditions/compoundconditions/inventory_checks.h"
#include "qt-svclib/policy/conditions/compoundconditions/script_result_condition_evaluator.h"
#include "qt-svclib/policy/conditions/compoundconditions/subcondition_checks.h"

class IConditionEvaluationHost;

namespace Corvanta::AgentLib {
class Condition;
struct CompoundCondition;
} // namespace Corvanta::AgentLib

namespace Corvanta::Conditions {

// What the checks of one compound evaluation reach: the alerting worker
// (null: absent), the monitoring worker's views, the custom-fields worker's
// test, the file search and the wait budget shared by its script
// sub-conditions.
struct CompoundEvaluationContext {
    IConditionEvaluationHost* host = nullptr;
    MonitoringView monitoring;
    CustomFieldsTest customFields;
    FileFolderConditionEvaluator files;
    ScriptWaitBudget scripts;
};

struct CompoundConditionEvaluator {
    static ConditionEvaluationResult evaluate(const AgentLib::CompoundCondition& compound,
                                              CompoundEvaluationContext& context);
};

namespace PolicySettings {
// The result of the check that belongs to the condition's type.
ConditionEvaluationResult evaluateCondition(const AgentLib::Condition& condition, CompoundEvaluationContext& context);
} // namespace PolicySettings

} // namespace Corvanta::Conditions
