#include "qt-svclib/patchmanagement/third_party_patch_policy.h"

#include "agent-common/json_document.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

void parsePatchManagementPolicy(ThirdPartyPatchPolicy& policy, const std::string& text)
{
    if (text.empty())
        return;
    const json document = Corvanta::Common::readJson(text, "patch management policy");
    if (!document.is_object())
        return;

    if (const json* general = JsonRead::member(document, "general")) {
        if (const json* enabled = JsonRead::member(*general, "enabled"))
            policy.enabled = enabled->get<bool>();
    }
    if (const json* immediately = JsonRead::member(document, "applyImmediately")) {
        if (const json* enabled = JsonRead::member(*immediately, "enabled"))
            policy.applyImmediately = enabled->get<bool>();
    }
    if (const json* reboot = JsonRead::member(document, "rebootSettings"))
        parseRebootSettings(policy.rebootSettings, *reboot);
    if (const json* scan = JsonRead::member(document, "scanSchedule")) {
        policy.scanSchedule = scheduleFromJson(*scan);
        if (const json* makeup = JsonRead::member(*scan, "makeupMissed"))
            policy.makeupMissedScans = makeup->get<bool>();
    }
    if (const json* update = JsonRead::member(document, "updateSchedule")) {
        policy.updateSchedule = scheduleFromJson(*update);
        if (const json* makeup = JsonRead::member(*update, "makeupMissed"))
            policy.makeupMissedUpdates = makeup->get<bool>();
        if (const json* terminate = JsonRead::member(*update, "forceTerminateProducts"))
            policy.forceTerminateProducts = terminate->get<bool>();
        if (const json* maintenance = JsonRead::member(*update, "maintenanceMode"))
            policy.maintenanceMode.fromJson(*maintenance);
    }
    if (const json* notifications = JsonRead::member(document, "updateNotifications"))
        parseUpdatePromptConfig(*notifications, policy.updateNotifications);
}

} // namespace Corvanta::Common::PatchManagement
