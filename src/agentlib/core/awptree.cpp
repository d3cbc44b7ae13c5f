#include "agentlib/core/awptree.h"

#include "base/utf8.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Corvanta::AgentLib {

namespace {
using Corvanta::Common::Utf8::isScalar;
} // namespace

std::wstring utf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, minimum = 0x10000;
        } else {
            ++i; // stray continuation byte or invalid lead byte
            continue;
        }
        std::size_t k = 1;
        for (; k < length && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
            cp = (cp << 6) | (s[i + k] & 0x3F);
        if (k < length) {
            i += k; // truncated sequence: drop what was read
            continue;
        }
        i += length;
        if (cp >= minimum && isScalar(cp))
            out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(wc);
        if (isScalar(cp))
            Corvanta::Common::Utf8::append(out, cp);
    }
    return out;
}

std::string toJsonText(const awptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

bool isWritableAsJson(const awptree& tree)
{
    if (!tree.data().empty() && !tree.empty())
        return false;
    for (const auto& child : tree) {
        if (!isWritableAsJson(child.second))
            return false;
    }
    return true;
}

} // namespace Corvanta::AgentLib
