#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include "agentlib/policy/conditions/PolicySettings.h"

namespace Corvanta::Conditions {

const std::string& conditionDisplayName(const AgentLib::ConditionData& data)
{
    return data.displayName.empty() ? data.conditionName : data.displayName;
}

} // namespace Corvanta::Conditions
