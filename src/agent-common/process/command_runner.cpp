#include "agent-common/process/command_runner.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/process/child_environment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace Corvanta::Common {
namespace {

std::mutex g_mutex;
std::shared_ptr<ICommandRunner>& slot()
{
    static std::shared_ptr<ICommandRunner> runner = std::make_shared<SystemCommandRunner>();
    return runner;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Reads what is available without blocking; closes the pipe at its end.
// With a limit, bytes beyond it are read and dropped.
void drain(Fd& fd, QByteArray& into, std::size_t limit = 0)
{
    char buffer[65536];
    while (fd.open()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n > 0) {
            std::size_t take = static_cast<std::size_t>(n);
            if (limit > 0) {
                const std::size_t held = static_cast<std::size_t>(into.size());
                take = held >= limit ? 0 : std::min(take, limit - held);
            }
            if (take > 0)
                into.append(buffer, static_cast<int>(take));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        fd.reset(); // end of file or a read error
    }
}

std::vector<std::string> childEnvironment(const CommandOptions& options)
{
    // Later entries win: the agent's exported variables, then the locale,
    // then what the caller asked for.
    EnvironmentOverrides overrides;
    for (const auto& [name, value] : Corvanta::AgentLib::getAgentEnvVariables()->snapshot())
        overrides.put(CommonUtils::toUtf8(name), CommonUtils::toUtf8(value));
    if (options.cLocale)
        overrides.put("LC_ALL", "C");
    for (const auto& [name, value] : options.environment)
        overrides.put(name.toStdString(), value.toStdString());
    return overrides.merged();
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

CommandResult SystemCommandRunner::run(const QString& program, const QStringList& arguments, int timeoutMs,
                                       const CommandOptions& options)
{
    CommandResult result;
    if (program.isEmpty()) {
        result.failedToStart = true;
        result.errorText = QStringLiteral("No program defined");
        return result;
    }

    const bool keepOutput = !options.discardStandardOutput;
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!makePipe(inRead, inWrite) || (keepOutput && !makePipe(outRead, outWrite))
        || (!options.mergeChannels && !makePipe(errRead, errWrite))) {
        result.failedToStart = true;
        result.errorText = QStringLiteral("Resource error: ") + QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }

    std::vector<std::string> argTexts;
    argTexts.reserve(static_cast<std::size_t>(arguments.size()) + 1);
    argTexts.push_back(program.toUtf8().toStdString());
    for (const QString& a : arguments)
        argTexts.push_back(a.toUtf8().toStdString());
    std::vector<char*> argv = pointers(argTexts);
    std::vector<std::string> envTexts = childEnvironment(options);
    std::vector<char*> envp = pointers(envTexts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    if (keepOutput)
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY | O_TRUNC, 0);
    if (!options.mergeChannels)
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    else if (keepOutput)
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDERR_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    // Own process group, so that a time-out can kill whatever the child
    // started; default signal handling and an empty mask, whatever this
    // process has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    if (spawnError != 0) {
        result.failedToStart = true;
        result.errorText = QStringLiteral("execve: ") + QString::fromLocal8Bit(std::strerror(spawnError));
        return result;
    }
    result.pid = pid;
    if (options.started)
        options.started(pid);

    if (outRead.open())
        ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
    if (errRead.open())
        ::fcntl(errRead.get(), F_SETFL, ::fcntl(errRead.get(), F_GETFL) | O_NONBLOCK);
    Fd pidFd(openPidFd(pid));

    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    int status = 0;
    bool ended = false;
    bool statusKnown = true;

    auto reap = [&](int flags) {
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, flags);
            if (w == pid) {
                ended = true;
                return;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) { // ECHILD: someone else reaped it
                ended = true;
                statusKnown = false;
            }
            return;
        }
    };

    const auto cancelRequested = [&options] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };
    for (;;) {
        reap(WNOHANG);
        if (ended)
            break;
        if (cancelRequested()) {
            result.cancelled = true;
            break;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                result.timedOut = true;
                break;
            }
            waitMs = static_cast<int>(left);
        }
        // Without a process descriptor the end of the child is noticed by
        // looking again every few milliseconds.
        if (!pidFd.open() && (waitMs < 0 || waitMs > 10))
            waitMs = 10;
        // A cancellation flag is looked at every 50 ms.
        if (options.cancel && (waitMs < 0 || waitMs > 50))
            waitMs = 50;

        pollfd fds[3];
        nfds_t count = 0;
        if (outRead.open())
            fds[count++] = {outRead.get(), POLLIN, 0};
        if (errRead.open())
            fds[count++] = {errRead.get(), POLLIN, 0};
        if (pidFd.open())
            fds[count++] = {pidFd.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, waitMs);
        if (ready < 0 && errno != EINTR) {
            // Cannot happen with valid descriptors; avoid a busy loop anyway.
            ::usleep(10000);
            continue;
        }
        drain(outRead, result.standardOutput);
        drain(errRead, result.standardError, options.maxStandardErrorBytes);
    }

    if (result.timedOut || result.cancelled) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(0);
    }
    // The child has ended; collect what is still buffered in the pipes
    // (descendants that still hold them are not waited for).
    drain(outRead, result.standardOutput);
    drain(errRead, result.standardError, options.maxStandardErrorBytes);

    if (!statusKnown) {
        result.exitCode = -1;
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = WTERMSIG(status);
        result.crashed = true;
    }
    return result;
}

ICommandRunner& commandRunner()
{
    // Replaced only by tests, between cases.
    std::lock_guard<std::mutex> lock(g_mutex);
    return *slot();
}

std::shared_ptr<ICommandRunner> sharedCommandRunner()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot();
}

void setCommandRunner(std::shared_ptr<ICommandRunner> runner)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    slot() = runner ? std::move(runner) : std::make_shared<SystemCommandRunner>();
}

ScopedCommandRunner::ScopedCommandRunner(std::shared_ptr<ICommandRunner> runner) : previous_(sharedCommandRunner())
{
    setCommandRunner(std::move(runner));
}

ScopedCommandRunner::~ScopedCommandRunner() { setCommandRunner(std::move(previous_)); }

} // namespace Corvanta::Common
