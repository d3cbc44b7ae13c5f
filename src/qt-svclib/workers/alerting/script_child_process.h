#pragma once
// One child process of a condition script, started without copying the
// agent: the child shares the agent's memory until it has exec'd (a
// vfork-style clone), so starting costs the same whether the agent holds
// ten threads or three hundred. Everything the child needs is prepared in
// the parent; the child itself only makes plain system calls.
//
// The child leads a process group of its own. Its end is seen through a
// pidfd (on kernels without one, a waitpid poll on that pid only); no
// process-wide SIGCHLD handler is involved. Used from one thread at a time.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct LocalAccount;

namespace Corvanta::AgentLib::AsyncConditionScripts {

class ScriptChildProcess {
public:
    // The values of QProcess::ProcessState: a child counts as "starting"
    // until a waiting call has looked at it.
    enum State { NotRunning = 0, Starting = 1, Running = 2 };
    // The values of QProcess::ProcessError.
    enum Error { FailedToStart = 0, Crashed = 1, Timedout = 2, ReadError = 3, WriteError = 4, UnknownError = 5 };

    struct Request {
        std::string program; // an absolute path; no PATH search
        std::vector<std::string> arguments; // after the program's own name
        std::vector<std::string> environment; // "NAME=value" entries, the whole environment
        std::string workingDirectory;
        // Opened by the caller; they become the child's standard input and
        // its standard output and error. The caller keeps and closes them.
        int standardInput = -1;
        int standardOutput = -1;
        // Set, with a uid other than 0: the child drops to this account
        // (supplementary groups, group, user) and starts in its home
        // directory when it can enter it; a failed switch ends the child
        // before the program runs.
        const LocalAccount* account = nullptr;
    };

    ScriptChildProcess() = default;
    // A child that still runs gets SIGKILL with its group and is reaped.
    ~ScriptChildProcess();
    ScriptChildProcess(const ScriptChildProcess&) = delete;
    ScriptChildProcess& operator=(const ScriptChildProcess&) = delete;

    // False, with error() FailedToStart and errorText(), when the program
    // could not be run (the child has then been reaped already).
    bool start(const Request& request);

    State state() const { return state_; }
    Error error() const { return error_; }
    const std::string& errorText() const { return errorText_; }
    pid_t processId() const { return pid_; }

    // Waits up to `ms` (0: only looks) for the child's end. True once it has
    // ended (also when that was seen before); false for a child that runs on
    // (error() Timedout, state Running) or that never started.
    bool waitForFinished(std::int64_t ms);
    // Valid once ended: a normal exit with its code, or the signal number of
    // a child killed by a signal (crashed() true).
    int exitCode() const { return exitCode_; }
    bool crashed() const { return crashed_; }

    // Sends `signal` to the child's process group; false when there is no
    // group to signal any more.
    bool signalGroup(int signal) const;

private:
    bool reap(bool block);

    pid_t pid_ = 0;
    int pidFd_ = -1;
    State state_ = NotRunning;
    Error error_ = UnknownError;
    std::string errorText_;
    bool ended_ = false;
    bool crashed_ = false;
    int exitCode_ = 0;
};

} // namespace Corvanta::AgentLib::AsyncConditionScripts
