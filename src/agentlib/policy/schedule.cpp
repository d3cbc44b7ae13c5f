#include "agentlib/policy/schedule.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distresscodes.h"
#include "agent-common/timeconversion.h"
#include "logging/vr_log.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace Corvanta::AgentLib::Policy {

namespace {

struct TypeName {
    std::string_view name;
    ScheduleType type;
};

constexpr TypeName kScheduleTypeNames[] = {
    {"UNKNOWN", ScheduleType::UNKNOWN},
    {"HOURLY", ScheduleType::HOURLY},
    {"DAILY", ScheduleType::DAILY},
    {"WEEKLY", ScheduleType::WEEKLY},
    {"MONTHLY", ScheduleType::MONTHLY},
    {"YEARLY", ScheduleType::YEARLY},
    {"RUN_ONCE", ScheduleType::RUN_ONCE},
    {"RUN_IMMEDIATELY", ScheduleType::RUN_IMMEDIATELY},
    {"NO_SCHEDULE", ScheduleType::NONE},
    {"NONE", ScheduleType::NONE},
    {"MONTHLY_WEEKNUMBER", ScheduleType::MONTHLY_WEEKNUMBER},
    {"INTERVAL", ScheduleType::INTERVAL},
    {"ON_SYSTEM_STARTUP", ScheduleType::ON_SYSTEM_STARTUP},
    {"STARTUP", ScheduleType::ON_SYSTEM_STARTUP},
    {"ON_USER_LOGIN", ScheduleType::ON_USER_LOGIN},
    {"CUSTOM", ScheduleType::CUSTOM},
};

constexpr std::array<std::string_view, 9> kWeekDayNames = {"SUN", "MON", "TUE", "WED", "THU",
                                                           "FRI", "SAT", "ALL", "WEEKDAY_UNKNOWN"};
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

constexpr std::array<std::string_view, 5> kRebootActionNames = {"REBOOTACTION_UNKNOWN", "NONE", "PROMPT", "NOTIFY",
                                                                "AUTOREBOOT"};
constexpr std::array<std::string_view, 4> kRebootConfigTypeNames = {"NO_REBOOT_SCHEDULED", "LOGGEDIN_USER",
                                                                    "LOGGEDOUT_USER", "NO_REBOOT_CONFIGURED"};
constexpr std::array<std::string_view, 4> kAutoRebootActionNames = {"AUTOREBOOTACTION_UNKNOWN", "IMMEDIATELY",
                                                                    "ONSCHEDULE", "DONOTREBOOT"};
constexpr std::array<std::string_view, 5> kScheduledRebootTypeNames = {"NONE_SCHEDULED", "AUTOWITHUSER", "AUTONOUSER",
                                                                       "PROMPT_NOTIFY", "ROLLBACK"};

template <std::size_t N>
std::string nameAt(const std::array<std::string_view, N>& names, std::int64_t value)
{
    if (value < 0 || value >= static_cast<std::int64_t>(N))
        return "UNKNOWN";
    return std::string(names[static_cast<std::size_t>(value)]);
}

template <typename E, std::size_t N>
E valueNamed(const std::array<std::string_view, N>& names, const std::string& text, E fallback)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return static_cast<E>(i);
    }
    return fallback;
}

} // namespace

ScheduleType scheduleTypeFromString(const std::string& text)
{
    for (const auto& row : kScheduleTypeNames) {
        if (row.name == text)
            return row.type;
    }
    return ScheduleType::UNKNOWN;
}

std::string scheduleTypeName(ScheduleType type)
{
    for (const auto& row : kScheduleTypeNames) {
        if (row.type == type)
            return std::string(row.name);
    }
    return "UNKNOWN";
}

void weekdayFromString(const std::string& text, WeekDay& out)
{
    out = WEEKDAY_UNKNOWN;
    for (std::size_t i = 0; i <= ALL; ++i) {
        if (kWeekDayNames[i] == text) {
            out = static_cast<WeekDay>(i);
            return;
        }
    }
}

