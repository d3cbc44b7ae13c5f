#pragma once
// Base of an operation that runs for a long time in a thread of its own. The
// owner creates it, connects its signals (they cross threads queued) and
// starts it; pause, resume and stop run in the owner's thread.
//
// Contract for run() in a derived operation: do nothing when `running` is
// already false; work in steps, emitting prepare_operation/execute_operation
// with the percentage done and leaving when `running` turns false; an
// operation that honours pausing calls waitWhilePaused() between steps; emit
// finished(opId, opType) at the end.
//
// The base guarantees `finished` exactly once per operation as long as run()
// emits it at most once: when run() returns without emitting it (stopped
// before it began), the base emits it as the thread ends; when stop() comes
// before the thread was ever started, stop() emits it.

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class LongTimeOperationThread : public QThread {
    Q_OBJECT

public:
    LongTimeOperationThread(const QString& opId, int opType);
    ~LongTimeOperationThread() override;

    // What the operation works on, for logs and answers.
    virtual QString description() const = 0;

    const QString& operationId() const { return opId; }
    int operationType() const { return opType; }

signals:
    // The work is over, completed or stopped. Not QThread's own finished().
    void finished(QString op_id, int op_type);
    void need_action(QString op_id, QString qsMessage);
    void prepare_operation(QString op_id, short op_pct);
    void execute_operation(QString op_id, short op_pct);

public slots:
    void pause();
    void resume();
    void stop();

protected:
    void run() override = 0;

    // Blocks while paused and not stopped.
    void waitWhilePaused();

    std::atomic<bool> running{true};
    QString opId;
    int opType;
    QWaitCondition pauseCondition;
    QMutex pauseMutex;
    bool paused = false;

private:
    std::atomic<bool> finishedSent_{false};
};
