#pragma once
// The running side of a UnixPtyProcess: owns the terminal's master end, the
// child's process id and the watches on both, and reports through signals.
//
// Output is read without blocking whenever the master end is readable and
// kept until readAll(); reading pauses while that buffer is over its limit,
// so a shell that writes faster than its reader waits on the terminal
// instead of growing the agent. The child's end is seen through a pidfd
// (or, on kernels without one, a waitpid(pid, WNOHANG) poll on that pid
// only): no process-wide SIGCHLD handler is involved.

#include <QByteArray>
#include <QObject>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

class ShellProcess : public QObject {
    Q_OBJECT

public:
    // The values of QProcess::ProcessState.
    enum State { NotRunning = 0, Starting = 1, Running = 2 };

    explicit ShellProcess(QObject* parent = nullptr);
    ~ShellProcess() override;

    // Takes over a started child and its terminal's master end.
    void attach(pid_t pid, int masterFd);
    State state() const { return state_; }
    pid_t pid() const { return pid_; }

    QByteArray takeOutput();
    bool writeInput(const QByteArray& bytes);
    // SIGKILL to the child's process group and to every other process of its
    // session, then reaps the child. No finished signal.
    void killAll();

    // Output kept until takeOutput(); reading pauses above it.
    static constexpr int kOutputLimit = 256 * 1024;

signals:
    void readyRead();
    // exitStatus: 0 normal exit, 1 ended by a signal (QProcess::ExitStatus).
    void finished(int exitCode, int exitStatus);

private:
    void readMaster();
    void checkExited();
    void finish(int waitStatus);
    void closeAll();

    State state_ = NotRunning;
    pid_t pid_ = -1;
    int master_ = -1;
    int pidfd_ = -1;
    QByteArray output_;
    QSocketNotifier* readWatch_ = nullptr;
    QSocketNotifier* exitWatch_ = nullptr;
    QTimer* exitPoll_ = nullptr;
    bool masterHungUp_ = false;
};
