#pragma once
// The agent's start-up mark: a small file in the data folder that the agent
// writes twice during its start: when it reaches its login (stage "login")
// and once its start has completed (stage "started": logged in, workers
// running and ready). It names the process that wrote it, so that the
// updater can tell a restarted agent that came up from one that only runs:
// after replacing the programs it keeps the previous ones until a process of
// the new program has reached its login and stayed up, whether the server
// lets it in or not (an outage of the server is no fault of the release).
//
// Content: {"pid": <decimal>, "version": "<the program's version>", "time": <ms since the epoch>,
//           "stage": "login" | "started"}. A mark without a stage was
// written by an agent that marked only a completed start: it reads as "started".

#include <optional>
#include <string>
#include <sys/types.h>

namespace Corvanta::Common::Updates {

inline constexpr const char* kStageLogin = "login";
inline constexpr const char* kStageStarted = "started";

struct StartupMark {
    pid_t pid = 0;
    std::string version;
    long long timeMs = 0;
    std::string stage = kStageStarted;

    bool started() const { return stage == kStageStarted; }
};

// "<dataDirectory>/agent-started.json"
std::string startupMarkPath(const std::string& dataDirectory);

// Replaces the mark as a whole (temporary file and rename, mode 0600, a link
// at the path is replaced and never followed). False when it could not be
// written.
bool writeStartupMark(const std::string& dataDirectory, const StartupMark& mark);

// The mark as written; nothing when it is missing, not a regular file,
// larger than a mark can be, or not a mark.
std::optional<StartupMark> readStartupMark(const std::string& dataDirectory);

} // namespace Corvanta::Common::Updates
