#include "base/clock.h"

#include <atomic>
#include <thread>

namespace Corvanta::Common {
namespace {
std::mutex g_mutex;
std::shared_ptr<Clock>& slot()
{
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}
} // namespace

long long Clock::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::shared_ptr<Clock> Clock::shared()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot();
}

Clock& Clock::instance()
{
    // The shared pointer in the slot is only replaced by tests, between cases;
    // callers get a reference to the object currently installed.
    std::lock_guard<std::mutex> lock(g_mutex);
    return *slot();
}

void Clock::setInstance(std::shared_ptr<Clock> clock)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    slot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

Clock::SystemTime SystemClock::now() const { return std::chrono::system_clock::now(); }
Clock::SteadyTime SystemClock::steadyNow() const { return std::chrono::steady_clock::now(); }
void SystemClock::sleepFor(Millis duration)
{
    if (duration.count() > 0)
        std::this_thread::sleep_for(duration);
}

ManualClock::ManualClock(SystemTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

Clock::SystemTime ManualClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

Clock::SteadyTime ManualClock::steadyNow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
}

void ManualClock::sleepFor(Millis duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
    if (duration.count() > 0) {
        wall_ += duration;
        steady_ += duration;
    }
}

void ManualClock::advance(Millis duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += duration;
    steady_ += duration;
}

void ManualClock::setWall(SystemTime t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = t;
}

std::vector<Clock::Millis> ManualClock::sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(Clock::shared())
{
    Clock::setInstance(std::move(clock));
}

ScopedClock::~ScopedClock() { Clock::setInstance(previous_); }

} // namespace Corvanta::Common