WeekDay weekDayFromName(const std::string& text, WeekDay current)
{
    return valueNamed<WeekDay>(kWeekDayNames, text, current);
}

std::string weekDayName(WeekDay day) { return nameAt(kWeekDayNames, day); }

Month monthFromName(const std::string& text)
{
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        if (kMonthNames[i] == text)
            return static_cast<Month>(i + 1);
    }
    return DEC;
}

std::string monthName(Month month) { return nameAt(kMonthNames, static_cast<std::int64_t>(month) - 1); }

void weekDaysToSingleDay(const std::vector<std::string>& days, WeekDay& out)
{
    if (days.size() == 7)
        out = ALL;
    else if (!days.empty())
        weekdayFromString(days.front(), out);
    else
        out = SAT;
}

void weekDaysToSingleDay(const std::vector<WeekDay>& days, WeekDay& out)
{
    if (days.size() == 7)
        out = ALL;
    else if (!days.empty())
        out = days.front();
    else
        out = SAT;
}

namespace {
template <typename T, typename F>
std::string listText(const std::vector<T>& values, F name)
{
    std::string text;
    for (const auto& v : values)
        text += name(v) + ",";
    const auto last = text.rfind(',');
    if (last != std::string::npos)
        text.erase(last);
    return text;
}
} // namespace

std::string weekDayListText(const std::vector<WeekDay>& days) { return listText(days, weekDayName); }
std::string monthListText(const std::vector<Month>& months) { return listText(months, monthName); }

std::string rebootActionName(RebootAction value) { return nameAt(kRebootActionNames, static_cast<int>(value)); }
std::string rebootConfigTypeName(RebootConfigType value)
{
    return nameAt(kRebootConfigTypeNames, static_cast<int>(value));
}
std::string autoRebootActionName(AutoRebootAction value)
{
    return nameAt(kAutoRebootActionNames, static_cast<int>(value));
}
std::string scheduledRebootTypeName(ScheduledRebootType value)
{
    return nameAt(kScheduledRebootTypeNames, static_cast<int>(value));
}
RebootAction rebootActionFromName(const std::string& text, RebootAction fallback)
{
    return valueNamed(kRebootActionNames, text, fallback);
}
RebootConfigType rebootConfigTypeFromName(const std::string& text, RebootConfigType fallback)
{
    return valueNamed(kRebootConfigTypeNames, text, fallback);
}
AutoRebootAction autoRebootActionFromName(const std::string& text, AutoRebootAction fallback)
{
    return valueNamed(kAutoRebootActionNames, text, fallback);
}
ScheduledRebootType scheduledRebootTypeFromName(const std::string& text, ScheduledRebootType fallback)
{
    return valueNamed(kScheduledRebootTypeNames, text, fallback);
}

// ---- Calendar helpers -------------------------------------------------------

namespace {

int monthLength(const std::tm& t) { return CommonUtils::daysInMonth(t.tm_mon, t.tm_year + 1900); }

// Adds days to a date (day, month, year fields only).
void addDays(std::tm& t, int days)
{
    const boost::gregorian::date d =
        boost::gregorian::date(static_cast<unsigned short>(t.tm_year + 1900), static_cast<unsigned short>(t.tm_mon + 1),
                               static_cast<unsigned short>(t.tm_mday)) +
        boost::gregorian::days(days);
    t.tm_year = d.year() - 1900;
    t.tm_mon = d.month() - 1;
    t.tm_mday = d.day();
    t.tm_wday = d.day_of_week();
    t.tm_yday = d.day_of_year() - 1;
}

// Monday 1 .. Sunday 7.
int isoWeekday(const std::tm& t)
{
    const boost::gregorian::date d(static_cast<unsigned short>(t.tm_year + 1900),
                                   static_cast<unsigned short>(t.tm_mon + 1), static_cast<unsigned short>(t.tm_mday));
    const int w = d.day_of_week();
    return w == 0 ? 7 : w;
}

std::string dateText(const std::tm& t)
{
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// Wall-clock order of two broken-down times (seconds included).
long long wallKey(const std::tm& t)
{
    return ((((static_cast<long long>(t.tm_year) * 12 + t.tm_mon) * 31 + t.tm_mday) * 24 + t.tm_hour) * 60 +
            t.tm_min) * 61 +
           t.tm_sec;
}

boost::posix_time::ptime toPtime(const std::tm& t)
{
    return boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(t.tm_year + 1900), static_cast<unsigned short>(t.tm_mon + 1),
                               static_cast<unsigned short>(t.tm_mday)),
        boost::posix_time::hours(t.tm_hour) + boost::posix_time::minutes(t.tm_min) +
            boost::posix_time::seconds(t.tm_sec));
}

