#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agentlib/core/activities_defs.h"
#include "agentlib/core/activity_aggregator.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/shared/patch_activities.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>

namespace Corvanta::Common::PatchManagement {

namespace {

struct PatchTypeRow {
    const char* name;
    PatchType type;
};
constexpr PatchTypeRow PatchTypeNames[] = {
    {"INSTALLER", PatchType::Installer}, {"PATCH", PatchType::Patch}, {"POLICY", PatchType::Policy}};

// Decimal text with an optional leading sign and nothing else, within 32 bits.
std::int32_t parseErrorNumber(const std::string& text)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    // from_chars takes a '-' itself; a second sign after '+' is refused here.
    if (first == last || (first != text.data() && *first == '-'))
        throw std::invalid_argument("invalid error code '" + text + "'");
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range)
        throw std::out_of_range("error code out of range '" + text + "'");
    if (ec != std::errc() || end != last)
        throw std::invalid_argument("invalid error code '" + text + "'");
    return value;
}

} // namespace

PatchProvider parsePatchProvider(const std::string& text)
{
    for (const auto& row : PatchProviderNames) {
        if (CommonUtils::iequals(text, row.name))
            return row.provider;
    }
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNKNOWN_PATCH_PROVIDER",
                        fmt::format("parsed unknown patch provider '{}'", text));
    return PatchProvider::Unknown;
}

const char* patchProviderName(PatchProvider provider)
{
    for (const auto& row : PatchProviderNames) {
        if (row.provider == provider)
            return row.name;
    }
    return PatchProviderUnknownName;
}

PatchType parsePatchType(const std::string& text)
{
    for (const auto& row : PatchTypeNames) {
        if (CommonUtils::iequals(text, row.name))
            return row.type;
    }
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNKNOWN_PATCH_TYPE", fmt::format("parsed unknown patch type '{}'", text));
    return PatchType::Unknown;
}

PatchType readPatchType(const nlohmann::json& value)
{
    return parsePatchType(value.get<std::string>());
}

bool operator==(const PatchErrorCode& a, const PatchErrorCode& b)
{
    return a.code == b.code && a.key == b.key && a.message == b.message;
}

void to_json(nlohmann::json& out, const PatchErrorCode& error)
{
    out = nlohmann::json::object();
    if (error.code != 0)
        out["code"] = std::to_string(error.code);
    if (!error.key.empty())
        out["key"] = error.key;
    out["message"] = error.message;
}

void from_json(const nlohmann::json& in, PatchErrorCode& error)
{
    if (!in.is_object())
        return;
    PatchErrorCode read = error;
    if (const auto it = in.find("code"); it != in.end())
        read.code = parseErrorNumber(it->get<std::string>());
    if (const auto it = in.find("key"); it != in.end() && it->is_string())
        read.key = it->get<std::string>();
    if (const auto it = in.find("message"); it != in.end() && it->is_string())
        read.message = it->get<std::string>();
    error = std::move(read);
}

std::pair<std::int64_t, std::int64_t> splitMinutes(std::int64_t minutes)
{
    return {minutes / 60, minutes % 60};
}

std::shared_ptr<AgentLib::Core::Activity> scheduleInfoMessage(bool missed, std::int64_t minutes, bool isScan,
                                                               bool isOs)
{
    const char* word = isScan ? "scan" : "update";
    PatchActivityPtr activity;
    if (missed) {
        const std::string text = fmt::format("Patch management {} was missed.", word);
        activity = isOs ? createOsPatchInfoActivity(text) : createThirdPartyPatchInfoActivity(text);
        activity->data.key = AgentLib::Core::activityMessageKey(isScan ? 14 : 24);
        return activity;
    }
    const auto [hours, rest] = splitMinutes(minutes);
    const std::string text =
        fmt::format("Patch management {} will start in {} hour(s), {} minute(s).", word, hours, rest);
    activity = isOs ? createOsPatchInfoActivity(text) : createThirdPartyPatchInfoActivity(text);
    activity->activityStatus = isOs ? "PATCH_MANAGEMENT_INFO_MESSAGE" : "SOFTWARE_PATCH_MANAGEMENT_INFO_MESSAGE";
    activity->data.key = AgentLib::Core::activityMessageKey(isScan ? 13 : 23);
    activity->data.addParam("hours", std::to_string(hours));
    activity->data.addParam("minutes", std::to_string(rest));
    return activity;
}

} // namespace Corvanta::Common::PatchManagement
