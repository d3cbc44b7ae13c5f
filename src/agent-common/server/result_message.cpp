#include "agent-common/server/result_message.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "logging/vr_log.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Corvanta::Common {

namespace {

int trailLength(unsigned char lead)
{
    if (lead < 0x80)
        return 0;
    if (lead < 0xC2) // continuation bytes and the overlong-only leads C0, C1
        return -1;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead <= 0xF4)
        return 3;
    return -1;
}

int encodedWidth(char32_t c)
{
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    return 4;
}

// UTF-8 to wide text, skipping what cannot be decoded: a byte that cannot
// start a sequence; a sequence together with the byte that broke it; an
// unfinished sequence at the end; overlong forms, surrogates and values above
// U+10FFFF.
std::wstring decodeUtf8Skipping(const std::string& text)
{
    std::wstring out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        const int trail = trailLength(lead);
        if (trail < 0)
            continue;
        if (trail == 0) {
            out.push_back(static_cast<wchar_t>(lead));
            continue;
        }
        char32_t c = lead & (0x3F >> trail);
        bool broken = false;
        for (int k = 0; k < trail; ++k) {
            if (i >= n) {
                broken = true;
                break;
            }
            const auto b = static_cast<unsigned char>(text[i++]);
            if ((b & 0xC0) != 0x80) {
                broken = true;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (broken || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || encodedWidth(c) != trail + 1)
            continue;
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

} // namespace

void ResultMessage::toJson(const ResultMessage& message, nlohmann::json& j)
{
    nlohmann::json params; // null without parameters
    for (const auto& [name, value] : message.params)
        params[name] = value;
    nlohmann::json object = nlohmann::json::object();
    object["code"] = message.code;
    object["params"] = std::move(params);
    j["message"] = std::move(object);
}

void ResultMessage::toPropertyTree(const ResultMessage& message, WideDataTree& tree)
{
    WideDataTree& child = tree.put_child("message", WideDataTree());
    child.put("code", CommonUtils::widen(message.code));
    if (message.params.empty())
        return;
    WideDataTree& params = child.put_child("params", WideDataTree());
    for (const auto& [name, value] : message.params)
        params.put(name, decodeUtf8Skipping(value));
}

void to_json(nlohmann::json& j, const ResultMessage& message)
{
    j = nullptr;
    ResultMessage::toJson(message, j);
}

const std::array<const char*, 3> kNodeApprovalStateNames = {"UNKNOWN", "PENDING", "APPROVED"};

std::string nodeApprovalStateName(std::size_t state) { return kNodeApprovalStateNames.at(state); }

int nodeApprovalStateFromName(const std::string& name)
{
    for (std::size_t i = 0; i < kNodeApprovalStateNames.size(); ++i) {
        if (name == kNodeApprovalStateNames[i])
            return static_cast<int>(i);
    }
    return static_cast<int>(kNodeApprovalStateNames.size());
}

bool isNodeNotApprovedResponse(int httpStatus, const std::string& body)
{
    if (httpStatus != 403 || body.empty())
        return false;
    nlohmann::json parsed;
    try {
        parsed = Corvanta::Common::parseJson(body);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Unable to parse response body: {}", e.what());
        return false;
    }
    if (!parsed.is_object())
        return false;
    const auto it = parsed.find("errorMessage");
    return it != parsed.end() && it->is_string() && it->get<std::string>() == "Node is not approved.";
}

} // namespace Corvanta::Common
