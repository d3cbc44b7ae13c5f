#include "qt-svclib/patchmanagement/pm_reboot_config_logged_out.h"

#include "agentlib/serialize/serialize_schedule.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

namespace Corvanta::Common::PatchManagement {

using AgentLib::Policy::AutoRebootAction;
using nlohmann::json;

AgentLib::Policy::ScheduleEx scheduleFromJson(const json& value)
{
    AgentLib::Policy::ScheduleEx schedule;
    Serialize::serialize_from<json, AgentLib::Policy::ScheduleEx>(value, schedule);
    return schedule;
}

void parseLoggedOutRebootConfig(PMRebootConfigLoggedOut& config, const json& rebootSettings)
{
    const json* loggedOut = JsonRead::present(rebootSettings, "userNotLoggedIn");
    if (!loggedOut)
        return;
    if (!loggedOut->is_object())
        JsonRead::throwKeyedAccess(*loggedOut);

    if (const json* action = JsonRead::member(*loggedOut, "rebootAction")) {
        const std::string text = action->get<std::string>();
        // Exact texts; a logged-out "AUTO_REBOOT" means the same as
        // "REBOOT_IMMEDIATELY".
        if (text == "REBOOT_IMMEDIATELY" || text == "AUTO_REBOOT")
            config.rebootAction = AutoRebootAction::IMMEDIATELY;
        else if (text == "ON_SCHEDULE")
            config.rebootAction = AutoRebootAction::ONSCHEDULE;
        else if (text == "NONE")
            config.rebootAction = AutoRebootAction::DONOTREBOOT;
    }
    if (const json* schedule = JsonRead::member(*loggedOut, "rebootSchedule"))
        config.rebootSchedule = scheduleFromJson(*schedule);
}

} // namespace Corvanta::Common::PatchManagement
