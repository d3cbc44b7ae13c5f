#pragma once
// The settings for telling a user about updates of software from other
// vendors: a notification action, a wait, a forced update after a number of
// prompts and the forced-update dialog. Only the record and its reader; it
// does not act on the settings.

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace Corvanta::Common::PatchManagement {

enum class UpdateNotificationAction : std::int32_t { NONE = 0, AUTO_CLOSE = 1, NOTIFY = 2 };

struct ForceUpdateDialog {
    bool enabled = false;
    QString title;
    QString message;
    bool operator==(const ForceUpdateDialog& other) const
    {
        return enabled == other.enabled && title == other.title && message == other.message;
    }
};

struct ForceUpdate {
    bool enabled = false;
    std::uint64_t prompts = 0;
    bool operator==(const ForceUpdate& other) const { return enabled == other.enabled && prompts == other.prompts; }
};

struct UpdatePromptConfig {
    ForceUpdateDialog forceUpdateDialog;
    ForceUpdate forceUpdate;
    UpdateNotificationAction updateNotificationAction = UpdateNotificationAction::NONE;
    std::int32_t waitMinutes = 0;

    void clear() { *this = UpdatePromptConfig(); }
    bool operator==(const UpdatePromptConfig& other) const
    {
        return forceUpdateDialog == other.forceUpdateDialog && forceUpdate == other.forceUpdate &&
               updateNotificationAction == other.updateNotificationAction && waitMinutes == other.waitMinutes;
    }
};

// Clears the record, then reads "updateNotificationAction" (exact text); the
// wait and the forced-update settings are read only for NOTIFY. A member of
// the wrong JSON type throws the JSON library's type error; what was
// completed before it stays, a sub-object whose reading failed keeps its
// defaults.
void parseUpdatePromptConfig(const nlohmann::json& value, UpdatePromptConfig& config);
// Each starts from the defaults; a value that is no object leaves them.
void parseForceUpdate(const nlohmann::json& value, ForceUpdate& forceUpdate);
void parseForceUpdateDialog(const nlohmann::json& value, ForceUpdateDialog& dialog);

} // namespace Corvanta::Common::PatchManagement
