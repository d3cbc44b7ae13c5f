#pragma once
// Texts of patch records and of the operating-system patch schedules.

#include <cstdint>

namespace Corvanta::Common::PatchManagement {

// "libraryName" of a patch record by library code; codes 1 and 2 have none.
struct PatchLibraryRow {
    std::int32_t code;
    const char* name;
};
inline constexpr PatchLibraryRow PatchLibraryNames[] = {{0, "UNKNOWN"}, {3, "ROZARA"}, {4, "CATALOG"}, {5, "WINGET"}};

// "rebootExpectation" values.
inline constexpr const char* PatchRebootExpectations[] = {"UNKNOWN", "ALWAYS", "NEVER"};
// "reboot" values: set flag / clear flag.
inline constexpr char PatchRebootRequired[] = "Required";
inline constexpr char PatchRebootNotRequired[] = "Not Required";
inline constexpr const char* PatchRebootRequirements[] = {PatchRebootRequired, PatchRebootNotRequired};

// Keys under which the next time of each scheduled OS patch run is kept.
inline constexpr char NextOSScanTimeKey[] = "nextOSScanTime";
inline constexpr char NextOSUpdateTimeKey[] = "nextOSUpdateTime";

} // namespace Corvanta::Common::PatchManagement
