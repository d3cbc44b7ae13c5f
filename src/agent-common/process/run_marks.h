#pragma once
// The processes the agent starts for a job (scripts, the patch engine) carry
// the mark of their run in their environment, and every child they start
// inherits it. A worker records the mark of each run while it goes on; a run
// that an agent left unfinished (it was killed or crashed) is ended at the
// next start by its mark, whatever its processes did with their process
// group or session.

#include <string>
#include <sys/types.h>
#include <vector>

namespace Corvanta::Common {

// The environment variable that holds the mark.
inline constexpr char kRunMarkVariable[] = "CORVANTA_RUN_MARK";

// A new random mark (32 hexadecimal digits).
std::string newRunMark();

// The processes under `procRoot` (a /proc tree) whose environment holds
// kRunMarkVariable with one of `marks`; the calling process is never among
// them. A process whose environment cannot be read is left out.
std::vector<pid_t> processesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot = "/proc");

// Ends (SIGKILL) every process that carries one of `marks`, looking again
// while new ones appear (a few rounds at most); returns how many it ended.
int endProcessesWithRunMark(const std::vector<std::string>& marks, const std::string& procRoot = "/proc");

} // namespace Corvanta::Common
