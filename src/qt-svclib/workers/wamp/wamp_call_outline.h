#pragma once
// An INVOCATION message read from its bytes up to its arguments:
//   [68, request, registration, details, arguments?, keyword arguments?]
// The message type, the request id, the registration and the details are
// decoded; of the arguments only the list's header is read (how many, where
// they begin). Whether a call may be routed at all depends on the details
// alone (the procedure), so a call that is refused costs its details and
// never its arguments, however large they are.

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>

namespace Corvanta::WAMP {

// The longest procedure a call may name: a real one is this node's authid
// and a suffix, a hundred bytes or so. A call naming a longer one is never
// routed (no handler has such a name); its details keep an excerpt of it
// (textExcerpt), so that nothing the agent holds or logs of the call follows
// the name's length.
inline constexpr std::size_t kMaxProcedureBytes = 1024;

struct CallOutline {
    std::uint64_t request = 0;
    std::uint64_t registration = 0;
    // Decoded into the zone given to readCallOutline; a map.
    msgpack::object details;
    // Fields of the message (4, 5 or 6).
    std::size_t fields = 0;
    // Elements of the arguments' list (0 when the message has none).
    std::size_t argumentCount = 0;
    // Offset of the arguments' list in the message; 0 when it has none.
    std::size_t argumentsAt = 0;
    // The length of the procedure the call names when it is longer than
    // kMaxProcedureBytes (the details hold an excerpt of it); 0 otherwise.
    std::size_t procedureCut = 0;
};

enum class OutlineRead {
    NotACall,  // a whole message of another type (or no array at all)
    Malformed, // an INVOCATION whose leading fields the library refuses too
    Read,
};

// Reads the leading fields of the message in data[0, size). The details are
// decoded only when everything before them is as the protocol has it and
// they are one whole map. Nothing after the arguments' header is looked at.
OutlineRead readCallOutline(const char* data, std::size_t size, msgpack::zone& zone, CallOutline& out);

// The keyword arguments' count of a read outline (0 when the message has
// none): the arguments are walked over, not decoded, to reach the map's
// header. False when the sixth field is not a map (the library refuses such
// a message) or cannot be reached.
bool readKwArgumentCount(const char* data, std::size_t size, const CallOutline& outline, std::size_t& count);

} // namespace Corvanta::WAMP
