#include "agent-common/text_encoding.h"

#include "base/utf8.h"

#include <stdexcept>

namespace Corvanta::Common {

namespace {
[[noreturn]] void invalidSequence() { throw std::range_error("wstring_convert::from_bytes"); }
} // namespace

const char* encodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::UTF16LE: return "UTF-16LE";
    case TextEncoding::UTF16BE: return "UTF-16BE";
    case TextEncoding::UTF8: return "UTF-8";
    case TextEncoding::ASCII: return "ASCII";
    default: return "unknown";
    }
}

const char* evidenceName(EncodingEvidence evidence)
{
    switch (evidence) {
    case EncodingEvidence::BOM: return "BOM";
    case EncodingEvidence::STATS: return "STATS";
    default: return "unknown";
    }
}

CHARACTER_ENCODING_RESULT detectTextEncoding(std::istream& stream)
{
    const CHARACTER_ENCODING_RESULT fallback{EncodingEvidence::UNKNOWN, TextEncoding::ASCII, 0};
    stream.peek();
    if (stream.fail() || stream.bad())
        return fallback;
    unsigned char buf[4096];
    stream.read(reinterpret_cast<char*>(buf), sizeof(buf));
    const std::size_t n = static_cast<std::size_t>(stream.gcount());
    if (n == 0)
        return fallback;
    stream.clear();
    if (n == 1)
        return fallback;
    if (buf[0] == 0xFF && buf[1] == 0xFE)
        return {EncodingEvidence::BOM, TextEncoding::UTF16LE, 2};
    if (buf[0] == 0xFE && buf[1] == 0xFF)
        return {EncodingEvidence::BOM, TextEncoding::UTF16BE, 2};
    if (n == 2)
        return fallback;
    if (buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF)
        return {EncodingEvidence::BOM, TextEncoding::UTF8, 3};
    if (n == 3)
        return fallback;
    const std::int64_t tolerance = n <= 500 ? static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n / 2);
    return {EncodingEvidence::STATS, guessTextEncoding(buf, n, tolerance), 0};
}

TextEncoding guessTextEncoding(const unsigned char* bytes, std::size_t n, std::int64_t tolerance)
{
    if (!bytes || n < 4)
        return TextEncoding::UNKNOWN;
    std::int64_t ascii = 0;
    std::int64_t leads = 0;
    std::int64_t lastLead = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = bytes[i];
        const auto pos = static_cast<std::int64_t>(i);
        if (b >= 0xC0) {
            ++leads;
            lastLead = pos;
        } else if (b >= 0x80) {
            if (lastLead >= 0 && pos - lastLead > 4) {
                --leads;
                lastLead = -1;
            }
        } else {
            if (lastLead >= 0 && lastLead == pos - 1)
                --leads;
            ++ascii;
            lastLead = -1;
        }
    }
    std::int64_t le = 0;
    std::int64_t be = 0;
    std::size_t i = 0;
    while (i + 1 < n) {
        const auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        const auto y = static_cast<std::int16_t>(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
        std::size_t step = 1;
        if (x <= 8190) {
            ++le;
            ascii -= 2;
            ++step;
        }
        if (y <= 8190) {
            ++be;
            ascii -= 2;
            ++step;
        }
        i += step;
    }
    if (leads > 0)
        return TextEncoding::UTF8;
    if (ascii > tolerance + std::min(le, be))
        return TextEncoding::ASCII;
    if (be > tolerance + le)
        return TextEncoding::UTF16BE;
    if (le > tolerance + be)
        return TextEncoding::UTF16LE;
    if (be > 0)
        return TextEncoding::UTF16BE;
    if (ascii > 0)
        return TextEncoding::ASCII;
    return TextEncoding::UNKNOWN;
}

std::wstring decodeUtf8(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        std::uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2; cp = c & 0x1F; min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3; cp = c & 0x0F; min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4; cp = c & 0x07; min = 0x10000;
        } else {
            invalidSequence();
        }
        if (i + len > n) {
            // Incomplete at the end: valid so far is dropped silently.
            for (std::size_t k = i + 1; k < n; ++k)
                if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80)
                    invalidSequence();
            break;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80)
                invalidSequence();
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            invalidSequence();
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::wstring decodeUtf16(const std::string& bytes, bool bigEndian)
{
    std::wstring out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t u) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * u]);
        const auto b = static_cast<unsigned char>(bytes[2 * u + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t u = 0; u < units; ++u) {
        const std::uint32_t w = unitAt(u);
        if (w >= 0xD800 && w <= 0xDBFF) {
            if (u + 1 >= units)
                break; // incomplete pair at the end
            const std::uint32_t low = unitAt(u + 1);
            if (low < 0xDC00 || low > 0xDFFF)
                invalidSequence();
            out.push_back(static_cast<wchar_t>(0x10000 + ((w - 0xD800) << 10) + (low - 0xDC00)));
            ++u;
        } else if (w >= 0xDC00 && w <= 0xDFFF) {
            invalidSequence();
        } else {
            out.push_back(static_cast<wchar_t>(w));
        }
    }
    return out;
}

std::string encodeUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF)
            throw std::range_error("wstring_convert::to_bytes");
        Utf8::append(out, cp);
    }
    return out;
}

ToWstringConverter getTextFileCodec(const CHARACTER_ENCODING_RESULT& result)
{
    switch (result.encoding) {
    case TextEncoding::UTF16LE:
        return [](const std::string& in, std::string&, std::wstring& out) { out += decodeUtf16(in, false); };
    case TextEncoding::UTF16BE:
        return [](const std::string& in, std::string&, std::wstring& out) { out += decodeUtf16(in, true); };
    case TextEncoding::UTF8:
        return [](const std::string& in, std::string&, std::wstring& out) { out += decodeUtf8(in); };
    default:
        return [](const std::string& in, std::string&, std::wstring& out) {
            out.reserve(out.size() + in.size());
            for (char c : in)
                out.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
        };
    }
}

void sanitizeForLog(const std::string& input, std::string& output)
{
    output = input;
    for (char& c : output) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || ((b < 0x20 || b > 0x7E) && b != '\r' && b != '\n'))
            c = '?';
    }
}

} // namespace Corvanta::Common
