#include "agentlib/policy/conditions/condition_figures.h"

#include <cmath>
#include <limits>

namespace Corvanta::AgentLib::ConditionFigures {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000LL;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

} // namespace

std::int64_t clamp(double value, std::int64_t limit)
{
    if (std::isnan(value))
        return 0;
    const double whole = std::trunc(value);
    if (whole >= static_cast<double>(limit))
        return limit;
    if (whole <= -static_cast<double>(limit))
        return -limit;
    return static_cast<std::int64_t>(whole);
}

std::int64_t addSecondsNs(std::int64_t baseNs, std::int64_t seconds)
{
    if (seconds > kMax / kNsPerSecond)
        return kMax;
    if (seconds < kMin / kNsPerSecond)
        return kMin;
    const std::int64_t ns = seconds * kNsPerSecond;
    if (ns > 0 && baseNs > kMax - ns)
        return kMax;
    if (ns < 0 && baseNs < kMin - ns)
        return kMin;
    return baseNs + ns;
}

std::int64_t deadlineNs(std::int64_t baseSeconds, std::int64_t seconds)
{
    return addSecondsNs(addSecondsNs(0, baseSeconds), seconds);
}

} // namespace Corvanta::AgentLib::ConditionFigures
