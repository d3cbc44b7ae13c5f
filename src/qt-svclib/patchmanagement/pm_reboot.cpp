#include "qt-svclib/patchmanagement/pm_reboot.h"

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/vemra_translations.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_schedule.h"

#include <QStringList>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace Corvanta::Common::PatchManagement {

using AgentLib::Policy::AutoRebootAction;
using AgentLib::Policy::RebootAction;

namespace {

std::mutex seamLock;
RebootSeams::PromptFunction promptFunction;
std::function<std::optional<int>()> usersSource;

QString translated(const char* entry)
{
    const QString key = QString::fromStdString(fmt::format("/{}/{}", "CommonPrompts", entry));
    Globals* globals = Globals::GetInstance();
    return globals && globals->translations ? globals->translations->translate(key) : key;
}

bool readFlag(const QString& key)
{
    Settings* store = Settings::instance();
    return store && store->get(SettingsType::Agent, key, QString()).toString() == QLatin1String("1");
}

void writeFlag(const QString& key, bool value)
{
    if (Settings* store = Settings::instance())
        store->set(SettingsType::Agent, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

std::optional<int> defaultLoggedOnUsers()
{
    QStringList users;
    return Utils::listLoggedOnUsers(users);
}

// A missing file is an empty log and stays missing.
PatchMap readPendingApplyLog(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return {};
    return readPatchLogRecords(path);
}

} // namespace

void RebootSeams::setPromptFunction(PromptFunction prompt)
{
    std::lock_guard<std::mutex> lock(seamLock);
    promptFunction = std::move(prompt);
}

void RebootSeams::setLoggedOnUsersSource(std::function<std::optional<int>()> source)
{
    std::lock_guard<std::mutex> lock(seamLock);
    usersSource = std::move(source);
}

std::string pendingRebootSettingName(bool operatingSystem)
{
    return operatingSystem ? "pmPendingReboot" : "3PPPendingReboot";
}

void setPendingReboot(bool value, bool operatingSystem)
{
    writeFlag(QString::fromStdString(pendingRebootSettingName(operatingSystem)), value);
}

bool isPendingReboot(bool operatingSystem)
{
    return readFlag(QString::fromStdString(pendingRebootSettingName(operatingSystem)));
}

void setPostScanAfterReboot(bool value)
{
    writeFlag(QStringLiteral("pmPostScanAfterReboot"), value);
    VRLOG_DEBUG("pmPostScanAfterReboot is set to: {}", value ? "1" : "0");
}

bool isPostScanAfterReboot()
{
    return readFlag(QStringLiteral("pmPostScanAfterReboot"));
}

bool isUserLoggedIn()
{
    std::function<std::optional<int>()> source;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        source = usersSource;
    }
    const std::optional<int> users = source ? source() : defaultLoggedOnUsers();
    const bool loggedIn = users && *users > 0;
    VRLOG_INFO("Current User {} Logged In", loggedIn ? "Is" : "Is Not");
    return loggedIn;
}

int showRebootPrompt(const RebootDialogSettings& dialog, std::int32_t count, const QString& unitText,
                     std::int64_t waitSeconds, bool force, bool notify, std::int32_t promptNumber,
                     std::int32_t maxPrompts)
{
    RebootSeams::PromptFunction prompt;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        prompt = promptFunction;
    }
    return prompt ? prompt(dialog, count, unitText, waitSeconds, force, notify, promptNumber, maxPrompts) : -1;
}

RebootDecision decideLoggedOutReboot(std::int64_t now, const PMRebootSettings& settings)
{
    RebootDecision decision{RebootScheduleType::ROLLBACK, RebootUserState::LOGGEDOUT_USER, -1, -1, -1};
    const AutoRebootAction action = settings.loggedOut.rebootAction;
    VRLOG_INFO("{} -> Current reboot action : {}", AgentLib::Policy::rebootConfigTypeName(decision.userState),
               AgentLib::Policy::autoRebootActionName(action));
    if (action == AutoRebootAction::IMMEDIATELY) {
        decision.scheduleType = RebootScheduleType::AUTONOUSER;
        decision.rebootTime = now;
    } else if (action == AutoRebootAction::ONSCHEDULE) {
        decision.scheduleType = RebootScheduleType::AUTONOUSER;
        decision.rebootTime = AgentLib::Policy::GetNextScheduleTime(settings.loggedOut.rebootSchedule, now, 60, false);
    } else {
        VRLOG_ERROR("Logged Out User: Could Not Schedule Reboot Due To Policy Configuration: {}",
                    AgentLib::Policy::autoRebootActionName(action));
    }
    return decision;
}

