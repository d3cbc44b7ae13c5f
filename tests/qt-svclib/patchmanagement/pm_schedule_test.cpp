// Scheduled scan and update times: the stored record, missed runs, make-up,
// staggering and start-up schedules, with an explicit now, a daily schedule
// in UTC, a fixed random source and a replaceable uptime.

#include "qt-svclib/patchmanagement/pm_schedule.h"

#include "support/log_capture.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::GetScheduleKey;
using Corvanta::AgentLib::Policy::ScheduleEx;
using Corvanta::AgentLib::Policy::ScheduleType;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::int64_t Now = 1767258000; // 2026-01-01T09:00:00Z
constexpr std::int64_t Ten = 1767261600; // 2026-01-01T10:00:00Z, the daily run
constexpr char Config[] = "nextOSScanTime";
constexpr char Action[] = "OS Scheduled Scan";

ScheduleEx daily(std::uint64_t staggerMinutes = 0)
{
    ScheduleEx s;
    s.scheduleType = ScheduleType::DAILY;
    s.scheduleHour = 10;
    s.scheduleMinute = 0;
    s.timeZone = "UTC";
    s.staggerMinutes = staggerMinutes;
    return s;
}

class PatchScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScheduleSeams::resetStartupState();
        ScheduleSeams::setRandomSource([this](int low, int high) {
            draws.emplace_back(low, high);
            return low >= high ? 0 : draw;
        });
        ScheduleSeams::setUptimeSource([this] { return uptime; });
    }
    void TearDown() override
    {
        ScheduleSeams::setRandomSource(nullptr);
        ScheduleSeams::setUptimeSource(nullptr);
        ScheduleSeams::resetStartupState();
    }
    void store(const json& record)
    {
        settings.settings().set(SettingsType::Agent, Config, QString::fromStdString(record.dump()));
    }
    void storeText(const std::string& text)
    {
        settings.settings().set(SettingsType::Agent, Config, QString::fromStdString(text));
    }
    std::optional<json> stored()
    {
        if (!settings.settings().contains(SettingsType::Agent, Config))
            return std::nullopt;
        return json::parse(settings.settings().get(SettingsType::Agent, Config).toString().toStdString());
    }
    std::string storedText() { return settings.settings().get(SettingsType::Agent, Config).toString().toStdString(); }

    Corvanta::Test::ScopedSettings settings;
    std::vector<std::pair<int, int>> draws;
    int draw = 7;
    std::uint64_t uptime = 86400;
    std::vector<std::pair<std::int64_t, int>> notes;
    StaggerNotification note = [this](std::int64_t minutes, int kind) { notes.emplace_back(minutes, kind); };
};

} // namespace

