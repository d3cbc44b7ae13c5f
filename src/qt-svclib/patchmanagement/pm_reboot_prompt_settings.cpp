#include "qt-svclib/patchmanagement/pm_reboot_prompt_settings.h"

#include "qt-svclib/patchmanagement/pm_json_read.h"

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

namespace {

const json* settingsObject(const json& owner, const char* key)
{
    const json* found = JsonRead::present(owner, key);
    return found && found->is_object() ? found : nullptr;
}

} // namespace

void parseForceRebootSettings(ForceRebootSettings& settings, const json& owner)
{
    const json* object = settingsObject(owner, "forceReboot");
    if (!object) {
        settings.reset();
        return;
    }
    const json* enabled = JsonRead::present(*object, "enabled");
    settings.enabled = enabled ? enabled->get<bool>() : false;
    const json* prompts = JsonRead::present(*object, "prompts");
    settings.prompts = prompts ? JsonRead::number<std::int32_t>(*prompts) : 0;
}

void parseRebootDialogSettings(RebootDialogSettings& settings, const json& owner)
{
    const json* object = settingsObject(owner, "rebootDialog");
    if (!object) {
        settings.reset();
        return;
    }
    const json* enabled = JsonRead::present(*object, "enabled");
    settings.enabled = enabled ? enabled->get<bool>() : false;
    const json* title = JsonRead::present(*object, "title");
    settings.title = title ? title->get<std::string>() : std::string();
    const json* message = JsonRead::present(*object, "message");
    settings.message = message ? message->get<std::string>() : std::string();
}

} // namespace Corvanta::Common::PatchManagement
