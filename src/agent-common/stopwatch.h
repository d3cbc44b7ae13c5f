#pragma once
// Elapsed time on the monotonic clock, plus detection of wall-clock changes.
//
// Each start moment is taken on both clocks. Elapsed time always comes from
// the monotonic clock; the wall-clock start is the moment the stop watch
// reports. When the two clocks disagree by more than 59 seconds about how much
// time has passed, somebody moved the wall clock: checkTimeChange reports it
// and can re-derive the wall start from the monotonic elapsed time.
//
// Thread-safe; every operation holds the object's mutex for its duration.

#include "base/clock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Corvanta::Common {

class StopWatch {
public:
    // Any other value behaves as Seconds.
    enum Unit : int { Seconds = 0, Milliseconds = 1, Minutes = 2 };

    // Runs on the process-wide clock as installed at construction.
    StopWatch();
    explicit StopWatch(std::shared_ptr<Clock> clock);
    virtual ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Stops and replaces the wall start with 1999-01-01 00:00:00 local time.
    void stop();
    bool isStopped() const;
    // Runs again from now on both clocks.
    void restart();
    std::uint64_t restartCount() const;
    Clock::SteadyTime startSteady() const;

    // Monotonic time since the start in the unit, truncated; 0 while stopped.
    std::int64_t elapsed(Unit unit) const;
    std::int64_t elapsedMs() const { return elapsed(Milliseconds); }
    std::int64_t elapsedSeconds() const { return elapsed(Seconds); }
    std::int64_t elapsedMinutes() const { return elapsed(Minutes); }

    // The wall-clock start in whole seconds since 1970. changed tells whether
    // the wall clock moved by more than 59 seconds against the monotonic one;
    // with adjust, such a change re-derives (and returns) the start.
    std::int64_t checkTimeChange(bool adjust, bool& changed);
    std::int64_t systemStart(bool adjust);
    // "2024-Jan-15 12:00:00" (UTC); without adjust, the wall start as it stands.
    std::string startTimeString(bool adjust);

    // Whether amount units have passed; remaining = amount - elapsed (negative
    // once more has passed, 0 while stopped).
    bool hasElapsed(Unit unit, std::uint64_t amount, std::int64_t& remaining) const;
    bool hasElapsedSeconds(std::uint64_t amount) const;
    bool hasElapsedSeconds(std::uint64_t amount, std::int64_t& remaining) const;
    bool hasElapsedMs(std::uint64_t amount) const;
    bool hasElapsedMs(std::uint64_t amount, std::int64_t& remaining) const;
    bool hasElapsedMinutes(std::uint64_t amount) const;
    bool hasElapsedMinutes(std::uint64_t amount, std::int64_t& remaining) const;

    // Whole seconds since 1970 as "YYYY-Mon-DD hh:mm:ss" in UTC.
    static std::string timeText(std::int64_t seconds);

private:
    std::int64_t steadyNowNs() const;
    std::int64_t wallNowNs() const;

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::int64_t steadyStart_ = 0;
    std::int64_t wallStart_ = 0;
    bool stopped_ = false;
    std::uint64_t restartCount_ = 0;
};

} // namespace Corvanta::Common
