#include "agentlib/policy/schedule.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/timeconversion.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_tz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace Corvanta::AgentLib::Policy;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedDistress;
using ::testing::HasSubstr;

namespace {

std::int64_t utc(const char* iso) { return CommonUtils::isoUtcToEpoch(iso); }

ScheduleEx make(ScheduleType type, int hour, int minute, const std::function<void(ScheduleEx&)>& more = {})
{
    ScheduleEx s;
    s.scheduleType = type;
    s.scheduleHour = hour;
    s.scheduleMinute = minute;
    s.timeZone = "Etc/UTC";
    if (more)
        more(s);
    return s;
}

// Debug lines of the computation are part of what the cases check.
class VerboseLog {
public:
    // The test log is set up first: setting it up resets the switch.
    VerboseLog() : was_((Corvanta::Test::LogCapture(), AgentLogger::instance().verbose()))
    {
        AgentLogger::instance().setVerbose(true);
    }
    ~VerboseLog() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

} // namespace

TEST(Schedule, NextRunTable)
{
    struct Case {
        const char* name;
        ScheduleEx schedule;
        const char* now; // UTC
        std::int64_t expected;
        bool noShift = false;
        std::string logNeedle = {};
        std::string distressCode = {};
        std::string distressMessage = {};
    };
    const std::vector<Case> cases = {
        {"daily in the current minute goes to tomorrow", make(ScheduleType::DAILY, 10, 30), "2024-04-11T10:30:05Z",
         utc("2024-04-12T10:30:00Z"), false,
         "The DAILY schedule should trigger at 10:30, which is the current time, but we only consider it if scheduling "
         "before that minute."},
        {"daily a second before", make(ScheduleType::DAILY, 10, 30), "2024-04-11T10:29:59Z",
         utc("2024-04-11T10:30:00Z")},
        {"daily on the last day of the year", make(ScheduleType::DAILY, 1, 0), "2024-12-31T02:00:00Z",
         utc("2025-01-01T01:00:00Z")},
        {"weekly Monday and Thursday, Thursday after the time",
         make(ScheduleType::WEEKLY, 8, 0, [](ScheduleEx& s) { s.weekDays = {MON, THU}; }), "2024-04-11T09:00:00Z",
         utc("2024-04-15T08:00:00Z"), false, "Calculating next scheduled time for type Weekly"},
        {"weekly Monday and Thursday, Thursday before the time",
         make(ScheduleType::WEEKLY, 10, 0, [](ScheduleEx& s) { s.weekDays = {MON, THU}; }), "2024-04-11T09:00:00Z",
         utc("2024-04-11T10:00:00Z")},
        {"weekly without a list uses the single day",
         make(ScheduleType::WEEKLY, 10, 0, [](ScheduleEx& s) { s.weekDay = FRI; }), "2024-04-11T09:00:00Z",
         utc("2024-04-12T10:00:00Z")},
        {"weekly on the same day after the time waits a week",
         make(ScheduleType::WEEKLY, 8, 0, [](ScheduleEx& s) { s.weekDay = THU; }), "2024-04-11T09:00:00Z",
         utc("2024-04-18T08:00:00Z")},
        {"weekly ALL runs daily",
         make(ScheduleType::WEEKLY, 8, 0, [](ScheduleEx& s) { s.weekDay = ALL; s.weekDays = {MON}; }),
         "2024-04-11T09:00:00Z", utc("2024-04-12T08:00:00Z")},
        {"unknown kind is weekly",
         make(ScheduleType::UNKNOWN, 10, 0, [](ScheduleEx& s) { s.weekDays = {SAT}; }), "2024-04-11T09:00:00Z",
         utc("2024-04-13T10:00:00Z"), false,
         "Scheduling action using legacy mode, we have an unknown schedule we are honoring."},
        {"monthly 31 in April goes to 31 May",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 31; }), "2024-04-15T12:00:00Z",
         utc("2024-05-31T12:00:00Z"), false, "Calculating monthly schedule Day : 31"},
        {"monthly 0 is the last day", make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 0; }),
         "2024-04-15T11:00:00Z", utc("2024-04-30T12:00:00Z")},
        {"monthly 0 after the time on the last day",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 0; }), "2024-04-30T12:00:01Z",
         utc("2024-05-31T12:00:00Z")},
        {"monthly -1 is refused",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = -1; }), "2024-04-15T13:00:00Z", 0,
         false, "Schedule not used", "FAILURE_TO_SCHEDULE_ACTION", "Day of month can't be outside range [0,31] got: -1"},
        {"monthly 32 is refused",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 32; }), "2024-04-15T11:00:00Z", 0,
         false, "", "FAILURE_TO_SCHEDULE_ACTION", "Day of month can't be outside range [0,31] got: 32"},
        {"daily hour 24 is refused", make(ScheduleType::DAILY, 24, 0), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Hour can't be outside range [0,23] got: 24"},
        {"daily hour 99 is refused", make(ScheduleType::DAILY, 99, 0), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Hour can't be outside range [0,23] got: 99"},
        {"daily hour -1 is refused", make(ScheduleType::DAILY, -1, 0), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Hour can't be outside range [0,23] got: -1"},
        {"daily minute 60 is refused", make(ScheduleType::DAILY, 10, 60), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Minute can't be outside range [0,59] got: 60"},
        {"daily minute -5 is refused", make(ScheduleType::DAILY, 10, -5), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Minute can't be outside range [0,59] got: -5"},
        {"hourly minute 99 is refused", make(ScheduleType::HOURLY, 0, 99), "2024-04-15T11:00:00Z", 0, false, "",
         "FAILURE_TO_SCHEDULE_ACTION", "Minute can't be outside range [0,59] got: 99"},
        {"weekly hour 99 is refused", make(ScheduleType::WEEKLY, 99, 0, [](ScheduleEx& s) { s.weekDays = {MON}; }),
         "2024-04-15T11:00:00Z", 0, false, "", "FAILURE_TO_SCHEDULE_ACTION", "Hour can't be outside range [0,23]"},
        {"interval of minus one hour is refused", make(ScheduleType::INTERVAL, -1, 0), "2024-04-15T11:00:00Z", 0,
         false, "", "FAILURE_TO_SCHEDULE_ACTION", "interval hours can't be negative, got: -1"},
        {"daily 23:59 is in range", make(ScheduleType::DAILY, 23, 59), "2024-04-15T23:59:30Z",
         utc("2024-04-16T23:59:00Z")},
        {"monthly on the day before the time",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 15; }), "2024-04-15T11:00:00Z",
         utc("2024-04-15T12:00:00Z")},
        {"monthly on the day after the time",
         make(ScheduleType::MONTHLY, 12, 0, [](ScheduleEx& s) { s.dayOfMonth = 15; }), "2024-04-15T13:00:00Z",
         utc("2024-05-15T12:00:00Z")},
        {"custom last Tuesday",
         make(ScheduleType::CUSTOM, 9, 0, [](ScheduleEx& s) { s.weekNumber = 6; s.weekDays = {TUE}; }),
         "2024-04-11T10:00:00Z", utc("2024-04-30T09:00:00Z"), false,
         "No month is configured for this schedule, assuming they are all valid."},
        {"custom day after the second Tuesday",
         make(ScheduleType::CUSTOM, 9, 0,
              [](ScheduleEx& s) { s.weekNumber = 2; s.weekDays = {TUE}; s.scheduleAfterDays = 1; }),
         "2024-04-11T10:00:00Z", utc("2024-05-15T09:00:00Z")},
        {"custom day after the last Tuesday falls into a month not listed",
         make(ScheduleType::CUSTOM, 9, 0,
              [](ScheduleEx& s) {
                  s.weekNumber = 6;
                  s.weekDays = {TUE};
                  s.scheduleAfterDays = 1;
                  s.months = {APR};
              }),
         "2024-04-11T10:00:00Z", utc("2024-05-01T09:00:00Z")},
        {"custom week 0 never matches", make(ScheduleType::CUSTOM, 9, 0), "2024-04-11T10:00:00Z", 0, false,
         "Custom schedule didn't find a valid date up till 3 years"},
        {"custom week beyond any month never matches",
         make(ScheduleType::CUSTOM, 9, 0, [](ScheduleEx& s) { s.weekNumber = 1904414259; s.weekDays = {TUE}; }),
         "2024-04-11T10:00:00Z", 0, false, "Custom schedule didn't find a valid date up till 3 years"},
        {"custom days after beyond the calendar: no run",
         make(ScheduleType::CUSTOM, 9, 0, [](ScheduleEx& s) { s.weekNumber = 1; s.scheduleAfterDays = 2000000000; }),
         "2024-04-11T10:00:00Z", 0, false, "", "FAILURE_TO_SCHEDULE_ACTION", "Failure to schedule action. Error:["},
        {"custom December in January",
         make(ScheduleType::CUSTOM, 9, 0, [](ScheduleEx& s) { s.weekNumber = 1; s.months = {DEC}; }),
         "2024-01-10T10:00:00Z", utc("2024-12-01T09:00:00Z"), false, "Months: DEC"},
        {"custom January in March",
         make(ScheduleType::CUSTOM, 9, 0, [](ScheduleEx& s) { s.weekNumber = 1; s.months = {JAN}; }),
         "2024-03-10T10:00:00Z", utc("2025-01-01T09:00:00Z")},
        {"month week 5 skips to a month that has a fifth Thursday",
         make(ScheduleType::MONTHLY_WEEKNUMBER, 9, 0, [](ScheduleEx& s) { s.weekNumber = 5; s.weekDay = THU; }),
         "2024-04-11T10:00:37Z", utc("2024-05-30T09:00:37Z"), false, "Need to schedule for next month"},
        {"month week 6 never matches and keeps the last attempt",
         make(ScheduleType::MONTHLY_WEEKNUMBER, 9, 0, [](ScheduleEx& s) { s.weekNumber = 6; s.weekDay = THU; }),
         "2024-04-11T10:00:37Z", utc("2025-05-08T09:00:37Z")},
        {"month week 0 counts as the first week",
         make(ScheduleType::MONTHLY_WEEKNUMBER, 9, 0, [](ScheduleEx& s) { s.weekNumber = 0; s.weekDay = MON; }),
         "2024-04-11T10:00:00Z", utc("2024-05-06T09:00:00Z")},
        {"spring-forward gap moves one hour",
         make(ScheduleType::DAILY, 2, 30, [](ScheduleEx& s) { s.timeZone = "America/New_York"; }),
         "2024-03-10T06:00:00Z", utc("2024-03-10T07:30:00Z"), false, "Non-existent time detected: "},
        {"fall-back overlap moves one hour",
         make(ScheduleType::DAILY, 1, 30, [](ScheduleEx& s) { s.timeZone = "America/New_York"; }),
         "2024-11-03T04:30:00Z", utc("2024-11-03T07:30:00Z"), false, "Ambiguous time detected: "},
        {"gap without the shift fails twice: no run",
         make(ScheduleType::DAILY, 2, 30, [](ScheduleEx& s) { s.timeZone = "America/New_York"; }),
         "2024-03-10T06:00:00Z", 0, true, "", "FAILURE_TO_SCHEDULE_ACTION", "Failure to schedule action. Error:["},
        {"interval in the past moves to the next hour", make(ScheduleType::INTERVAL, 0, 15), "2024-04-11T10:40:00Z",
         utc("2024-04-11T11:15:00Z")},
        {"interval later in the hour", make(ScheduleType::INTERVAL, 0, 50), "2024-04-11T10:40:00Z",
         utc("2024-04-11T10:50:00Z")},
        {"interval two hours on", make(ScheduleType::INTERVAL, 2, 15), "2024-04-11T10:40:00Z",
         utc("2024-04-11T12:15:00Z")},
        {"none", make(ScheduleType::NONE, 10, 0, [](ScheduleEx& s) { s.timeZone = "Mars/Base"; }),
         "2024-04-11T10:40:00Z", 0, false, "Scheduling action using NONE mode, returning 0."},
        {"unknown zone: no run", make(ScheduleType::DAILY, 10, 0, [](ScheduleEx& s) { s.timeZone = "Mars/Base"; }),
         "2024-04-11T09:00:00Z", 0, false, "", "BAD_SCHEDULE_CONFIG", "Time zone of the schedule cannot be used"},
        {"other zone", make(ScheduleType::DAILY, 10, 30, [](ScheduleEx& s) { s.timeZone = "Asia/Tokyo"; }),
         "2024-04-11T00:00:00Z", utc("2024-04-11T01:30:00Z")},
    };
    VerboseLog verbose;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDistress distress;
        LogCapture log;
        EXPECT_EQ(GetNextScheduleTime(c.schedule, utc(c.now), 0, c.noShift), c.expected)
            << CommonUtils::isoUtcTime(GetNextScheduleTime(c.schedule, utc(c.now), 0, c.noShift));
        if (!c.logNeedle.empty())
            EXPECT_THAT(log.text(), HasSubstr(c.logNeedle));
        if (c.distressCode.empty()) {
            EXPECT_TRUE(distress->codes().empty()) << distress->codes().front();
        } else {
            ASSERT_FALSE(distress->captures().empty());
            EXPECT_EQ(distress->captures()[0].code, c.distressCode);
            EXPECT_THAT(distress->captures()[0].message, HasSubstr(c.distressMessage));
        }
    }
}

