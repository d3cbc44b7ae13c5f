#include "qt-svclib/workers/net/net_last_reply_time.h"

#include <chrono>

namespace Corvanta::Common {

std::int64_t monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<std::int64_t> NetLastReplyTime{monotonicNanoseconds()};

} // namespace Corvanta::Common
