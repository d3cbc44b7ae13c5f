#pragma once
// The maintenance worker ("WORKER_MAINT") as the entry through which the
// patch workers and the script actions open and close maintenance windows,
// and through which the OS patch worker learns that the server's
// maintenance configuration has been taken in since the agent started.
// Whether something is held back is asked of the window store itself
// (MaintenanceConfigManager). Any thread.

#include "qt-svclib/maintenance_mode/mm_config_settings.h"

#include <cstdint>
#include <string>

class IMaintenanceWindows {
public:
    using Window = Corvanta::Common::MaintenanceMode::MaintenanceConfigSettings;

    virtual ~IMaintenanceWindows() = default;
    // Adds the window; false, with the store's reason in `error`, when the
    // store refused it.
    virtual bool EnterMaintenanceMode(const Window& config, std::string* error = nullptr) = 0;
    // Disables the live windows of that uid.
    virtual void DisableConfigByUid(const std::string& uid) = 0;
    // Disables every live window created at or before t (seconds).
    virtual void DisableAllConfigs(std::int64_t t) = 0;
    // True once the first fetch of the server's configuration since start
    // has ended (taken in, none configured, refused or failed for good).
    virtual bool serverConfigurationSettled() const = 0;
};
