#include "agentlib/policy/interval_gate.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <map>

using Corvanta::AgentLib::Policy::IntervalGate;
using Corvanta::AgentLib::Policy::IntervalGateStore;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;

namespace {

class MapStore : public IntervalGateStore {
public:
    std::string get(const std::string& key) override
    {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    void set(const std::string& key, const std::string& value) override
    {
        values[key] = value;
        ++writes;
    }
    std::map<std::string, std::string> values;
    int writes = 0;
};

struct GateFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scope{clock};
    MapStore store;
    IntervalGate gate{60000, store};
};

} // namespace

TEST_F(GateFixture, NeverMarkedIsDueAndMarkingWaitsOneInterval)
{
    EXPECT_TRUE(gate.isDue("k", false));
    EXPECT_EQ(store.writes, 0); // without the mark flag nothing is written
    EXPECT_TRUE(gate.isDue("k", true));
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(store.values["k"], std::to_string(clock->nowMs() + 60000));

    clock->advance(std::chrono::milliseconds(59999));
    EXPECT_FALSE(gate.isDue("k", true));
    EXPECT_EQ(store.writes, 1); // marks only when due
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(gate.isDue("k", false));
    EXPECT_TRUE(gate.isDue("k", true));
    EXPECT_EQ(store.writes, 2);
    EXPECT_FALSE(gate.isDue("k", false));
    EXPECT_TRUE(gate.isDue("other", false)); // keys are independent
}

TEST_F(GateFixture, StoredTextsThatCannotBeCurrentAreDue)
{
    const long long now = clock->nowMs();
    struct Row {
        const char* name;
        std::string stored;
        bool due;
    };
    const Row rows[] = {
        {"empty", "", true},
        {"not a number", "abc", true},
        {"overflowing", "99999999999999999999999", true},
        {"leading blanks and a tail", "  " + std::to_string(now + 1000) + "ms", false},
        {"within one interval", std::to_string(now + 60000), false},
        // A deadline a week ahead: stored before a restart or a clock change.
        {"a week ahead", std::to_string(now + 7LL * 24 * 3600 * 1000), true},
        {"just beyond one interval", std::to_string(now + 60001), true},
        {"in the past", std::to_string(now - 1), true},
    };
    for (const auto& row : rows) {
        store.values["k"] = row.stored;
        EXPECT_EQ(gate.isDue("k", false), row.due) << row.name;
    }
}

TEST(IntervalGate, DefaultStoreKeepsNothing)
{
    IntervalGateStore store;
    IntervalGate gate(1000, store);
    EXPECT_TRUE(gate.isDue("k", true));
    EXPECT_TRUE(gate.isDue("k", true));
}
