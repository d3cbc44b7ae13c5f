#include "agent-common/stopwatch.h"

#include "logging/vr_log.h"

#include <cstdlib>
#include <ctime>

namespace Corvanta::Common {
namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kNsPerMinute = 60 * kNsPerSecond;
// More than this many seconds of disagreement between the clocks is a change.
constexpr std::int64_t kChangeToleranceSeconds = 59;

std::int64_t divisorOf(StopWatch::Unit unit)
{
    switch (unit) {
    case StopWatch::Milliseconds:
        return kNsPerMs;
    case StopWatch::Minutes:
        return kNsPerMinute;
    default:
        return kNsPerSecond;
    }
}

const char* unitName(StopWatch::Unit unit)
{
    switch (unit) {
    case StopWatch::Milliseconds:
        return "milliseconds";
    case StopWatch::Minutes:
        return "minutes";
    default:
        return "seconds";
    }
}

// 1999-01-01 00:00:00 in the process's local zone, standard time.
std::int64_t stoppedWallStartNs()
{
    std::tm tm{};
    tm.tm_year = 99;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = 0;
    return static_cast<std::int64_t>(std::mktime(&tm)) * kNsPerSecond;
}

} // namespace

StopWatch::StopWatch() : StopWatch(Clock::shared()) {}

StopWatch::StopWatch(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::shared())
{
    steadyStart_ = steadyNowNs();
    wallStart_ = wallNowNs();
}

StopWatch::~StopWatch() = default;

std::int64_t StopWatch::steadyNowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steadyNow().time_since_epoch()).count();
}

std::int64_t StopWatch::wallNowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
}

void StopWatch::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    stopped_ = true;
    wallStart_ = stoppedWallStartNs();
}

bool StopWatch::isStopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void StopWatch::restart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
    steadyStart_ = steadyNowNs();
    wallStart_ = wallNowNs();
    ++restartCount_;
}

std::uint64_t StopWatch::restartCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartCount_;
}

Clock::SteadyTime StopWatch::startSteady() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Clock::SteadyTime(std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::nanoseconds(steadyStart_)));
}

std::int64_t StopWatch::elapsed(Unit unit) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return 0;
    return (steadyNowNs() - steadyStart_) / divisorOf(unit);
}

std::int64_t StopWatch::checkTimeChange(bool adjust, bool& changed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t wallNow = wallNowNs();
    const std::int64_t steadySeconds = (steadyNowNs() - steadyStart_) / kNsPerSecond;
    const std::int64_t wallSeconds = (wallNow - wallStart_) / kNsPerSecond;
    const std::int64_t difference = std::llabs(steadySeconds - wallSeconds);
    std::int64_t result = wallStart_ / kNsPerSecond;
    changed = difference > kChangeToleranceSeconds;
    if (!changed)
        return result;
    if (adjust) {
        const std::int64_t newStart = wallNow / kNsPerSecond - steadySeconds;
        VRLOG_INFO("**CLOCK** TIME CHANGE ADJUSTMENT -> Difference found of {} seconds but only {} seconds passed. "
                   "Adjusting time from {} to {}.",
                   wallSeconds, steadySeconds, timeText(result), timeText(newStart));
        wallStart_ = newStart * kNsPerSecond;
        result = newStart;
    } else {
        VRLOG_INFO("**CLOCK** TIME CHANGE DETECTED -> {} seconds passed but time was taken at: {} (difference of {} "
                   "seconds).",
                   steadySeconds, timeText(result), wallSeconds);
    }
    return result;
}

std::int64_t StopWatch::systemStart(bool adjust)
{
    bool changed = false;
    return checkTimeChange(adjust, changed);
}

std::string StopWatch::startTimeString(bool adjust)
{
    if (adjust)
        return timeText(systemStart(true));
    std::lock_guard<std::mutex> lock(mutex_);
    return timeText(wallStart_ / kNsPerSecond);
}

bool StopWatch::hasElapsed(Unit unit, std::uint64_t amount, std::int64_t& remaining) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    remaining = 0;
    if (stopped_)
        return false;
    const std::int64_t elapsedUnits = (steadyNowNs() - steadyStart_) / divisorOf(unit);
    remaining = static_cast<std::int64_t>(amount) - elapsedUnits;
    const bool passed = static_cast<std::uint64_t>(elapsedUnits) >= amount;
    if (passed)
        VRLOG_DEBUG("Time has passed! It has been {} {}, expected condition at {} {} -> Started at {} system time.",
                    elapsedUnits, unitName(unit), amount, unitName(unit), timeText(wallStart_ / kNsPerSecond));
    return passed;
}

bool StopWatch::hasElapsedSeconds(std::uint64_t amount) const
{
    std::int64_t remaining = 0;
    return hasElapsed(Seconds, amount, remaining);
}
bool StopWatch::hasElapsedSeconds(std::uint64_t amount, std::int64_t& remaining) const
{
    return hasElapsed(Seconds, amount, remaining);
}
bool StopWatch::hasElapsedMs(std::uint64_t amount) const
{
    std::int64_t remaining = 0;
    return hasElapsed(Milliseconds, amount, remaining);
}
bool StopWatch::hasElapsedMs(std::uint64_t amount, std::int64_t& remaining) const
{
    return hasElapsed(Milliseconds, amount, remaining);
}
bool StopWatch::hasElapsedMinutes(std::uint64_t amount) const
{
    std::int64_t remaining = 0;
    return hasElapsed(Minutes, amount, remaining);
}
bool StopWatch::hasElapsedMinutes(std::uint64_t amount, std::int64_t& remaining) const
{
    return hasElapsed(Minutes, amount, remaining);
}

std::string StopWatch::timeText(std::int64_t seconds)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    std::int64_t days = seconds / 86400;
    std::int64_t secOfDay = seconds % 86400;
    if (secOfDay < 0) {
        secOfDay += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{}-{:02} {:02}:{:02}:{:02}", year, kMonths[month - 1], day, secOfDay / 3600,
                       (secOfDay / 60) % 60, secOfDay % 60);
}

} // namespace Corvanta::Common