std::int64_t epochSeconds(const boost::posix_time::ptime& t)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (t - epoch).total_seconds();
}

} // namespace

bool GetNthWeekdayOfMonth(WeekOfMonth weekOfMonth, WeekDay weekDay, int month, int year, std::tm& time)
{
    std::tm copy = time;
    copy.tm_mon = month;
    copy.tm_year = year;
    copy.tm_mday = 1;
    time_t seconds = ::timegm(&copy);
    if (seconds == static_cast<time_t>(-1) || ::gmtime_r(&seconds, &time) == nullptr)
        return false;
    const int wd = static_cast<int>(weekDay);
    if (time.tm_wday != wd)
        time.tm_mday += (wd - time.tm_wday) + (time.tm_wday > wd ? 7 : 0);
    time.tm_mday += 7 * std::max(weekOfMonth - 1, 0);
    seconds = ::timegm(&time);
    if (seconds == static_cast<time_t>(-1) || ::gmtime_r(&seconds, &time) == nullptr)
        return false;
    return true;
}

void MoveToFirstOfNextMonth(std::tm& date)
{
    date.tm_mday = 1;
    if (++date.tm_mon > 11) {
        date.tm_mon = 0;
        ++date.tm_year;
    }
}

void MoveToDayOfMonth(std::tm& date, int day)
{
    if (day == 0) {
        date.tm_mday = monthLength(date);
        return;
    }
    while (day < date.tm_mday || day > monthLength(date))
        MoveToFirstOfNextMonth(date);
    date.tm_mday = day;
}

// ---- Next run ---------------------------------------------------------------

namespace {

using VemraAgentCommon::TimeConversion;

bool laterThanNow(const ScheduleEx& s, const std::tm& now)
{
    return s.scheduleHour > now.tm_hour || (s.scheduleHour == now.tm_hour && s.scheduleMinute > now.tm_min);
}

void applyDaily(const ScheduleEx& s, const std::tm& now, std::tm& work, bool warn)
{
    if (laterThanNow(s, now))
        return;
    if (warn && s.scheduleHour == now.tm_hour && s.scheduleMinute == now.tm_min)
        VRLOG_WARN("The DAILY schedule should trigger at {}:{}, which is the current time, but we only consider it if "
                   "scheduling before that minute. It will be skipped for today and scheduled for tomorrow.",
                   s.scheduleHour, s.scheduleMinute);
    work.tm_mday += 1;
}

void applyWeekly(const ScheduleEx& s, const std::tm& now, std::tm& work)
{
    VRLOG_DEBUG("Calculating next scheduled time for type Weekly");
    if (s.weekDay == ALL) {
        applyDaily(s, now, work, false);
        return;
    }
    const std::vector<WeekDay> days = s.weekDays.empty() ? std::vector<WeekDay>{s.weekDay} : s.weekDays;
    const int w = now.tm_wday;
    int offset = 7;
    for (const WeekDay entry : days) {
        const int d = static_cast<int>(entry);
        int candidate;
        if (d > w)
            candidate = d - w;
        else if (d < w)
            candidate = 7 - w + d;
        else
            candidate = laterThanNow(s, now) ? 0 : 7;
        offset = std::min(offset, candidate);
    }
    work.tm_mday += offset;
}

void applyMonthly(const ScheduleEx& s, const std::tm& now, std::tm& work)
{
    VRLOG_DEBUG("Calculating monthly schedule Day : {}", s.dayOfMonth);
    VRLOG_DEBUG("Calculating monthly schedule Day : {}", s.dayOfMonth);
    std::tm d = now;
    if (s.dayOfMonth >= 0 && s.dayOfMonth <= 31) {
        MoveToDayOfMonth(d, s.dayOfMonth);
        std::tm candidate = d;
        candidate.tm_hour = s.scheduleHour;
        candidate.tm_min = s.scheduleMinute;
        candidate.tm_sec = 0;
        if (wallKey(candidate) <= wallKey(now)) {
            MoveToFirstOfNextMonth(d);
            MoveToDayOfMonth(d, s.dayOfMonth);
        }
    } else {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, Common::DistressCodes::FAILURE_TO_SCHEDULE_ACTION,
                            fmt::format("Day of month can't be outside range [0,31] got: {}", s.dayOfMonth));
    }
    work.tm_year = d.tm_year;
    work.tm_mon = d.tm_mon;
    work.tm_mday = d.tm_mday;
    work.tm_hour = s.scheduleHour;
    work.tm_min = s.scheduleMinute;
    work.tm_sec = 0;
}

