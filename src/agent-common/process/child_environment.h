#pragma once
// Pieces shared by the code that starts child processes by hand: the
// environment built from the agent's own plus overriding NAME=value entries,
// and a descriptor that tells when a child has ended.

#include <string>
#include <vector>

#include <sys/types.h>

namespace Corvanta::Common {

// NAME=value entries where a later value of a name replaces the earlier one.
class EnvironmentOverrides {
public:
    void put(const std::string& name, const std::string& value);
    // This process's environment without the overridden names, then the
    // overrides, in the order they were first put.
    std::vector<std::string> merged() const;

private:
    std::vector<std::string> entries_;
};

// A pidfd of the child (readable once it has ended); -1 where the kernel has
// none.
int openPidFd(pid_t pid);

} // namespace Corvanta::Common
