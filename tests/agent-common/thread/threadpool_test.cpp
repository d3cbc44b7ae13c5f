// Work stealing and drain-on-destroy of the small thread pool.

#include "agent-common/thread/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace {

TEST(ThreadPool, DestroyRunsEverythingQueued)
{
    std::atomic<int> done{0};
    {
        threadPool pool(2);
        for (int i = 0; i < 500; ++i)
            pool.enqueue_work([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 500);
}

TEST(ThreadPool, OneThreadKeepsQueueOrder)
{
    std::vector<int> order;
    {
        threadPool pool(1);
        for (int i = 0; i < 100; ++i)
            pool.enqueue_work([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, IdleThreadStealsFromABusyThreadsQueue)
{
    threadPool pool(2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> blockerStarted;
    // Keep one thread busy; whichever queue later work lands in, the other
    // thread must be able to run it.
    pool.enqueue_work([&] {
        blockerStarted.set_value();
        gate.wait();
    });
    blockerStarted.get_future().wait();

    std::mutex m;
    std::set<std::thread::id> ran;
    std::atomic<int> count{0};
    for (int i = 0; i < 20; ++i)
        pool.enqueue_work([&] {
            std::lock_guard<std::mutex> lock(m);
            ran.insert(std::this_thread::get_id());
            ++count;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count.load(), 20) << "work queued behind the busy thread was not taken over";
    EXPECT_EQ(ran.size(), 1u);
    release.set_value();
}

} // namespace
