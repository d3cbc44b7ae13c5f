#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Corvanta::Common::MaintenanceMode {

namespace {

std::string optionsText(MaintenanceFlags options)
{
    std::string text;
    for (const auto& name : maintenanceOptionsToJson(options)) {
        if (!text.empty())
            text += '|';
        text += name;
    }
    return text;
}

} // namespace

void MaintenanceModePolicy::fromJson(const nlohmann::json& value)
{
    enabled = jsonBoolFromValue(value, "enabled", false);
    disabledOptions = maintenanceOptionsFromJson(value, "disabledOptions", 0);
    if (disabledOptions == 0)
        disabledOptions = maintenanceOptionsFromJson(value, "disabledFeatures", 0);
    VRLOG_DEBUG("[MMC] Parsed MMC enabled: {}, disabledOptions: {}", enabled, optionsText(disabledOptions));
}

} // namespace Corvanta::Common::MaintenanceMode
