#include "qt-svclib/workers/base/worker_manager.h"

#include "qt-svclib/application_context.h"

#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include <vector>

template <typename Key, typename Worker>
WorkerManager<Key, Worker>::WorkerManager(std::shared_ptr<ApplicationContext> context, Timing timing)
    : context_(std::move(context)), timing_(timing)
{
}

template <typename Key, typename Worker>
WorkerManager<Key, Worker>::~WorkerManager()
{
    qInfo() << "In ~WorkerManager";
    allReady_.store(false);
    stopping_.store(false);
    qInfo() << "All workers deleted";
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::logAdded(const Key& key)
{
    qInfo() << "Adding worker: " << key;
}

template <typename Key, typename Worker>
typename WorkerManager<Key, Worker>::Map WorkerManager<Key, Worker>::snapshot() const
{
    std::lock_guard<std::mutex> lock(registryMutex_);
    return workers_;
}

template <typename Key, typename Worker>
std::shared_ptr<Worker> WorkerManager<Key, Worker>::workerInThread(const QThread* thread) const
{
    if (!thread)
        return {};
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (const auto& entry : workers_) {
        if (entry.second && entry.second->workerThread() == thread)
            return entry.second;
    }
    return {};
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::initAll()
{
    for (const auto& entry : snapshot()) {
        if (entry.second)
            entry.second->init();
    }
    qInfo() << "All workers initialization completed";
}

template <typename Key, typename Worker>
bool WorkerManager<Key, Worker>::startAll()
{
    for (const auto& entry : snapshot()) {
        const auto& worker = entry.second;
        if (!worker || worker->workerThread()->isRunning())
            return false;
        worker->start();
    }
    qInfo() << "All workers scheduled to run";
    return true;
}

template <typename Key, typename Worker>
bool WorkerManager<Key, Worker>::isAllRunning() const
{
    for (const auto& entry : snapshot()) {
        const auto& worker = entry.second;
        if (worker && !worker->workerThread()->isRunning()) {
            qDebug() << worker->name() << "Is not running.";
            return false;
        }
    }
    qInfo() << "All workers are running check - ok";
    return true;
}

template <typename Key, typename Worker>
bool WorkerManager<Key, Worker>::waitAllRunning()
{
    qInfo() << "Wait for started workers are running";
    int tries = timing_.tries;
    for (;;) {
        if (isAllRunning()) {
            if (tries != 0)
                QThread::msleep(timing_.pollMs);
            qInfo() << "All workers running now";
            return true;
        }
        if (--tries < 0) {
            qWarning() << "Some workers not running";
            return false;
        }
        QThread::msleep(timing_.pollMs);
    }
}

template <typename Key, typename Worker>
bool WorkerManager<Key, Worker>::waitAllReadyAndSyncronize()
{
    qInfo() << "Wait for started workers ready";
    const Map workers = snapshot();
    int tries = timing_.tries;
    bool ready = false;
    for (;;) {
        qDebug() << "Wait for ready try=" << tries;
        ready = false;
        for (const auto& entry : workers) {
            if (!entry.second)
                continue;
            ready = entry.second->isReady();
            if (!ready) {
                qDebug() << entry.second->name() << " is not ready yet";
                break;
            }
        }
        if (--tries < 0)
            break;
        QThread::msleep(timing_.pollMs);
        if (upgrade_.load() || ready)
            break;
    }

    if (!ready) {
        qWarning() << "All workers NOT Ready";
        // Nobody waits forever at the barrier: the workers come out dying, their
        // loops run, and stopAll can stop them.
        markDying();
        return false;
    }

    qInfo() << "All workers ready to go";
    allReady_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    releaseBarrier();
    return true;
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::beginStop()
{
    if (stopBegun_.exchange(true))
        return;
    for (const auto& entry : snapshot()) {
        Worker* raw = entry.second.get();
        if (raw)
            QMetaObject::invokeMethod(raw, [raw] { raw->stopBegan(); }, Qt::QueuedConnection);
    }
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::markDying()
{
    stopping_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    releaseBarrier();
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::releaseBarrier()
{
    QMutexLocker lock(&barrierMutex_);
    barrierCondition_.wakeAll();
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::waitAtStartBarrier()
{
    // The flags are tested under the barrier mutex, so a release that came
    // before this wait is not missed.
    QMutexLocker lock(&barrierMutex_);
    while (!allReady_.load() && !stopping_.load())
        barrierCondition_.wait(&barrierMutex_);
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::setStopLast(const Key& key)
{
    stopLast_ = key;
    hasStopLast_ = true;
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::setExitWithoutStopping(bool on)
{
    upgrade_.store(on);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

template <typename Key, typename Worker>
bool WorkerManager<Key, Worker>::stopAll()
{
    const Map workers = snapshot();
    if (workers.empty())
        return true;

    markDying();

    // Descending key order, the stop-last worker moved to the end.
    std::vector<std::pair<Key, std::shared_ptr<Worker>>> order;
    std::shared_ptr<Worker> last;
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        if (!it->second)
            continue;
        if (hasStopLast_ && it->first == stopLast_)
            last = it->second;
        else
            order.emplace_back(it->first, it->second);
    }
    if (last)
        order.emplace_back(stopLast_, last);

    const auto queueStop = [](const std::shared_ptr<Worker>& worker) {
        Worker* raw = worker.get();
        QMetaObject::invokeMethod(raw, [raw] { raw->stop(); }, Qt::QueuedConnection);
    };

    if (upgrade_.load()) {
        // The new build is installed and the process ends right away; still let
        // each thread leave its loop, but do not hold the exit up for long.
        for (const auto& [key, worker] : order) {
            QThread* thread = worker->workerThread();
            if (!thread->isRunning())
                continue;
            thread->requestInterruption();
            queueStop(worker);
            if (!thread->wait(timing_.upgradeStopWaitMs))
                qInfo() << "Not waiting longer for: " << key << " - " << worker.get();
        }
        qInfo() << "All workers scheduled to stop";
        return true;
    }

    // Interruption pass; the stop-last worker keeps its loop until its turn.
    for (const auto& [key, worker] : order) {
        if (worker == last)
            continue;
        QThread* thread = worker->workerThread();
        if (thread->isRunning())
            thread->requestInterruption();
    }

    for (const auto& [key, worker] : order) {
        QThread* thread = worker->workerThread();
        qInfo() << "Now stopping: " << key << " - " << worker.get();
        if (thread->isRunning()) {
            if (worker == last)
                thread->requestInterruption();
            queueStop(worker);
            qInfo() << "Now wait: " << key << " - " << worker.get();
            thread->wait(timing_.stopWaitMs);
        }
        if (thread->isRunning()) {
            // Terminating a thread can leave locks held and data half written;
            // the process is about to end and takes the thread with it.
            qWarning() << "Not terminating, still running: " << key << " - " << worker.get();
        }
        qInfo() << "Now status of:" << key << " Running is:" << (thread->isRunning() ? "true" : "false");
    }
    qInfo() << "All workers scheduled to stop";
    return true;
}

template <typename Key, typename Worker>
QMap<QString, bool> WorkerManager<Key, Worker>::workersStatus() const
{
    QMap<QString, bool> status;
    for (const auto& entry : snapshot()) {
        if (entry.second)
            status.insert(entry.second->shortClassName(), entry.second->isReady());
    }
    return status;
}

template <typename Key, typename Worker>
void WorkerManager<Key, Worker>::releaseWorkers()
{
    std::vector<std::shared_ptr<Worker>> released;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->second && it->second->workerThread()->isRunning()) {
                qWarning() << "Keeping worker whose thread still runs: " << it->first;
                ++it;
            } else {
                released.push_back(std::move(it->second));
                it = workers_.erase(it);
            }
        }
    }
    // The workers go here, outside the lock (each drops its manager reference).
}

template class WorkerManager<QString, BaseWorker>;
