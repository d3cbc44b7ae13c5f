#include "qt-svclib/network/server_time.h"

#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<ServerClockOffsetSource> g_offsetSource{nullptr};
}

void setServerClockOffsetSource(ServerClockOffsetSource source)
{
    g_offsetSource.store(source);
}

std::int64_t currentServerTime(int seconds)
{
    const auto now = Corvanta::Common::Clock::instance().now();
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const ServerClockOffsetSource source = g_offsetSource.load();
    const std::int64_t offset = source ? source() : 0;
    return wall + offset + seconds;
}
