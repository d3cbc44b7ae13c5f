#include "agent-common/q437codec.h"

#include <array>

namespace {

// Byte to UTF-16 unit. The code page's usual mapping, except that 0x1A, 0x1C
// and 0x7F are rotated (0x1A -> U+001C, 0x1C -> U+007F, 0x7F -> U+001A) and
// 0xE6 is the Greek small mu rather than the micro sign.
constexpr std::array<char16_t, 256> kDecode = [] {
    std::array<char16_t, 256> t{};
    for (int i = 0; i < 0x80; ++i)
        t[i] = static_cast<char16_t>(i);
    t[0x1A] = 0x001C;
    t[0x1C] = 0x007F;
    t[0x7F] = 0x001A;
    constexpr char16_t high[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
        0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
        0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
        0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
        0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
        0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
        0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x03BC, 0x03C4, // E0
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
        0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
        0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
    };
    for (int i = 0; i < 128; ++i)
        t[0x80 + i] = high[i];
    return t;
}();

constexpr int kUnmappable = -1;

// UTF-16 unit 0x00..0xFF to byte, or kUnmappable. Units above 0xFF never map,
// even where the code page has a glyph for them.
constexpr std::array<int, 256> kEncode = [] {
    std::array<int, 256> t{};
    for (int& v : t)
        v = kUnmappable;
    for (int b = 0; b < 256; ++b) {
        if (kDecode[b] <= 0xFF)
            t[kDecode[b]] = b;
    }
    t[0xA7] = 0x15; // section sign
    t[0xB6] = 0x14; // pilcrow
    return t;
}();

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

Q437Codec* Q437Codec::install()
{
    static Q437Codec* const codec = new Q437Codec; // registered by QTextCodec's constructor
    return codec;
}

QByteArray Q437Codec::name() const
{
    return QByteArrayLiteral("IBM437");
}

QList<QByteArray> Q437Codec::aliases() const
{
    return {QByteArrayLiteral("CP437"), QByteArrayLiteral("cp437"), QByteArrayLiteral("437"),
            QByteArrayLiteral("csPC8CodePage437")};
}

int Q437Codec::mibEnum() const
{
    return 2011;
}

QString Q437Codec::convertToUnicode(const char* in, int length, ConverterState*) const
{
    if (!in || length <= 0)
        return QString();
    const bool envelope = length >= 6 && in[0] == '8' && in[1] == '0' && in[length - 4] == 'F' &&
                          in[length - 3] == 'F' && in[length - 2] == 'F' && in[length - 1] == 'F';
    QString out;
    if (envelope) {
        out.reserve((length - 6) / 4);
        unsigned unit = 0;
        int digits = 0;
        for (int i = 2; i < length - 4; ++i) {
            const int v = hexValue(in[i]);
            if (v < 0)
                continue;
            unit = (unit << 4) | static_cast<unsigned>(v);
            if (++digits == 4) {
                out.append(QChar(static_cast<ushort>(unit)));
                unit = 0;
                digits = 0;
            }
        }
        return out;
    }
    out.resize(length);
    QChar* dst = out.data();
    for (int i = 0; i < length; ++i)
        dst[i] = QChar(static_cast<ushort>(kDecode[static_cast<unsigned char>(in[i])]));
    return out;
}

QByteArray Q437Codec::convertFromUnicode(const QChar* in, int length, ConverterState*) const
{
    if (!in || length <= 0)
        return QByteArray();
    QByteArray out(length, '\0');
    bool mappable = true;
    for (int i = 0; i < length; ++i) {
        const ushort u = in[i].unicode();
        if (u > 0xFF || kEncode[u] == kUnmappable) {
            mappable = false;
            break;
        }
        out[i] = static_cast<char>(kEncode[u]);
    }
    if (mappable)
        return out;

    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray envelope;
    envelope.reserve(4 * length + 6);
    envelope.append("80");
    for (int i = 0; i < length; ++i) {
        const ushort u = in[i].unicode();
        envelope.append(hex[(u >> 12) & 0xF]);
        envelope.append(hex[(u >> 8) & 0xF]);
        envelope.append(hex[(u >> 4) & 0xF]);
        envelope.append(hex[u & 0xF]);
    }
    envelope.append("FFFF");
    return envelope;
}
