#pragma once
// What the agent reads from a remote call before a handler acts on it: the
// handler keys the router derives from the procedure, the caller's role as
// the router disclosed it, the request that asks the server whether the
// caller may act, the server's answer to that request, and the application
// user behind the call. Functions of the call alone (no worker, no network).

#include <msgpack/object_fwd_decl.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace Corvanta::WAMP {

class Invocation;

// The elements of one list a caller sends where each element causes work or
// a log line: each distinct element once, in the order first seen, and at
// most `bound` of them. A repeat is merged into the element it repeats;
// what comes after the bound is only counted (a repeat among it too: past
// the bound nothing more is remembered). The cost of one call is thus that
// of at most `bound` elements, whatever the caller sent.
class MergedList {
public:
    explicit MergedList(std::size_t bound) : m_bound(bound) {}
    // True when the element is new and taken; false for a repeat or one
    // past the bound.
    bool add(std::string element);
    const std::vector<std::string>& elements() const { return m_elements; }
    std::size_t repeats() const { return m_repeats; }
    std::size_t pastBound() const { return m_pastBound; }

private:
    std::size_t m_bound;
    std::vector<std::string> m_elements;
    std::unordered_set<std::string> m_seen;
    std::size_t m_repeats = 0;
    std::size_t m_pastBound = 0;
};

// Distinct kinds one configuration push acts on. A real push names a few of
// the three dozen kinds there are.
inline constexpr std::size_t kFetchKindBound = 256;

// The handler keys of a call whose procedure, after "<authid>", is suffix:
// the suffix itself, or, for a configuration push (a suffix that contains
// "fetch"), ".fetch:<argument>" for each distinct positional argument in the
// order first named, at most kFetchKindBound of them (none when the
// arguments are not a list); the arguments past that bound are counted in
// *pastBound. A push argument that is not text throws msgpack::type_error,
// which the session answers as a runtime error.
std::vector<std::string> handlerKeys(const std::string& suffix, const msgpack::object& arguments,
                                     std::size_t* pastBound = nullptr);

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
