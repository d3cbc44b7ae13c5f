#include "qt-svclib/workers/wamp/wamp_call_outline.h"

#include "agent-common/json_document.h"
#include "agent-common/msgpack/msgpack_bounds.h"

#include <string>
#include <string_view>

namespace Corvanta::WAMP {
namespace {

constexpr std::uint64_t kInvocation = 68;

class Cursor {
public:
    Cursor(const char* data, std::size_t size) : m_bytes(reinterpret_cast<const unsigned char*>(data)), m_size(size) {}

    std::size_t at() const { return m_at; }
    void skipTo(std::size_t at) { m_at = at; }
    bool atEnd() const { return m_at >= m_size; }
    unsigned char lead() const { return m_bytes[m_at]; }

    // An array's header; false for any other value.
    bool arrayHeader(std::uint64_t& count)
    {
        if (atEnd())
            return false;
        const unsigned char lead = m_bytes[m_at];
        if (lead >= 0x90 && lead <= 0x9f) {
            ++m_at;
            count = lead & 0x0f;
            return true;
        }
        if (lead == 0xdc || lead == 0xdd)
            return sized(1, lead == 0xdc ? 2 : 4, count);
        return false;
    }

    // A non-negative integer in any of its encodings (the library reads a
    // signed encoding of a non-negative value as a positive integer too);
    // false for any other value.
    bool unsignedInteger(std::uint64_t& value)
    {
        if (atEnd())
            return false;
        const unsigned char lead = m_bytes[m_at];
        if (lead <= 0x7f) {
            ++m_at;
            value = lead;
            return true;
        }
        switch (lead) {
        case 0xcc: return sized(1, 1, value);
        case 0xcd: return sized(1, 2, value);
        case 0xce: return sized(1, 4, value);
        case 0xcf: return sized(1, 8, value);
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
            const int n = 1 << (lead - 0xd0);
            const std::size_t start = m_at;
            if (!sized(1, n, value))
                return false;
            // The sign bit of the first payload byte.
            if (m_bytes[start + 1] & 0x80) {
                m_at = start;
                return false;
            }
            return true;
        }
        default:
            return false;
        }
    }

    // A map's header; false for any other value.
    bool mapHeader(std::uint64_t& count)
    {
        if (atEnd())
            return false;
        const unsigned char lead = m_bytes[m_at];
        if (lead >= 0x80 && lead <= 0x8f) {
            ++m_at;
            count = lead & 0x0f;
            return true;
        }
        if (lead == 0xde || lead == 0xdf)
            return sized(1, lead == 0xde ? 2 : 4, count);
        return false;
    }

    // A text's header: its length, the cursor at its first byte; false for
    // any other value.
    bool textHeader(std::uint64_t& length)
    {
        if (atEnd())
            return false;
        const unsigned char lead = m_bytes[m_at];
        if (lead >= 0xa0 && lead <= 0xbf) {
            ++m_at;
            length = lead & 0x1f;
            return true;
        }
        if (lead >= 0xd9 && lead <= 0xdb)
            return sized(1, 1 << (lead - 0xd9), length);
        return false;
    }

    static bool isMap(unsigned char lead) { return (lead >= 0x80 && lead <= 0x8f) || lead == 0xde || lead == 0xdf; }
    static bool isArray(unsigned char lead) { return (lead >= 0x90 && lead <= 0x9f) || lead == 0xdc || lead == 0xdd; }

private:
    // `skip` lead bytes, then a big-endian number of `n` bytes.
    bool sized(std::size_t skip, int n, std::uint64_t& value)
    {
        if (m_size - m_at < skip + static_cast<std::size_t>(n))
            return false;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | m_bytes[m_at + skip + static_cast<std::size_t>(i)];
        m_at += skip + static_cast<std::size_t>(n);
        value = v;
        return true;
    }

