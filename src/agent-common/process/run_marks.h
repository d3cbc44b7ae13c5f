#pragma once
// The processes the agent starts for a job (scripts, the patch engine) carry
// the mark of their run in their environment, and every child they start
// inherits it. A worker records the mark of each run while it goes on; a run
// that an agent left unfinished (it was killed or crashed) is found at the
// next start by its mark: scripts with everything they started, whatever
// their processes did with their process group or session; the patch engine
// by the mark together with the process group it was started in, so that a
// service a package started on its way (in a session of its own) is never
// taken for the engine.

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

// The engines of one run: its mark and the process groups its engines were
// started in (each engine leads a group of its own, recorded when it starts).
struct RunEngines {
    std::string mark;
    std::vector<pid_t> groups;
};

// For each run, in their order, the processes under `procRoot` that carry the
// run's mark and belong to one of its recorded groups (in pid order). For a run without a recorded group (an agent that died
// before it could record its engine's start), the groups led by a process
// with the mark that leads no session stand for them: what the agent starts
// leads a group of its own in the agent's session, a service started with
// setsid leads its session. A process whose environment or state cannot be
// read is left out; the calling process is never among them.
std::vector<std::vector<pid_t>> engineProcesses(const std::vector<RunEngines>& runs,
                                                const std::string& procRoot = "/proc");

// Ends (SIGKILL) the runs' engine processes, looking again while new ones
// appear (a few rounds at most); returns how many it ended.
int endEngineProcesses(const std::vector<RunEngines>& runs, const std::string& procRoot = "/proc");

} // namespace Corvanta::Common
