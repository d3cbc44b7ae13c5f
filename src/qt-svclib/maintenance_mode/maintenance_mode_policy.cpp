#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::MaintenanceMode {

void MaintenanceModePolicy::fromJson(const nlohmann::json& value)
{
    enabled = jsonBoolFromValue(value, "enabled", false);
    disabledOptions = maintenanceOptionsFromJson(value, "disabledOptions", 0);
    if (disabledOptions == 0)
        disabledOptions = maintenanceOptionsFromJson(value, "disabledFeatures", 0);
    VRLOG_DEBUG("[MMC] Parsed MMC enabled: {}, disabledOptions: {}", enabled,
                maintenanceOptionsToString(disabledOptions));
}

} // namespace Corvanta::Common::MaintenanceMode
