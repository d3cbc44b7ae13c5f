#include "agent-common/q437codec.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTextCodec>

namespace {

QTextCodec* codec()
{
    return Q437Codec::install();
}

QString units(std::initializer_list<ushort> list)
{
    QString s;
    for (ushort u : list)
        s.append(QChar(u));
    return s;
}

TEST(Q437Codec, RegistryFindsItByNameAliasAndNumber)
{
    QTextCodec* c = codec();
    EXPECT_EQ(Q437Codec::install(), c);
    for (const char* name : {"IBM437", "CP437", "cp437", "437", "csPC8CodePage437"})
        EXPECT_EQ(QTextCodec::codecForName(name), c) << name;
    EXPECT_EQ(QTextCodec::codecForMib(2011), c);
    EXPECT_EQ(c->name(), QByteArray("IBM437"));
}

TEST(Q437Codec, EncodesMappableTextByteForByte)
{
    struct Case {
        QString text;
        QByteArray bytes;
    } cases[] = {
        {QString(), QByteArray()},
        {QStringLiteral("abc"), QByteArray("abc")},
        {units({0x00E9}), QByteArray("\x82")},
        {units({0x00A7, 0x00B6}), QByteArray("\x15\x14")},           // section and pilcrow signs
        {units({0x001C, 0x007F, 0x001A}), QByteArray("\x1A\x1C\x7F")}, // the rotated control bytes
        {units({0x00A0, 0x00FF, 0x00C7}), QByteArray("\xFF\x98\x80")},
        {QStringLiteral("a?b"), QByteArray("a?b")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec()->fromUnicode(c.text), c.bytes) << c.text.toStdString();
}

TEST(Q437Codec, UnmappableTextBecomesAnEnvelope)
{
    struct Case {
        QString text;
        QByteArray bytes;
    } cases[] = {
        {units({0x61, 0xE9, 0x2500}), QByteArray("80006100E92500FFFF")}, // box drawing has a glyph, still no byte
        {units({0x00B5}), QByteArray("8000B5FFFF")},                     // micro sign
        {units({0x0080}), QByteArray("800080FFFF")},
        {units({0xD83D, 0xDE00}), QByteArray("80D83DDE00FFFF")},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = codec()->fromUnicode(c.text);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(bytes.size(), 4 * c.text.size() + 6);
        EXPECT_EQ(codec()->toUnicode(bytes), c.text); // and back
    }
}

TEST(Q437Codec, DecodesBytesAndEnvelopes)
{
    struct Case {
        QByteArray bytes;
        QString text;
    } cases[] = {
        {QByteArray("80006100E9FFFF"), units({0x61, 0xE9})},
        {QByteArray("80FFFF"), QString()},
        {QByteArray("80abcFFFF"), QString()},          // three digits: dropped
        {QByteArray("800061x00e9FFFF"), units({0x61, 0xE9})}, // lower case digits, junk skipped
        {QByteArray("80FFF"), QStringLiteral("80FFF")},           // five bytes: plain text
        {QByteArray("80006FFF"), QStringLiteral("80006FFF")},     // no "FFFF" at the end
        {QByteArray("\xE6"), units({0x03BC})},
        {QByteArray("\x1A\x1C\x7F"), units({0x001C, 0x007F, 0x001A})},
        {QByteArray("\xC4\xB0\xFE\x9E"), units({0x2500, 0x2591, 0x25A0, 0x20A7})},
        {QByteArray("80006100E9ffff"), QStringLiteral("80006100E9ffff")}, // the end marker is upper case only
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec()->toUnicode(c.bytes), c.text) << c.bytes.toStdString();
}

TEST(Q437Codec, TableShape)
{
    // 256 bytes decode to 256 distinct units; exactly 182 units of 0..0xFF have
    // a byte (the 180 the decoder yields plus the section and pilcrow signs).
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    const QString decoded = codec()->toUnicode(all);
    ASSERT_EQ(decoded.size(), 256);
    int mappable = 0;
    for (int u = 0; u < 256; ++u) {
        const QByteArray one = codec()->fromUnicode(units({static_cast<ushort>(u)}));
        if (one.size() == 1) {
            ++mappable;
            const QString back = codec()->toUnicode(one);
            if (u != 0xA7 && u != 0xB6) {
                EXPECT_EQ(back, units({static_cast<ushort>(u)})) << u;
            }
        }
    }
    EXPECT_EQ(mappable, 182);
    for (int b = 0; b < 256; ++b) {
        const ushort u = decoded.at(b).unicode();
        if (u <= 0xFF) {
            EXPECT_EQ(codec()->fromUnicode(units({u})), QByteArray(1, static_cast<char>(b))) << b;
        }
    }
}

} // namespace
