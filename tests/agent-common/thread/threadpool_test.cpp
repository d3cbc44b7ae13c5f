// Work stealing and drain-on-destroy of the small thread pool.

#include "agent-common/thread/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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

TEST(ThreadPool, QueuedWorkRunsWhenEitherBusyThreadFinishes)
{
    for (int releaseFirst = 0; releaseFirst < 2; ++releaseFirst) {
        threadPool pool(2);
        std::promise<void> release[2];
        std::shared_future<void> gates[2] = {release[0].get_future().share(), release[1].get_future().share()};
        std::atomic<int> started{0};
        for (int b = 0; b < 2; ++b)
            pool.enqueue_work([&, b] {
                ++started;
                gates[b].wait();
            });
        while (started.load() < 2)
            std::this_thread::yield();

        // Both threads are busy; whichever queue this lands in, the thread
        // that finishes first must take it over.
        std::promise<void> ran;
        auto ranFuture = ran.get_future();
        pool.enqueue_work([&] { ran.set_value(); });
        release[releaseFirst].set_value();
        EXPECT_EQ(ranFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "released " << releaseFirst;
        release[1 - releaseFirst].set_value();
    }
}

} // namespace
