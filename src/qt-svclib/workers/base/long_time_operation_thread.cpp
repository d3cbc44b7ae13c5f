#include "qt-svclib/workers/base/long_time_operation_thread.h"

#include <QDebug>

LongTimeOperationThread::LongTimeOperationThread(const QString& opId_, int opType_)
    : QThread(nullptr), opId(opId_), opType(opType_)
{
    // Connected first, so it sees every emission of finished before the owner.
    connect(this, &LongTimeOperationThread::finished, this, [this] { finishedSent_.store(true); },
            Qt::DirectConnection);
    // Runs in the operation's thread right after run() returned.
    connect(this, &QThread::finished, this, [this] {
        if (!finishedSent_.exchange(true))
            emit finished(opId, opType);
    }, Qt::DirectConnection);
}

LongTimeOperationThread::~LongTimeOperationThread() = default;

void LongTimeOperationThread::pause()
{
    {
        QMutexLocker lock(&pauseMutex);
        paused = true;
        pauseCondition.wakeOne();
    }
    qInfo() << opId << " paused";
}

void LongTimeOperationThread::resume()
{
    {
        QMutexLocker lock(&pauseMutex);
        paused = false;
        pauseCondition.wakeOne();
    }
    qInfo() << opId << " resumed";
}

void LongTimeOperationThread::stop()
{
    running.store(false);
    quit();
    {
        QMutexLocker lock(&pauseMutex);
        pauseCondition.wakeAll();
    }
    qInfo() << opId << " stopped";
    // Never started: no run() will report the end, so report it here, once.
    if (!isRunning() && !isFinished() && !finishedSent_.exchange(true))
        emit finished(opId, opType);
}

void LongTimeOperationThread::waitWhilePaused()
{
    QMutexLocker lock(&pauseMutex);
    while (paused && running.load())
        pauseCondition.wait(&pauseMutex);
}
