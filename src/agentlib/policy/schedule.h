#pragma once
// Policy schedules: the enumerations and their names, the schedule record
// with its next-run computation, and the key that identifies a schedule's
// timing settings. A schedule is written in the wall clock of its own time
// zone; the computation converts "now" into that zone, works on calendar
// fields there and converts the result back to seconds since the epoch.
//
// All functions here are pure computations apart from logging, distress
// signals and the zone conversion service, and may run on any thread.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Policy {

// ---- Enumerations -----------------------------------------------------------

enum class ScheduleType : std::int32_t {
    UNKNOWN = 0,
    HOURLY = 1,
    DAILY = 2,
    WEEKLY = 3,
    MONTHLY = 4,
    YEARLY = 5,
    RUN_ONCE = 6,
    RUN_IMMEDIATELY = 7,
    NONE = 8, // also named "NO_SCHEDULE"
    MONTHLY_WEEKNUMBER = 9,
    INTERVAL = 10,
    ON_SYSTEM_STARTUP = 11, // also named "STARTUP"
    ON_USER_LOGIN = 12,
    CUSTOM = 13,
};

// Sunday is 0, as in the C library's broken-down time.
enum WeekDay : std::int64_t { SUN = 0, MON, TUE, WED, THU, FRI, SAT, ALL = 7, WEEKDAY_UNKNOWN = 8 };

enum Month : std::int32_t { JAN = 1, FEB, MAR, APR, MAY, JUN, JUL, AUG, SEP, OCT, NOV, DEC };

// 1..5 the first to fifth week, 6 the last week, 0 not valid.
using WeekOfMonth = std::int32_t;
inline constexpr WeekOfMonth LastWeekOfMonth = 6;

// The first pair whose name equals the text (exact); UNKNOWN when none does.
ScheduleType scheduleTypeFromString(const std::string& text);
// The first name of the value; "UNKNOWN" outside the table.
std::string scheduleTypeName(ScheduleType type);
// "SUN".."SAT" 0..6 or "ALL" 7; anything else (also "WEEKDAY_UNKNOWN") 8.
void weekdayFromString(const std::string& text, WeekDay& out);
// The index of the text among the nine names; otherwise `current`.
WeekDay weekDayFromName(const std::string& text, WeekDay current);
// The name of 0..8; "UNKNOWN" otherwise.
std::string weekDayName(WeekDay day);
// 1..12 for "JAN".."DEC"; 12 for any other text.
Month monthFromName(const std::string& text);
// "JAN".."DEC" for 1..12; "UNKNOWN" otherwise.
std::string monthName(Month month);
// Seven entries: ALL; other non-empty lists: the first entry; empty: SAT.
void weekDaysToSingleDay(const std::vector<std::string>& days, WeekDay& out);
void weekDaysToSingleDay(const std::vector<WeekDay>& days, WeekDay& out);
// "MON,WED"; empty for an empty list.
std::string weekDayListText(const std::vector<WeekDay>& days);
std::string monthListText(const std::vector<Month>& months);

enum class RebootAction : std::int32_t { REBOOTACTION_UNKNOWN = 0, NONE, PROMPT, NOTIFY, AUTOREBOOT };
enum class RebootConfigType : std::int32_t { NO_REBOOT_SCHEDULED = 0, LOGGEDIN_USER, LOGGEDOUT_USER, NO_REBOOT_CONFIGURED };
enum class AutoRebootAction : std::int32_t { AUTOREBOOTACTION_UNKNOWN = 0, IMMEDIATELY, ONSCHEDULE, DONOTREBOOT };
enum class ScheduledRebootType : std::int32_t { NONE_SCHEDULED = 0, AUTOWITHUSER, AUTONOUSER, PROMPT_NOTIFY, ROLLBACK };

// Names of the values; "UNKNOWN" outside the tables.
std::string rebootActionName(RebootAction value);
std::string rebootConfigTypeName(RebootConfigType value);
std::string autoRebootActionName(AutoRebootAction value);
std::string scheduledRebootTypeName(ScheduledRebootType value);
// The value named exactly so (case-sensitive); `fallback` when none is.
RebootAction rebootActionFromName(const std::string& text, RebootAction fallback);
RebootConfigType rebootConfigTypeFromName(const std::string& text, RebootConfigType fallback);
AutoRebootAction autoRebootActionFromName(const std::string& text, AutoRebootAction fallback);
ScheduledRebootType scheduledRebootTypeFromName(const std::string& text, ScheduledRebootType fallback);

// ---- Schedule record --------------------------------------------------------

struct ScheduleEx {
    std::int32_t scheduleHour = 0;
    std::int32_t scheduleMinute = 0;
    std::int32_t dayOfMonth = -1; // MONTHLY: 1..31, 0 the last day
    std::int32_t month = 0;       // stored and written, not used by the computation
    std::int32_t scheduleAfterDays = 0;
    WeekOfMonth weekNumber = 0;
    std::vector<Month> months;
    std::int32_t scheduleDuration = 0;
    std::vector<WeekDay> weekDays;
    WeekDay weekDay = WEEKDAY_UNKNOWN;
    std::string timeZone = "_Local";
    ScheduleType scheduleType = ScheduleType::UNKNOWN;
    std::uint64_t staggerMinutes = 0;
};

// The action-set schedule of the scripting worker. The readers fill the
// named timing fields; the first three fields are the scheduler's own.
struct Schedule {
    std::int64_t lastRun = 0;
    std::int64_t nextRun = 0;
    ScheduleType scheduleType = ScheduleType::UNKNOWN;
    std::string timeZone = "_Local";
    std::int32_t repeat = 1;
    std::int32_t scheduleMinute = -1;
    std::int32_t scheduleHour = -1;
    std::vector<WeekDay> weekDays;
    std::int32_t dayOfMonth = -1;
    std::int32_t month = -1;
};

// The next run in seconds since the epoch, for `now` less `lookBackSeconds`.
// 0 means no run: NONE, a CUSTOM schedule without a match in three years, a
// time zone that cannot be used, or a run time that cannot be converted back.
// `noShift` turns off the one-hour move out of a daylight-saving gap or
// overlap. An INTERVAL result is never earlier than now.
std::int64_t GetNextScheduleTime(const ScheduleEx& schedule, std::int64_t now, std::int64_t lookBackSeconds,
                                 bool noShift);

// A decimal text that is equal for schedules with equal timing settings.
std::string GetScheduleKey(const ScheduleEx& schedule);
// The 64-bit hash under the key.
std::uint64_t scheduleKeyHash(const std::string& text);

// Calendar helpers on broken-down times (month 0..11, year since 1900).
// Finds the n-th (0 counts as 1) weekday `weekDay` from day 1 of the month,
// keeping the time of day; a date past the month's end is carried into the
// next month. False when the calendar functions fail.
bool GetNthWeekdayOfMonth(WeekOfMonth weekOfMonth, WeekDay weekDay, int month, int year, std::tm& time);
// Day 0: the last day of the date's month. Otherwise moves on to the first
// month, from the date's own, in which `day` is neither before the date's
// day nor past the month's end, and sets the day.
void MoveToDayOfMonth(std::tm& date, int day);
void MoveToFirstOfNextMonth(std::tm& date);

} // namespace Corvanta::AgentLib::Policy