void applyMonthWeek(const ScheduleEx& s, const std::tm& now, std::tm& work)
{
    VRLOG_DEBUG("Scheduling action using legacy MonthlyWeek schedule.");
    work = now;
    const std::string params = (boost::format("Attempt to schedule with following params - weekOfMonth : %1%, "
                                              "weekDay : %2%, CurrentMonth : %3%, CurrentYear : %4%") %
                                s.weekNumber % static_cast<long long>(s.weekDay) % (now.tm_mon + 1) %
                                (now.tm_year + 1900))
                                   .str();
    VRLOG_DEBUG("{}", params);
    if (!GetNthWeekdayOfMonth(s.weekNumber, s.weekDay, now.tm_mon, now.tm_year, work)) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, Common::DistressCodes::FAILED_TO_SCHEDULE_WEEKLY_ACTION, params);
        return;
    }
    work.tm_hour = s.scheduleHour;
    work.tm_min = s.scheduleMinute;
    bool later = work.tm_mon != now.tm_mon || work.tm_mday < now.tm_mday ||
                 (work.tm_mday == now.tm_mday && !laterThanNow(s, now));
    int targetMonth = now.tm_mon;
    int targetYear = now.tm_year;
    for (int attempt = 0; later && attempt < 12; ++attempt) {
        if (++targetMonth > 11) {
            targetMonth = 0;
            ++targetYear;
        }
        if (AgentLogger::isVerbose())
            VRLOG_DEBUG("{}", (boost::format("Need to schedule for next month: weekOfMonth : %1%, weekDay : %2%, "
                                             "CurrentMonth : %3%, CurrentYear : %4%") %
                               s.weekNumber % static_cast<long long>(s.weekDay) % (targetMonth + 1) %
                               (targetYear + 1900))
                                  .str());
        if (GetNthWeekdayOfMonth(s.weekNumber, s.weekDay, targetMonth, targetYear, work))
            later = work.tm_mon != targetMonth;
        else
            VRLOG_ERROR("Failure to schedule action: weekOfMonth[{}], weekDay[{}], currTm.tm_mon[{}] "
                        "currTm.tm_year[{}].",
                        s.weekNumber, static_cast<long long>(s.weekDay), targetMonth + 1, targetYear + 1900);
        work.tm_hour = s.scheduleHour;
        work.tm_min = s.scheduleMinute;
    }
}

