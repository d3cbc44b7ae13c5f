// Encoding detection from marks and byte statistics, converters, sanitizing.

#include "agent-common/text_encoding.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Corvanta::Common;

namespace {

CHARACTER_ENCODING_RESULT detect(const std::string& bytes)
{
    std::istringstream in(bytes);
    return detectTextEncoding(in);
}

std::string utf16(const std::u16string& s, bool bigEndian)
{
    std::string out;
    for (char16_t c : s) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(TextEncoding, DetectionTable)
{
    struct Case {
        std::string name;
        std::string bytes;
        EncodingEvidence evidence;
        TextEncoding encoding;
        std::uint64_t bom;
    } cases[] = {
        {"empty", "", EncodingEvidence::UNKNOWN, TextEncoding::ASCII, 0},
        {"one byte", "a", EncodingEvidence::UNKNOWN, TextEncoding::ASCII, 0},
        {"two bytes", "ab", EncodingEvidence::UNKNOWN, TextEncoding::ASCII, 0},
        {"three bytes", "abc", EncodingEvidence::UNKNOWN, TextEncoding::ASCII, 0},
        {"FF FE only", "\xFF\xFE", EncodingEvidence::BOM, TextEncoding::UTF16LE, 2},
        {"FF FE text", "\xFF\xFEh\0i\0", EncodingEvidence::BOM, TextEncoding::UTF16LE, 2},
        {"FE FF", "\xFE\xFF\0h", EncodingEvidence::BOM, TextEncoding::UTF16BE, 2},
        {"EF BB BF", "\xEF\xBB\xBFhello", EncodingEvidence::BOM, TextEncoding::UTF8, 3},
        {"EF BB BF only", "\xEF\xBB\xBF", EncodingEvidence::BOM, TextEncoding::UTF8, 3},
        {"FF 41 42 43 by stats", "\xFF" "ABC", EncodingEvidence::STATS, TextEncoding::UTF16BE, 0}, // FF 41 is negative as a big-endian pair
        {"ab\\n\\ncd", "ab\n\ncd", EncodingEvidence::STATS, TextEncoding::UTF16BE, 0},
        {"hello world", "hello\nworld", EncodingEvidence::STATS, TextEncoding::ASCII, 0},
        {"utf-8 e acute", "h\xC3\xA9llo", EncodingEvidence::STATS, TextEncoding::UTF8, 0},
        {"latin-1 e acute", "h\xE9llo", EncodingEvidence::STATS, TextEncoding::ASCII, 0},
    };
    for (const auto& c : cases) {
        const auto r = detect(c.bytes);
        EXPECT_EQ(r.evidence, c.evidence) << c.name;
        EXPECT_EQ(r.encoding, c.encoding) << c.name;
        EXPECT_EQ(r.bomLength, c.bom) << c.name;
    }
}

TEST(TextEncoding, UnmarkedUtf16SentenceByteOrder)
{
    const std::u16string sentence = u"The quick brown fox jumps over the lazy dog.";
    EXPECT_EQ(detect(utf16(sentence, true)).encoding, TextEncoding::UTF16BE);
    EXPECT_EQ(detect(utf16(sentence, false)).encoding, TextEncoding::UNKNOWN);
    // An odd count: the last byte is never paired with anything beyond the read.
    EXPECT_EQ(guessTextEncoding(reinterpret_cast<const unsigned char*>("abcde"), 5, 5), TextEncoding::ASCII);
    EXPECT_EQ(guessTextEncoding(nullptr, 10, 1), TextEncoding::UNKNOWN);
}

TEST(TextEncoding, ConvertersAndSanitizer)
{
    std::string unused;
    std::wstring out;
    // Little-endian with an odd trailing byte: complete units only.
    getTextFileCodec({EncodingEvidence::BOM, TextEncoding::UTF16LE, 2})(std::string("h\0i\0x", 5), unused, out);
    EXPECT_EQ(out, L"hi");
    out.clear();
    getTextFileCodec({EncodingEvidence::BOM, TextEncoding::UTF16BE, 2})(std::string("\xD8\x3D\xDE\x00", 4), unused, out);
    EXPECT_EQ(out, std::wstring(1, static_cast<wchar_t>(0x1F600)));
    out.clear();
    getTextFileCodec({EncodingEvidence::STATS, TextEncoding::UTF8, 0})("\xC3\xA9t\xC3", unused, out);
    EXPECT_EQ(out, L"\u00e9t"); // incomplete tail dropped
    out.clear();
    EXPECT_THROW(getTextFileCodec({EncodingEvidence::STATS, TextEncoding::UTF8, 0})("\xC3(", unused, out),
                 std::range_error);
    EXPECT_TRUE(out.empty());
    getTextFileCodec({EncodingEvidence::STATS, TextEncoding::ASCII, 0})("a\xE9", unused, out);
    EXPECT_EQ(out, std::wstring({L'a', static_cast<wchar_t>(static_cast<signed char>('\xE9'))}));

    std::string clean;
    sanitizeForLog(std::string("a\r\n\t\0\xC3\xA9z", 8), clean);
    EXPECT_EQ(clean, "a\r\n????z");
}

} // namespace
