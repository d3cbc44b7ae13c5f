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
//
// Input is queued and written as the terminal takes it (a full terminal
// never blocks the agent's thread); the queue has a cap.
//
// However the shell ends, the processes of its terminal session end with it:
// the session the shell leads, a session a login program started for the
// user's shell under it, and whatever still has the terminal as its
// controlling terminal. Programs that left the session on purpose (setsid,
// daemons) are not followed.

#include <QByteArray>
#include <QHash>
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
    // Queues keyboard input; false (nothing queued) when nothing runs or the
    // queue cannot take all of it.
    bool writeInput(const QByteArray& bytes);
    qint64 queuedInput() const { return input_.size() - inputSent_; }
    // SIGKILL to the child and every process of its terminal session (see
    // above), then reaps the child. No finished signal.
    void killAll();

    // Output kept until takeOutput(); reading pauses above it.
    static constexpr int kOutputLimit = 256 * 1024;
    // Input not yet taken by the terminal.
    static constexpr qint64 kInputLimit = 8 * 1024 * 1024;

signals:
    void readyRead();
    // exitStatus: 0 normal exit, 1 ended by a signal (QProcess::ExitStatus).
    void finished(int exitCode, int exitStatus);

private:
    void readMaster();
    void writeMaster();
    void checkExited();
    void finish(int waitStatus);
    void closeAll();
    // Notes the session the terminal belongs to when it is not the shell's
    // own (a login program's session for the user's shell).
    void noteTerminalSession();
    // SIGKILL to every process of the noted sessions (and, while the shell
    // runs, of sessions its children lead) or on the terminal.
    void endSessions();

    State state_ = NotRunning;
    pid_t pid_ = -1;
    int master_ = -1;
    int pidfd_ = -1;
    QByteArray output_;
    QSocketNotifier* readWatch_ = nullptr;
    QSocketNotifier* writeWatch_ = nullptr;
    QSocketNotifier* exitWatch_ = nullptr;
    QTimer* exitPoll_ = nullptr;
    bool masterHungUp_ = false;
    QByteArray input_;
    qint64 inputSent_ = 0;
    // The terminal as /proc/<pid>/stat names a controlling terminal (0: unknown).
    qint64 ttyNumber_ = 0;
    // Session id -> start time (clock ticks after boot) of its leader.
    QHash<pid_t, quint64> sessions_;
};
