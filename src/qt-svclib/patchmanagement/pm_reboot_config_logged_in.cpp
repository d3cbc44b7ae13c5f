#include "qt-svclib/patchmanagement/pm_reboot_config_logged_in.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

#include <memory>
#include <mutex>

namespace Corvanta::Common::PatchManagement {

using AgentLib::Policy::RebootAction;
using nlohmann::json;

namespace {

// Read on first use and kept for the process; only the test seam replaces
// the holder.
struct FinalRebootOverride {
    std::once_flag once;
    bool present = false;
    std::int32_t minutes = 0;
};
std::mutex overrideLock;
std::shared_ptr<FinalRebootOverride> overrideHolder = std::make_shared<FinalRebootOverride>();

std::shared_ptr<FinalRebootOverride> finalRebootOverride()
{
    std::shared_ptr<FinalRebootOverride> holder;
    {
        std::lock_guard<std::mutex> lock(overrideLock);
        holder = overrideHolder;
    }
    std::call_once(holder->once, [&holder] {
        Settings* settings = Settings::instance();
        const QString key = QStringLiteral("VemraConfigFinalRebootInMinutes");
        if (!settings || !settings->contains(SettingsType::Agent, key))
            return;
        VRLOG_INFO("Found Override for Final Reboot in minutes, applying");
        holder->present = true;
        holder->minutes = settings->get(SettingsType::Agent, key, 0).toInt(); // not a number: 0
    });
    return holder;
}

} // namespace

std::int32_t PMRebootConfigLoggedIn::applyFinalRebootOverride() const
{
    const auto holder = finalRebootOverride();
    return holder->present ? holder->minutes : finalRebootInMinutes;
}

void resetFinalRebootOverrideForTests()
{
    std::lock_guard<std::mutex> lock(overrideLock);
    overrideHolder = std::make_shared<FinalRebootOverride>();
}

void parseLoggedInRebootConfig(PMRebootConfigLoggedIn& config, const json& rebootSettings)
{
    const json* loggedIn = JsonRead::present(rebootSettings, "userLoggedIn");
    if (!loggedIn)
        return;
    if (!loggedIn->is_object())
        JsonRead::throwKeyedAccess(*loggedIn);

    if (const json* action = JsonRead::member(*loggedIn, "rebootAction")) {
        const std::string text = action->get<std::string>();
        if (text == "NONE")
            config.rebootAction = RebootAction::NONE;
        else if (text == "PROMPT")
            config.rebootAction = RebootAction::PROMPT;
        else if (text == "NOTIFY")
            config.rebootAction = RebootAction::NOTIFY;
        else if (text == "AUTO_REBOOT")
            config.rebootAction = RebootAction::AUTOREBOOT;
    }
    if (const json* wait = JsonRead::member(*loggedIn, "waitMinutes"))
        config.waitMinutes = JsonRead::number<std::int32_t>(*wait);
    parseForceRebootSettings(config.forceReboot, *loggedIn);
    parseRebootDialogSettings(config.rebootDialog, *loggedIn);
}

void parseRebootSettings(PMRebootSettings& settings, const json& rebootSettings)
{
    parseLoggedOutRebootConfig(settings.loggedOut, rebootSettings);
    parseLoggedInRebootConfig(settings.loggedIn, rebootSettings);
}

} // namespace Corvanta::Common::PatchManagement
