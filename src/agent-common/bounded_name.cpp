#include "agent-common/bounded_name.h"

#include <cstdint>
#include <cstdio>

namespace Corvanta::Common {

std::string boundedNamePart(std::string_view value, std::size_t maxBytes)
{
    if (value.size() <= maxBytes)
        return std::string(value);
    // FNV-1a: a name only has to differ, not to resist anyone.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : value) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char tail[18];
    std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(hash));
    const std::size_t keep = maxBytes > 17 ? maxBytes - 17 : 0;
    // Whole UTF-8 sequences only.
    std::size_t cut = keep;
    while (cut > 0 && cut < value.size() && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(value.substr(0, cut)) + tail;
}

} // namespace Corvanta::Common
