#include "qt-svclib/workers/cli/pty/shell_process.h"

#include <QSet>

#include <algorithm>
#include <vector>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kExitPollMs = 100;
constexpr int kMaxSessions = 16;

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

// What /proc/<pid>/stat tells of a process. These are the agent's own
// children and their sessions, so the real /proc is read, never a fixture.
struct ProcStat {
    pid_t ppid = 0;
    pid_t session = 0;
    long long ttyNumber = 0;
    unsigned long long startTime = 0;
};

bool readStat(const char* pid, ProcStat& out)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": comm may hold anything but the last ')'
    // ends it.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return false;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    long long tty = 0;
    unsigned long long start = 0;
    if (std::sscanf(p + 1, " %c %ld %ld %ld %lld %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &ppid, &pgrp, &session, &tty, &start) != 6)
        return false;
    out.ppid = static_cast<pid_t>(ppid);
    out.session = static_cast<pid_t>(session);
    out.ttyNumber = tty;
    out.startTime = start;
    return true;
}

bool readStat(pid_t pid, ProcStat& out)
{
    char name[32];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    return readStat(name, out);
}

// Calls f(pid, stat) for every process in /proc.
template <typename F>
void forEachProcess(F f)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        ProcStat stat;
        if (readStat(name, stat))
            f(static_cast<pid_t>(std::strtol(name, nullptr, 10)), stat);
    }
    ::closedir(dir);
}

// The terminal of a master end, encoded as /proc/<pid>/stat's tty_nr.
qint64 ttyNumberOf(int master)
{
    char name[128];
    struct stat st {};
    if (::ptsname_r(master, name, sizeof name) != 0 || ::stat(name, &st) != 0)
        return 0;
    const unsigned long long maj = major(st.st_rdev), min = minor(st.st_rdev);
    return static_cast<qint64>((min & 0xff) | (maj << 8) | ((min & ~0xffull) << 12));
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
    writeWatch_ = new QSocketNotifier(master_, QSocketNotifier::Write, this);
    writeWatch_->setEnabled(false);
    connect(writeWatch_, &QSocketNotifier::activated, this, [this] { writeMaster(); });
    input_.clear();
    inputSent_ = 0;
    ttyNumber_ = ttyNumberOf(master_);
    sessions_.clear();
    ProcStat leader;
    sessions_.insert(pid_, readStat(pid_, leader) ? leader.startTime : 0);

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
    if (got) {
        noteTerminalSession();
        emit readyRead();
    }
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
    if (queuedInput() + bytes.size() > kInputLimit)
        return false;
    input_.append(bytes);
    writeMaster();
    return true;
}

void ShellProcess::writeMaster()
{
    while (master_ >= 0 && inputSent_ < input_.size()) {
        const ssize_t n = ::write(master_, input_.constData() + inputSent_,
                                  static_cast<size_t>(input_.size() - inputSent_));
        if (n > 0) {
            inputSent_ += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The terminal's input queue is full: go on when it takes more.
            if (writeWatch_)
                writeWatch_->setEnabled(true);
            return;
        }
        // The terminal is gone: what is left cannot be delivered.
        input_.clear();
        inputSent_ = 0;
        break;
    }
    if (inputSent_ >= input_.size()) {
        input_.clear();
        inputSent_ = 0;
    } else if (inputSent_ > kInputLimit / 2) {
        input_.remove(0, static_cast<int>(inputSent_));
        inputSent_ = 0;
    }
    if (writeWatch_)
        writeWatch_->setEnabled(false);
}

void ShellProcess::noteTerminalSession()
{
    if (master_ < 0 || sessions_.size() >= kMaxSessions)
        return;
    // On the master end this names the session the terminal belongs to now:
    // a login program's child takes it for the user's shell.
    pid_t session = 0;
    if (::ioctl(master_, TIOCGSID, &session) != 0 || session <= 0 || sessions_.contains(session))
        return;
    ProcStat leader;
    sessions_.insert(session, readStat(session, leader) ? leader.startTime : 0);
}

void ShellProcess::endSessions()
{
    struct Entry {
        pid_t pid;
        ProcStat stat;
    };
    std::vector<Entry> all;
    all.reserve(512);
    forEachProcess([&all](pid_t pid, const ProcStat& stat) { all.push_back({pid, stat}); });
    // While the shell still runs, sessions its children lead are noted too.
    if (pid_ > 0) {
        for (const Entry& e : all)
            if (e.stat.ppid == pid_ && e.stat.session == e.pid && sessions_.size() < kMaxSessions)
                sessions_.insert(e.pid, e.stat.startTime);
    }
    // A session id is ours while its leader is the process noted, or while
    // no process has that id (its members keep the id from being reused).
    QSet<pid_t> ours;
    for (auto it = sessions_.constBegin(); it != sessions_.constEnd(); ++it) {
        const auto leader = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.pid == it.key(); });
        if (leader == all.end() || leader->stat.startTime == it.value())
            ours.insert(it.key());
    }
    const pid_t self = ::getpid();
    for (const Entry& e : all) {
        if (e.pid == self)
            continue;
        if (ours.contains(e.stat.session) || (ttyNumber_ != 0 && e.stat.ttyNumber == ttyNumber_))
            ::kill(e.pid, SIGKILL);
    }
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
    // The shell's jobs end with it, as they do when the session is killed.
    endSessions();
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
        noteTerminalSession();
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        endSessions();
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
    for (QSocketNotifier** watch : {&readWatch_, &writeWatch_, &exitWatch_}) {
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
    input_.clear();
    inputSent_ = 0;
}
