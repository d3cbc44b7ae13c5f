#include "qt-svclib/workers/cli/pty/unix_pty_process.h"

#include "qt-svclib/workers/cli/pty/shell_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Closes every descriptor from 3 up except keep (async-signal-safe).
void closeInheritedFds(int keep)
{
#ifdef SYS_close_range
    if (keep > 3)
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
        return;
#endif
    rlimit limit{};
    rlim_t max = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536)
        max = limit.rlim_cur;
    for (int fd = 3; fd < static_cast<int>(max); ++fd)
        if (fd != keep)
            ::close(fd);
}

// Everything below runs in the child between fork and exec: only
// async-signal-safe calls, no allocation.
[[noreturn]] void runChild(int errorFd, const char* program, char* const* argv, char* const* envp, uid_t uid,
                           gid_t gid, bool switchAccount)
{
    auto fail = [errorFd](int err) {
        ssize_t ignored = ::write(errorFd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    };
    // The agent's ignored signals and blocked mask must not reach the shell.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    closeInheritedFds(errorFd);

    if (switchAccount) {
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            fail(errno);
    }
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);
}

} // namespace

UnixPtyProcess::UnixPtyProcess() = default;

UnixPtyProcess::~UnixPtyProcess()
{
    if (shell_) {
        shell_->killAll();
        shell_->deleteLater();
    }
}

bool UnixPtyProcess::start(const QString& program, const QStringList& environment, std::int16_t columns,
                           std::int16_t rows, const PtyTargetAccount& account)
{
    lastError_.clear();
    if (shell_ && shell_->state() != ShellProcess::NotRunning) {
        lastError_ = QStringLiteral("A program already runs on this terminal");
        return false;
    }

    // Everything the child needs is built before the fork.
    const std::string path = program.toStdString();
    std::vector<std::string> envStore;
    envStore.reserve(static_cast<std::size_t>(environment.size()));
    for (const QString& entry : environment)
        envStore.push_back(entry.toStdString());
    std::vector<char*> envp;
    for (std::string& entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        lastError_ = QStringLiteral("Cannot create the start pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows > 0 ? rows : 0);
    size.ws_col = static_cast<unsigned short>(columns > 0 ? columns : 0);
    const bool switchAccount = account.uid > 0 && account.gid > 0;

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        const int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        lastError_ = QStringLiteral("forkpty failed: %1").arg(QString::fromLocal8Bit(std::strerror(err)));
        return false;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        runChild(pipeFds[1], path.c_str(), argv, envp.data(), static_cast<uid_t>(account.uid),
                 static_cast<gid_t>(account.gid), switchAccount);
    }

    ::close(pipeFds[1]);
    // The master end must not leak into other programs the agent starts.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // The pipe closes at a successful exec; an errno arrives otherwise.
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(pipeFds[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        lastError_ = QStringLiteral("Cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(childErr)));
        return false;
    }

    if (shell_)
        shell_->deleteLater();
    shell_ = new ShellProcess();
    shell_->attach(pid, master);
    return true;
}

ShellProcess* UnixPtyProcess::notifier()
{
    return shell_.data();
}

QByteArray UnixPtyProcess::readAll()
{
    return shell_ ? shell_->takeOutput() : QByteArray();
}

bool UnixPtyProcess::write(const QByteArray& bytes)
{
    return shell_ && shell_->writeInput(bytes);
}

void UnixPtyProcess::kill()
{
    if (shell_)
        shell_->killAll();
}

std::int64_t UnixPtyProcess::pid() const
{
    return shell_ ? shell_->pid() : -1;
}
