#include "agentlib/policy/interval_gate.h"

#include "base/clock.h"

#include <climits>
#include <cstdlib>

namespace Corvanta::AgentLib::Policy {

void IntervalGate::markRun(const std::string& key)
{
    store.set(key, std::to_string(Common::Clock::instance().nowMs() + interval));
}

bool IntervalGate::isDue(const std::string& key, bool mark)
{
    const long long now = Common::Clock::instance().nowMs();
    const std::string text = store.get(key);
    // Read as strtoul reads: leading blanks, digits up to the first other
    // character, nothing readable is 0; an overflowing text counts as 0.
    unsigned long long due = std::strtoull(text.c_str(), nullptr, 10);
    if (due == ULLONG_MAX)
        due = 0;
    const bool isDueNow = due <= static_cast<unsigned long long>(now) ||
                          due > static_cast<unsigned long long>(now) + static_cast<unsigned long long>(interval);
    if (isDueNow && mark)
        markRun(key);
    return isDueNow;
}

} // namespace Corvanta::AgentLib::Policy
