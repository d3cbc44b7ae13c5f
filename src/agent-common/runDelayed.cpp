#include "agent-common/runDelayed.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <chrono>

RunDelayed::RunDelayed(std::int64_t maxSleepMs) : maxSleepMs_(maxSleepMs) {}

RunDelayed::~RunDelayed()
{
    stop();
}

RunDelayed& RunDelayed::instance()
{
    static RunDelayed runner(1000);
    return runner;
}

std::int64_t RunDelayed::nowMs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000;
}

std::int64_t RunDelayed::nextDueMs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.empty() ? 0 : jobs_.front().dueMs;
}

void RunDelayed::add(std::int64_t delayMs, Task task)
{
    bool wasActive;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(Job{nowMs() + delayMs, std::move(task)});
        std::push_heap(jobs_.begin(), jobs_.end(), Later{});
        wasActive = active_.load();
    }
    wake_.notify_all();
    if (!wasActive)
        restart();
}

void RunDelayed::restart()
{
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (active_.load())
        return;
    if (thread_.joinable())
        thread_.join();
    active_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    thread_ = std::thread([this] { loop(); });
}

void RunDelayed::start()
{
    restart();
}

void RunDelayed::enable()
{
    running_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    restart();
}

void RunDelayed::stop()
{
    running_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_.notify_all();
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (thread_.joinable())
        thread_.join();
}

void RunDelayed::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty() || !running_.load())
            break;
        const std::int64_t wait = jobs_.front().dueMs - nowMs();
        if (wait >= 0) {
            // A job is due only once the clock has passed its millisecond.
            const std::int64_t sleep = std::min<std::int64_t>(wait + 1, maxSleepMs_ > 0 ? maxSleepMs_ : wait + 1);
            wake_.wait_for(lock, std::chrono::milliseconds(sleep));
            continue;
        }
        std::pop_heap(jobs_.begin(), jobs_.end(), Later{});
        Task task = std::move(jobs_.back().task);
        jobs_.pop_back();
        lock.unlock();
        task();
        lock.lock();
    }
    if (!running_.load())
        VRLOG_INFO("Exit without executing {} jobs", jobs_.size());
    active_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

namespace Corvanta::Common {
namespace {
std::mutex g_featuresMutex;
std::shared_ptr<PlatformFeatures> g_features = std::make_shared<PlatformFeatures>();
} // namespace

std::shared_ptr<PlatformFeatures> PlatformFeatures::create() { return std::make_shared<PlatformFeatures>(); }

std::shared_ptr<PlatformFeatures> PlatformFeatures::current()
{
    std::lock_guard<std::mutex> lock(g_featuresMutex);
    return g_features;
}

std::shared_ptr<PlatformFeatures> PlatformFeatures::exchange(std::shared_ptr<PlatformFeatures>&& record)
{
    std::lock_guard<std::mutex> lock(g_featuresMutex);
    std::shared_ptr<PlatformFeatures> previous = std::move(g_features);
    g_features = std::move(record);
    return previous;
}

} // namespace Corvanta::Common
