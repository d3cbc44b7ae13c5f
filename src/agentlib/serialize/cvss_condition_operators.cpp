#include "agentlib/serialize/cvss_condition_operators.h"

#include "logging/vr_log.h"

namespace Corvanta::AgentLib {

std::string cvssConditionOperator(const std::string& op)
{
    for (const char* known : CvssConditionOperators) {
        if (op == known)
            return op;
    }
    VRLOG_WARN("Unsupported CVSS condition operator: [{}]. Default operator [{}] will be used", op,
               CvssDefaultOperator);
    return CvssDefaultOperator;
}

} // namespace Corvanta::AgentLib
