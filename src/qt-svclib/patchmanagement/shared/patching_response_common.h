#pragma once
// The small vocabulary shared by patch records, the patch engine's output
// records and the patch workers: the error entries of "errorCodes", the patch
// type and provider with their texts, and the information activity that
// announces a staggered patch run (or reports it missed).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Corvanta::AgentLib::Core {
struct Activity;
}

namespace Corvanta::Common::PatchManagement {

// ---- Providers ---------------------------------------------------------------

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
// The first name of the provider in the table; "UNKNOWN" for Unknown.
const char* patchProviderName(PatchProvider provider);

// ---- Patch types ---------------------------------------------------------------

enum class PatchType : std::int32_t { Installer = 0, Patch = 1, Policy = 2, Unknown = 3 };

// "INSTALLER", "PATCH" or "POLICY", whole and ignoring letter case; any other
// text raises the distress "UNKNOWN_PATCH_TYPE" and yields Unknown.
PatchType parsePatchType(const std::string& text);
// The value must be a JSON string (otherwise the JSON library's type error).
PatchType readPatchType(const nlohmann::json& value);

// ---- Error entries ---------------------------------------------------------------

struct PatchErrorCode {
    std::int32_t code = 0; // 0: none
    std::string key;
    std::string message;
};

bool operator==(const PatchErrorCode& a, const PatchErrorCode& b);
inline bool operator!=(const PatchErrorCode& a, const PatchErrorCode& b)
{
    return !(a == b);
}

// {"code": "<decimal>" (only when not 0), "key" (only when not empty), "message"}.
void to_json(nlohmann::json& out, const PatchErrorCode& error);
// A non-object leaves the entry as it is. "code" must be a JSON string holding
// a 32-bit decimal number (an optional sign, nothing else), else it throws;
// "key" and "message" are taken only when they are strings. Nothing is stored
// when it throws.
void from_json(const nlohmann::json& in, PatchErrorCode& error);

// ---- Stagger information ---------------------------------------------------------

// (hours, minutes), both truncated toward zero.
std::pair<std::int64_t, std::int64_t> splitMinutes(std::int64_t minutes);

// The activity that tells the server a scheduled scan or update starts later
// (with its delay) or was missed. It is built, not sent.
std::shared_ptr<AgentLib::Core::Activity> scheduleInfoMessage(bool missed, std::int64_t minutes, bool isScan,
                                                               bool isOs);

} // namespace Corvanta::Common::PatchManagement
