#include "qt-svclib/workers/alerting/script_child_process.h"

#include "agent-common/process/child_environment.h"
#include "qt-svclib/workers/base/q_scripting_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::AgentLib::AsyncConditionScripts {

namespace {

// What the child reads: prepared by the parent, which waits (CLONE_VFORK)
// until the child has exec'd or ended, so the parent's copy stays valid.
struct ChildSetup {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;
    int in = -1;
    int out = -1;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    std::size_t groupCount = 0;
    const char* home = nullptr;
    // The step that failed and its errno; written by the child only.
    const char* volatile step = nullptr;
    volatile int error = 0;
};

constexpr std::size_t kChildStackBytes = 64 * 1024;

// The child's code runs on its own small stack inside the agent's memory:
// a sanitizer build's bookkeeping (the parent's shadow memory, the stack it
// knows) does not hold there, so that code is left uninstrumented.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] CHILD_CODE void childFailed(ChildSetup* setup, const char* step)
{
    setup->step = step;
    setup->error = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

// The user and group switch as raw system calls: the C library's own calls
// would try to carry the change to every thread of the agent, whose memory
// this child still shares. A raw call changes this one process only.
CHILD_CODE bool switchAccount(const ChildSetup& setup)
{
#ifdef SYS_setresuid32
    const long setgroupsCall = SYS_setgroups32, setresgidCall = SYS_setresgid32, setresuidCall = SYS_setresuid32;
#else
    const long setgroupsCall = SYS_setgroups, setresgidCall = SYS_setresgid, setresuidCall = SYS_setresuid;
#endif
    return ::syscall(setgroupsCall, setup.groupCount, setup.groups) == 0 &&
           ::syscall(setresgidCall, setup.gid, setup.gid, setup.gid) == 0 &&
           ::syscall(setresuidCall, setup.uid, setup.uid, setup.uid) == 0;
}

// The child, on its own stack and in the agent's memory until execve: no
// allocation, no lock, no library state, only system calls. Every signal is
// blocked on entry (the parent blocked them around the clone).
CHILD_CODE int childMain(void* arg)
{
    auto* setup = static_cast<ChildSetup*>(arg);
    // No handler of the agent may run here: every signal gets its default.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &byDefault, nullptr); // the library's own signals refuse: harmless
    }
    // Standard descriptors: the given ones moved above 2 first, so that
    // one cannot overwrite the other.
    int in = setup->in;
    int out = setup->out;
    if (in >= 0 && in <= STDERR_FILENO && (in = ::fcntl(in, F_DUPFD_CLOEXEC, 3)) < 0)
        childFailed(setup, "fcntl");
    if (out >= 0 && out <= STDERR_FILENO && (out = ::fcntl(out, F_DUPFD_CLOEXEC, 3)) < 0)
        childFailed(setup, "fcntl");
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
        childFailed(setup, "dup2");
    if (::setpgid(0, 0) != 0)
        childFailed(setup, "setpgid");
    if (setup->workingDirectory && *setup->workingDirectory && ::chdir(setup->workingDirectory) != 0)
        childFailed(setup, "chdir");
    if (setup->switchUser) {
        if (setup->home && *setup->home && ::chdir(setup->home) != 0) {
            // Stays in the working directory; the switch still happens.
        }
        if (!switchAccount(*setup))
            childFailed(setup, "setuid");
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup->program, setup->argv, setup->envp);
    childFailed(setup, "execve");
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

ScriptChildProcess::~ScriptChildProcess()
{
    if (pid_ > 0 && !ended_) {
        signalGroup(SIGKILL);
        ::kill(pid_, SIGKILL);
        waitForFinished(5000);
    }
    if (pidFd_ >= 0)
        ::close(pidFd_);
}

bool ScriptChildProcess::start(const Request& request)
{
    const auto failed = [this](const std::string& text) {
        state_ = NotRunning;
        error_ = FailedToStart;
        errorText_ = text;
        return false;
    };
    if (pid_ > 0)
        return failed("a process was started already");
    if (request.program.empty() || request.program[0] != '/')
        return failed("no program path");
    if (request.standardInput < 0 || request.standardOutput < 0)
        return failed("no standard input or output");

    std::vector<std::string> argTexts;
    argTexts.reserve(request.arguments.size() + 1);
    argTexts.push_back(request.program);
    argTexts.insert(argTexts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = pointers(argTexts);
    std::vector<std::string> envTexts = request.environment;
    std::vector<char*> envp = pointers(envTexts);

    ChildSetup setup;
    setup.program = request.program.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.workingDirectory = request.workingDirectory.c_str();
    setup.in = request.standardInput;
    setup.out = request.standardOutput;
    if (request.account && request.account->uid != 0) {
        setup.switchUser = true;
        setup.uid = request.account->uid;
        setup.gid = request.account->gid;
        setup.groups = request.account->groups.data();
        setup.groupCount = request.account->groups.size();
        setup.home = request.account->home.c_str();
    }

    void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED)
        return failed(std::string("Resource error: ") + std::strerror(errno));
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The parent stays suspended until the child has exec'd or ended.
    const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &setup);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kChildStackBytes);
    if (pid < 0)
        return failed(std::string("Resource error: ") + std::strerror(cloneError));
    if (setup.error != 0) {
        const int childError = setup.error;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failed(std::string(setup.step ? setup.step : "child") + ": " + std::strerror(childError));
    }
    pid_ = pid;
    pidFd_ = Common::openPidFd(pid);
    state_ = Starting;
    error_ = UnknownError;
    errorText_.clear();
    return true;
}

bool ScriptChildProcess::reap(bool block)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG))) < 0 &&
           errno == EINTR) {
    }
    if (rc == 0 && info.si_pid == 0)
        return false; // still running
    ended_ = true;
    state_ = NotRunning;
    if (rc < 0) {
        // Reaped by someone else: the end is known, its status is not.
        crashed_ = true;
        exitCode_ = -1;
        error_ = UnknownError;
        errorText_ = std::string("waitid: ") + std::strerror(errno);
    } else if (info.si_code == CLD_EXITED) {
        crashed_ = false;
        exitCode_ = info.si_status;
    } else {
        crashed_ = true;
        exitCode_ = info.si_status;
        error_ = Crashed;
    }
    if (pidFd_ >= 0) {
        ::close(pidFd_);
        pidFd_ = -1;
    }
    return true;
}

bool ScriptChildProcess::waitForFinished(std::int64_t ms)
{
    if (pid_ <= 0)
        return false;
    if (ended_ || reap(false))
        return true;
    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0)
            break;
        const int slice = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
        if (pidFd_ >= 0) {
            pollfd watch{pidFd_, POLLIN, 0};
            ::poll(&watch, 1, slice); // EINTR: looked at again below
        } else {
            ::usleep(static_cast<useconds_t>(std::min(slice, 20) * 1000));
        }
        if (reap(false))
            return true;
    }
    state_ = Running;
    error_ = Timedout;
    return false;
}

bool ScriptChildProcess::signalGroup(int signal) const
{
    return pid_ > 0 && ::kill(-pid_, signal) == 0;
}

} // namespace Corvanta::AgentLib::AsyncConditionScripts
