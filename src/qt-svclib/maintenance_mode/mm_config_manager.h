#pragma once
// The process-wide store of maintenance windows. The live list holds the
// windows that count (active, waiting, or ended but not yet disabled); the
// disabled list keeps ended or cancelled ones until the server knows of them.
// The maintenance worker adds, disables, loads, saves and reports; everything
// else only asks `instance()->GetActiveSettings(currentServerTime(0))` and
// tests one option bit, so that path holds the lock only while copying.

#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/maintenance_mode/mm_config_update.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common::MaintenanceMode {

class MaintenanceConfigManager {
public:
    // Created on first use; never fails.
    static MaintenanceConfigManager* instance();
    // Deletes the store; the next instance() makes a new, empty one.
    static void DestroyInstance();

    virtual ~MaintenanceConfigManager() = default;

    // Validates and adds a window: a SCHEDULED window replaces the live one in
    // place, a DISABLED SCHEDULED window cancels every live window created up
    // to its creation time (false when none), a disabled window goes straight
    // to the disabled list.
    bool AddConfig(const MaintenanceConfigSettings& config, std::string& error);
    bool AddConfigFromJson(const nlohmann::json& value, std::string& error);
    bool AddConfigFromJsonString(const std::string& text, std::string& error);

    // Each moves the matching live windows to the disabled list (enabled and
    // synchronized false); true when at least one moved.
    bool DisableConfigsByType(MaintenanceModeType type);
    bool DisableConfigsByUID(const std::string& uid);
    bool DisableCompletedConfigs(std::int64_t t);
    bool DisableOlderConfigs(std::int64_t t);
    bool DisableScheduledConfig();

    std::vector<MaintenanceConfigSettings> GetActiveConfigs(std::int64_t t) const;
    // The merged window in force at t (defaults, no options, when none is).
    MaintenanceConfigSettings GetActiveSettings(std::int64_t t) const;

    // Computes the state report at t into update; replaces currentUpdate and
    // returns true when it differs from it (update ends equal to it).
    bool BuildUpdate(MaintenanceConfigUpdate& update, std::int64_t t);
    std::pair<MaintenanceConfigUpdate, bool> UpdateState(std::int64_t t);
    MaintenanceConfigUpdate currentUpdate() const;

    std::vector<MaintenanceConfigSettings> GetUnsynchronizedConfigs() const;
    void MarkSynchronized(std::int64_t t);
    void RemoveSynchronizedDisabledConfigs();

    // The persisted document {"configurations": [...], "disabled": [...]}.
    bool fromJson(const nlohmann::json& value);
    bool fromJsonString(const std::string& text);
    // "" only when both lists are empty.
    std::string toJson() const;

    // Copies of the lists (for the worker's reports and for tests).
    std::vector<MaintenanceConfigSettings> liveConfigs() const;
    std::vector<MaintenanceConfigSettings> disabledConfigs() const;

protected:
    MaintenanceConfigManager();

private:
    bool DisableConfigs(const std::function<bool(const MaintenanceConfigSettings&)>& predicate);

    mutable std::recursive_mutex lock_;
    std::vector<MaintenanceConfigSettings> live_;
    std::vector<MaintenanceConfigSettings> disabled_;
    MaintenanceConfigUpdate currentUpdate_;

    static std::atomic<MaintenanceConfigManager*> instance_;
    static std::mutex creationLock_;
};

// True while a window in force now (server time) holds `option` back.
bool maintenanceHoldsBack(MaintenanceModeOption option);

} // namespace Corvanta::Common::MaintenanceMode
