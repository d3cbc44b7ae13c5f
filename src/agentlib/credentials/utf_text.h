#pragma once
// UTF-16 form of credential texts for the consumers that pass them on to
// clients speaking UTF-16.

#include <string>

namespace Corvanta::AgentLib::Credentials::Utf {

// One wide character per UTF-16 code unit (surrogate pairs above U+FFFF).
// Invalid UTF-8 throws std::range_error("wstring_convert::from_bytes").
std::wstring utf8ToUtf16(const std::string& text);

} // namespace Corvanta::AgentLib::Credentials::Utf
