// Delayed tasks: due order, prompt stop, restart after an empty queue.

#include "agent-common/runDelayed.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

TEST(RunDelayed, RunsInDueOrderNotBeforeDue)
{
    RunDelayed runner(1000);
    std::mutex m;
    std::vector<std::pair<int, std::int64_t>> ran;
    const std::int64_t start = RunDelayed::nowMs();
    for (int delay : {300, 100, 200})
        runner.add(delay, [&, delay] {
            std::lock_guard<std::mutex> lock(m);
            ran.emplace_back(delay, RunDelayed::nowMs() - start);
        });
    for (int i = 0; i < 250 && runner.isActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].first, 100);
    EXPECT_EQ(ran[1].first, 200);
    EXPECT_EQ(ran[2].first, 300);
    for (const auto& [delay, at] : ran)
        EXPECT_GT(at, delay - 1);

    // The queue ran empty and the worker ended: a new task starts a new one.
    bool again = false;
    runner.add(0, [&] { again = true; });
    for (int i = 0; i < 500 && !again; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(again);
}

TEST(RunDelayed, StopReturnsPromptlyAndKeepsTheJob)
{
    Corvanta::Test::LogCapture log;
    RunDelayed runner(1000);
    bool ran = false;
    runner.add(5000, [&] { ran = true; });
    const auto t0 = std::chrono::steady_clock::now();
    runner.stop();
    // Not held until the job is due (5 s); the margin leaves room for a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(log.contains("Exit without executing 1 jobs"));

    // Added after stop: kept; enable runs it when due.
    bool later = false;
    runner.add(50, [&] { later = true; });
    runner.enable();
    for (int i = 0; i < 500 && !later; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(later);
}

} // namespace
