#pragma once
// Keys of a battery's uevent file (/sys/class/power_supply/*/uevent, lines
// KEY=VALUE), and the value a battery field keeps when its key is missing.

#include <QString>

namespace Corvanta::Common {

inline constexpr char POWER_SUPPLY_CAPACITY[] = "POWER_SUPPLY_CAPACITY";
inline constexpr char POWER_SUPPLY_CHARGE_FULL_DESIGN[] = "POWER_SUPPLY_CHARGE_FULL_DESIGN";
inline constexpr char POWER_SUPPLY_CHARGE_FULL[] = "POWER_SUPPLY_CHARGE_FULL";
inline constexpr char POWER_SUPPLY_CYCLE_COUNT[] = "POWER_SUPPLY_CYCLE_COUNT";
inline constexpr char POWER_SUPPLY_MANUFACTURER[] = "POWER_SUPPLY_MANUFACTURER";
inline constexpr char POWER_SUPPLY_NAME[] = "POWER_SUPPLY_NAME";
inline constexpr char POWER_SUPPLY_PRESENT[] = "POWER_SUPPLY_PRESENT";
inline constexpr char POWER_SUPPLY_SERIAL_NUMBER[] = "POWER_SUPPLY_SERIAL_NUMBER";
inline constexpr char POWER_SUPPLY_STATUS[] = "POWER_SUPPLY_STATUS";
inline constexpr char POWER_SUPPLY_TECHNOLOGY[] = "POWER_SUPPLY_TECHNOLOGY";

inline const QString BatteryDataNotAvailable = QStringLiteral("Data not Available");

} // namespace Corvanta::Common
