#pragma once
// A script sub-condition of a compound condition: its script runs in the
// alerting worker's pool for compound scripts; the check polls until a run
// finished or a time limit passed, takes the reported results and removes
// the sub-condition from the pool again.

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include "base/clock.h"

#include <optional>
#include <string>

class IConditionEvaluationHost;

namespace Corvanta::AgentLib {
class Condition;
class ScriptResultCondition;
} // namespace Corvanta::AgentLib

namespace Corvanta::Conditions {

// The time the script sub-conditions of one compound evaluation share:
// together they never hold the alerting worker longer than one limit.
struct ScriptWaitBudget {
    std::optional<Common::Clock::SteadyTime> end;
};

struct ScriptResultConditionEvaluator {
    static constexpr int FIRST_RUN_LIMIT_S = 120;
    static constexpr int OVERALL_LIMIT_S = 240;
    static constexpr int POLL_S = 10;
    static constexpr std::size_t OUTPUT_LIMIT = 1000;

    static ConditionEvaluationResult evaluate(IConditionEvaluationHost* host,
                                              const AgentLib::ScriptResultCondition& scriptCondition,
                                              const AgentLib::Condition& condition, ScriptWaitBudget* budget = nullptr);

    // The first `limit` bytes, moved back to a UTF-8 character boundary,
    // with "..." when something was cut.
    static std::string cutOutput(const std::string& text, std::size_t limit);
};

} // namespace Corvanta::Conditions
