#include "qt-svclib/patchmanagement/pm_schedule.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace Corvanta::Common::PatchManagement {

using AgentLib::Policy::ScheduleEx;
using AgentLib::Policy::ScheduleType;
using nlohmann::json;

namespace {

std::mutex seamLock;
std::function<std::uint64_t()> uptimeSource;
std::function<int(int, int)> randomSource;

std::uint64_t uptime()
{
    std::function<std::uint64_t()> source;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        source = uptimeSource;
    }
    return source ? source() : CommonUtils::uptimeSeconds();
}

int randomInt(int low, int high)
{
    std::function<int(int, int)> source;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        source = randomSource;
    }
    return source ? source(low, high) : CommonUtils::randomInt(low, high);
}

// The process-wide start-up answer, computed at the first question.
struct StartupState {
    std::once_flag once;
    bool newStartup = false;
    std::map<std::string, bool> served;
};
std::shared_ptr<StartupState> startupHolder = std::make_shared<StartupState>();

std::shared_ptr<StartupState> startupState()
{
    std::lock_guard<std::mutex> lock(seamLock);
    return startupHolder;
}

Settings* settings()
{
    return Settings::instance();
}

std::string timeText(std::int64_t time, bool local)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts {};
    if (local)
        localtime_r(&t, &parts);
    else
        gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &parts);
    return buffer;
}

// An unreadable uptime (0) is outside the window.
bool withinStartupWindow(std::uint64_t up)
{
    return up != 0 && up < StartupWindowSeconds;
}

struct StoredRecord {
    std::int64_t scheduledTime = 0;
    std::int64_t origScheduledTime = 0;
    std::string scheduleKey;
};

} // namespace

void ScheduleSeams::setUptimeSource(std::function<std::uint64_t()> source)
{
    std::lock_guard<std::mutex> lock(seamLock);
    uptimeSource = std::move(source);
}

void ScheduleSeams::setRandomSource(std::function<int(int, int)> source)
{
    std::lock_guard<std::mutex> lock(seamLock);
    randomSource = std::move(source);
}

void ScheduleSeams::resetStartupState()
{
    std::lock_guard<std::mutex> lock(seamLock);
    startupHolder = std::make_shared<StartupState>();
}

std::string formatLocalAndUtcTime(std::int64_t time)
{
    if (time <= 0)
        return "none";
    return timeText(time, true) + "Z-Local, " + timeText(time, false) + "Z-UTC";
}

bool isNewSystemStartup(std::int64_t now)
{
    const std::uint64_t up = uptime();
    if (up == 0)
        return false; // cannot tell: not a start-up at every agent start
    const std::int64_t bootTime = now - static_cast<std::int64_t>(up);
    Settings* store = settings();
    if (!store)
        return false;
    const std::uint64_t lastCheck =
        static_cast<std::uint64_t>(store->get(SettingsType::Agent, QStringLiteral("LastSystemStartupCheck"), 0)
                                       .toLongLong());
    if (lastCheck < static_cast<std::uint64_t>(bootTime)) {
        store->set(SettingsType::Agent, QStringLiteral("LastSystemStartupCheck"), static_cast<qlonglong>(now));
        return true;
    }
    return false;
}

bool firstCheckAfterStartup(std::int64_t now, const std::string& configName)
{
    const auto state = startupState();
    std::call_once(state->once, [&] { state->newStartup = isNewSystemStartup(now); });
    if (!state->newStartup)
        return false;
    bool& served = state->served[configName];
    if (served)
        return false;
    served = true;
    return true;
}

void saveNextScheduledTime(std::int64_t time, const std::string& actionName, const std::string& configName,
                           const std::string& scheduleKey, std::int64_t delaySeconds, bool staggered)
{
    Settings* store = settings();
    const QString key = QString::fromStdString(configName);
    if (time == 0) {
        if (store)
            store->remove(SettingsType::Agent, key);
        VRLOG_INFO("Next Scheduled {}:{} UNSET.", configName, actionName);
        return;
    }
    json record = {{"scheduledTime", staggered ? time + delaySeconds : time}, {"scheduleKey", scheduleKey}};
    if (staggered)
        record["origScheduledTime"] = time;
    if (store)
        store->set(SettingsType::Agent, key, QString::fromStdString(record.dump()));
    VRLOG_INFO("Next Scheduled {}:{} time is expected at: {}", configName, actionName, formatLocalAndUtcTime(time));
}

std::int64_t computeNextScheduledTime(std::int64_t now, const std::string& actionName, const std::string& configName,
                                      const ScheduleEx& schedule)
{
    if (schedule.scheduleType == ScheduleType::ON_SYSTEM_STARTUP) {
        if (!firstCheckAfterStartup(now, configName))
            return 0;
        const std::uint64_t up = uptime();
        if (withinStartupWindow(up)) {
            VRLOG_INFO("Setting schedule for configuration '{}' after system startup at: {}, ({})", configName, now,
                       CommonUtils::isoUtcTime(now));
            return now;
        }
        VRLOG_INFO("Failed to schedule after system startup for configuration '{}', system has been up for more "
                   "than 15 min",
                   configName);
        VRLOG_DEBUG("{} uptime, {} max uptime duration", up, StartupWindowSeconds);
        return 0;
    }
    const std::int64_t next = AgentLib::Policy::GetNextScheduleTime(schedule, now, 0, false);
    saveNextScheduledTime(next, actionName, configName, AgentLib::Policy::GetScheduleKey(schedule), 0, false);
    return next;
}

