#pragma once
// One maintenance window: opened by the server's configuration (SCHEDULED),
// a script action (AUTOMATION) or a patch job (PATCHING), identified by uid.

#include "qt-svclib/maintenance_mode/mm_config_base.h"

namespace Corvanta::Common::MaintenanceMode {

class MaintenanceConfigSettings : public MaintenanceConfigBase {
public:
    MaintenanceConfigSettings() = default;

    bool fromJson(const nlohmann::json& value) override;
    std::string toJson(bool withTimeStrings) const override;
    bool validate() const override;
    // The window's JSON object (what toJson serialises).
    nlohmann::json toJsonValue(bool withTimeStrings) const;

    // Compares type, times, options, uid and action (not the two flags).
    bool operator==(const MaintenanceConfigSettings& other) const;
    bool operator!=(const MaintenanceConfigSettings& other) const { return !(*this == other); }

    // Active at t: startTime <= t < endTime.
    bool isActiveAt(std::int64_t t) const { return startTime <= t && t < endTime; }

    std::string uid;
    MaintenanceModeAction action = MaintenanceModeAction::NONE;
    bool enabled = true;
    bool synchronized = false;
};

} // namespace Corvanta::Common::MaintenanceMode
