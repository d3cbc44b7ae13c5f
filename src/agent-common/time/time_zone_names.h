#pragma once
// Zone names with a meaning of their own in time conversions.

namespace Corvanta::Common {

// Stands for the machine's local zone (as does an empty zone name).
inline constexpr char LocalTimeZoneName[] = "_Local";
// The universal zone; also the local zone's name when the machine's zone
// cannot be determined.
inline constexpr char UniversalTimeZoneName[] = "Etc/Universal";

} // namespace Corvanta::Common
