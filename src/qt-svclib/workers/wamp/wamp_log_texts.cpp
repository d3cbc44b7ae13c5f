#include "qt-svclib/workers/wamp/wamp_log_texts.h"

#include "agent-common/commonutils_text.h"

namespace Corvanta::WAMP {

std::string hideAuthId(const std::string& text, const std::string& authId)
{
    if (authId.empty())
        return text;
    static const std::string shown = "<authid>";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(authId); at != std::string::npos; at = text.find(authId, from)) {
        out.append(text, from, at - from);
        out += shown;
        from = at + authId.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string challengeLogText(const std::string& challenge)
{
    return CommonUtils::sanitizeLogPayload(CommonUtils::maskJsonValue("authid", challenge));
}

} // namespace Corvanta::WAMP
