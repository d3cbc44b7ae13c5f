#pragma once
// Encoding detection for script output files (byte-order mark or byte
// statistics), the matching converters to wide text, and sanitizeForLog.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace Corvanta::Common {

enum class EncodingEvidence : std::int32_t { UNKNOWN = 0, BOM = 1, STATS = 2 };
enum class TextEncoding : std::int32_t { UNKNOWN = 0, UTF16LE = 1, UTF16BE = 2, UTF8 = 3, ASCII = 4 };

struct CHARACTER_ENCODING_RESULT {
    EncodingEvidence evidence = EncodingEvidence::UNKNOWN;
    TextEncoding encoding = TextEncoding::UNKNOWN;
    std::uint64_t bomLength = 0;
};

// Appends the decoded characters of the input bytes to the wide text. The
// second byte text is unused by the converters here.
using ToWstringConverter = std::function<void(const std::string&, std::string&, std::wstring&)>;

struct TEXTFILE_CODEC : CHARACTER_ENCODING_RESULT {
    ToWstringConverter to_wstring = [](const std::string&, std::string&, std::wstring&) {};
};

const char* encodingName(TextEncoding encoding);
const char* evidenceName(EncodingEvidence evidence);

CHARACTER_ENCODING_RESULT detectTextEncoding(std::istream& stream);
TextEncoding guessTextEncoding(const unsigned char* bytes, std::size_t count, std::int64_t tolerance);
ToWstringConverter getTextFileCodec(const CHARACTER_ENCODING_RESULT& result);
void sanitizeForLog(const std::string& input, std::string& output);

// Strict UTF-8 and UTF-16 decoders used by the converters; an invalid
// sequence throws std::range_error("wstring_convert::from_bytes"), an
// incomplete one at the end is dropped.
std::wstring decodeUtf8(const std::string& bytes);
std::wstring decodeUtf16(const std::string& bytes, bool bigEndian);
std::string encodeUtf8(const std::wstring& text);

} // namespace Corvanta::Common
