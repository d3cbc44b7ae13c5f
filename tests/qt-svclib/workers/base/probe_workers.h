#pragma once
// Workers for the framework tests. Global names on purpose: the identity
// strings and short class names are built from the class name.

#include "qt-svclib/workers/base/base_worker.h"

#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class TestProbeWorker : public BaseWorker {
    Q_OBJECT

public:
    TestProbeWorker(const QString& logIdentity, ManagerPtr manager, int heartBeatInterval = 0, WatchdogPtr wd = {})
        : BaseWorker(logIdentity, std::move(manager), nullptr, heartBeatInterval, std::move(wd))
    {
    }

    // Set before start: afterStart returns without the base, so the worker
    // never reports ready (its loop runs all the same).
    bool neverReady = false;
    // Runs at the beginning of stop(), in whichever thread stop runs.
    std::function<void()> onStop;

    // Results of check() on every heartbeat tick, in order.
    std::vector<bool> checks() const
    {
        std::lock_guard<std::mutex> lock(checksMutex_);
        return checks_;
    }
    std::size_t tickCount() const { return checks().size(); }

    // Runs fn in the worker's thread and waits for it (the loop must run).
    template <typename Fn>
    void runInThread(Fn fn)
    {
        QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
    }
    bool checkInThread()
    {
        bool result = false;
        runInThread([&] { result = check(); });
        return result;
    }

    using BaseWorker::notifyWatchdog;
    using BaseWorker::startWatchdog;

public slots:
    void stop() override
    {
        if (onStop)
            onStop();
        BaseWorker::stop();
    }

protected:
    void timerEvent(QTimerEvent*) override
    {
        const bool ok = check();
        std::lock_guard<std::mutex> lock(checksMutex_);
        checks_.push_back(ok);
    }
    void afterStart() override
    {
        if (!neverReady)
            BaseWorker::afterStart();
    }

private:
    mutable std::mutex checksMutex_;
    std::vector<bool> checks_;
};

// Names for the short-class-name table.
class TestCLIWorkerNG : public BaseWorker {
    Q_OBJECT
public:
    using BaseWorker::BaseWorker;
};

class WorkerPoolWorker : public BaseWorker {
    Q_OBJECT
public:
    using BaseWorker::BaseWorker;
};

class TestMonitor : public BaseWorker {
    Q_OBJECT
public:
    using BaseWorker::BaseWorker;
};
