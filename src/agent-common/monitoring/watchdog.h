#pragma once
// A watchdog watches one party that promises to report in (notify) at least
// once per period. Each started watch runs in its own thread named
// "watchdog_" + name; a whole period without a report captures the distress
// "WATCHDOG_NOTIFICATION/<name>" (when asked to) and calls the callback, which
// ends the watch by answering true. A period of 0 never expires.
//
// Periods are measured on the monotonic side of Corvanta::Common::Clock, so
// a test with a ManualClock runs a long period in milliseconds.

#include "agent-common/monitoring/i_watchdog.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Corvanta::Common {
class Clock;
}

namespace Corvanta::Common::Monitoring {

class Watchdog final : public IWatchdog {
public:
    using Callback = std::function<bool()>;

    // periodSeconds: the longest silence allowed; 0 means no limit.
    Watchdog(QString name, Callback callback, int periodSeconds, bool sendDistress);
    // Ends the watch and waits for its thread to leave.
    ~Watchdog() override;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the watch thread unless a watch is running.
    void start() override;
    // Reports in: the current period ends and a new full one begins.
    void notify() override;
    // Ends the watch at once.
    void end() override;
    QString name() const override;

    bool running() const { return running_.load(); }
    std::int64_t periodMs() const { return periodMs_; }

private:
    void watch();
    void wake();
    void waitFor(std::int64_t ms);

    const QString name_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> notified_{false};
    const bool sendDistress_;
    const std::int64_t periodMs_;

    std::atomic<bool> signalled_{true};
    std::condition_variable wakeEvent_;
    std::mutex wakeMutex_;

    Callback callback_;
    std::shared_ptr<Clock> clock_;
    std::mutex threadMutex_;
    std::thread thread_;
};

} // namespace Corvanta::Common::Monitoring