TEST(Schedule, ACustomSearchOverCenturiesWritesAFewLines)
{
    // Days after the date reach far back, so the search walks centuries of
    // days and months; what it says of the schedule is said once.
    struct Case {
        const char* name;
        std::function<void(ScheduleEx&)> set;
    };
    const Case cases[] = {
        {"no week", [](ScheduleEx& s) { s.weekNumber = 0; }},
        {"last week, no month, a week day that never comes",
         [](ScheduleEx& s) { s.weekNumber = LastWeekOfMonth; s.weekDays = {TUE}; s.months = {FEB}; s.scheduleHour = 99; }},
        {"no month, week beyond any month", [](ScheduleEx& s) { s.weekNumber = 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto schedule = make(ScheduleType::CUSTOM, 9, 0, [&c](ScheduleEx& s) {
            s.scheduleAfterDays = 224570;
            c.set(s);
        });
        LogCapture log;
        GetNextScheduleTime(schedule, utc("2024-04-11T10:00:00Z"), 0, false);
        const std::string text = log.text();
        EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 20) << text.substr(0, 2000);
    }
}

TEST(Schedule, LookBackAndTheMachineZone)
{
    // The look-back is taken off now before anything else.
    const auto daily = make(ScheduleType::DAILY, 10, 30);
    EXPECT_EQ(GetNextScheduleTime(daily, utc("2024-04-11T10:30:30Z"), 60, false), utc("2024-04-11T10:30:00Z"));

    Corvanta::Test::ScopedTz tz("Asia/Tokyo");
    VemraAgentCommon::TimeConversion::resetForTesting();
    auto local = daily;
    local.timeZone = "_Local";
    EXPECT_EQ(GetNextScheduleTime(local, utc("2024-04-11T00:00:00Z"), 0, false), utc("2024-04-11T01:30:00Z"));
    VemraAgentCommon::TimeConversion::resetForTesting();
}

TEST(Schedule, CalendarHelpers)
{
    std::tm t{};
    t.tm_year = 124, t.tm_mon = 3, t.tm_mday = 15; // 15 April 2024
    MoveToDayOfMonth(t, 31);
    EXPECT_EQ(std::make_pair(t.tm_mon, t.tm_mday), std::make_pair(4, 31));
    t.tm_mon = 0, t.tm_mday = 31;
    MoveToDayOfMonth(t, 30); // 30 is before the 31st: next month that has it is March
    EXPECT_EQ(std::make_pair(t.tm_mon, t.tm_mday), std::make_pair(2, 30));
    t.tm_mon = 1, t.tm_mday = 3;
    MoveToDayOfMonth(t, 0); // leap February
    EXPECT_EQ(t.tm_mday, 29);
    t.tm_mon = 11, t.tm_mday = 9;
    MoveToFirstOfNextMonth(t);
    EXPECT_EQ(std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday), std::make_tuple(125, 0, 1));

    std::tm n{};
    n.tm_hour = 7, n.tm_min = 5, n.tm_sec = 9;
    ASSERT_TRUE(GetNthWeekdayOfMonth(2, TUE, 3, 124, n)); // second Tuesday of April 2024
    EXPECT_EQ(std::make_tuple(n.tm_mon, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec), std::make_tuple(3, 9, 7, 5, 9));
    ASSERT_TRUE(GetNthWeekdayOfMonth(5, THU, 3, 124, n)); // carried into May
    EXPECT_EQ(std::make_pair(n.tm_mon, n.tm_mday), std::make_pair(4, 2));
}

