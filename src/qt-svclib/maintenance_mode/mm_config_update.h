#pragma once
// The agent's report to the server of the maintenance state at a moment: the
// state, the SCHEDULED window in force (by uid) and the set of sources.

#include "qt-svclib/maintenance_mode/mm_config_base.h"

namespace Corvanta::Common::MaintenanceMode {

class MaintenanceConfigUpdate : public MaintenanceConfigBase {
public:
    // The inherited type of every update: a value with no name, never written.
    static constexpr MaintenanceModeType UpdateType = static_cast<MaintenanceModeType>(0x2000);

    MaintenanceConfigUpdate() { type = UpdateType; }

    bool fromJson(const nlohmann::json& value) override;
    std::string toJson(bool withTimeStrings) const override;
    bool validate() const override;

    bool operator==(const MaintenanceConfigUpdate& other) const;
    bool operator!=(const MaintenanceConfigUpdate& other) const { return !(*this == other); }

    MaintenanceModeState state = MaintenanceModeState::NONE;
    std::string scheduleSourceUid;
    MaintenanceFlags sources = 0;
};

} // namespace Corvanta::Common::MaintenanceMode
