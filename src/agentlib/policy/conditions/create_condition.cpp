#include "agentlib/policy/conditions/create_condition.h"

#include "agentlib/core/awptree.h"

#include <nlohmann/json.hpp>

namespace Corvanta::AgentLib::PolicySettings {

ConditionPtr createCondition(const std::string& key, const nlohmann::json& document)
{
    return std::make_shared<Condition>(key, document);
}

} // namespace Corvanta::AgentLib::PolicySettings