TEST(Schedule, KeyHash)
{
    EXPECT_EQ(scheduleKeyHash("abc"), 6420922261882292859ULL);
    const ScheduleEx base;
    // Each piece is formatted "{:2}"; WEEKDAY_UNKNOWN is written as -1.
    EXPECT_EQ(GetScheduleKey(base), std::to_string(scheduleKeyHash(" 0 0-1 0 0-1_Local 0 0")));

    const std::string key = GetScheduleKey(base);
    const std::vector<std::pair<const char*, std::function<void(ScheduleEx&)>>> changes = {
        {"hour", [](ScheduleEx& s) { s.scheduleHour = 1; }},
        {"minute", [](ScheduleEx& s) { s.scheduleMinute = 1; }},
        {"day of month", [](ScheduleEx& s) { s.dayOfMonth = 1; }},
        {"week number", [](ScheduleEx& s) { s.weekNumber = 1; }},
        {"duration", [](ScheduleEx& s) { s.scheduleDuration = 1; }},
        {"week day", [](ScheduleEx& s) { s.weekDay = SUN; }},
        {"zone", [](ScheduleEx& s) { s.timeZone = "UTC"; }},
        {"type", [](ScheduleEx& s) { s.scheduleType = ScheduleType::DAILY; }},
        {"after days", [](ScheduleEx& s) { s.scheduleAfterDays = 1; }},
        {"week day list", [](ScheduleEx& s) { s.weekDays = {MON}; }},
        {"month list", [](ScheduleEx& s) { s.months = {JAN}; }},
    };
    for (const auto& [name, change] : changes) {
        ScheduleEx s;
        change(s);
        EXPECT_NE(GetScheduleKey(s), key) << name;
    }
    ScheduleEx same;
    same.month = 7;
    same.staggerMinutes = 30;
    EXPECT_EQ(GetScheduleKey(same), key);
    ScheduleEx a, b;
    a.weekDays = {MON, TUE};
    b.weekDays = {TUE, MON};
    EXPECT_NE(GetScheduleKey(a), GetScheduleKey(b));
}

