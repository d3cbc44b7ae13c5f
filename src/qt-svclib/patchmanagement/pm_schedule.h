#pragma once
// When the scheduled scan and update of a patch worker are due. The next run
// of the policy schedule is kept in the agent settings under the caller's
// configuration name, so that it survives agent restarts and a changed
// schedule is noticed; missed runs are made up when the policy asks, a due
// run is spread over the schedule's stagger window by a random delay, and
// start-up schedules run only shortly after the machine booted, once per
// agent process.
//
// Times are epoch seconds taken by the caller from its clock; 0 means none.
// Called from the patch worker's thread.

#include "agentlib/policy/schedule.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Corvanta::Common::PatchManagement {

inline constexpr std::uint64_t StartupWindowSeconds = 900;
inline constexpr std::int64_t MissedRunSeconds = 300;

// (minutes, kind): kind 0 the due run was delayed by the minutes; kind 1 a
// delayed run left its window and was dropped (minutes 0).
using StaggerNotification = std::function<void(std::int64_t minutes, int kind)>;

// "none" for 0 or less; else "<local>Z-Local, <utc>Z-UTC" (yyyy-MM-ddTHH:mm:ss).
std::string formatLocalAndUtcTime(std::int64_t time);

// The machine started since the last stored check ("LastSystemStartupCheck",
// then moved to now). An uptime that cannot be read is no new start-up.
bool isNewSystemStartup(std::int64_t now);
// True at most once per configuration name per agent process, and only in a
// process that runs after a new start-up.
bool firstCheckAfterStartup(std::int64_t now, const std::string& configName);

// Stores {"scheduleKey","scheduledTime"[,"origScheduledTime"]} under the
// configuration name, or removes it for time 0.
void saveNextScheduledTime(std::int64_t time, const std::string& actionName, const std::string& configName,
                           const std::string& scheduleKey, std::int64_t delaySeconds, bool staggered);
// The next run from `now`, stored (start-up schedules are not stored).
std::int64_t computeNextScheduledTime(std::int64_t now, const std::string& actionName, const std::string& configName,
                                      const AgentLib::Policy::ScheduleEx& schedule);
// The run time to honour: 0 none, at or before now due, later not yet due.
std::int64_t resolveNextScheduledTime(std::int64_t now, const std::string& actionName, const std::string& configName,
                                      const AgentLib::Policy::ScheduleEx& schedule, bool makeUpMissed,
                                      const StaggerNotification& onStagger);
// A random delay in whole minutes within what is left of the window; 0 none.
std::int64_t staggerDelayMinutes(std::int64_t now, std::int64_t runTime, std::uint64_t staggerMinutes);

namespace ScheduleSeams {
// The system uptime in seconds, 0 when it cannot be read (default:
// CommonUtils::uptimeSeconds); nullptr restores the default.
void setUptimeSource(std::function<std::uint64_t()> source);
// A uniform draw from [low, high], 0 when low >= high (default:
// CommonUtils::randomInt); nullptr restores the default.
void setRandomSource(std::function<int(int, int)> source);
// Forgets the process's start-up flag and served names.
void resetStartupState();
} // namespace ScheduleSeams

} // namespace Corvanta::Common::PatchManagement
