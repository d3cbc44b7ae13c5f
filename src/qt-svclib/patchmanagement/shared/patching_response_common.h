#pragma once
// The library a patch comes from, as the patch engine's output names it.

#include <cstdint>
#include <string>

namespace Corvanta::Common::PatchManagement {

enum class PatchProvider : std::int32_t { Unknown = 0, Vemra = 1, Winget = 2, Rozara = 3, Catalog = 4 };

struct PatchProviderRow {
    const char* name;
    PatchProvider provider;
};

// Searched in this order; two names share 1 and two share 3.
inline constexpr PatchProviderRow PatchProviderNames[] = {
    {"VEMRA", PatchProvider::Vemra},   {"VEMRAWPM", PatchProvider::Vemra},  {"WINGET", PatchProvider::Winget},
    {"ROZARA", PatchProvider::Rozara}, {"SHAVLIK", PatchProvider::Rozara}, {"CATALOG", PatchProvider::Catalog},
};
inline constexpr char PatchProviderUnknownName[] = "UNKNOWN";

// The provider whose name equals the whole text, ignoring letter case; a text
// that names none raises the distress "UNKNOWN_PATCH_PROVIDER" and yields
// Unknown.
PatchProvider parsePatchProvider(const std::string& text);

} // namespace Corvanta::Common::PatchManagement
