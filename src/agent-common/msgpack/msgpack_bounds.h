#pragma once
// Whether MessagePack bytes from a peer may be handed to the library's
// reader. The reader allocates every array and map as its header announces
// it, before a single element has arrived: five bytes announcing a map of
// four billion entries make it ask for 128 GiB. A value whose containers
// announce no more elements than follow them, and which is whole, makes the
// reader allocate at most a small multiple of its own size.

#include <cstddef>

namespace Corvanta::Common::MsgPackBounds {

// Nesting deeper than this is refused (the JSON reader refuses it too).
constexpr std::size_t kMaxDepth = 1024;

// The size of the whole MessagePack value at the start of the bytes, nested
// at most maxDepth deep; 0 when the bytes hold no whole value (cut short,
// a byte no value begins with, or nested deeper).
std::size_t wholeValueSize(const char* data, std::size_t size, std::size_t maxDepth = kMaxDepth);

// True when the bytes are one or more whole values back to back (and not
// empty).
bool wholeValues(const char* data, std::size_t size, std::size_t maxDepth = kMaxDepth);

} // namespace Corvanta::Common::MsgPackBounds
