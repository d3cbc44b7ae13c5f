#include "agentlib/core/notification_silencer.h"

#include "base/clock.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace Corvanta::AgentLib::Core {

NotificationSilencer::NotificationSilencer(std::shared_ptr<storage> store, std::int64_t intervalMs,
                                           std::shared_ptr<Common::Clock> clock)
    : store_(std::move(store)), intervalMs_(intervalMs < 0 ? 0 : intervalMs), clock_(std::move(clock))
{
    if (!store_)
        throw std::invalid_argument("NotificationSilencer needs a storage");
}

std::int64_t NotificationSilencer::parseDeadline(const std::string& text)
{
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || value == std::numeric_limits<std::int64_t>::max())
        return 0;
    return value;
}

std::int64_t NotificationSilencer::nowMs() const
{
    return clock_ ? clock_->nowMs() : Common::Clock::instance().nowMs();
}

bool NotificationSilencer::check(const std::string& key, bool restart)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = nowMs();
    const std::int64_t deadline = parseDeadline(store_->get(key));
    if (deadline > now) {
        // Further ahead than one interval: the wall clock was set back since
        // the key was silenced. Count the interval from now instead.
        if (deadline - now > intervalMs_)
            silenceLocked(key, now);
        return false;
    }
    if (restart)
        silenceLocked(key, now);
    return true;
}

void NotificationSilencer::silence(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silenceLocked(key, nowMs());
}

void NotificationSilencer::silenceLocked(const std::string& key, std::int64_t now)
{
    store_->set(key, std::to_string(now + intervalMs_));
}

} // namespace Corvanta::AgentLib::Core
