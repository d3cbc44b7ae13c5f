#include "qt-svclib/scripting/common_action_library.h"

#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/services/i_maintenance_windows.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

using namespace Corvanta::Common::MaintenanceMode;

namespace Corvanta::Scripting {

namespace {

std::int64_t localNowSeconds() { return Common::Clock::instance().nowMs() / 1000; }

bool fail(AgentLib::Core::ActionOutput& output, const std::string& message)
{
    return output.complete(localNowSeconds(), false, message);
}

// The duration text as the standard string-to-int conversion reads it:
// leading white space, an optional sign, then digits up to the first other
// character. nullopt: no number at the start; `tooLarge`: beyond 32 bits.
std::optional<std::int64_t> leadingInt32(const std::string& text, bool& tooLarge)
{
    tooLarge = false;
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            tooLarge = true;
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        tooLarge = true;
        return std::nullopt;
    }
    return value;
}

} // namespace

bool startMaintenanceMode(const AgentLib::Scripting::Action& action, AgentLib::Core::ActionOutput& output,
                          const std::shared_ptr<IMaintenanceWindows>& worker)
{
    VRLOG_INFO("[MMC] Starting maintenace mode [uuid={}]", output.jobUid);
    if (!worker) {
        VRLOG_ERROR("[MMC] The Maintenance Worker is not initialized.");
        return fail(output, "Couldn't start Maintenance Mode due to worker failure");
    }

    const std::int64_t creationTime = currentServerTime(0);
    std::int64_t endTime = MaintenanceNoEnd;
    const std::string& duration = action.parameter("durationInSeconds");
    if (!duration.empty() && duration != "null") {
        bool tooLarge = false;
        const std::optional<std::int64_t> seconds = leadingInt32(duration, tooLarge);
        if (tooLarge) {
            VRLOG_ERROR("[MMC] durationInSeconds out of range: {}", duration);
            return fail(output, "Couldn't start Maintenance Mode: durationInSeconds is out of range: " + duration);
        }
        if (seconds)
            endTime = *seconds + currentServerTime(0);
        else
            VRLOG_ERROR("[MMC] Invalid durationInSeconds value: {}", duration);
    }
    const std::int64_t startTime = currentServerTime(0);

    nlohmann::json options;
    if (const auto object = action.objectParameters.find("options"); object != action.objectParameters.end())
        options = object->second;
    else if (action.parameterIndex.count("options"))
        options = action.parameter("options");
    else {
        VRLOG_ERROR("[MMC] The action has no \"options\" parameter");
        return fail(output, "Couldn't start Maintenance Mode: the parameter \"options\" is missing");
    }
    MaintenanceFlags disabled = 0;
    const struct {
        const char* member;
        MaintenanceModeOption option;
    } members[] = {{"notifications", MaintenanceModeOption::NOTIFICATIONS},
                   {"notificationChannels", MaintenanceModeOption::NOTIFICATION_CHANNELS},
                   {"alerts", MaintenanceModeOption::ALERTS}};
    for (const auto& m : members)
        if (jsonBoolFromValue(options, m.member, false))
            disabled = static_cast<MaintenanceFlags>(disabled | flag(m.option));

    MaintenanceConfigSettings window;
    window.type = MaintenanceModeType::AUTOMATION;
    window.disabledOptions = disabled;
    window.creationTime = creationTime;
    window.startTime = startTime;
    window.endTime = endTime;
    window.uid = output.jobUid;
    window.action = MaintenanceModeAction::NONE;
    window.enabled = true;
    window.synchronized = false;

    std::string error;
    if (!worker->EnterMaintenanceMode(window, &error)) {
        // The script's author must learn that nothing is held back.
        return fail(output, "Couldn't start Maintenance Mode: " +
                                (error.empty() ? std::string("the maintenance window was refused") : error));
    }
    return output.complete(localNowSeconds(), true, "Successfully started Maintenance Mode");
}

bool disableMaintenanceMode(const AgentLib::Scripting::Action&, AgentLib::Core::ActionOutput& output,
                            const std::shared_ptr<IMaintenanceWindows>& worker)
{
    VRLOG_INFO("[MMC] Disabling ALL maintenance modes");
    if (!worker) {
        VRLOG_ERROR("[MMC] The Maintenance Worker is not initialized.");
        return fail(output, "Couldn't disable Maintenance Mode due to worker failure");
    }
    // The output's start is on the local clock, windows are created on the
    // server-corrected one: compare on the same clock, so that a window this
    // job opened a moment ago is cancelled also when the server's clock runs
    // ahead of this machine's.
    const std::int64_t offset = currentServerTime(0) - localNowSeconds();
    worker->DisableAllConfigs(output.startTime + offset);
    return output.complete(localNowSeconds(), true, "Successfully disabled Maintenance Mode");
}

} // namespace Corvanta::Scripting
