#pragma once
// Whether MessagePack bytes from a peer may be handed to the library's
// reader. The reader allocates every array and map as its header announces
// it, before a single element has arrived: five bytes announcing a map of
// four billion entries make it ask for 128 GiB. A value whose containers
// announce no more elements than follow them, and which is whole, makes the
// reader allocate at most a small multiple of its own size.

#include <cstddef>
#include <cstdint>

namespace Corvanta::Common::MsgPackBounds {

// Nesting deeper than this is refused (the JSON reader refuses it too).
constexpr std::size_t kMaxDepth = 1024;

// The size of the whole MessagePack value at the start of the bytes, nested
// at most maxDepth deep; 0 when the bytes hold no whole value (cut short,
// a byte no value begins with, or nested deeper).
// `values`, when given, is increased by the number of values read (each
// container counts one, and so does each of its elements).
std::size_t wholeValueSize(const char* data, std::size_t size, std::size_t maxDepth = kMaxDepth,
                           std::uint64_t* values = nullptr);

// True when the bytes are one or more whole values back to back (and not
// empty).
bool wholeValues(const char* data, std::size_t size, std::size_t maxDepth = kMaxDepth,
                 std::uint64_t* values = nullptr);

// What the library's reader makes of a message costs one object (24 bytes)
// per value, and what the agent builds from the values as much again, so a
// message of one-byte values costs some fifty times its size. A message is
// decoded only when it holds at most kValueFloor values plus one per
// kBytesPerValue bytes: its decoding then stays within a small multiple of
// its size (about three times for the objects), and no real message (names,
// paths, documents) comes near the bound.
constexpr std::uint64_t kValueFloor = 65536;
constexpr std::uint64_t kBytesPerValue = 16;
inline std::uint64_t valueBound(std::size_t size)
{
    return kValueFloor + size / kBytesPerValue;
}
// Whether a message of `size` bytes that holds `values` values (as counted
// by wholeValueSize) may be decoded: at most valueBound(size) of them.
inline bool decodable(std::uint64_t values, std::size_t size)
{
    return values <= valueBound(size);
}

} // namespace Corvanta::Common::MsgPackBounds
