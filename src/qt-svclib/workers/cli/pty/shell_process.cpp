#include "qt-svclib/workers/cli/pty/shell_process.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kExitPollMs = 100;
constexpr qsizetype kInputLimit = 1024 * 1024;

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The session id of a process from /proc/<pid>/stat; -1 when unreadable.
// These are the agent's own children, so the real /proc is read, never a
// fixture tree.
pid_t sessionOf(const char* pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold anything but
    // the last ')' ends it.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return -1;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
        return -1;
    return static_cast<pid_t>(session);
}

// SIGKILL to every process of the session `leader` leads: jobs a shell put
// into process groups of their own are not in the leader's group.
void killSession(pid_t leader)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
        if (pid != leader && sessionOf(name) == leader)
            ::kill(pid, SIGKILL);
    }
    ::closedir(dir);
}

} // namespace

ShellProcess::ShellProcess(QObject* parent) : QObject(parent) {}

ShellProcess::~ShellProcess()
{
    killAll();
}

void ShellProcess::attach(pid_t pid, int masterFd)
{
    pid_ = pid;
    master_ = masterFd;
    state_ = Running;
    masterHungUp_ = false;

    readWatch_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
    connect(readWatch_, &QSocketNotifier::activated, this, [this] { readMaster(); });

    pidfd_ = openPidFd(pid_);
    if (pidfd_ >= 0) {
        exitWatch_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
        connect(exitWatch_, &QSocketNotifier::activated, this, [this] { checkExited(); });
    } else {
        exitPoll_ = new QTimer(this);
        exitPoll_->setInterval(kExitPollMs);
        connect(exitPoll_, &QTimer::timeout, this, [this] { checkExited(); });
        exitPoll_->start();
    }
}

void ShellProcess::readMaster()
{
    if (master_ < 0)
        return;
    bool got = false;
    char buf[65536];
    while (output_.size() < kOutputLimit) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            output_.append(buf, static_cast<int>(n));
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // EIO (or 0): no process holds the terminal's other end any more.
        masterHungUp_ = true;
        break;
    }
    if (readWatch_)
        readWatch_->setEnabled(!masterHungUp_ && output_.size() < kOutputLimit);
    if (got)
        emit readyRead();
}

QByteArray ShellProcess::takeOutput()
{
    QByteArray out;
    out.swap(output_);
    if (readWatch_ && master_ >= 0 && !masterHungUp_)
        readWatch_->setEnabled(true);
    return out;
}

bool ShellProcess::writeInput(const QByteArray& bytes)
{
    if (state_ != Running || master_ < 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The terminal's input queue is full: wait until it takes more,
            // within a bound (typing never comes near it).
            if (bytes.size() - done > kInputLimit)
                return false;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master_, &set);
            timeval tv{1, 0};
            if (::select(master_ + 1, nullptr, &set, nullptr, &tv) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void ShellProcess::checkExited()
{
    if (pid_ <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        finish(status);
    } else if (r < 0) {
        // Someone else reaped it: it ended, with no code to tell.
        finish(0);
    }
}

void ShellProcess::finish(int waitStatus)
{
    pid_ = -1;
    state_ = NotRunning;
    // What the shell wrote last is still in the terminal: hand it on first.
    if (master_ >= 0 && !masterHungUp_) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                output_.append(buf, static_cast<int>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    }
    closeAll();
    int exitCode = 0;
    int exitStatus = 0;
    if (WIFEXITED(waitStatus)) {
        exitCode = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        exitCode = WTERMSIG(waitStatus);
        exitStatus = 1;
    }
    if (!output_.isEmpty())
        emit readyRead();
    emit finished(exitCode, exitStatus);
}

void ShellProcess::killAll()
{
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        killSession(pid_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    state_ = NotRunning;
    closeAll();
}

void ShellProcess::closeAll()
{
    // Called from the notifiers' own signals too: they are switched off at
    // once (so the descriptors can close) and released later.
    for (QSocketNotifier** watch : {&readWatch_, &exitWatch_}) {
        if (*watch) {
            (*watch)->setEnabled(false);
            (*watch)->deleteLater();
            *watch = nullptr;
        }
    }
    if (exitPoll_) {
        exitPoll_->stop();
        exitPoll_->deleteLater();
        exitPoll_ = nullptr;
    }
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
}