RebootDecision promptForReboot(std::int64_t now, const PMRebootConfigLoggedIn& settings,
                               const RebootPromptState& previous)
{
    RebootDecision decision{RebootScheduleType::ROLLBACK, RebootUserState::LOGGEDIN_USER, -1, -1, -1};
    std::int32_t promptNumber = previous.promptNumber;
    std::int32_t maxPrompts = previous.maxPrompts;
    const bool forced = settings.forceReboot.enabled;
    if (settings.rebootAction == RebootAction::PROMPT && forced) {
        promptNumber = promptNumber == -1 ? 1 : promptNumber + 1;
        maxPrompts = settings.forceReboot.prompts;
        decision.promptNumber = promptNumber;
        decision.maxPrompts = maxPrompts;
    }
    const std::int32_t finalMinutes = settings.applyFinalRebootOverride();
    VRLOG_INFO("{} -> Current reboot action : {}", AgentLib::Policy::rebootConfigTypeName(decision.userState),
               AgentLib::Policy::rebootActionName(settings.rebootAction));
    const std::int64_t wait = static_cast<std::int64_t>(settings.waitMinutes) * 60;
    const auto set = [&decision](RebootScheduleType type, std::int64_t time, const char* message) {
        decision.scheduleType = type;
        decision.rebootTime = time;
        VRLOG_INFO(message, formatLocalAndUtcTime(time));
    };

    switch (settings.rebootAction) {
    case RebootAction::AUTOREBOOT:
        decision.scheduleType = RebootScheduleType::AUTOWITHUSER;
        decision.rebootTime = now + wait;
        break;
    case RebootAction::PROMPT: {
        const bool lastPrompt = promptNumber == maxPrompts;
        std::int32_t count = finalMinutes;
        QString unit = translated("common_minute");
        if (!lastPrompt)
            promptDurationText(settings.waitMinutes, count, unit);
        const int answer = showRebootPrompt(settings.rebootDialog, count, unit, wait, forced, false, promptNumber,
                                            maxPrompts);
        const bool forcedLast = lastPrompt && forced;
        if (answer == 1) {
            set(RebootScheduleType::AUTOWITHUSER, now, "User confirmed reboot message rebooting at time {}");
        } else if (answer == 2) {
            if (forcedLast)
                set(RebootScheduleType::AUTOWITHUSER, now, "User ignored last reboot message, rebooting at time {}");
            else
                set(RebootScheduleType::PROMPT_NOTIFY, now + wait,
                    "User did not respond to dialog. Will check again at configured time {}.");
        } else if (answer == 0) {
            if (forcedLast)
                set(RebootScheduleType::AUTOWITHUSER, now + static_cast<std::int64_t>(finalMinutes) * 60,
                    "User closed last reboot prompt. Rebooting unit at {}");
            else
                set(RebootScheduleType::PROMPT_NOTIFY, now + wait,
                    "User declined reboot. Will check again at configured time {}.");
        }
        break;
    }
    case RebootAction::NOTIFY: {
        VRLOG_INFO("Letting the user know that the reboot is going to happen.");
        std::int32_t count = 0;
        QString unit;
        promptDurationText(settings.waitMinutes, count, unit);
        const int answer = showRebootPrompt(settings.rebootDialog, count, unit, wait, forced, true, 0, 0);
        if (answer == 1)
            set(RebootScheduleType::AUTOWITHUSER, now, "User acknowledged dialog. Rebooting unit at time {}.");
        else
            set(RebootScheduleType::AUTOWITHUSER, now + wait,
                "User failed to respond to dialog or closed it. Rebooting unit at time {}.");
        break;
    }
    default:
        VRLOG_ERROR("Logged In User: Could Not Schedule Reboot Due To Policy Configuration: {}",
                    AgentLib::Policy::rebootActionName(settings.rebootAction));
        break;
    }
    return decision;
}

