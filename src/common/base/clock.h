#pragma once
// Injectable time source. Every wait longer than a second (retries, back-off,
// watchdogs, rate limits) goes through Clock so that tests can run a day in
// milliseconds. Production uses the system clocks.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace Corvanta::Common {

class Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Millis = std::chrono::milliseconds;

    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual SteadyTime steadyNow() const = 0;
    virtual void sleepFor(Millis duration) = 0;

    // Milliseconds since the epoch of now().
    long long nowMs() const;

    // The process-wide clock (the system clock unless replaced).
    static Clock& instance();
    static std::shared_ptr<Clock> shared();
    // Replaces the process-wide clock; nullptr restores the system clock.
    static void setInstance(std::shared_ptr<Clock> clock);
};

class SystemClock final : public Clock {
public:
    SystemTime now() const override;
    SteadyTime steadyNow() const override;
    void sleepFor(Millis duration) override;
};

// A clock that only moves when told to. sleepFor advances both clocks at once
// and records the requested duration.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));
    SystemTime now() const override;
    SteadyTime steadyNow() const override;
    void sleepFor(Millis duration) override;

    void advance(Millis duration);
    // Moves the wall clock only (a clock change), not the monotonic clock.
    void setWall(SystemTime t);
    std::vector<Millis> sleeps() const;

private:
    mutable std::mutex mutex_;
    SystemTime wall_;
    SteadyTime steady_;
    std::vector<Millis> sleeps_;
};

// Installs a clock for the lifetime of the scope.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

} // namespace Corvanta::Common
