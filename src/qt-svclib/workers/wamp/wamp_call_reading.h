#pragma once
// What the agent reads from a remote call before a handler acts on it: the
// handler keys the router derives from the procedure, the caller's role as
// the router disclosed it, the request that asks the server whether the
// caller may act, the server's answer to that request, and the application
// user behind the call. Functions of the call alone (no worker, no network).

#include <msgpack/object_fwd_decl.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace Corvanta::WAMP {

class Invocation;

// The handler keys of a call whose procedure, after "<authid>", is suffix:
// the suffix itself, or, for a configuration push (a suffix that contains
// "fetch"), ".fetch:<argument>" for each positional argument in order (none
// when the arguments are not a list). A push argument that is not text
// throws msgpack::type_error, which the session answers as a runtime error.
std::vector<std::string> handlerKeys(const std::string& suffix, const msgpack::object& arguments);

// True only when the detail "caller_authrole" is exactly "backend" (or,
// with allowMspAgent, "msp_agent"); absent, empty or not text is untrusted.
bool callerRoleTrusted(const Invocation& call, bool allowMspAgent);

// The access request for the server: given (an object, else an empty one)
// completed with the caller's session, authid and role, "action" "call"
// and the procedure as "uri" where given has none, the keyword argument
// "authorization" and, where given names no resource, "nodeEndpoint" as
// "resource" (both trimmed, when not empty). A detail of the wrong type
// ("caller" not an integer, a text member not text) throws
// msgpack::type_error.
nlohmann::json authorizationRequest(const Invocation& call, const nlohmann::json& given);

// The server's answer: allowed only by a JSON object whose "allow" is true.
bool authorizationAllowed(const std::string& reply);

// The fourth "."-separated part of "caller_authid" (empty with fewer
// parts), else the keyword argument "app_user_id", else empty.
std::string callerAppUserId(const Invocation& call);

// A MessagePack text or binary value as text; null gives empty text, any
// other type throws msgpack::type_error.
std::string textValue(const msgpack::object* value);

} // namespace Corvanta::WAMP
