#pragma once
// The maintenance vocabulary (window types, held-back options, actions and
// states) with its lenient JSON readers and its writers. Each reader takes a
// JSON value, a key and a default and returns the default when the value is
// not an object, the key is absent or the member has a type it does not take;
// none of them throws. Names compare exactly (upper case).

#include "agent-common/named_once.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Corvanta::Common::MaintenanceMode {

// Bit sets of the enumerations below.
using MaintenanceFlags = std::uint16_t;

// Which source opened a window (an update carries the set of sources).
enum class MaintenanceModeType : std::uint16_t { NONE = 0, SCHEDULED = 1, AUTOMATION = 2, PATCHING = 4 };
// What a window holds back.
enum class MaintenanceModeOption : std::uint16_t {
    NONE = 0,
    NOTIFICATIONS = 1,
    NOTIFICATION_CHANNELS = 2,
    ALERTS = 4,
    PATCHING = 8,
    AVSCANS = 32,
    TASKS = 64,
};
enum class MaintenanceModeAction : std::uint16_t { NONE = 0, SCHEDULED = 1, DISABLED = 2 };
enum class MaintenanceModeState : std::uint16_t { NONE = 0, NOT_IN_MAINTENANCE = 1, PENDING = 2, IN_MAINTENANCE = 4 };

constexpr MaintenanceFlags flag(MaintenanceModeType type)
{
    return static_cast<MaintenanceFlags>(type);
}
constexpr MaintenanceFlags flag(MaintenanceModeOption option)
{
    return static_cast<MaintenanceFlags>(option);
}

// No end: the largest signed 64-bit second.
inline constexpr std::int64_t MaintenanceNoEnd = INT64_MAX;

// The warnings of the names one read of a server document holds that the
// agent does not know (every reader below warns so of what it reads): each
// distinct name is warned of once, "Unknown value '<name>'", the first few of
// them only; the rest are counted into one line when the read ends,
// "<n> more unknown values of this configuration are not named". A list of a
// megabyte of unknown names writes a few lines, not one per name.
class UnknownValues {
public:
    UnknownValues() = default;
    UnknownValues(const UnknownValues&) = delete;
    UnknownValues& operator=(const UnknownValues&) = delete;
    ~UnknownValues() { finish(); }

    void warn(const std::string& text);
    // Writes the count of the names not warned of, if any (once).
    void finish();

private:
    Corvanta::Common::NamedOnce named_;
    bool finished_ = false;
};

MaintenanceModeType maintenanceTypeFromJson(const nlohmann::json& value, const char* key,
                                            MaintenanceModeType fallback);
MaintenanceFlags maintenanceTypesFromJson(const nlohmann::json& value, const char* key, MaintenanceFlags fallback);
// "SCHEDULED|PATCHING"; every piece between bars counts, empty ones too.
MaintenanceFlags maintenanceTypesFromString(const nlohmann::json& value, const char* key, MaintenanceFlags fallback);
MaintenanceFlags maintenanceOptionsFromJson(const nlohmann::json& value, const char* key, MaintenanceFlags fallback);
MaintenanceModeAction maintenanceActionFromJson(const nlohmann::json& value, const char* key,
                                                MaintenanceModeAction fallback);
MaintenanceModeState maintenanceStateFromJson(const nlohmann::json& value, const char* key,
                                              MaintenanceModeState fallback);
// A boolean, or "true"/"false" in any letter case.
bool jsonBoolFromValue(const nlohmann::json& value, const char* key, bool fallback);
// An integer, or the text of a decimal integer (optional sign) within 64 bits.
std::int64_t jsonInt64FromValue(const nlohmann::json& value, const char* key, std::int64_t fallback);
// The member when it is a string, else "".
std::string jsonTextFromValue(const nlohmann::json& value, const char* key);

// Names of the set bits in ascending bit order (bits without a name skipped).
std::vector<std::string> maintenanceOptionsToJson(MaintenanceFlags options);
std::vector<std::string> maintenanceTypeToJson(MaintenanceFlags types);
std::string maintenanceTypeToString(MaintenanceFlags types);
// Names of the set option bits joined by "|" (NONE never written; 0 gives "").
std::string maintenanceOptionsToString(MaintenanceFlags options);

// Completes a server configuration of the older form: a missing "type"
// becomes "SCHEDULED", a missing "uid" (when there is no "uuid" either)
// "Classic Configuration", a missing "action" "SCHEDULED". True when anything
// was added. Anything but an object is left alone.
bool convertDeprecatedConfig(nlohmann::json& config);

// The name of exactly one type, action or state; "" for any other value.
std::string maintenanceTypeName(MaintenanceFlags type);
std::string maintenanceActionName(MaintenanceModeAction action);
std::string maintenanceStateName(MaintenanceModeState state);

// "2023-11-14 22:13:20 UTC": for people and logs, never read back.
std::string maintenanceTimeText(std::int64_t seconds);

} // namespace Corvanta::Common::MaintenanceMode