    const unsigned char* m_bytes;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The details map at data[0, size) (one whole map) with a procedure longer
// than kMaxProcedureBytes replaced by its excerpt, in `out`; false, and
// `out` untouched, when the procedure is within the bound (or absent, or
// not text). Every other entry is copied as it stands.
bool detailsWithProcedureCut(const char* data, std::size_t size, msgpack::sbuffer& out, std::size_t& procedureBytes)
{
    namespace Bounds = Corvanta::Common::MsgPackBounds;
    Cursor cursor(data, size);
    std::uint64_t entries = 0;
    if (!cursor.mapHeader(entries))
        return false;
    const std::size_t firstEntry = cursor.at();
    std::size_t valueAt = 0;
    std::size_t valueSize = 0;
    std::uint64_t length = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::size_t keyAt = cursor.at();
        const std::size_t keySize = Bounds::wholeValueSize(data + keyAt, size - keyAt);
        if (keySize == 0)
            return false;
        Cursor key(data + keyAt, keySize);
        std::uint64_t keyLength = 0;
        const bool named = key.textHeader(keyLength) && keyLength == 9 &&
                           std::string_view(data + keyAt + key.at(), 9) == "procedure";
        const std::size_t at = keyAt + keySize;
        const std::size_t valueBytes = Bounds::wholeValueSize(data + at, size - at);
        if (valueBytes == 0)
            return false;
        if (named && valueAt == 0) {
            Cursor value(data + at, valueBytes);
            if (value.textHeader(length) && length > kMaxProcedureBytes) {
                valueAt = at;
                valueSize = valueBytes;
            }
        }
        cursor.skipTo(at + valueBytes);
    }
    if (valueAt == 0)
        return false;
    Cursor value(data + valueAt, valueSize);
    value.textHeader(length);
    const std::string excerpt = Corvanta::Common::textExcerpt(
        std::string_view(data + valueAt + value.at(), static_cast<std::size_t>(length)), kMaxProcedureBytes);
    msgpack::packer<msgpack::sbuffer> packer(out);
    packer.pack_map(static_cast<std::uint32_t>(entries));
    out.write(data + firstEntry, valueAt - firstEntry);
    packer.pack(excerpt);
    out.write(data + valueAt + valueSize, cursor.at() - valueAt - valueSize);
    procedureBytes = static_cast<std::size_t>(length);
    return true;
}

} // namespace

OutlineRead readCallOutline(const char* data, std::size_t size, msgpack::zone& zone, CallOutline& out)
{
    namespace Bounds = Corvanta::Common::MsgPackBounds;
    Cursor cursor(data, size);
    std::uint64_t fields = 0;
    std::uint64_t type = 0;
    if (!cursor.arrayHeader(fields) || fields < 1 || !cursor.unsignedInteger(type) || type != kInvocation)
        return OutlineRead::NotACall;
    // The library's own checks, in its order.
    if (fields < 4 || fields > 6)
        return OutlineRead::Malformed;
    CallOutline outline;
    outline.fields = static_cast<std::size_t>(fields);
    if (!cursor.unsignedInteger(outline.request) || !cursor.unsignedInteger(outline.registration))
        return OutlineRead::Malformed;
    if (cursor.atEnd() || !Cursor::isMap(cursor.lead()))
        return OutlineRead::Malformed;
    const std::size_t detailsAt = cursor.at();
    const std::size_t detailsSize = Bounds::wholeValueSize(data + detailsAt, size - detailsAt);
    if (detailsSize == 0)
        return OutlineRead::Malformed;
    // Copied into the zone: the details outlive the message's bytes. A
    // procedure past its bound is judged here, before it is kept: only its
    // excerpt is copied.
    std::size_t offset = 0;
    bool referenced = false;
    msgpack::sbuffer cut;
    if (detailsWithProcedureCut(data + detailsAt, detailsSize, cut, outline.procedureCut))
        outline.details = msgpack::unpack(zone, cut.data(), cut.size(), offset, referenced);
    else
        outline.details = msgpack::unpack(zone, data + detailsAt, detailsSize, offset, referenced);
    cursor.skipTo(detailsAt + detailsSize);
    if (fields >= 5) {
        if (cursor.atEnd() || !Cursor::isArray(cursor.lead()))
            return OutlineRead::Malformed;
        outline.argumentsAt = cursor.at();
        std::uint64_t count = 0;
        if (!cursor.arrayHeader(count))
            return OutlineRead::Malformed;
        outline.argumentCount = static_cast<std::size_t>(count);
    }
    out = outline;
    return OutlineRead::Read;
}

bool readKwArgumentCount(const char* data, std::size_t size, const CallOutline& outline, std::size_t& count)
{
    namespace Bounds = Corvanta::Common::MsgPackBounds;
    count = 0;
    if (outline.fields < 6)
        return true;
    if (outline.argumentsAt == 0 || outline.argumentsAt >= size)
        return false;
    const std::size_t arguments = Bounds::wholeValueSize(data + outline.argumentsAt, size - outline.argumentsAt);
    if (arguments == 0)
        return false;
    const std::size_t at = outline.argumentsAt + arguments;
    if (at >= size)
        return false;
    const auto lead = static_cast<unsigned char>(data[at]);
    if (lead >= 0x80 && lead <= 0x8f) {
        count = lead & 0x0f;
        return true;
    }
    const int n = lead == 0xde ? 2 : lead == 0xdf ? 4 : 0;
    if (n == 0 || size - at - 1 < static_cast<std::size_t>(n))
        return false;
    for (int i = 0; i < n; ++i)
        count = (count << 8) | static_cast<unsigned char>(data[at + 1 + static_cast<std::size_t>(i)]);
    return true;
}

} // namespace Corvanta::WAMP
