#pragma once
// Holds a notification back for a while after it was sent: once a key is
// silenced, check() answers false until the interval has passed. The deadline
// is kept through a storage (the agent settings file in the service) so that
// a restart of the agent does not send the notification again at once.
//
// Deadlines are wall-clock milliseconds since the epoch: a monotonic deadline
// written to a file means nothing after a reboot. A deadline further ahead
// than one interval cannot have been written by this clock (the wall clock
// was set back since): it is cut back to now plus one interval, so that a
// clock change never holds notifications back for longer than that.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Corvanta::Common {
class Clock;
}

namespace Corvanta::AgentLib::Core {

class NotificationSilencer {
public:
    // Where the deadlines live: texts by key. get returns "" for an unknown key.
    class storage {
    public:
        virtual ~storage() = default;
        virtual std::string get(const std::string& key) = 0;
        virtual void set(const std::string& key, const std::string& value) = 0;
    };

    // A null clock means the process clock (Common::Clock::instance()) at
    // each call.
    NotificationSilencer(std::shared_ptr<storage> store, std::int64_t intervalMs,
                         std::shared_ptr<Common::Clock> clock = nullptr);

    // True when the key is not silenced (no deadline stored, or the deadline
    // is not later than now). A deadline more than one interval ahead is
    // rewritten as now plus the interval (the answer is false). With restart and a true answer, the key is
    // silenced again for one interval in the same step.
    bool check(const std::string& key, bool restart);
    // Silences the key until now plus the interval.
    void silence(const std::string& key);

    std::int64_t intervalMs() const { return intervalMs_; }

    // The stored text as a deadline: decimal milliseconds; unreadable,
    // out-of-range or maximal text is 0.
    static std::int64_t parseDeadline(const std::string& text);

private:
    std::int64_t nowMs() const;
    void silenceLocked(const std::string& key, std::int64_t now);

    std::shared_ptr<storage> store_;
    std::int64_t intervalMs_;
    std::shared_ptr<Common::Clock> clock_;
    std::mutex mutex_; // check-and-restart is one step
};

} // namespace Corvanta::AgentLib::Core
