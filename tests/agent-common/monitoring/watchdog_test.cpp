#include "agent-common/monitoring/watchdog.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Corvanta::Common;
using Corvanta::Common::Monitoring::Watchdog;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedDistress;

namespace {

using namespace std::chrono_literals;

// Waits in real time (bounded) until the condition holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A manual clock that counts how often the watch thread looks at it, so that
// the test moves time only once the watch has seen the previous move.
class PolledClock final : public Clock {
public:
    SystemTime now() const override { return manual_.now(); }
    SteadyTime steadyNow() const override
    {
        const auto t = manual_.steadyNow();
        ++polls_;
        return t;
    }
    void sleepFor(Millis d) override { manual_.sleepFor(d); }
    void advance(Millis d) { manual_.advance(d); }
    long polls() const { return polls_.load(); }

private:
    ManualClock manual_;
    mutable std::atomic<long> polls_{0};
};

class WatchdogTest : public ::testing::Test {
protected:
    // Two looks after a change: the second one surely saw it, and the watch
    // has acted on it (a wait that ended has started the next period).
    // A watch that has left its loop looks no more.
    bool settle()
    {
        const long seen = clock->polls();
        return eventually([&] { return clock->polls() >= seen + 2 || (watched && !watched->running()); }, 1000ms);
    }
    void step(std::chrono::milliseconds d)
    {
        clock->advance(d);
        settle();
    }
    // Moves time in steps until the condition holds; returns the time moved.
    template <typename Pred>
    std::chrono::milliseconds advanceUntil(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds by = 50ms)
    {
        std::chrono::milliseconds moved{0};
        while (moved < limit && !pred()) {
            step(by);
            moved += by;
        }
        return moved;
    }
    void advanceBy(std::chrono::milliseconds total, std::chrono::milliseconds by = 50ms)
    {
        for (std::chrono::milliseconds moved{0}; moved < total; moved += by)
            step(by);
    }

    std::shared_ptr<PolledClock> clock = std::make_shared<PolledClock>();
    Watchdog* watched = nullptr;
    ScopedClock scopedClock{clock};
    ScopedDistress distress;
    std::atomic<int> calls{0};
    bool stopOnCall = false;
    Watchdog::Callback callback = [this] {
        ++calls;
        return stopOnCall;
    };
};

TEST_F(WatchdogTest, QuietWhileNotifiedAndFiresOnceWhenNot)
{
    Watchdog wd("WORKER_MON", callback, 1, true);
    EXPECT_EQ(wd.periodMs(), 1000);
    wd.start();
    ASSERT_TRUE(wd.running());
    settle();

    // Six seconds of reports, each within its period, some of them late.
    for (auto gap : {200ms, 200ms, 200ms, 900ms, 950ms, 990ms, 990ms, 300ms, 999ms}) {
        step(gap);
        wd.notify();
        settle();
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(distress->captures().empty());

    // Silence: exactly one period after the last report the watch fires once.
    EXPECT_EQ(advanceUntil([&] { return calls.load() > 0; }, 5000ms, 100ms), 1000ms);
    ASSERT_EQ(calls.load(), 1);
    const auto captures = distress->captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].code, "WATCHDOG_NOTIFICATION/WORKER_MON");
    EXPECT_EQ(captures[0].message, "DID NOT NOTIFY IN THE PAST 1000ms.");
    EXPECT_EQ(captures[0].level, 3);
    EXPECT_NE(captures[0].file.find("watchdog.cpp"), std::string::npos);

    // Less than another period: still one.
    advanceBy(900ms, 100ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(distress->captures().size(), 1u);
    // The callback answered false: the watch goes on and fires again a period later.
    step(100ms);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(distress->captures().size(), 2u);
    EXPECT_TRUE(wd.running());
}

TEST_F(WatchdogTest, ExpiryOutcomes)
{
    struct Case {
        bool sendDistress;
        bool callbackEnds;
        bool withCallback;
    } cases[] = {{true, false, true}, {false, false, true}, {true, true, true}, {true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "distress " << c.sendDistress << ", ends " << c.callbackEnds
                                        << ", callback " << c.withCallback);
        ScopedDistress recorded;
        calls = 0;
        stopOnCall = c.callbackEnds;
        LogCapture log;
        Watchdog wd("W", c.withCallback ? callback : Watchdog::Callback(), 2, c.sendDistress);
        watched = &wd;
        wd.start();
        settle();
        EXPECT_EQ(advanceUntil([&] { return !recorded->captures().empty() || calls.load() > 0; }, 5000ms, 250ms),
                  2000ms);
        EXPECT_EQ(recorded->captures().size(), c.sendDistress ? 1u : 0u);
        EXPECT_EQ(calls.load(), c.withCallback ? 1 : 0);
        if (c.callbackEnds) {
            EXPECT_TRUE(eventually([&] { return !wd.running(); }));
            EXPECT_TRUE(log.contains("W's watch was ended through callback."));
        } else {
            EXPECT_TRUE(wd.running());
        }
        watched = nullptr;
    }
}

TEST_F(WatchdogTest, ZeroPeriodNeverExpires)
{
    Watchdog wd("Z", callback, 0, true);
    wd.start();
    // An unlimited wait does not look at the clock at all.
    clock->advance(std::chrono::hours(48));
    std::this_thread::sleep_for(10ms);
    wd.notify();
    clock->advance(std::chrono::hours(48));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(distress->captures().empty());
    EXPECT_TRUE(wd.running());
}

TEST_F(WatchdogTest, EndStopsTheWatchAtOnceAndRestartWorks)
{
    LogCapture log;
    Watchdog wd("E", callback, 7200, true);
    wd.end(); // before start: ignored
    wd.notify();
    wd.start();
    EXPECT_TRUE(eventually([&] { return log.contains("E's watch has begun."); }));
    wd.end();
    EXPECT_TRUE(eventually([&] { return !wd.running(); }, 500ms)) << "no wait for the period";
    EXPECT_TRUE(eventually([&] { return log.contains("E's watch has ended."); }));

    wd.start(); // a new watch after the first has left
    EXPECT_TRUE(wd.running());
    settle();
    step(std::chrono::seconds(7199));
    wd.notify();
    settle();
    step(std::chrono::seconds(7199));
    EXPECT_EQ(calls.load(), 0);
    step(std::chrono::seconds(1));
    EXPECT_EQ(calls.load(), 1);
}

TEST(Watchdog, DestructorEndsALongWatchPromptly)
{
    // The system clock: a one-hour period must not hold up destruction.
    const auto started = std::chrono::steady_clock::now();
    {
        Watchdog wd("D", [] { return false; }, 3600, true);
        wd.start();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(wd.name(), QString("D"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

} // namespace
