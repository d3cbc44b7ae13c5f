#pragma once
// Texts of patch records and of the operating-system patch schedules.

#include <cstdint>

namespace Corvanta::Common::PatchManagement {

// The patch library a patch record comes from; codes 1 and 2 are not used.
enum class PatchingLibrary : std::int32_t { Unknown = 0, Rozara = 3, Catalog = 4, Winget = 5 };

// "libraryName" of a patch record by library code.
struct PatchLibraryRow {
    std::int32_t code;
    const char* name;
};
inline constexpr PatchLibraryRow PatchLibraryNames[] = {{0, "UNKNOWN"}, {3, "ROZARA"}, {4, "CATALOG"}, {5, "WINGET"}};

// The text of a library ("UNKNOWN" for a code without a row).
constexpr const char* patchingLibraryName(PatchingLibrary library)
{
    for (const auto& row : PatchLibraryNames) {
        if (row.code == static_cast<std::int32_t>(library))
            return row.name;
    }
    return PatchLibraryNames[0].name;
}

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
