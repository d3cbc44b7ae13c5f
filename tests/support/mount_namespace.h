#pragma once
// Runs a test body in a child process with a mount namespace of its own (and
// a user namespace when the test does not run as root), its mounts made
// private first: whatever the body mounts is seen by nobody else and goes
// away with the child. The body runs the code under test itself and returns
// 0, or a number naming the check that failed with a line in `out`.

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::Test {

struct NamespaceRun {
    bool refused = false; // the kernel (or the sandbox) gave no namespace
    std::string why;      // when refused
    int code = -1;        // the body's result
    std::string out;      // what the body wrote
};

namespace Detail {

inline bool writeProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

constexpr int kRefused = 97;

} // namespace Detail

// extraFlags: further namespaces the body needs (CLONE_NEWCGROUP to mount a
// cgroup2 file system as an unprivileged user).
inline NamespaceRun inMountNamespace(const std::function<int(std::string&)>& body, int extraFlags = 0)
{
    NamespaceRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.refused = true;
        run.why = "no pipe";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string out;
        auto refuse = [&](const char* step) {
            out = std::string(step) + ": " + std::strerror(errno);
            (void)!::write(pipeFds[1], out.data(), out.size());
            ::_exit(Detail::kRefused);
        };
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWNS | extraFlags) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | extraFlags) != 0)
                refuse("unshare");
            if (!Detail::writeProcFile("/proc/self/setgroups", "deny") ||
                !Detail::writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !Detail::writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                refuse("id maps");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            refuse("private mounts");
        const int code = body(out);
        (void)!::write(pipeFds[1], out.data(), out.size());
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        run.refused = true;
        run.why = "no fork";
        return run;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            run.out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.code == Detail::kRefused) {
        run.refused = true;
        run.why = run.out;
    }
    return run;
}

} // namespace Corvanta::Test
