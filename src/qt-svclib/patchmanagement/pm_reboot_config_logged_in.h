#pragma once
// What the agent does about a reboot that installed patches need while a user
// is logged in (prompt, notify, reboot or nothing, with the waits and the
// dialog), and `PMRebootSettings`, both halves together as a patch
// configuration carries them in "rebootSettings".

#include "agentlib/policy/schedule.h"
#include "qt-svclib/patchmanagement/pm_reboot_config_logged_out.h"
#include "qt-svclib/patchmanagement/pm_reboot_prompt_settings.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace Corvanta::Common::PatchManagement {

struct PMRebootConfigLoggedIn {
    AgentLib::Policy::RebootAction rebootAction = AgentLib::Policy::RebootAction::NONE;
    std::int32_t waitMinutes = 0;
    std::int32_t finalRebootInMinutes = 5; // never read from JSON
    ForceRebootSettings forceReboot;
    RebootDialogSettings rebootDialog;

    // The minutes until the final reboot: the agent setting
    // "VemraConfigFinalRebootInMinutes" when it exists (read once per
    // process), otherwise `finalRebootInMinutes`.
    std::int32_t applyFinalRebootOverride() const;
};

struct PMRebootSettings {
    PMRebootConfigLoggedIn loggedIn;
    PMRebootConfigLoggedOut loggedOut;
};

// Reads "userLoggedIn" of a "rebootSettings" value. Nothing happens when the
// value is no object or the member is absent or null; a member that is no
// object, a "rebootAction" that is no text or a "waitMinutes" that is no
// number throws the JSON library's type error. The force-reboot and dialog
// settings are refilled whole.
void parseLoggedInRebootConfig(PMRebootConfigLoggedIn& config, const nlohmann::json& rebootSettings);

// The logged-out half first, then the logged-in half, from the same value;
// an error in the second leaves the first as read.
void parseRebootSettings(PMRebootSettings& settings, const nlohmann::json& rebootSettings);

// Forgets the remembered final-reboot override, so that the next call reads
// the setting again.
void resetFinalRebootOverrideForTests();

} // namespace Corvanta::Common::PatchManagement
