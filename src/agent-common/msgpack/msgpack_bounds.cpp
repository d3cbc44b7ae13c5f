#include "agent-common/msgpack/msgpack_bounds.h"

#include <cstdint>
#include <vector>

namespace Corvanta::Common::MsgPackBounds {

namespace {

std::uint64_t bigEndian(const unsigned char* p, int n)
{
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

std::size_t wholeValueSize(const char* data, std::size_t size, std::size_t maxDepth, std::uint64_t* values)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    // Elements still to come in each open container, innermost last; a
    // map's count is twice its entries (keys and values).
    std::vector<std::uint64_t> open;
    std::uint64_t pending = 1; // the value itself
    for (;;) {
        while (pending == 0) {
            if (open.empty())
                return at;
            pending = open.back();
            open.pop_back();
        }
        --pending;
        if (values)
            ++*values;
        if (at >= size)
            return 0;
        const unsigned char lead = bytes[at++];
        std::uint64_t skip = 0;      // payload bytes after the header
        std::uint64_t elements = 0;  // for a container
        bool container = false;
        int lengthBytes = 0;         // size field that follows the lead
        std::uint64_t fixed = 0;     // bytes after the size field not counted in it
        bool isMap = false;
        if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3) {
            // integer, nil or boolean in the lead byte
        } else if (lead >= 0x80 && lead <= 0x8f) {
            container = true;
            isMap = true;
            elements = lead & 0x0f;
        } else if (lead >= 0x90 && lead <= 0x9f) {
            container = true;
            elements = lead & 0x0f;
        } else if (lead >= 0xa0 && lead <= 0xbf) {
            skip = lead & 0x1f;
        } else {
            switch (lead) {
            case 0xc4: case 0xd9: lengthBytes = 1; break;             // bin8, str8
            case 0xc5: case 0xda: lengthBytes = 2; break;             // bin16, str16
            case 0xc6: case 0xdb: lengthBytes = 4; break;             // bin32, str32
            case 0xc7: lengthBytes = 1; fixed = 1; break;             // ext8 (type byte)
            case 0xc8: lengthBytes = 2; fixed = 1; break;             // ext16
            case 0xc9: lengthBytes = 4; fixed = 1; break;             // ext32
            case 0xca: skip = 4; break;                               // float32
            case 0xcb: skip = 8; break;                               // float64
            case 0xcc: case 0xd0: skip = 1; break;                    // (u)int8
            case 0xcd: case 0xd1: skip = 2; break;                    // (u)int16
            case 0xce: case 0xd2: skip = 4; break;                    // (u)int32
            case 0xcf: case 0xd3: skip = 8; break;                    // (u)int64
            case 0xd4: skip = 2; break;                               // fixext1
            case 0xd5: skip = 3; break;                               // fixext2
            case 0xd6: skip = 5; break;                               // fixext4
            case 0xd7: skip = 9; break;                               // fixext8
            case 0xd8: skip = 17; break;                              // fixext16
            case 0xdc: container = true; lengthBytes = 2; break;      // array16
            case 0xdd: container = true; lengthBytes = 4; break;      // array32
            case 0xde: container = true; isMap = true; lengthBytes = 2; break; // map16
            case 0xdf: container = true; isMap = true; lengthBytes = 4; break; // map32
            default: return 0;                                        // 0xc1: never used
            }
        }
        if (lengthBytes > 0) {
            if (size - at < static_cast<std::size_t>(lengthBytes))
                return 0;
            const std::uint64_t length = bigEndian(bytes + at, lengthBytes);
            at += static_cast<std::size_t>(lengthBytes);
            if (container)
                elements = length;
            else
                skip = length + fixed;
        }
        if (container) {
            if (isMap)
                elements *= 2;
            // Each element takes at least one byte.
            if (elements > size - at)
                return 0;
            if (elements == 0)
                continue;
            if (open.size() + 1 > maxDepth)
                return 0;
            open.push_back(pending);
            pending = elements;
            continue;
        }
        if (skip > size - at)
            return 0;
        at += static_cast<std::size_t>(skip);
    }
}

bool wholeValues(const char* data, std::size_t size, std::size_t maxDepth, std::uint64_t* values)
{
    if (size == 0)
        return false;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = wholeValueSize(data + at, size - at, maxDepth, values);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

} // namespace Corvanta::Common::MsgPackBounds
