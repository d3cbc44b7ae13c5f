#pragma once
// Reboot handling after patching, for a patch worker that needs it: the
// pending-reboot flags, the reboot decision from the reboot settings (with a
// logged-in user: prompt, notify or reboot; without: reboot now, on a
// schedule or not), the prompt texts, the reboot script and the log of
// patches waiting to be applied. This agent has no reboot prompt: the
// prompt answers -1 (no answer) unless a caller installs one.

#include "agentlib/policy/schedule.h"
#include "qt-svclib/patchmanagement/patch_data.h"
#include "qt-svclib/patchmanagement/pm_reboot_config_logged_in.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Corvanta::Common::PatchManagement {

using RebootScheduleType = AgentLib::Policy::ScheduledRebootType;
using RebootUserState = AgentLib::Policy::RebootConfigType;

struct RebootDecision {
    RebootScheduleType scheduleType = RebootScheduleType::NONE_SCHEDULED;
    RebootUserState userState = RebootUserState::NO_REBOOT_SCHEDULED;
    std::int64_t rebootTime = -1;
    std::int32_t promptNumber = -1;
    std::int32_t maxPrompts = -1;
};

// The prompt number and maximum of the previous decision (-1, -1: none).
struct RebootPromptState {
    std::int32_t promptNumber = -1;
    std::int32_t maxPrompts = -1;
};

std::string pendingRebootSettingName(bool operatingSystem);
void setPendingReboot(bool value, bool operatingSystem);
bool isPendingReboot(bool operatingSystem);
void setPostScanAfterReboot(bool value);
bool isPostScanAfterReboot();

// Whether a desktop user is logged on. The agent's own USER/USERNAME name its
// account, not a user, and are not looked at.
bool isUserLoggedIn();

RebootDecision decideLoggedOutReboot(std::int64_t now, const PMRebootSettings& settings);
RebootDecision promptForReboot(std::int64_t now, const PMRebootConfigLoggedIn& settings,
                               const RebootPromptState& previous);
// 1 accepted/acknowledged, 2 no response, 0 closed/declined, else no answer.
int showRebootPrompt(const RebootDialogSettings& dialog, std::int32_t count, const QString& unitText,
                     std::int64_t waitSeconds, bool force, bool notify, std::int32_t promptNumber,
                     std::int32_t maxPrompts);
// Decides and records the pending-reboot flag (not touched when reboots are
// off for both kinds of user).
RebootDecision ScheduleRebootTime(std::int64_t now, const PMRebootSettings& settings, bool userLoggedIn,
                                  bool operatingSystem, const RebootPromptState& previous);
RebootDecision scheduleRebootForCurrentUser(std::int64_t now, const PMRebootSettings& settings, bool operatingSystem);

// Below an hour: minutes; below a day: hours; else days (whole units).
void promptDurationText(std::int32_t minutes, std::int32_t& count, QString& text);
// "1 week(s) 1 day(s) 1 hour(s) 11 minute(s)", parts that are 0 left out.
std::string durationDisplayString(std::int64_t minutes);

// Runs the agent's "rebootMachine" script (through the command runner).
void rebootMachine();

// The pending-apply log (a patch log record file at `path`; no file when
// empty).
void addPendingApplyPatch(const PatchData::SoftwarePatchData& patch, const std::string& path);
void removePendingApplyPatch(const PatchData::SoftwarePatchData& patch, const std::string& path);

namespace RebootSeams {
// The user's prompt answer (default: none, -1); nullptr restores it.
using PromptFunction = std::function<int(const RebootDialogSettings&, std::int32_t, const QString&, std::int64_t, bool,
                                         bool, std::int32_t, std::int32_t)>;
void setPromptFunction(PromptFunction prompt);
// Number of logged-on users, nullopt when it cannot be told. A running
// monitoring worker installs its logged-on users data set here; the default
// lists them with `who`.
void setLoggedOnUsersSource(std::function<std::optional<int>()> source);
} // namespace RebootSeams

} // namespace Corvanta::Common::PatchManagement
