#include "agent-common/stopwatch.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

using Corvanta::Common::ManualClock;
using Corvanta::Common::StopWatch;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kStart = 1700000000; // ManualClock's default wall start

struct StopWatchTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::int64_t wallSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    }
};

TEST_F(StopWatchTest, ElapsedTimeInEachUnit)
{
    StopWatch watch(clock);
    std::int64_t remaining = -7;
    EXPECT_EQ(watch.elapsedSeconds(), 0);
    EXPECT_TRUE(watch.hasElapsedSeconds(0));
    EXPECT_FALSE(watch.hasElapsedSeconds(1, remaining));
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(watch.systemStart(true), kStart);

    clock->advance(1500ms);
    EXPECT_EQ(watch.elapsedSeconds(), 1);
    EXPECT_EQ(watch.elapsedMs(), 1500);
    EXPECT_EQ(watch.elapsedMinutes(), 0);
    EXPECT_EQ(watch.elapsed(static_cast<StopWatch::Unit>(5)), 1); // unknown unit counts seconds

    clock->advance(128500ms); // 130 s in all
    EXPECT_TRUE(watch.hasElapsedSeconds(120, remaining));
    EXPECT_EQ(remaining, -10);
    EXPECT_TRUE(watch.hasElapsedMinutes(2, remaining));
    EXPECT_EQ(remaining, 0);
    EXPECT_FALSE(watch.hasElapsedMs(130001, remaining));
    EXPECT_EQ(remaining, 1);
}

TEST_F(StopWatchTest, StopAndRestart)
{
    Corvanta::Test::ScopedTz tz("Europe/Berlin");
    StopWatch watch(clock);
    clock->advance(5s);
    watch.stop();
    watch.stop(); // a second stop changes nothing

    std::int64_t remaining = -7;
    EXPECT_TRUE(watch.isStopped());
    EXPECT_EQ(watch.elapsedSeconds(), 0);
    EXPECT_FALSE(watch.hasElapsedSeconds(0, remaining));
    EXPECT_EQ(remaining, 0);
    // 1999-01-01 00:00:00 in Berlin (winter, UTC+1) shown as UTC.
    EXPECT_EQ(watch.startTimeString(false), "1998-Dec-31 23:00:00");
    EXPECT_EQ(watch.restartCount(), 0u);

    clock->advance(3s);
    watch.restart();
    EXPECT_FALSE(watch.isStopped());
    EXPECT_EQ(watch.restartCount(), 1u);
    EXPECT_EQ(watch.elapsedSeconds(), 0);
    EXPECT_EQ(watch.systemStart(false), kStart + 8);
    EXPECT_EQ(watch.startSteady(), clock->steadyNow());
}

TEST_F(StopWatchTest, StoppedWatchCheckRederivesStartFromMonotonicTime)
{
    StopWatch watch(clock);
    clock->advance(20s);
    watch.stop();
    bool changed = false;
    EXPECT_EQ(watch.checkTimeChange(true, changed), kStart);
    EXPECT_TRUE(changed);
}

TEST_F(StopWatchTest, WallClockJumpsOfMoreThan59SecondsAreChanges)
{
    struct Case {
        int jump;
        bool changed;
    };
    for (const Case c : {Case{59, false}, Case{-59, false}, Case{60, true}, Case{-60, true}, Case{3600, true}}) {
        SCOPED_TRACE(c.jump);
        for (const bool adjust : {true, false}) {
            SCOPED_TRACE(adjust);
            auto localClock = std::make_shared<ManualClock>();
            StopWatch watch(localClock);
            localClock->advance(10s);
            localClock->setWall(localClock->now() + std::chrono::seconds(c.jump));

            Corvanta::Test::LogCapture log;
            bool changed = !c.changed;
            const std::int64_t start = watch.checkTimeChange(adjust, changed);
            EXPECT_EQ(changed, c.changed);
            if (!c.changed) {
                EXPECT_EQ(start, kStart);
                EXPECT_FALSE(log.contains("**CLOCK**"));
                continue;
            }
            if (adjust) {
                // The true start: wall now minus the monotonic elapsed time.
                EXPECT_EQ(start, kStart + c.jump);
                EXPECT_TRUE(log.contains("**CLOCK** TIME CHANGE ADJUSTMENT -> Difference found of " +
                                         std::to_string(10 + c.jump) + " seconds but only 10 seconds passed."));
                watch.checkTimeChange(true, changed);
                EXPECT_FALSE(changed);
                EXPECT_EQ(watch.systemStart(false), kStart + c.jump);
            } else {
                EXPECT_EQ(start, kStart);
                EXPECT_TRUE(log.contains("**CLOCK** TIME CHANGE DETECTED -> 10 seconds passed but time was taken at: "
                                         "2023-Nov-14 22:13:20 (difference of " +
                                         std::to_string(10 + c.jump) + " seconds)."));
                log.reset();
                EXPECT_EQ(watch.checkTimeChange(false, changed), kStart);
                EXPECT_TRUE(changed);
                EXPECT_TRUE(log.contains("TIME CHANGE DETECTED"));
            }
        }
    }
}

TEST_F(StopWatchTest, PassedLineOnlyWhileVerbose)
{
    StopWatch watch(clock);
    clock->advance(3s);
    auto& logger = AgentLogger::instance();
    const bool wasVerbose = logger.verbose();

    Corvanta::Test::LogCapture log;
    logger.setVerbose(false);
    EXPECT_TRUE(watch.hasElapsedSeconds(2));
    EXPECT_FALSE(log.contains("Time has passed!"));

    logger.setVerbose(true);
    EXPECT_TRUE(watch.hasElapsedSeconds(2));
    logger.setVerbose(wasVerbose);
    EXPECT_TRUE(log.contains("Time has passed! It has been 3 seconds, expected condition at 2 seconds -> Started at "
                             "2023-Nov-14 22:13:20 system time."));
}

TEST(StopWatchTimeText, UtcSimpleForm)
{
    EXPECT_EQ(StopWatch::timeText(1705320000), "2024-Jan-15 12:00:00");
    EXPECT_EQ(StopWatch::timeText(951825599), "2000-Feb-29 11:59:59");
    EXPECT_EQ(StopWatch::timeText(-1), "1969-Dec-31 23:59:59");
}

} // namespace
