#include "qt-svclib/workers/wamp/wamp_log_texts.h"

#include "agent-common/commonutils_text.h"

namespace Corvanta::WAMP {

std::string challengeLogText(const std::string& challenge)
{
    return CommonUtils::sanitizeLogPayload(CommonUtils::maskJsonValue("authid", challenge));
}

} // namespace Corvanta::WAMP
