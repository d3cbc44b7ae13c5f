#pragma once
// Monotonic time (nanoseconds) of the HTTP worker's last finished reply; the
// program's start until the first reply. The stall check measures from it.

#include <atomic>
#include <cstdint>

namespace Corvanta::Common {

extern std::atomic<std::int64_t> NetLastReplyTime;

// Current monotonic time in nanoseconds, the clock of NetLastReplyTime.
std::int64_t monotonicNanoseconds();

} // namespace Corvanta::Common
