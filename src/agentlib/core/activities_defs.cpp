#include "agentlib/core/activities_defs.h"

#include "agent-common/monitoring/distress_capture.h"
#include "logging/vr_log.h"

namespace Corvanta::AgentLib::Core {

std::string activityMessageKey(std::int32_t code)
{
    constexpr auto rows = static_cast<std::int32_t>(sizeof ActivityMessageCodes / sizeof ActivityMessageCodes[0]);
    if (code >= 0 && code < rows)
        return ActivityMessageCodes[code];
    // The capture is guarded: a failure inside it is logged, never thrown.
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "ERROR_MSG_CODE_NOT_FOUND",
                        fmt::format("Failed to find message code: [{}]", code));
    return ActivityMessageCodes[0];
}

} // namespace Corvanta::AgentLib::Core
