#pragma once
// Base of every service worker. A worker owns one thread with its own event
// loop, has a log identity and a full identity string, ticks on a heartbeat
// timer, and starts under the worker manager's protocol:
//
//   constructor (main thread) -> init (moves the worker into its thread)
//   -> start (starts the thread) -> afterStart (worker thread: ready, then
//   wait at the manager's start barrier, then start the heartbeat)
//   -> Running until stop.
//
// Every heartbeat asks check() first: it is true only while this worker is
// ready and the manager has released all workers; once the manager is dying it
// is false for good. Subclasses override init/start/stop/afterStart and call
// the base's version.

#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QJsonArray;
class QJsonObject;
class QThread;
class QTimerEvent;
class ApplicationContext;
template <typename Key, typename Worker>
class WorkerManager;

struct LocalizedMessage;
namespace Corvanta::Common::Monitoring {
class IWatchdog;
}

class BaseWorker : public QObject {
    Q_OBJECT

public:
    using Manager = WorkerManager<QString, BaseWorker>;
    using ManagerPtr = std::shared_ptr<Manager>;
    using WatchdogPtr = std::shared_ptr<Corvanta::Common::Monitoring::IWatchdog>;

    // Called in the main thread, without a parent (an object with a parent
    // cannot move to another thread). heartBeatInterval <= 0: no heartbeat.
    BaseWorker(const QString& logIdentity, ManagerPtr manager, QObject* parent = nullptr, int heartBeatInterval = 0,
               WatchdogPtr watchdog = {});
    ~BaseWorker() override;

    // "<log identity> , this=<worker> , thread=<current QThread>" in plain
    // lower-case hexadecimal, for log lines about a worker.
    static QString describeThreadContext(const BaseWorker* worker);

    // The worker's own thread (the one it lives in after init).
    QThread* workerThread() const { return thread_; }
    ManagerPtr workerManager() const { return manager; }
    std::shared_ptr<ApplicationContext> context() const { return applicationContext; }
    int heartBeatIntervalMs() const { return heartBeatInterval_.load(); }
    // True once the agent stops (its stop was asked for, the worker manager
    // is dying or this worker's thread was asked to end), from any thread.
    // The answer to a request made from then on may never be seen: a worker
    // posts nothing whose answer it must see and starts no job.
    bool stopping() const;
    // How long stop() waits for the thread when called from another thread.
    void setThreadStopWaitMs(unsigned long ms) { threadStopWaitMs_ = ms; }

    // Submissions to the server, from any thread: the body is composed here
    // and one POST is queued through the HTTP worker ("WORKER_NETNG" of this
    // worker's manager) with 10 retries; the outcome is the HTTP worker's
    // business and is not reported. Without an HTTP worker nothing is sent.
    //
    // One activity of this machine (severity "INFORMATION", not internal) to
    // "/ws/agent/submit/activity"; its data is the localized message.
    void sendActivityStatus(const QString& activityStatus, const QString& message,
                            const LocalizedMessage& localized, const QString& activityType);
    // The completion record of one server job, sent as a batch of one.
    void sendUnifiedJobCompleted(const QJsonObject& job, const QString& jobType, const QString& activityStatus,
                                 const QString& jobResult, const QString& jobStatus, const QString& message,
                                 const QJsonObject& data);
    // {"nodes":[{"nodeId":"<NodeId>","jobs":jobs}]} to "/ws/agent/submit/job".
    void sendUnifiedJobsResult(const QJsonArray& jobs);

signals:
    // Emitted by init after threadize; nothing in the agent listens to it.
    void readyToStart();
    // Emitted by init; its direct connection moves the worker into its thread.
    void threadize();

public slots:
    // Starts the worker thread unless it runs.
    virtual void start();
    // Cooperative stop: not ready, heartbeat killed, the thread's loop asked to
    // quit (and waited for, when called from another thread).
    virtual void stop();
    void stopTimer();
    bool isTimerStarted() const;
    // "Worker: <name>, started: <1|0>"
    QString info() const;
    QString name() const;
    // The class name with every "Worker" removed (NetWorkerNG -> NetNG).
    QString shortClassName() const;
    bool isReady() const;
    QString logIdentity() const;
    virtual void init();
    // Runs in the worker's thread once the agent's stop began (before the
    // WAMP shut-down and the workers' own stop): a worker that holds waits
    // of others ends them here. The base does nothing.
    virtual void stopBegan();
    // Takes effect only until the heartbeat timer has started.
    void setHeartBeatInterval(uint ms);

protected slots:
    // The heartbeat; the base's version asks check() and ignores the answer.
    void timerEvent(QTimerEvent* event) override;
    // Runs in the worker thread when it starts, before its event loop; blocks
    // at the manager's start barrier.
    virtual void afterStart();

protected:
    // The readiness test every heartbeat asks first (see the class comment).
    // An interruption request on the worker thread makes the manager dying,
    // quits this thread's loop and answers true once, so that the last tick's
    // work still runs.
    bool check();

    void startWatchdog();
    void notifyWatchdog();
    void endWatchdog();

    // For the subclass's own state; the base never takes it.
    QRecursiveMutex mutex;
    ManagerPtr manager;
    std::shared_ptr<ApplicationContext> applicationContext;
    WatchdogPtr watchdog;

private:
    QString constructionName() const;
    void stopThisWorker();

    QString logIdentity_;
    QThread* thread_ = nullptr;
    QThread* constructingThread_ = nullptr;
    std::atomic<int> heartBeatInterval_;
    std::atomic<int> timerId_{0};
    bool timerLive_ = false; // touched only in the worker thread
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};
    unsigned long threadStopWaitMs_ = 3000;

    // Guards runningName_: afterStart replaces it while other threads read name().
    mutable std::mutex nameMutex_;
    QString runningName_;
};
