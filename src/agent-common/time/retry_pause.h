#pragma once
// How long to wait before trying a report again: the first pause, doubled at
// every further failure, never more than the longest pause. A server that
// comes back is heard from within the longest pause, however long it was
// away, and an agent that keeps failing never asks more often than the first
// pause allows.

#include <algorithm>
#include <cstdint>

namespace Corvanta::Common {

// `failures` counts the tries that failed so far (1 after the first).
inline std::int64_t retryPauseMs(std::int64_t firstMs, std::int64_t longestMs, int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::max<std::int64_t>(0, std::min<std::int64_t>(firstMs << doublings, longestMs));
}

} // namespace Corvanta::Common
