#include "agent-common/thread/threadpool.h"

threadPool::threadPool(std::uint64_t count) : count_(count == 0 ? 1 : count)
{
    for (std::uint64_t i = 0; i < count_; ++i)
        queues_.push_back(std::make_unique<TaskQueue>());
    try {
        for (std::uint64_t i = 0; i < count_; ++i)
            threads_.emplace_back([this, i] { workerLoop(i); });
    } catch (...) {
        stopAll();
        throw;
    }
}

threadPool::~threadPool() { stopAll(); }

void threadPool::stopAll()
{
    for (auto& q : queues_) {
        {
            std::lock_guard<std::mutex> lock(q->mutex);
            q->running = false;
        }
        q->ready.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

void threadPool::enqueue(std::function<void()> task)
{
    const std::uint64_t start = nextQueue_.fetch_add(1);
    for (std::uint64_t k = 0; k < 2 * count_; ++k) {
        TaskQueue& q = *queues_[(start + k) % count_];
        std::unique_lock<std::mutex> lock(q.mutex, std::try_to_lock);
        if (!lock.owns_lock())
            continue;
        q.tasks.push_back(std::move(task));
        lock.unlock();
        q.ready.notify_one();
        return;
    }
    TaskQueue& q = *queues_[start % count_];
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.tasks.push_back(std::move(task));
    }
    q.ready.notify_one();
}

void threadPool::workerLoop(std::uint64_t index)
{
    for (;;) {
        std::function<void()> task;
        for (std::uint64_t k = 0; k < 2 * count_ && !task; ++k) {
            TaskQueue& q = *queues_[(index + k) % count_];
            std::unique_lock<std::mutex> lock(q.mutex, std::try_to_lock);
            if (!lock.owns_lock() || q.tasks.empty())
                continue;
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        if (!task) {
            TaskQueue& own = *queues_[index];
            std::unique_lock<std::mutex> lock(own.mutex);
            while (own.tasks.empty()) {
                if (!own.running)
                    return;
                own.ready.wait(lock);
            }
            task = std::move(own.tasks.front());
            own.tasks.pop_front();
        }
        task();
    }
}