TEST_F(PatchScheduleTest, ResolveTable)
{
    const std::string key = GetScheduleKey(daily());
    const std::string key60 = GetScheduleKey(daily(60));
    ScheduleEx eleven = daily(60);
    eleven.scheduleHour = 11;
    const std::string elevenKey = GetScheduleKey(eleven);
    ASSERT_NE(elevenKey, key60);
    ScheduleEx noRun = daily();
    noRun.timeZone = "Not/AZone"; // no run can be computed
    struct Case {
        const char* name;
        ScheduleEx schedule;
        std::optional<std::string> before; // stored text
        bool makeUp;
        bool withNote;
        std::int64_t expected;
        std::optional<json> after; // nullopt: no record
        std::vector<std::pair<std::int64_t, int>> notes;
        const char* line;
        const char* absent;
    };
    const Case cases[] = {
        {"no record: computed and stored", daily(), std::nullopt, false, true, Ten,
         json{{"scheduleKey", key}, {"scheduledTime", Ten}}, {}, "Next Scheduled nextOSScanTime:OS Scheduled Scan time is expected at: ", "Missed"},
        {"changed key: recomputed before the missed test", daily(),
         json{{"scheduleKey", "old"}, {"scheduledTime", Now - 7200}}.dump(), true, true, Ten,
         json{{"scheduleKey", key}, {"scheduledTime", Ten}}, {}, nullptr, "Missed schedule"},
        {"299 s late: due as is", daily(), json{{"scheduleKey", key}, {"scheduledTime", Now - 299}}.dump(), false,
         true, Now - 299, json{{"scheduleKey", key}, {"scheduledTime", Now - 299}}, {}, nullptr, "Missed"},
        {"299 s late, staggered: delayed", daily(60), json{{"scheduleKey", key60}, {"scheduledTime", Now - 299}}.dump(),
         false, true, Now + 7 * 60,
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 299 + 420}, {"origScheduledTime", Now - 299}}, {{7, 0}},
         nullptr, "Missed"},
        {"301 s late without make-up: next run", daily(), json{{"scheduleKey", key}, {"scheduledTime", Now - 301}}.dump(),
         false, true, Ten, json{{"scheduleKey", key}, {"scheduledTime", Ten}}, {},
         "Not making up missed schedule nextOSScanTime:OS Scheduled Scan, will compute next time.", nullptr},
        {"two hours late with make-up: past time, record kept, no delay", daily(60),
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 7200}}.dump(), true, true, Now - 7200,
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 7200}}, {},
         "Make up missed schedule nextOSScanTime:OS Scheduled Scan is enabled. Will attempt to run.", nullptr},
        {"due now, stagger 60", daily(60), json{{"scheduleKey", key60}, {"scheduledTime", Now}}.dump(), false, true,
         Now + 420, json{{"scheduleKey", key60}, {"scheduledTime", Now + 420}, {"origScheduledTime", Now}}, {{7, 0}},
         nullptr, nullptr},
        {"due now, stagger 1: no delay", daily(1), json{{"scheduleKey", GetScheduleKey(daily(1))}, {"scheduledTime", Now}}.dump(),
         false, true, Now, json{{"scheduleKey", GetScheduleKey(daily(1))}, {"scheduledTime", Now}}, {}, nullptr, nullptr},
        {"staggered record still inside its window", daily(60),
         json{{"scheduleKey", key60}, {"scheduledTime", Now + 100}, {"origScheduledTime", Now - 600}}.dump(), false,
         true, Now + 100, json{{"scheduleKey", key60}, {"scheduledTime", Now + 100}, {"origScheduledTime", Now - 600}},
         {}, nullptr, nullptr},
        {"staggered record out of its window", daily(60),
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 100}, {"origScheduledTime", Now - 3601}}.dump(), false,
         true, Ten, json{{"scheduleKey", key60}, {"scheduledTime", Ten}}, {{0, 1}},
         "Missed staggered schedule for nextOSScanTime:OS Scheduled Scan so that it is outside allowed stagger "
         "timeframe 1767254399:1767258000 (stagger time: 60 minutes)",
         nullptr},
        {"staggered record without a callable: returned whatever its age", daily(60),
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 9000}, {"origScheduledTime", Now - 9600}}.dump(), false,
         false, Now - 9000,
         json{{"scheduleKey", key60}, {"scheduledTime", Now - 9000}, {"origScheduledTime", Now - 9600}}, {}, nullptr,
         "Missed"},
        {"staggered record of a changed schedule: recomputed", daily(60),
         json{{"scheduleKey", elevenKey}, {"scheduledTime", Now + 100}, {"origScheduledTime", Now - 600}}.dump(),
         false, true, Ten, json{{"scheduleKey", key60}, {"scheduledTime", Ten}}, {}, nullptr, nullptr},
        {"switched off: record removed", [] { ScheduleEx s = daily(); s.scheduleType = ScheduleType::NONE; return s; }(),
         json{{"scheduleKey", key}, {"scheduledTime", Ten}}.dump(), false, true, 0, std::nullopt, {},
         "Next Scheduled nextOSScanTime:OS Scheduled Scan UNSET.", nullptr},
        {"no further run: 0 without the missed line", noRun, std::nullopt, true, true, 0, std::nullopt, {},
         "UNSET.", "Missed schedule"},
        {"unreadable record: recomputed", daily(), std::string("{not json"), false, true, Ten,
         json{{"scheduleKey", key}, {"scheduledTime", Ten}}, {},
         "Unable to parse next scheduled time for nextOSScanTime:OS Scheduled Scan, calculating next schedule time...",
         nullptr},
        {"record with a text time: recomputed", daily(), json{{"scheduleKey", key}, {"scheduledTime", "x"}}.dump(),
         false, true, Ten, json{{"scheduleKey", key}, {"scheduledTime", Ten}}, {}, "Unable to parse", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.settings().remove(SettingsType::Agent, Config);
        if (c.before)
            storeText(*c.before);
        notes.clear();
        LogCapture log;
        EXPECT_EQ(resolveNextScheduledTime(Now, Action, Config, c.schedule, c.makeUp, c.withNote ? note : nullptr),
                  c.expected);
        EXPECT_EQ(stored(), c.after) << storedText();
        EXPECT_EQ(notes, c.notes);
        if (c.line)
            EXPECT_THAT(log.text(), HasSubstr(c.line));
        if (c.absent)
            EXPECT_THAT(log.text(), Not(HasSubstr(c.absent)));
    }
}

