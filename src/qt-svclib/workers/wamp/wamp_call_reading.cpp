#include "qt-svclib/workers/wamp/wamp_call_reading.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/json_document.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace Corvanta::WAMP {
namespace {

std::string trimmed(std::string text)
{
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

} // namespace

std::string textValue(const msgpack::object* value)
{
    if (!value)
        return {};
    if (value->type == msgpack::type::STR)
        return std::string(value->via.str.ptr, value->via.str.size);
    if (value->type == msgpack::type::BIN)
        return std::string(value->via.bin.ptr, value->via.bin.size);
    return value->as<std::string>(); // throws msgpack::type_error
}

bool MergedList::add(std::string element)
{
    if (m_elements.size() >= m_bound) {
        ++m_pastBound;
        return false;
    }
    if (!m_seen.insert(element).second) {
        ++m_repeats;
        return false;
    }
    m_elements.push_back(std::move(element));
    return true;
}

std::vector<std::string> handlerKeys(const std::string& suffix, const msgpack::object& arguments,
                                     std::size_t* pastBound)
{
    if (pastBound)
        *pastBound = 0;
    if (suffix.find("fetch") == std::string::npos)
        return {suffix};
    // A configuration push: every argument names one kind, and a kind named
    // twice is fetched once.
    MergedList kinds(kFetchKindBound);
    if (arguments.type == msgpack::type::ARRAY) {
        for (std::uint32_t i = 0; i < arguments.via.array.size; ++i) {
            const msgpack::object& arg = arguments.via.array.ptr[i];
            if (arg.type != msgpack::type::STR && arg.type != msgpack::type::BIN)
                throw msgpack::type_error();
            if (kinds.elements().size() < kFetchKindBound)
                kinds.add(".fetch:" + textValue(&arg));
            else
                kinds.add(std::string()); // only counted
        }
    }
    if (pastBound)
        *pastBound = kinds.pastBound();
    return kinds.elements();
}

bool callerRoleTrusted(const Invocation& call, bool allowMspAgent)
{
    const msgpack::object* role = call.findDetail("caller_authrole");
    if (!role) {
        VRLOG_DEBUG("Trusted Origin: Nonexistent caller_authrole field.");
        return false;
    }
    if (role->type != msgpack::type::STR)
        return false;
    VRLOG_DEBUG("Trusted Origin: caller_authrole = {}.",
                Corvanta::Common::textExcerpt(std::string_view(role->via.str.ptr, role->via.str.size), 256));
    return call.callerTrusted(allowMspAgent);
}

nlohmann::json authorizationRequest(const Invocation& call, const nlohmann::json& given)
{
    nlohmann::json request = given.is_object() ? given : nlohmann::json::object();
    if (const msgpack::object* caller = call.findDetail("caller"))
        request["caller"] = std::to_string(caller->as<std::int64_t>()); // a non-integer throws
    if (const msgpack::object* authid = call.findDetail("caller_authid"))
        request["caller_authid"] = textValue(authid);
    if (const msgpack::object* role = call.findDetail("caller_authrole"))
        request["caller_authrole"] = textValue(role);
    if (!request.contains("action"))
        request["action"] = "call";
    const std::string procedure = call.procedure();
    if (!procedure.empty() && !request.contains("uri"))
        request["uri"] = procedure;
    const std::string authorization = trimmed(textValue(call.findKwArgument("authorization")));
    if (!authorization.empty())
        request["authorization"] = authorization;
    // The caller's endpoint names the resource only when the handler named
    // none: a handler's resource is what the call really acts on, and a
    // caller must not swap it for a name it is allowed to use.
    const std::string endpoint = trimmed(textValue(call.findKwArgument("nodeEndpoint")));
    if (!endpoint.empty() && !request.contains("resource"))
        request["resource"] = endpoint;
    return request;
}

bool authorizationAllowed(const std::string& reply)
{
    const nlohmann::json answer = Corvanta::Common::readJson(reply, "authorization answer");
    if (answer.is_discarded() || !answer.is_object() || answer.empty())
        return false;
    const auto allow = answer.find("allow");
    return allow != answer.end() && allow->is_boolean() && allow->get<bool>();
}

std::string callerAppUserId(const Invocation& call)
{
    if (const msgpack::object* authid = call.findDetail("caller_authid")) {
        const std::string text = textValue(authid);
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t dot = text.find('.', start);
            parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return parts.size() >= 4 ? parts[3] : std::string();
    }
    if (const msgpack::object* user = call.findKwArgument("app_user_id"))
        return textValue(user);
    return {};
}

} // namespace Corvanta::WAMP
