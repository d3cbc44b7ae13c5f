#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace Corvanta::Common::MaintenanceMode {

namespace {

// The options under `key`: a list of names, or the flags as one number (a
// number outside the 16 bits of the flags gives none).
MaintenanceFlags optionsOf(const nlohmann::json& value, const char* key)
{
    if (value.is_object()) {
        const auto member = value.find(key);
        if (member != value.end() && member->is_number_integer()) {
            const auto number = member->get<std::int64_t>();
            if (number >= 0 && number <= std::numeric_limits<MaintenanceFlags>::max())
                return static_cast<MaintenanceFlags>(number);
            VRLOG_WARN("[MMC] '{}' {} is not a set of maintenance options; none are read", key, number);
            return 0;
        }
    }
    return maintenanceOptionsFromJson(value, key, 0);
}

} // namespace

void MaintenanceModePolicy::fromJson(const nlohmann::json& value)
{
    enabled = jsonBoolFromValue(value, "enabled", false);
    disabledOptions = optionsOf(value, "disabledOptions");
    if (disabledOptions == 0)
        disabledOptions = optionsOf(value, "disabledFeatures");
    VRLOG_DEBUG("[MMC] Parsed MMC enabled: {}, disabledOptions: {}", enabled,
                maintenanceOptionsToString(disabledOptions));
}

} // namespace Corvanta::Common::MaintenanceMode