RebootDecision ScheduleRebootTime(std::int64_t now, const PMRebootSettings& settings, bool userLoggedIn,
                                  bool operatingSystem, const RebootPromptState& previous)
{
    RebootDecision decision;
    if (settings.loggedOut.rebootAction == AutoRebootAction::DONOTREBOOT &&
        settings.loggedIn.rebootAction == RebootAction::NONE) {
        VRLOG_INFO("Skipping reboot scheduling as config has it disabled for both logged in and logged out users.");
        return decision;
    }
    decision = userLoggedIn ? promptForReboot(now, settings.loggedIn, previous) : decideLoggedOutReboot(now, settings);
    if (decision.scheduleType == RebootScheduleType::ROLLBACK) {
        VRLOG_INFO("ScheduleRebootTime Waiting For User Condition To Change.");
        setPendingReboot(false, operatingSystem);
    } else {
        VRLOG_INFO("ScheduleRebootTime Scheduled type: {} at Time: {}",
                   AgentLib::Policy::scheduledRebootTypeName(decision.scheduleType),
                   formatLocalAndUtcTime(decision.rebootTime));
        setPendingReboot(true, operatingSystem);
    }
    return decision;
}

RebootDecision scheduleRebootForCurrentUser(std::int64_t now, const PMRebootSettings& settings, bool operatingSystem)
{
    return ScheduleRebootTime(now, settings, isUserLoggedIn(), operatingSystem, RebootPromptState());
}

void promptDurationText(std::int32_t minutes, std::int32_t& count, QString& text)
{
    if (minutes < 60) {
        count = minutes;
        text = translated("common_minute");
    } else if (minutes >= 1440) {
        count = minutes / 1440;
        text = translated("common_day");
    } else {
        count = minutes / 60;
        text = translated("common_hour");
    }
}

std::string durationDisplayString(std::int64_t minutes)
{
    const std::int64_t weeks = minutes / 10080;
    std::int64_t rest = minutes % 10080;
    const std::int64_t days = rest / 1440;
    rest %= 1440;
    const std::int64_t hours = rest / 60;
    rest %= 60;
    std::string out;
    const auto part = [&out](std::int64_t value, const char* unit) {
        if (value == 0)
            return;
        if (!out.empty())
            out += ' ';
        out += fmt::format("{} {}", value, unit);
    };
    part(weeks, "week(s)");
    part(days, "day(s)");
    part(hours, "hour(s)");
    part(rest, "minute(s)");
    VRLOG_DEBUG("Display String: {}", out);
    return out;
}

void rebootMachine()
{
    const QString path = Utils::unpackScript(QStringLiteral("rebootMachine"), {}, QStringLiteral("sh"));
    QList<QByteArray> output;
    if (path.isEmpty() || !Utils::executeScript(path, output, 120000, QStringLiteral("sh"), true))
        VRLOG_ERROR("Failed To Execute Reboot Script.");
}

void addPendingApplyPatch(const PatchData::SoftwarePatchData& patch, const std::string& path)
{
    PatchMap patches = readPendingApplyLog(path);
    if (patches.count(patch.identifier))
        return;
    patches[patch.identifier] = patch;
    writePatchLogRecords(patches, path);
    VRLOG_INFO("Patch {} | {} got added to pending apply patches log", patch.name, patch.identifier);
}

void removePendingApplyPatch(const PatchData::SoftwarePatchData& patch, const std::string& path)
{
    PatchMap patches = readPendingApplyLog(path);
    if (patches.erase(patch.identifier) == 0)
        return;
    if (patches.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    } else {
        writePatchLogRecords(patches, path);
    }
}

} // namespace Corvanta::Common::PatchManagement
