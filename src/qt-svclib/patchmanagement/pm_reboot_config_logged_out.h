#pragma once
// What the agent does about a reboot that installed patches need while nobody
// is logged in, and the one way the patch configurations turn a JSON schedule
// object into a policy schedule.

#include "agentlib/policy/schedule.h"

#include <nlohmann/json_fwd.hpp>

namespace Corvanta::Common::PatchManagement {

struct PMRebootConfigLoggedOut {
    AgentLib::Policy::AutoRebootAction rebootAction = AgentLib::Policy::AutoRebootAction::DONOTREBOOT;
    AgentLib::Policy::ScheduleEx rebootSchedule; // time zone "_Local"
};

// A default schedule filled by the policy schedule reader (which logs and
// skips members it cannot use).
AgentLib::Policy::ScheduleEx scheduleFromJson(const nlohmann::json& value);

// Reads "userNotLoggedIn" of a "rebootSettings" value. Nothing happens when
// the value is no object or the member is absent or null; a member that is no
// object, or a "rebootAction" that is no text, throws the JSON library's type
// error. An action text outside the table keeps the action; a missing
// "rebootAction" or "rebootSchedule" leaves its field as it was.
void parseLoggedOutRebootConfig(PMRebootConfigLoggedOut& config, const nlohmann::json& rebootSettings);

} // namespace Corvanta::Common::PatchManagement
