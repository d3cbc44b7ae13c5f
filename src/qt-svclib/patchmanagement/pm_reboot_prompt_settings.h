#pragma once
// The two small settings of the logged-in reboot configuration: whether the
// reboot is forced after a number of prompts, and the reboot dialog's texts.
// Each reading refills the whole record: a field whose key is absent or null
// goes back to its default.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::PatchManagement {

struct ForceRebootSettings {
    bool enabled = false;
    std::int32_t prompts = 0;

    void reset() { *this = ForceRebootSettings(); }
    bool operator==(const ForceRebootSettings& other) const
    {
        return enabled == other.enabled && prompts == other.prompts;
    }
};

struct RebootDialogSettings {
    bool enabled = false;
    std::string title;   // UTF-8 as received
    std::string message; // UTF-8 as received

    void reset() { *this = RebootDialogSettings(); }
    bool operator==(const RebootDialogSettings& other) const
    {
        return enabled == other.enabled && title == other.title && message == other.message;
    }
};

// Read "forceReboot" / "rebootDialog" of the owner object ("userLoggedIn").
// An owner that is no object, or a member that is absent, null or no object,
// resets the record. A member value of the wrong type throws the JSON
// library's type error; fields read before it keep their new values.
void parseForceRebootSettings(ForceRebootSettings& settings, const nlohmann::json& owner);
void parseRebootDialogSettings(RebootDialogSettings& settings, const nlohmann::json& owner);

} // namespace Corvanta::Common::PatchManagement
