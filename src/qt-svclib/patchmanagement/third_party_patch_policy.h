#pragma once
// The policy of the patch worker for software from other vendors: enabled,
// immediate application of approved updates, the scan and update schedules
// with their switches, maintenance mode, user notifications and reboot.

#include "agentlib/policy/schedule.h"
#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"
#include "qt-svclib/patchmanagement/pm_reboot_config_logged_in.h"
#include "qt-svclib/patchmanagement/shared/config/update_prompt_config.h"

#include <string>

namespace Corvanta::Common::PatchManagement {

struct ThirdPartyPatchPolicy {
    bool enabled = false;
    bool applyImmediately = false;
    bool makeupMissedScans = false;
    bool makeupMissedUpdates = false;
    bool forceTerminateProducts = false;
    AgentLib::Policy::ScheduleEx scanSchedule;
    AgentLib::Policy::ScheduleEx updateSchedule;
    MaintenanceMode::MaintenanceModePolicy maintenanceMode;
    UpdatePromptConfig updateNotifications;
    PMRebootSettings rebootSettings;
};

// Fills the policy from the document text. An empty text, or one that is not
// exactly one JSON value (trailing text included), changes nothing and is
// not reported. A switch that is no boolean, and the errors of the nested
// readers, throw the JSON library's type error; fields read before it keep
// their new values.
void parsePatchManagementPolicy(ThirdPartyPatchPolicy& policy, const std::string& text);

} // namespace Corvanta::Common::PatchManagement