TEST(Schedule, EnumerationNames)
{
    struct Row {
        std::string what;
        std::string got;
        std::string expected;
    };
    WeekDay day = MON;
    const auto wdFromString = [&](const std::string& text) {
        WeekDay out = MON;
        weekdayFromString(text, out);
        return std::to_string(out);
    };
    const auto single = [](std::vector<std::string> days) {
        WeekDay out = MON;
        weekDaysToSingleDay(days, out);
        return std::to_string(out);
    };
    const std::vector<Row> rows = {
        {"type NONE", std::to_string(int(scheduleTypeFromString("NONE"))), "8"},
        {"type NO_SCHEDULE", std::to_string(int(scheduleTypeFromString("NO_SCHEDULE"))), "8"},
        {"name 8", scheduleTypeName(ScheduleType::NONE), "NO_SCHEDULE"},
        {"type STARTUP", std::to_string(int(scheduleTypeFromString("STARTUP"))), "11"},
        {"name 11", scheduleTypeName(ScheduleType::ON_SYSTEM_STARTUP), "ON_SYSTEM_STARTUP"},
        {"type weekly", std::to_string(int(scheduleTypeFromString("weekly"))), "0"},
        {"name 14", scheduleTypeName(static_cast<ScheduleType>(14)), "UNKNOWN"},
        {"weekdayFromString WEEKDAY_UNKNOWN", wdFromString("WEEKDAY_UNKNOWN"), "8"},
        {"weekdayFromString ALL", wdFromString("ALL"), "7"},
        {"weekdayFromString empty", wdFromString(""), "8"},
        {"weekdayFromString SUN", wdFromString("SUN"), "0"},
        {"weekDayFromName WEEKDAY_UNKNOWN", std::to_string(weekDayFromName("WEEKDAY_UNKNOWN", day)), "8"},
        {"weekDayFromName other keeps", std::to_string(weekDayFromName("mon", day)), "1"},
        {"month jan", std::to_string(monthFromName("jan")), "12"},
        {"month JUL", std::to_string(monthFromName("JUL")), "7"},
        {"single of seven", single({"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}), "7"},
        {"single of TUE THU", single({"TUE", "THU"}), "2"},
        {"single of none", single({}), "6"},
        {"single of eight", single({"WED", "MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"}), "3"},
        {"weekDayName 9", weekDayName(static_cast<WeekDay>(9)), "UNKNOWN"},
        {"monthName 0", monthName(static_cast<Month>(0)), "UNKNOWN"},
        {"list empty", weekDayListText({}), ""},
        {"list SUN", weekDayListText({SUN}), "SUN"},
        {"list MON WED", weekDayListText({MON, WED}), "MON,WED"},
        {"months", monthListText({JAN, JUL}), "JAN,JUL"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.got, row.expected) << row.what;
}

TEST(Schedule, RebootNames)
{
    struct Row {
        std::string what;
        std::string got;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"auto 2", autoRebootActionName(AutoRebootAction::ONSCHEDULE), "ONSCHEDULE"},
        {"auto -1", autoRebootActionName(static_cast<AutoRebootAction>(-1)), "UNKNOWN"},
        {"auto 4", autoRebootActionName(static_cast<AutoRebootAction>(4)), "UNKNOWN"},
        {"scheduled 4", scheduledRebootTypeName(ScheduledRebootType::ROLLBACK), "ROLLBACK"},
        {"scheduled 5", scheduledRebootTypeName(static_cast<ScheduledRebootType>(5)), "UNKNOWN"},
        {"config 3", rebootConfigTypeName(RebootConfigType::NO_REBOOT_CONFIGURED), "NO_REBOOT_CONFIGURED"},
        {"action 4", rebootActionName(RebootAction::AUTOREBOOT), "AUTOREBOOT"},
        {"from prompt", std::to_string(int(rebootActionFromName("prompt", RebootAction::REBOOTACTION_UNKNOWN))), "0"},
        {"from PROMPT", std::to_string(int(rebootActionFromName("PROMPT", RebootAction::REBOOTACTION_UNKNOWN))), "2"},
        {"from unknown keeps default",
         std::to_string(int(autoRebootActionFromName("X", AutoRebootAction::DONOTREBOOT))), "3"},
        {"config from name",
         std::to_string(int(rebootConfigTypeFromName("LOGGEDOUT_USER", RebootConfigType::NO_REBOOT_SCHEDULED))), "2"},
        {"scheduled from name",
         std::to_string(int(scheduledRebootTypeFromName("AUTONOUSER", ScheduledRebootType::NONE_SCHEDULED))), "2"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.got, row.expected) << row.what;
}
