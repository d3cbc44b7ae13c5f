#pragma once
// Strict UTF-8 conversions of the credential code. Invalid input throws
// std::range_error("wstring_convert::from_bytes"), like the standard
// converters the callers expect.

#include <string>

namespace Corvanta::AgentLib::Credentials::Utf {

// One wide character per code point.
std::wstring utf8ToWide(const std::string& text);
// One wide character per UTF-16 code unit (surrogate pairs above U+FFFF).
std::wstring utf8ToUtf16(const std::string& text);
// Wide text of code points to UTF-8.
std::string wideToUtf8(const std::wstring& text);

} // namespace Corvanta::AgentLib::Credentials::Utf
