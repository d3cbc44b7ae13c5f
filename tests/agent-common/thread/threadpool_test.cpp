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

TEST(ThreadPool, TasksMayQueueFurtherTasksAndAllRunWhileABlockerHolds)
{
    std::atomic<int> done{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    {
        threadPool pool(2);
        // A task that blocks one thread until the end; the other thread keeps
        // taking work, including work queued by running tasks.
        pool.enqueue_work([gate] { gate.wait(); });
        for (int i = 0; i < 10; ++i)
            pool.enqueue_work([&pool, &done] {
                ++done;
                pool.enqueue_work([&done] { ++done; });
            });
        release.set_value();
    }
    EXPECT_EQ(done.load(), 20);
}

} // namespace
