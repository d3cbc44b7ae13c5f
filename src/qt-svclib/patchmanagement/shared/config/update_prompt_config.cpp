#include "qt-svclib/patchmanagement/shared/config/update_prompt_config.h"

#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

void parseForceUpdate(const json& value, ForceUpdate& forceUpdate)
{
    // Built aside and taken whole, so that a failed reading leaves defaults.
    ForceUpdate read;
    forceUpdate = read;
    if (value.is_object()) {
        if (const json* enabled = JsonRead::member(value, "enabled"))
            read.enabled = enabled->get<bool>();
        if (const json* prompts = JsonRead::member(value, "prompts")) {
            if (!prompts->is_number())
                JsonRead::throwNotNumber(*prompts);
            read.prompts = Common::jsonInteger<std::uint64_t>(*prompts);
        }
    }
    forceUpdate = read;
}

void parseForceUpdateDialog(const json& value, ForceUpdateDialog& dialog)
{
    ForceUpdateDialog read;
    dialog = read;
    if (value.is_object()) {
        if (const json* enabled = JsonRead::member(value, "enabled"))
            read.enabled = enabled->get<bool>();
        if (const json* title = JsonRead::member(value, "title"))
            read.title = QString::fromStdString(title->get<std::string>());
        if (const json* message = JsonRead::member(value, "message"))
            read.message = QString::fromStdString(message->get<std::string>());
    }
    dialog = read;
    VRLOG_DEBUG("ForceUpdateDialog: {} [{}] [{}]", dialog.enabled, dialog.title.toStdString(),
                dialog.message.toStdString());
}

void parseUpdatePromptConfig(const json& value, UpdatePromptConfig& config)
{
    config.clear();
    if (const json* action = JsonRead::member(value, "updateNotificationAction")) {
        const std::string text = action->get<std::string>();
        if (text == "AUTO_CLOSE")
            config.updateNotificationAction = UpdateNotificationAction::AUTO_CLOSE;
        else if (text == "NOTIFY")
            config.updateNotificationAction = UpdateNotificationAction::NOTIFY;
        else
            config.updateNotificationAction = UpdateNotificationAction::NONE;
    }
    if (config.updateNotificationAction != UpdateNotificationAction::NOTIFY || !value.is_object())
        return;
    if (const json* wait = JsonRead::member(value, "waitMinutes"))
        config.waitMinutes = JsonRead::number<std::int32_t>(*wait);
    if (const json* forceUpdate = JsonRead::member(value, "forceUpdate"))
        parseForceUpdate(*forceUpdate, config.forceUpdate);
    if (const json* dialog = JsonRead::member(value, "forceUpdateDialog"))
        parseForceUpdateDialog(*dialog, config.forceUpdateDialog);
}

} // namespace Corvanta::Common::PatchManagement