// False when no date was found within three years.
bool applyCustom(const ScheduleEx& s, const std::tm& now, std::tm& work)
{
    VRLOG_INFO("Scheduling action using CUSTOM mode. Months: {}", monthListText(s.months));
    std::tm cur = now;
    cur.tm_hour = cur.tm_min = cur.tm_sec = 0;
    addDays(cur, -s.scheduleAfterDays);
    VRLOG_INFO("Now: {}. Testing dates from: {}",
               fmt::format("{} {:02}:{:02}:{:02}", dateText(now), now.tm_hour, now.tm_min, now.tm_sec),
               dateText(cur));
    // No week of the month matches a week number of 0: nothing to search.
    if (s.weekNumber == 0) {
        VRLOG_ERROR("The WeekOfMonth of this schedule is not valid, skipping it");
        VRLOG_INFO("Custom schedule didn't find a valid date up till 3 years");
        return false;
    }
    // Said once: the search below may walk thousands of days.
    if (s.months.empty())
        VRLOG_WARN("No month is configured for this schedule, assuming they are all valid.");
    if (s.weekNumber == LastWeekOfMonth)
        VRLOG_INFO("WeekOfMonth is Last, setting to last day of month");
    const int lastYear = now.tm_year + 3;
    bool found = false;
    while (cur.tm_year <= lastYear) {
        // Months.
        if (!s.months.empty()) {
            bool accepted = false;
            int best = 13;
            int bestMonth = 0;
            bool bestWraps = false;
            const int curMonth = cur.tm_mon + 1;
            for (const Month entry : s.months) {
                const int m = static_cast<int>(entry);
                if (m == 0 || m == curMonth) {
                    accepted = true;
                    break;
                }
                int distance = m - curMonth;
                const bool wraps = distance < 0;
                if (wraps)
                    distance += 12;
                if (distance < best) {
                    best = distance;
                    bestMonth = m;
                    bestWraps = wraps;
                }
            }
            if (!accepted) {
                cur.tm_year += bestWraps ? 1 : 0;
                cur.tm_mon = bestMonth - 1;
                cur.tm_mday = 1;
            }
        }
        // Week days.
        if (!s.weekDays.empty()) {
            bool accepted = false;
            int ahead = 7;
            const int wd = isoWeekday(cur);
            for (const WeekDay entry : s.weekDays) {
                const int d = static_cast<int>(entry);
                if (d > 6) {
                    accepted = true;
                    break;
                }
                int distance = d - wd;
                if (distance < 0)
                    distance += 7;
                if (distance == 0) {
                    accepted = true;
                    break;
                }
                ahead = std::min(ahead, distance);
            }
            if (!accepted) {
                if (cur.tm_mday + ahead > monthLength(cur)) {
                    MoveToFirstOfNextMonth(cur);
                    continue;
                }
                cur.tm_mday += ahead;
            }
        }
        // Week of month.
        if (s.weekNumber == LastWeekOfMonth) {
            cur.tm_mday += ((monthLength(cur) - cur.tm_mday) / 7) * 7;
        } else {
            const int week = (cur.tm_mday - 1) / 7 + 1;
            if (s.weekNumber < week) {
                MoveToFirstOfNextMonth(cur);
                continue;
            }
            if (s.weekNumber > week) {
                // 64-bit: the server's week number may be any 32-bit value.
                const long long day = cur.tm_mday + 7LL * (s.weekNumber - week);
                if (day > monthLength(cur)) {
                    MoveToFirstOfNextMonth(cur);
                    continue;
                }
                cur.tm_mday = static_cast<int>(day);
            }
        }
        // Candidate.
        std::tm candidate = cur;
        addDays(candidate, s.scheduleAfterDays);
        candidate.tm_hour = s.scheduleHour;
        candidate.tm_min = s.scheduleMinute;
        candidate.tm_sec = 0;
        if (wallKey(candidate) > wallKey(now)) {
            VRLOG_DEBUG("Custom new Time: {}", dateText(candidate));
            cur = candidate;
            found = true;
            break;
        }
        addDays(cur, 1);
    }
    if (!found) {
        VRLOG_INFO("Custom schedule didn't find a valid date up till 3 years");
        return false;
    }
    work.tm_year = cur.tm_year;
    work.tm_mon = cur.tm_mon;
    work.tm_mday = cur.tm_mday;
    work.tm_hour = s.scheduleHour;
    work.tm_min = s.scheduleMinute;
    work.tm_sec = 0;
    VRLOG_DEBUG("scheduledTm: {}/{}/{} {}:{}", work.tm_year + 1900, work.tm_mon + 1, work.tm_mday, work.tm_hour,
                work.tm_min);
    return true;
}

