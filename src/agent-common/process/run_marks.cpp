#include "agent-common/process/run_marks.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <dirent.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

namespace Corvanta::Common {

namespace {

constexpr int kRounds = 10;
// A /proc file larger than this is not looked through (the kernel's default
// limit of arguments and environment together is far below it).
constexpr std::size_t kMaxProcFileBytes = 4u << 20;

bool readProcFile(const std::string& path, std::string& out)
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
        if (out.size() > kMaxProcFileBytes)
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

namespace {

// A process that carries one of the marks looked for.
struct MarkedProcess {
    pid_t pid = 0;
    std::size_t mark = 0; // index into the marks looked for
    pid_t group = -1;     // -1: its state could not be read
    pid_t session = -1;
};

// The process group and session from /proc/<pid>/stat (the fields after the
// program name, which may itself hold blanks and parentheses).
bool readGroupAndSession(const std::string& path, pid_t& group, pid_t& session)
{
    std::string text;
    if (!readProcFile(path, text))
        return false;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    char state = 0;
    long parent = 0, pgrp = 0, sid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &pgrp, &sid) != 4)
        return false;
    group = static_cast<pid_t>(pgrp);
    session = static_cast<pid_t>(sid);
    return true;
}

// Every process under `procRoot` (but this one) whose environment holds
// kRunMarkVariable with one of `marks`, in pid order; `withState` also reads
// its process group and session.
std::vector<MarkedProcess> markedProcesses(const std::vector<std::string>& marks, const std::string& procRoot,
                                           bool withState)
{
    std::vector<MarkedProcess> found;
    std::map<std::string, std::size_t> entries;
    for (std::size_t i = 0; i < marks.size(); ++i)
        if (!marks[i].empty())
            entries.emplace(std::string(kRunMarkVariable) + "=" + marks[i], i);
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
        const std::string folder = procRoot + "/" + e->d_name;
        if (!readProcFile(folder + "/environ", environment))
            continue;
        std::size_t start = 0;
        while (start < environment.size()) {
            std::size_t stop = environment.find('\0', start);
            if (stop == std::string::npos)
                stop = environment.size();
            const auto entry = entries.find(environment.substr(start, stop - start));
            if (entry != entries.end()) {
                MarkedProcess process;
                process.pid = static_cast<pid_t>(pid);
                process.mark = entry->second;
                if (withState && !readGroupAndSession(folder + "/stat", process.group, process.session))
                    process.group = process.session = -1;
                found.push_back(process);
                break;
            }
            start = stop + 1;
        }
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end(),
              [](const MarkedProcess& a, const MarkedProcess& b) { return a.pid < b.pid; });
    return found;
}

// Sends SIGKILL to what `find` lists until it lists nothing new that could
// be killed (a few rounds at most); returns how many were killed.
int killRounds(const std::function<std::vector<pid_t>()>& find)
{
    std::set<pid_t> ended;
    for (int round = 0; round < kRounds; ++round) {
        bool any = false;
        for (const pid_t pid : find()) {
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
    return static_cast<int>(ended.size());
}

} // namespace

std::vector<pid_t> processesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot)
{
    std::vector<pid_t> found;
    for (const MarkedProcess& process : markedProcesses(marks, procRoot, false))
        found.push_back(process.pid);
    return found;
}

std::vector<std::vector<pid_t>> engineProcesses(const std::vector<RunEngines>& runs, const std::string& procRoot)
{
    std::vector<std::string> marks;
    for (const RunEngines& run : runs)
        marks.push_back(run.mark);
    const std::vector<MarkedProcess> marked = markedProcesses(marks, procRoot, true);
    std::vector<std::set<pid_t>> groups(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        groups[i].insert(runs[i].groups.begin(), runs[i].groups.end());
    for (const MarkedProcess& process : marked)
        if (runs[process.mark].groups.empty() && process.group == process.pid && process.session != process.pid)
            groups[process.mark].insert(process.group);
    std::vector<std::vector<pid_t>> found(runs.size());
    for (const MarkedProcess& process : marked)
        if (process.group > 0 && groups[process.mark].count(process.group))
            found[process.mark].push_back(process.pid);
    return found;
}

int endEngineProcesses(const std::vector<RunEngines>& runs, const std::string& procRoot)
{
    return killRounds([&] {
        std::vector<pid_t> all;
        for (const std::vector<pid_t>& pids : engineProcesses(runs, procRoot))
            all.insert(all.end(), pids.begin(), pids.end());
        return all;
    });
}

int endProcessesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot)
{
    const int ended = killRounds([&] { return processesWithRunMark(marks, procRoot); });
    if (ended > 0)
        VRLOG_INFO("Ended {} process(es) left running by an earlier run of the agent", ended);
    return ended;
}

} // namespace Corvanta::Common
