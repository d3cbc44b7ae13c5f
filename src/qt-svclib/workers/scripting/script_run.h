#pragma once
// One run of a script: the child process (in a process group of its own,
// killed with the agent's scripting thread, marked with the run's mark so
// that an agent started after a crash can end what is left of it), its
// output as it arrives (bounded), the time limit, cancellation, and what the
// run leaves behind (the script file, a descriptor another account reads it
// through, the secure chain token, an installer), removed when it ends.
//
// Lives in the thread that starts it and never blocks that thread unless a
// caller asks for it (wait()): the child's end arrives as a signal of the
// thread's event loop, and `ended` is then called once, from the event loop
// (never from inside start() or cancel()).

#include "qt-svclib/workers/base/q_scripting_process.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

class ScriptRun : public QObject {
    Q_OBJECT

public:
    // How a run ended.
    struct Outcome {
        // The child ran and exited by itself (any exit code).
        bool completed = false;
        int exitCode = 0;
        // Everything the child printed (merged channels, at most the limit).
        QByteArray output;
        bool truncated = false;
        // Why the run did not complete: it did not start, was ended by a
        // signal, outlived its time limit or was cancelled.
        QString failure;
        bool cancelled = false;
    };
    using Ended = std::function<void(const Outcome&)>;

    // A file, descriptor or other thing the run removes when it ends.
    using Cleanup = std::function<void()>;

    explicit ScriptRun(int outputLimit, QObject* parent = nullptr);
    // A child that still runs is ended with its process group; everything
    // the run holds is removed.
    ~ScriptRun() override;

    QScriptingProcess& process() { return *process_; }
    // The mark the child and everything it starts carry in their environment.
    const QString& mark() const { return mark_; }
    // Called once the child has started (the script descriptor can close).
    void setOnStarted(std::function<void()> onStarted) { onStarted_ = std::move(onStarted); }
    // Runs when the run ends, in the order added (after the child is gone).
    void addCleanup(Cleanup cleanup) { cleanups_.push_back(std::move(cleanup)); }

    // Starts `program` with `arguments`; the process environment must be set
    // on process() before. A time limit of 0 or less means none. `ended`
    // comes later, also when the program cannot be started.
    void start(const QString& program, const QStringList& arguments, int timeLimitMs, Ended ended);
    // Ends the child and its process group at once; the run ends as
    // cancelled with `reason`. Nothing when it has ended already.
    void cancel(const QString& reason);
    // Blocks (no event loop) until the run has ended and returns how. For
    // callers that have nothing else to do meanwhile; `ended` is not called.
    Outcome wait();

    bool running() const { return !finished_; }
    qint64 pid() const { return pid_; }

private:
    void onStarted();
    void onReadyRead();
    void onFinished();
    void onError(QProcess::ProcessError error);
    void onTimeLimit();
    void killGroup();
    Outcome finish();
    void runCleanups();

    std::unique_ptr<QScriptingProcess> process_;
    QTimer* limit_ = nullptr;
    QString mark_;
    int outputLimit_;
    int timeLimitMs_ = 0;
    QByteArray output_;
    bool truncated_ = false;
    qint64 pid_ = 0;
    bool finished_ = false;
    bool timedOut_ = false;
    bool cancelled_ = false;
    bool notify_ = true;
    QString cancelReason_;
    Outcome outcome_;
    Ended ended_;
    std::function<void()> onStarted_;
    std::vector<Cleanup> cleanups_;
};