std::int64_t staggerDelayMinutes(std::int64_t now, std::int64_t runTime, std::uint64_t staggerMinutes)
{
    const std::int64_t window = static_cast<std::int64_t>(staggerMinutes) * 60 + runTime - now;
    if (window <= 59 || now < runTime)
        return 0;
    const std::int64_t wholeMinutes = window / 60;
    return randomInt(1, static_cast<int>(wholeMinutes > INT32_MAX ? INT32_MAX : wholeMinutes));
}

std::int64_t resolveNextScheduledTime(std::int64_t now, const std::string& actionName, const std::string& configName,
                                      const ScheduleEx& schedule, bool makeUpMissed,
                                      const StaggerNotification& onStagger)
{
    if (schedule.scheduleType == ScheduleType::NONE) {
        VRLOG_INFO("Schedule disabled, Schedule Type is {}", AgentLib::Policy::scheduleTypeName(schedule.scheduleType));
        return computeNextScheduledTime(now, actionName, configName, schedule);
    }
    if (schedule.scheduleType == ScheduleType::ON_SYSTEM_STARTUP) {
        if (!firstCheckAfterStartup(now, configName))
            return 0;
        if (withinStartupWindow(uptime())) {
            VRLOG_INFO("Setting schedule ({}) on system startup at: {}, ({})", configName, now,
                       CommonUtils::isoUtcTime(now));
            return now;
        }
        VRLOG_INFO("Failed to schedule on system startup, system has been up for more than 15 min");
        VRLOG_DEBUG("{} uptime, {} max uptime duration", uptime(), StartupWindowSeconds);
        return 0;
    }

    const std::int64_t staggerSeconds = static_cast<std::int64_t>(schedule.staggerMinutes) * 60;
    const bool staggering = onStagger && staggerSeconds > 0;
    const std::string currentKey = AgentLib::Policy::GetScheduleKey(schedule);

    std::string text;
    if (Settings* store = settings())
        text = store->get(SettingsType::Agent, QString::fromStdString(configName), QString()).toString().toStdString();

    bool haveRecord = false;
    StoredRecord stored;
    if (!text.empty()) {
        try {
            const json record = Corvanta::Common::parseJson(text);
            const auto readInt = [&record](const char* key) {
                const auto it = record.find(key);
                return it == record.end() ? std::int64_t(0) : Common::jsonInteger<std::int64_t>(*it);
            };
            stored.scheduledTime = readInt("scheduledTime");
            stored.origScheduledTime = readInt("origScheduledTime");
            const auto keyIt = record.find("scheduleKey");
            stored.scheduleKey = keyIt == record.end() ? std::string() : keyIt->get<std::string>();
            VRLOG_INFO("Next Scheduled time for: config[{}], action[{}]' is expected at[{}]", configName, actionName,
                       formatLocalAndUtcTime(stored.scheduledTime));
            haveRecord = stored.scheduledTime != 0;
        } catch (const std::exception&) {
            VRLOG_ERROR("Unable to parse next scheduled time for {}:{}, calculating next schedule time...", configName,
                        actionName);
        }
    }

    std::int64_t result = 0;
    if (!haveRecord) {
        result = computeNextScheduledTime(now, actionName, configName, schedule);
    } else if (stored.scheduleKey != currentKey) {
        // The schedule changed: a stored run, staggered or not, belongs to
        // the old one.
        result = computeNextScheduledTime(now, actionName, configName, schedule);
    } else if (stored.origScheduledTime != 0) {
        if (staggering && now >= stored.scheduledTime && now > stored.origScheduledTime + staggerSeconds) {
            VRLOG_INFO("Missed staggered schedule for {}:{} so that it is outside allowed stagger timeframe {}:{} "
                       "(stagger time: {} minutes)",
                       configName, actionName, stored.origScheduledTime, now, schedule.staggerMinutes);
            const std::int64_t next = computeNextScheduledTime(now, actionName, configName, schedule);
            onStagger(0, 1);
            return next;
        }
        return stored.scheduledTime;
    } else {
        result = stored.scheduledTime;
    }

    // No further run: nothing is due and nothing was missed.
    if (result == 0)
        return 0;

    if (result < now - MissedRunSeconds) {
        VRLOG_INFO("Missed schedule for {}:{} by more than five minutes...", configName, actionName);
        if (makeUpMissed) {
            VRLOG_INFO("Make up missed schedule {}:{} is enabled. Will attempt to run.", configName, actionName);
            return result;
        }
        VRLOG_INFO("Not making up missed schedule {}:{}, will compute next time.", configName, actionName);
        result = computeNextScheduledTime(now, actionName, configName, schedule);
    }

    if (!staggering || now < result)
        return result;
    const std::int64_t delay = staggerDelayMinutes(now, result, schedule.staggerMinutes);
    if (delay == 0)
        return result;
    saveNextScheduledTime(result, actionName, configName, currentKey, delay * 60, true);
    onStagger(delay, 0);
    return now + delay * 60;
}

} // namespace Corvanta::Common::PatchManagement