std::int64_t finalConversion(const std::string& zone, const std::tm& work)
{
    const std::tm normal = CommonUtils::normalizeTm(work);
    return epochSeconds(
        TimeConversion().convertTime(zone, toPtime(normal), TimeConversion::utcZoneName, "GetNextScheduleTime(POLICY)"));
}

void failureToSchedule(const std::string& message)
{
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, Common::DistressCodes::FAILURE_TO_SCHEDULE_ACTION, message);
}

// Why the schedule's timing fields cannot be used; empty when they can.
std::string timingProblem(const ScheduleEx& s)
{
    if (s.scheduleType == ScheduleType::INTERVAL) {
        if (s.scheduleHour < 0)
            return fmt::format("interval hours can't be negative, got: {}", s.scheduleHour);
    } else if (s.scheduleHour < 0 || s.scheduleHour > 23) {
        return fmt::format("Hour can't be outside range [0,23] got: {}", s.scheduleHour);
    }
    if (s.scheduleMinute < 0 || s.scheduleMinute > 59)
        return fmt::format("Minute can't be outside range [0,59] got: {}", s.scheduleMinute);
    if (s.scheduleType == ScheduleType::MONTHLY && (s.dayOfMonth < 0 || s.dayOfMonth > 31))
        return fmt::format("Day of month can't be outside range [0,31] got: {}", s.dayOfMonth);
    return std::string();
}

} // namespace

