#pragma once
// Lets something through at most once per interval, per text key: the
// alerting engine reports an evaluation failure of a condition at most once
// an interval. Due times live as decimal texts in a store the owner supplies.
//
// Due times are wall-clock milliseconds since the epoch, so they stay
// meaningful across restarts of the machine. A due time more than one
// interval ahead of now cannot have been set by this gate at the current
// time (a clock set back, or a value from elsewhere) and counts as due.

#include <cstdint>
#include <string>

namespace Corvanta::AgentLib::Policy {

class IntervalGateStore {
public:
    virtual ~IntervalGateStore() = default;
    // The text stored under the key; empty when there is none.
    virtual std::string get(const std::string& key) { return std::string(); }
    virtual void set(const std::string& key, const std::string& value) {}
};

class IntervalGate {
public:
    IntervalGate(std::int64_t intervalMs, IntervalGateStore& store) : interval(intervalMs), store(store) {}

    // True when the key's due time has come; with `mark` it then also marks
    // the key. Without `mark` it never writes.
    bool isDue(const std::string& key, bool mark);
    // The key is next due one interval from now.
    void markRun(const std::string& key);

    std::int64_t interval;
    IntervalGateStore& store;
};

} // namespace Corvanta::AgentLib::Policy
