#pragma once
// Owner of every service worker, under a text key. The daemon adds the
// workers, then initAll, startAll, waitAllRunning and
// waitAllReadyAndSyncronize, which releases all workers at once from the start
// barrier; at quit stopAll stops them in descending key order, the worker named
// by setStopLast (the HTTP worker) last, so that the others' final
// submissions can still go out.
//
// Workers hold the manager by shared pointer and the manager holds them: the
// pair lives until releaseWorkers() drops the workers whose threads ended.
//
// Used once, as WorkerManager<QString, BaseWorker>; its members are compiled
// in worker_manager.cpp for that pair only.

#include "qt-svclib/workers/base/base_worker.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class ApplicationContext;

template <typename Key, typename Worker>
class WorkerManager {
public:
    // Waits of the start and stop passes; tests shorten them.
    struct Timing {
        unsigned long pollMs = 100;            // pause between running and ready scans
        int tries = 10;                        // scans = tries + 1
        unsigned long stopWaitMs = 30000;      // per worker, after its queued stop
        unsigned long upgradeStopWaitMs = 500; // per worker, when an upgrade is installed
    };

    explicit WorkerManager(std::shared_ptr<ApplicationContext> context, Timing timing = Timing());
    virtual ~WorkerManager();
    WorkerManager(const WorkerManager&) = delete;
    WorkerManager& operator=(const WorkerManager&) = delete;

    // Creates a T from the arguments (usually starting with the shared pointer
    // to this manager), stores it under key, replacing any worker there.
    template <typename T, typename... Args>
    std::shared_ptr<T> add(Key key, Args&&... args)
    {
        std::shared_ptr<T> worker = std::make_shared<T>(std::forward<Args>(args)...);
        std::shared_ptr<Worker> replaced;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            std::shared_ptr<Worker>& slot = workers_[key];
            replaced = std::move(slot);
            slot = worker;
            logAdded(key);
        }
        return worker; // `replaced` goes here, outside the lock
    }

    // The worker under key as a T; empty when absent or of another class.
    // Any thread.
    template <typename T>
    std::shared_ptr<T> get(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        const auto it = workers_.find(key);
        if (it == workers_.end())
            return {};
        return std::dynamic_pointer_cast<T>(it->second);
    }

    // The worker whose thread is `thread`; empty when none. Any thread.
    std::shared_ptr<Worker> workerInThread(const QThread* thread) const;

    // init() on every worker, ascending key order.
    void initAll();
    // start() on every worker, ascending; false (and the rest not started) at
    // the first empty entry or already running thread.
    bool startAll();
    bool isAllRunning() const;
    // Up to tries + 1 checks of isAllRunning, pollMs apart.
    bool waitAllRunning();
    // Up to tries + 1 scans until every worker is ready, then releases the
    // barrier. When they never all get ready the manager turns dying and the
    // barrier is released all the same, so no worker stays blocked in it and
    // stopAll can stop every thread.
    bool waitAllReadyAndSyncronize();
    // Always true. Never terminates a thread: one that does not end in time is
    // logged and left for the process exit to end.
    bool stopAll();
    // Short class name -> ready flag, for the status procedure.
    QMap<QString, bool> workersStatus() const;

    // The worker stopped after all others (the HTTP worker's key).
    void setStopLast(const Key& key);
    // Set after an agent upgrade was installed, right before the process ends:
    // the ready wait gives up at once and stopAll only asks the threads to
    // quit, with short waits.
    void setExitWithoutStopping(bool on);
    bool exitWithoutStopping() const { return upgrade_.load(); }

    std::shared_ptr<ApplicationContext> applicationContext() const { return context_; }

    // Read by the workers' heartbeat check.
    bool isAllReady() const { return allReady_.load(); }
    bool isDying() const { return stopping_.load(); }
    // The agent's stop was asked for (the signal came): workers move no job
    // on from now on, though the stop proper (markDying, then each worker's
    // stop) waits until the steps before it, such as the WAMP shut-down,
    // are done. The heartbeats' check is not affected. Each worker's
    // stopBegan runs in its thread (queued), once.
    void beginStop();
    // beginStop or markDying happened.
    bool stopBegun() const { return stopBegun_.load() || stopping_.load(); }
    // Shut-down has begun: every check fails from now on; the barrier lets
    // everyone through.
    void markDying();
    // A worker's afterStart blocks here until the manager released the
    // workers or turned dying; returns at once when that already happened.
    void waitAtStartBarrier();

    // Drops the workers whose thread has ended (all of them after a clean
    // stopAll); a worker whose thread still runs is kept, since destroying it
    // would abort the process.
    void releaseWorkers();

private:
    using Map = std::map<Key, std::shared_ptr<Worker>>;
    void logAdded(const Key& key);
    void releaseBarrier();
    Map snapshot() const;

    Map workers_;
    mutable std::mutex registryMutex_;
    std::shared_ptr<ApplicationContext> context_;
    std::atomic<bool> allReady_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopBegun_{false};
    std::atomic<bool> upgrade_{false};
    QMutex barrierMutex_;
    QWaitCondition barrierCondition_;
    Timing timing_;
    Key stopLast_{};
    bool hasStopLast_ = false;
};

extern template class WorkerManager<QString, BaseWorker>;
