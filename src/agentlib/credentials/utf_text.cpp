#include "agentlib/credentials/utf_text.h"

#include "agent-common/commonutils_text.h"

#include <cstdint>

namespace Corvanta::AgentLib::Credentials::Utf {

std::wstring utf8ToUtf16(const std::string& text)
{
    std::wstring out;
    for (wchar_t wc : CommonUtils::fromUtf8(text)) {
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(wc);
        }
    }
    return out;
}

} // namespace Corvanta::AgentLib::Credentials::Utf
