#include "agent-common/process/child_environment.h"

#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace Corvanta::Common {

void EnvironmentOverrides::put(const std::string& name, const std::string& value)
{
    for (auto& e : entries_) {
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
            e = name + "=" + value;
            return;
        }
    }
    entries_.push_back(name + "=" + value);
}

std::vector<std::string> EnvironmentOverrides::merged() const
{
    const auto overridden = [this](const char* entry) {
        const char* eq = std::strchr(entry, '=');
        const std::size_t nameLength = eq ? static_cast<std::size_t>(eq - entry) : std::strlen(entry);
        for (const auto& o : entries_) {
            if (o.size() > nameLength && o[nameLength] == '=' && o.compare(0, nameLength, entry, nameLength) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!overridden(*e))
            env.emplace_back(*e);
    }
    env.insert(env.end(), entries_.begin(), entries_.end());
    return env;
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

} // namespace Corvanta::Common
