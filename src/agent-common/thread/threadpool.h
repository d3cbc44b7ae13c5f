#pragma once
// Small fixed-size pool: one queue per thread, idle threads steal from the
// other queues, producers put work into whichever queue is free. Tasks queued
// before destruction all run before the destructor returns.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class threadPool {
public:
    explicit threadPool(std::uint64_t count);
    ~threadPool();
    threadPool(const threadPool&) = delete;
    threadPool& operator=(const threadPool&) = delete;

    template <typename F>
    void enqueue_work(F&& task)
    {
        enqueue(std::function<void()>(std::forward<F>(task)));
    }

    std::uint64_t size() const { return count_; }

private:
    struct TaskQueue {
        std::deque<std::function<void()>> tasks;
        bool running = true;
        std::mutex mutex;
        std::condition_variable ready;
    };

    void enqueue(std::function<void()> task);
    void workerLoop(std::uint64_t index);
    void stopAll();

    std::vector<std::unique_ptr<TaskQueue>> queues_;
    std::vector<std::thread> threads_;
    std::uint64_t count_;
    std::atomic<std::uint32_t> nextQueue_{0};
};
