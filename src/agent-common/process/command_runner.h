#pragma once
// The one way the programs run an external command and collect what it prints.
//
// Every caller goes through commandRunner() (directly, or through
// Utils::runCommand / UtilsInstance, which add the log lines and the failed
// flag on top). The process-wide runner is a SystemCommandRunner unless a test
// replaced it with setCommandRunner / ScopedCommandRunner; the fake in
// tests/support/fake_command_runner.h answers by program and argument list.
//
// What a run guarantees (SystemCommandRunner):
// - no shell: the program (a name looked up on PATH, or a path) gets the
//   arguments one by one, exactly as given;
// - the child's environment is ours with LC_ALL=C (CommandOptions::cLocale)
//   plus CommandOptions::environment; our own environment is never changed;
// - standard input is an open pipe that nothing is written to;
// - both output pipes are drained while the call waits, so a chatty child
//   never blocks;
// - the wait is bounded by the caller's time-out (-1 = no limit, 0 = only a
//   child that has already ended counts as finished); on time-out the child
//   and everything it started in its process group get SIGKILL, and the call
//   returns only after the child has been reaped;
// - nothing is thrown; every outcome is in CommandResult.
// Calls are independent and may run on any thread at once.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Corvanta::Common {

struct CommandOptions {
    // Standard error interleaved into standardOutput (true) or kept apart.
    bool mergeChannels = true;
    // LC_ALL=C for the child, so output is untranslated.
    bool cLocale = true;
    // Extra variables for the child only (set or replaced).
    std::vector<std::pair<QString, QString>> environment;
    // The child's standard output goes to /dev/null and is never buffered
    // (with mergeChannels, standard error goes there too).
    bool discardStandardOutput = false;
    // Keeps only the first bytes of standard error (in separate mode); the
    // rest is read and dropped as it arrives. 0 keeps everything.
    std::size_t maxStandardErrorBytes = 0;
    // Looked at while the call waits: once it reads true, the child and its
    // process group get SIGKILL and the call returns after reaping it
    // (CommandResult::cancelled). The flag must outlive the call.
    const std::atomic<bool>* cancel = nullptr;
    // Called with the child's process id (which is also its process group)
    // once it runs and before the call waits for it, on the caller's thread.
    std::function<void(qint64 pid)> started;
};

struct CommandResult {
    // Everything printed on standard output (with standard error when merged).
    // After a time-out: whatever had arrived before the kill.
    QByteArray standardOutput;
    // Standard error in separate mode; empty when merged.
    QByteArray standardError;
    // Exit code of a normal end; the signal number when the child was killed
    // by a signal (crashed is then true).
    int exitCode = 0;
    bool crashed = false;
    // The program could not be started (missing, not executable, empty name);
    // errorText says why.
    bool failedToStart = false;
    // The child did not end within the time-out and was killed.
    bool timedOut = false;
    // The caller's cancellation flag was raised; the child was killed.
    bool cancelled = false;
    // Process id of the child; 0 when none was created.
    qint64 pid = 0;
    QString errorText;

    // Started, ended in time, not by a signal, exit code 0.
    bool succeeded() const { return !failedToStart && !timedOut && !cancelled && !crashed && exitCode == 0; }
};

class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    // timeoutMs: > 0 bounds the wait, -1 waits without limit, 0 does not wait.
    virtual CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs,
                              const CommandOptions& options) = 0;
};

// The real runner: posix_spawn, the child in a process group of its own.
class SystemCommandRunner final : public ICommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs,
                      const CommandOptions& options) override;
};

// The process-wide runner (a SystemCommandRunner unless replaced).
ICommandRunner& commandRunner();
std::shared_ptr<ICommandRunner> sharedCommandRunner();
// Replaces the process-wide runner; nullptr restores the system runner.
void setCommandRunner(std::shared_ptr<ICommandRunner> runner);

// Installs a runner for the lifetime of the scope, then restores the previous.
class ScopedCommandRunner {
public:
    explicit ScopedCommandRunner(std::shared_ptr<ICommandRunner> runner);
    ~ScopedCommandRunner();
    ScopedCommandRunner(const ScopedCommandRunner&) = delete;
    ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

private:
    std::shared_ptr<ICommandRunner> previous_;
};

} // namespace Corvanta::Common
