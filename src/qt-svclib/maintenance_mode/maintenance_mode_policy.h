#pragma once
// The maintenance block of a patch policy: whether a patch job runs inside a
// maintenance window and what that window holds back. The patch policy
// readers fill it from their "maintenanceMode" member; the patch workers open
// a PATCHING window with these options for the run of a job.

#include "qt-svclib/maintenance_mode/mm_json_utils.h"

#include <nlohmann/json_fwd.hpp>

namespace Corvanta::Common::MaintenanceMode {

struct MaintenanceModePolicy {
    bool enabled = false;
    MaintenanceFlags disabledOptions = 0;

    // Lenient: "enabled" is a boolean or "true"/"false" in any case (false
    // otherwise); "disabledOptions" names the options or gives their flags as
    // one number (13: notifications, alerts and patching), and only when it
    // gives none is "disabledFeatures" read the same way. Never throws.
    void fromJson(const nlohmann::json& value);

    bool operator==(const MaintenanceModePolicy& other) const
    {
        return enabled == other.enabled && disabledOptions == other.disabledOptions;
    }
    bool operator!=(const MaintenanceModePolicy& other) const { return !(*this == other); }
};

} // namespace Corvanta::Common::MaintenanceMode