std::int64_t GetNextScheduleTime(const ScheduleEx& s, std::int64_t currentTime, std::int64_t lookBackSeconds,
                                 bool noShift)
{
    if (s.scheduleType == ScheduleType::NONE) {
        VRLOG_DEBUG("Scheduling action using NONE mode, returning 0.");
        return 0;
    }
    if (s.scheduleType == ScheduleType::UNKNOWN)
        VRLOG_INFO("Scheduling action using legacy mode, we have an unknown schedule we are honoring.");
    // Fields out of their range are refused: the calendar would carry them
    // into another day (or, for a day of month, the run would fall on today,
    // possibly already past) and the action would run when nobody set it to.
    if (const std::string problem = timingProblem(s); !problem.empty()) {
        VRLOG_ERROR("Schedule not used: {}", problem);
        failureToSchedule(fmt::format("Failure to schedule action. Error:[{}]", problem));
        return 0;
    }

    const std::int64_t reference = currentTime - lookBackSeconds;
    std::tm now{};
    try {
        const auto local = TimeConversion().convertTime(
            TimeConversion::utcZoneName, boost::posix_time::from_time_t(static_cast<time_t>(reference)), s.timeZone,
            "GetNextScheduleTime(NOW)");
        now = boost::posix_time::to_tm(local);
    } catch (const std::exception& e) {
        // A zone the conversion cannot use is the policy's fault: report it
        // and schedule nothing rather than fail the caller.
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, Common::DistressCodes::BAD_SCHEDULE_CONFIG,
                            fmt::format("Time zone of the schedule cannot be used: {} ({})", s.timeZone, e.what()));
        return 0;
    }
    now.tm_isdst = -1;

    std::tm work = now;
    work.tm_sec = 0;
    work.tm_min = s.scheduleMinute;
    work.tm_hour = s.scheduleHour;

    // A date the calendar cannot hold (a day count from the server far
    // beyond year 9999) throws: no run rather than a failed caller.
    try {
    switch (s.scheduleType) {
    case ScheduleType::DAILY:
        applyDaily(s, now, work, true);
        break;
    case ScheduleType::MONTHLY:
        applyMonthly(s, now, work);
        break;
    case ScheduleType::MONTHLY_WEEKNUMBER:
        applyMonthWeek(s, now, work);
        break;
    case ScheduleType::INTERVAL:
        work.tm_hour = now.tm_hour + s.scheduleHour;
        break;
    case ScheduleType::CUSTOM:
        if (!applyCustom(s, now, work))
            return 0;
        break;
    default:
        applyWeekly(s, now, work);
        break;
    }
    } catch (const std::out_of_range& e) {
        failureToSchedule(fmt::format("Failure to schedule action. Error:[{}]", e.what()));
        return 0;
    }

    VRLOG_DEBUG("Final Conversion(timeRegion={})", s.timeZone);
    std::int64_t result = 0;
    try {
        try {
            result = finalConversion(s.timeZone, work);
        } catch (const TimeConversion::ConverionError& e) {
            if (!noShift) {
                if (e.kind == TimeConversion::ConverionError::Ambiguous) {
                    VRLOG_INFO("Ambiguous time detected: {}\nMoving time 1 hour ahead", e.what());
                    work.tm_hour += 1;
                } else if (e.kind == TimeConversion::ConverionError::Nonexistent) {
                    VRLOG_INFO("Non-existent time detected: {}\nMoving time 1 hour ahead", e.what());
                    work.tm_hour += 1;
                }
            }
            try {
                result = finalConversion(s.timeZone, work);
            } catch (const std::exception& again) {
                // No run rather than a made-up date: callers store the result
                // as a real run time.
                failureToSchedule(fmt::format("Failure to schedule action. Error:[{}]", again.what()));
                return 0;
            } catch (...) {
                failureToSchedule("Failure to schedule action.");
                return 0;
            }
        }
    } catch (...) {
        failureToSchedule("Failure to schedule action.");
        return 0;
    }

    // An interval run in the current hour may already be over: the same
    // minute of the next hour is the next one.
    if (s.scheduleType == ScheduleType::INTERVAL && result <= currentTime)
        result += 3600;
    // A next run is later than the time it was computed for: one that is
    // not would be due at once, again and again.
    if (result <= reference) {
        failureToSchedule(fmt::format("Failure to schedule action. Error:[next run {} is not later than {}]", result,
                                      reference));
        return 0;
    }
    return result;
}

std::uint64_t scheduleKeyHash(const std::string& text)
{
    constexpr std::uint64_t M = 0xC6A4A7935BD1E995ULL;
    std::uint64_t h = 0;
    for (const char byte : text) {
        std::uint64_t k = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(byte))) * M;
        k ^= k >> 47;
        k *= M;
        h ^= k;
        h *= M;
        h += 0xE6546B64ULL;
    }
    return h;
}

std::string GetScheduleKey(const ScheduleEx& s)
{
    const std::int32_t day = s.weekDay == WEEKDAY_UNKNOWN ? -1 : static_cast<std::int32_t>(s.weekDay);
    std::string text = fmt::format("{:2}{:2}{:2}{:2}{:2}{:2}{:2}{:2}{:2}", s.scheduleHour, s.scheduleMinute,
                                   s.dayOfMonth, s.weekNumber, s.scheduleDuration, day, s.timeZone,
                                   static_cast<std::int32_t>(s.scheduleType), s.scheduleAfterDays);
    for (const WeekDay d : s.weekDays)
        text += fmt::format("{:2}", static_cast<std::int64_t>(d));
    for (const Month m : s.months)
        text += fmt::format("{:2}", static_cast<std::int32_t>(m));
    return std::to_string(scheduleKeyHash(text));
}

} // namespace Corvanta::AgentLib::Policy
