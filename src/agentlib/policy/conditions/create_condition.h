#pragma once
// The condition factory: one policy condition from its configuration key and
// JSON. An unknown type is logged ("Unknown condition {}") and built without
// parameters; reader errors leave as exceptions.

#include "agentlib/policy/conditions/PolicySettings.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace Corvanta::AgentLib::PolicySettings {

ConditionPtr createCondition(const std::string& key, const nlohmann::json& document);

} // namespace Corvanta::AgentLib::PolicySettings
