#pragma once
// Runs tasks after a delay on one worker thread of its own, started when a
// task is queued and ending when the queue is empty. The agent uses it as an
// exit guard on its stop paths.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RunDelayed {
public:
    using Task = std::function<void()>;

    explicit RunDelayed(std::int64_t maxSleepMs = 1000);
    ~RunDelayed();
    RunDelayed(const RunDelayed&) = delete;
    RunDelayed& operator=(const RunDelayed&) = delete;

    void add(std::int64_t delayMs, Task task);
    void restart();
    void start();
    void enable();
    // Ends the worker; queued tasks stay queued and are not run. Must not be
    // called from a task.
    void stop();
    bool isActive() const { return active_.load(); }
    static std::int64_t nowMs();
    std::int64_t nextDueMs();

    // The process-wide instance (maxSleepMs 1000).
    static RunDelayed& instance();

private:
    struct Job {
        std::int64_t dueMs;
        Task task;
    };
    struct Later {
        bool operator()(const Job& a, const Job& b) const { return a.dueMs > b.dueMs; }
    };
    void loop();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job> jobs_;
    std::atomic<bool> running_{true};
    std::atomic<bool> active_{false};
    std::int64_t maxSleepMs_;
    std::mutex lifecycle_;
};

namespace Corvanta::Common {

// Platform feature flags read by the settings store before a secure write.
struct PlatformFeatures {
    bool secureStorageUnavailable = false;
    bool secondFlag = false;

    static std::shared_ptr<PlatformFeatures> create();
    static std::shared_ptr<PlatformFeatures> current();
    static std::shared_ptr<PlatformFeatures> exchange(std::shared_ptr<PlatformFeatures>&& record);
};

} // namespace Corvanta::Common
