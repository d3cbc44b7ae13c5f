#include "agent-common/job_states.h"

namespace Corvanta::Common {

namespace {
template <std::size_t N>
bool contains(const JobCodeRow (&rows)[N], std::string_view text)
{
    for (const auto& row : rows) {
        if (text == row.text)
            return true;
    }
    return false;
}
} // namespace

bool isKnownJobStatus(std::string_view text) { return contains(JobStatusCodes, text); }
bool isKnownJobResult(std::string_view text) { return contains(JobResultCodes, text); }

std::string jobStateName(std::int32_t state)
{
    if (state < 0 || state > JobStateInvalid)
        return "Invalid JostateEnum value passed in";
    return JobStateNames[state];
}

std::int32_t jobStateFromName(std::string_view name)
{
    for (std::int32_t state = 0; state <= JobStateInvalid; ++state) {
        if (name == JobStateNames[state])
            return state;
    }
    return JobStateInvalid;
}

bool hasNoUnsafeCharacters(const std::wstring& text)
{
    return text.find_first_of(UnsafeCommandCharacters) == std::wstring::npos;
}

bool hasNoUnsafeCharacters(const std::string& utf8Text)
{
    // All eight characters are ASCII: their UTF-8 form is the byte itself, and
    // no byte of a multi-byte sequence can equal one of them.
    static const std::string narrowSet = [] {
        std::string set;
        for (const wchar_t* c = UnsafeCommandCharacters; *c; ++c)
            set += static_cast<char>(*c);
        return set;
    }();
    return utf8Text.find_first_of(narrowSet) == std::string::npos;
}

} // namespace Corvanta::Common
