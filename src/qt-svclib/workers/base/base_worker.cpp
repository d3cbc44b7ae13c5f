// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/base/base_worker.h"

#include "agent-common/monitoring/i_watchdog.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"

#include <QDebug>
#include <QThread>
#include <QTimerEvent>

namespace {

QString paddedAddress(const void* p)
{
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(p), 16, 16, QLatin1Char('0'));
}

QString plainAddress(const void* p)
{
    return QString::number(reinterpret_cast<quintptr>(p), 16);
}

} // namespace

BaseWorker::BaseWorker(const QString& logIdentity, ManagerPtr manager_, QObject* parent, int heartBeatInterval,
                       WatchdogPtr watchdog_)
    : QObject(parent),
      manager(std::move(manager_)),
      watchdog(std::move(watchdog_)),
      logIdentity_(logIdentity),
      constructingThread_(QThread::currentThread()),
      heartBeatInterval_(heartBeatInterval)
{
    if (manager)
        applicationContext = manager->applicationContext();

    thread_ = new QThread();
    thread_->setObjectName(logIdentity_);
    setObjectName(logIdentity_);

    connect(this, &BaseWorker::threadize, this, [this] {
        if (!thread_)
            return;
        moveToThread(thread_);
        connect(thread_, &QThread::started, this, &BaseWorker::afterStart, Qt::UniqueConnection);
    }, Qt::DirectConnection);

    // A thread that ends by itself (an interruption quits its loop) still has
    // its heartbeat registered; kill it there, where killing is allowed.
    connect(thread_, &QThread::finished, this, [this] {
        if (QThread::currentThread() == thread_)
            stopTimer();
    }, Qt::DirectConnection);
}

BaseWorker::~BaseWorker()
{
    endWatchdog();
    // A subclass's stop is out of reach here.
    stopThisWorker();
    if (thread_->isRunning()) {
        // Deleting a running QThread aborts the process; let it go when it ends.
        qWarning() << "Worker destroyed while its thread still runs: " << logIdentity_;
        connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    } else {
        delete thread_;
    }
    thread_ = nullptr;
}

QString BaseWorker::describeThreadContext(const BaseWorker* worker)
{
    return (worker ? worker->objectName() : QString()) + QStringLiteral(" , this=") + plainAddress(worker) +
           QStringLiteral(", thread=") + plainAddress(QThread::currentThread());
}

QString BaseWorker::constructionName() const
{
    return QStringLiteral("%1__%2__%3__TH:%4")
        .arg(logIdentity_, QString::fromLatin1(metaObject()->className()), paddedAddress(this),
             paddedAddress(constructingThread_));
}

QString BaseWorker::name() const
{
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        if (!runningName_.isEmpty())
            return runningName_;
    }
    // Built on demand so that it carries the most derived class's name.
    return constructionName();
}

QString BaseWorker::shortClassName() const
{
    return QString::fromLatin1(metaObject()->className()).remove(QStringLiteral("Worker"));
}

QString BaseWorker::logIdentity() const
{
    return logIdentity_;
}

bool BaseWorker::isReady() const
{
    return ready_.load();
}

bool BaseWorker::isTimerStarted() const
{
    return timerId_.load() != 0;
}

QString BaseWorker::info() const
{
    return QStringLiteral("Worker: %1, started: %2").arg(name()).arg(isTimerStarted() ? 1 : 0);
}

void BaseWorker::setHeartBeatInterval(uint ms)
{
    if (timerId_.load() == 0)
        heartBeatInterval_.store(static_cast<int>(ms));
}

void BaseWorker::init()
{
    emit threadize();
    emit readyToStart();
}

void BaseWorker::start()
{
    if (!thread_->isRunning())
        thread_->start(QThread::InheritPriority);
}

void BaseWorker::afterStart()
{
    try {
        auto& logger = AgentLogger::instance();
        logger.setThreadIdentity(logIdentity_.toStdString());
        logger.setThreadAttribute(logIdentity_.toStdString());
    } catch (...) {
    }

    {
        const QString running = QStringLiteral("%1__%2__TH:%3")
                                    .arg(QString::fromLatin1(metaObject()->className()), paddedAddress(this),
                                         paddedAddress(thread_));
        std::lock_guard<std::mutex> lock(nameMutex_);
        runningName_ = running;
    }
    VRLOG_DEBUG("{} STARTED with interval {}...", name(), heartBeatInterval_.load());

    ready_.store(true);

    if (manager)
        manager->waitAtStartBarrier();

    const int interval = heartBeatInterval_.load();
    if (interval > 0) {
        timerId_.store(startTimer(interval, Qt::CoarseTimer));
        timerLive_ = timerId_.load() != 0;
        stopping_.store(false);
    }
}

void BaseWorker::timerEvent(QTimerEvent*)
{
    check();
}

bool BaseWorker::check()
{
    if (manager && manager->isDying()) {
        qInfo() << "All workers are dying now";
        return false;
    }
    if (thread_->isInterruptionRequested()) {
        ready_.store(false);
        if (manager)
            manager->markDying();
        thread_->quit();
        qInfo() << "TERMINATION HAPPENED";
        return true;
    }
    return ready_.load() && manager && manager->isAllReady();
}

void BaseWorker::stopBegan() {}

bool BaseWorker::stopping() const
{
    return (manager && manager->stopBegun()) || (thread_ && thread_->isInterruptionRequested());
}

void BaseWorker::stopTimer()
{
    stopping_.store(true);
    // Timers can only be killed from the thread that owns them. timerId_
    // keeps its value, so the interval stays fixed afterwards.
    if (QThread::currentThread() == QObject::thread() && timerLive_) {
        killTimer(timerId_.load());
        timerLive_ = false;
    }
}

void BaseWorker::stop()
{
    stopThisWorker();
}

void BaseWorker::stopThisWorker()
{
    ready_.store(false);
    stopTimer();
    if (!thread_->isRunning())
        return;
    thread_->quit();
    // A thread cannot wait for itself: queued into its own thread, stop only
    // asks the loop to quit and the thread ends once control returns there.
    if (QThread::currentThread() != thread_)
        thread_->wait(threadStopWaitMs_);
    if (thread_->isRunning())
        qWarning() << "Thread still running for: " << name();
}

void BaseWorker::startWatchdog()
{
    if (watchdog)
        watchdog->start();
}

void BaseWorker::notifyWatchdog()
{
    if (watchdog)
        watchdog->notify();
}

void BaseWorker::endWatchdog()
{
    if (watchdog)
        watchdog->end();
}
