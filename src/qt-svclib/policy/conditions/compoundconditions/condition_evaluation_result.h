#pragma once
// What a check of a compound condition or of one of its sub-conditions
// returns: whether it matched, the texts reported with a trigger and the
// outputs of the script sub-conditions that matched.

#include "agent-common/translations/localized_message.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Corvanta::AgentLib {
struct ConditionData;
}

namespace Corvanta::Conditions {

// One script output travelling with a matched result; never changed once made.
struct ScriptResultConditionOutput {
    ScriptResultConditionOutput(std::string configUid, std::string uid, std::string script, std::string output)
        : conditionConfigUid(std::move(configUid)), conditionUid(std::move(uid)), scriptName(std::move(script)),
          outputMessage(std::move(output))
    {
    }
    const std::string conditionConfigUid;
    const std::string conditionUid;
    const std::string scriptName;
    const std::string outputMessage;
};

struct ConditionEvaluationResult {
    bool matched = false;
    std::string conditionName;
    std::string message;
    LocalizedMessage localizedMessage;
    std::vector<std::shared_ptr<const ScriptResultConditionOutput>> scriptOutputs;
};

// Prints as its matched flag in log lines.
inline std::ostream& operator<<(std::ostream& out, const ConditionEvaluationResult& result)
{
    return out << (result.matched ? "true" : "false");
}

// The name a condition is shown with: its display name, else its name.
const std::string& conditionDisplayName(const AgentLib::ConditionData& data);

} // namespace Corvanta::Conditions
