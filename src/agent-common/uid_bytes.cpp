#include "agent-common/uid_bytes.h"

namespace Corvanta::Common {

std::string uidBytes(const QString& uid)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(uid.size()) * 3);
    const int n = uid.size();
    for (int i = 0; i < n; ++i) {
        char32_t c = uid.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(uid.at(i + 1).unicode()))
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), uid.at(++i).unicode());
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // An unpaired surrogate lands here too.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// The code point at bytes[i] as uidBytes writes one (a surrogate's three
// bytes among them) and its length; 0 for a byte no such sequence begins.
std::size_t decodeAt(const std::string& bytes, std::size_t i, char32_t& c)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const auto continuation = [&](std::size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
    const unsigned char b = p[i];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if (b >= 0xC2 && b < 0xE0 && continuation(i + 1)) {
        c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
        return 2;
    }
    if (b >= 0xE0 && b < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
        c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        return c >= 0x800 ? 3 : 0;
    }
    if (b >= 0xF0 && b < 0xF5 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
        c = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        return c >= 0x10000 && c <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

} // namespace

QString uidText(const std::string& bytes)
{
    QString out;
    out.reserve(static_cast<int>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = decodeAt(bytes, i, c);
        if (len == 0) {
            // Not written by uidBytes: read as Qt reads such a byte.
            out += QChar(QChar::ReplacementCharacter);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(static_cast<char16_t>(c));
        }
        i += len;
    }
    return out;
}

bool uidIsUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = decodeAt(bytes, i, c);
        if (len == 0 || isSurrogate(c))
            return false;
        i += len;
    }
    return true;
}

std::string uidJson(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    const auto escape = [](std::string& out, char32_t c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += digits[(c >> shift) & 0xF];
    };
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = decodeAt(bytes, i, c);
        if (len == 0) {
            out += "\xef\xbf\xbd"; // as uidText reads such a byte
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || isSurrogate(c)) {
            escape(out, c);
        } else {
            out.append(bytes, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

} // namespace Corvanta::Common
