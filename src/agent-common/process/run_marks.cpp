#include "agent-common/process/run_marks.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <dirent.h>
#include <random>
#include <set>
#include <unistd.h>

namespace Corvanta::Common {

namespace {

constexpr int kRounds = 10;
// An environment larger than this is not looked through (the kernel's
// default limit of arguments and environment together is far below it).
constexpr std::size_t kMaxEnvironmentBytes = 4u << 20;

bool readEnvironment(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxEnvironmentBytes)
            break;
    }
    ::close(fd);
    return true;
}

} // namespace

std::string newRunMark()
{
    std::random_device random;
    static const char digits[] = "0123456789abcdef";
    std::string mark;
    for (int i = 0; i < 4; ++i) {
        unsigned value = random();
        for (int j = 0; j < 8; ++j, value >>= 4)
            mark += digits[value & 0xF];
    }
    return mark;
}

std::vector<pid_t> processesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot)
{
    std::vector<pid_t> found;
    std::set<std::string> entries;
    for (const std::string& mark : marks)
        if (!mark.empty())
            entries.insert(std::string(kRunMarkVariable) + "=" + mark);
    if (entries.empty())
        return found;
    DIR* proc = ::opendir(procRoot.c_str());
    if (!proc)
        return found;
    const pid_t self = ::getpid();
    std::string environment;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0' || pid == self)
            continue;
        if (!readEnvironment(procRoot + "/" + e->d_name + "/environ", environment))
            continue;
        std::size_t start = 0;
        while (start < environment.size()) {
            std::size_t stop = environment.find('\0', start);
            if (stop == std::string::npos)
                stop = environment.size();
            if (entries.count(environment.substr(start, stop - start))) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            start = stop + 1;
        }
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

int endProcessesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot)
{
    std::set<pid_t> ended;
    for (int round = 0; round < kRounds; ++round) {
        bool any = false;
        for (const pid_t pid : processesWithRunMark(marks, procRoot)) {
            // A killed process keeps its entry until it is reaped; its
            // environment then reads empty, so it is not found again.
            if (::kill(pid, SIGKILL) == 0) {
                any = true;
                ended.insert(pid);
            }
        }
        if (!any)
            break;
    }
    if (!ended.empty())
        VRLOG_INFO("Ended {} process(es) left running by an earlier run of the agent", ended.size());
    return static_cast<int>(ended.size());
}

} // namespace Corvanta::Common
