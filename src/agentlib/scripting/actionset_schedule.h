#pragma once
// One action set in memory: its name, switch, schedule and the ordered list
// of actions it runs. Built from a job's content (fromJob), from a condition
// document (its remediation set) and for managed action-set jobs.

#include "agentlib/policy/schedule.h"
#include "agentlib/scripting/action.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Scripting {

class ActionSetSchedule {
public:
    // `document` must be an object (else the JSON library's type error
    // "cannot use value() with ..."). A condition's set gets the kind
    // "CONDITION_ACTIONSET" and condition actions.
    ActionSetSchedule(const std::string& uid, const nlohmann::json& document, const std::string& kind,
                      bool belongsToCondition, const std::string& defaultName);

    // From a job object: its "content" (an object, or JSON text), its
    // "jobType", a new uid and no default name.
    static ActionSetSchedule fromJob(const nlohmann::json& job);

    std::string uid;
    std::string name;
    bool enabled = false;
    std::string kind;
    Policy::Schedule schedule;
    std::vector<Action> actions;
    std::vector<std::shared_ptr<void>> attachments; // the scripting worker's own
    std::int64_t scheduledTaskId = -1;
};

} // namespace Corvanta::AgentLib::Scripting