TEST_F(PatchScheduleTest, StaggeredRunIsKeptOnTheNextCalls)
{
    store({{"scheduleKey", GetScheduleKey(daily(60))}, {"scheduledTime", Now}});
    draw = 60;
    EXPECT_EQ(resolveNextScheduledTime(Now, Action, Config, daily(60), false, note), Now + 3600);
    EXPECT_EQ(draws, (std::vector<std::pair<int, int>>{{1, 60}}));
    EXPECT_EQ(resolveNextScheduledTime(Now + 60, Action, Config, daily(60), false, note), Now + 3600);
    EXPECT_EQ(resolveNextScheduledTime(Now + 3600, Action, Config, daily(60), false, note), Now + 3600);
    EXPECT_EQ(draws.size(), 1u);
    EXPECT_EQ(notes, (std::vector<std::pair<std::int64_t, int>>{{60, 0}}));
}

TEST_F(PatchScheduleTest, StaggerDelayWindow)
{
    const struct {
        std::int64_t now;
        std::int64_t run;
        std::uint64_t stagger;
        std::int64_t expected;
        std::vector<std::pair<int, int>> draws;
    } cases[] = {
        {Now, Now, 60, 7, {{1, 60}}},
        {Now + 1800, Now, 60, 7, {{1, 30}}},
        {Now + 3541, Now, 60, 0, {}},   // 59 s left
        {Now - 1, Now, 60, 0, {}},      // not due yet
        {Now, Now, 1, 0, {{1, 1}}},     // one whole minute: no delay
        {Now + 3540, Now, 60, 0, {{1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now - Now);
        draws.clear();
        EXPECT_EQ(staggerDelayMinutes(c.now, c.run, c.stagger), c.expected);
        EXPECT_EQ(draws, c.draws);
    }
}

TEST_F(PatchScheduleTest, StartupSchedules)
{
    ScheduleEx startup;
    startup.scheduleType = ScheduleType::ON_SYSTEM_STARTUP;

    // First process after a reboot, up 10 minutes: once per name.
    uptime = 600;
    EXPECT_EQ(resolveNextScheduledTime(Now, Action, "a", startup, false, note), Now);
    EXPECT_EQ(resolveNextScheduledTime(Now + 60, Action, "a", startup, false, note), 0);
    EXPECT_EQ(computeNextScheduledTime(Now, Action, "b", startup), Now);
    EXPECT_EQ(settings.settings().get(SettingsType::Agent, "LastSystemStartupCheck").toLongLong(), Now);
    EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "a"));

    // Another agent process before the next reboot.
    ScheduleSeams::resetStartupState();
    EXPECT_EQ(resolveNextScheduledTime(Now + 120, Action, "c", startup, false, note), 0);

    // After a new reboot, up 20 minutes: outside the window.
    ScheduleSeams::resetStartupState();
    uptime = 1200;
    LogCapture log;
    EXPECT_EQ(resolveNextScheduledTime(Now + 7200, Action, "a", startup, false, note), 0);
    EXPECT_THAT(log.text(), HasSubstr("Failed to schedule on system startup, system has been up for more than 15 min"));

    // An uptime that cannot be read is no start-up.
    ScheduleSeams::resetStartupState();
    settings.settings().remove(SettingsType::Agent, "LastSystemStartupCheck");
    uptime = 0;
    EXPECT_FALSE(isNewSystemStartup(Now + 9000));
    EXPECT_EQ(resolveNextScheduledTime(Now + 9000, Action, "a", startup, false, note), 0);
    EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "LastSystemStartupCheck"));
}

TEST_F(PatchScheduleTest, TimeTexts)
{
    Corvanta::Test::ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(formatLocalAndUtcTime(0), "none");
    EXPECT_EQ(formatLocalAndUtcTime(-5), "none");
    EXPECT_EQ(formatLocalAndUtcTime(Now), "2026-01-01T10:00:00Z-Local, 2026-01-01T09:00:00Z-UTC");
}
