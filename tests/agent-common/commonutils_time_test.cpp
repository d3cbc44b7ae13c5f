#include "agent-common/commonutils_time.h"

#include "base/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

using namespace CommonUtils;

namespace {

TEST(CommonUtilsTime, IsoUtcTime)
{
    struct Case {
        std::int64_t time;
        int offset;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1700000000, 60, "2023-11-14T22:14:20Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {4107542399LL, 0, "2100-02-28T23:59:59Z"},
        {4107542399LL, 1, "2100-03-01T00:00:00Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {253402300799LL, 0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isoUtcTime(c.time, c.offset), c.text) << c.time;
}

TEST(CommonUtilsTime, NowComesFromTheProcessClock)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::milliseconds(1700000000042LL)));
    Corvanta::Common::ScopedClock scoped(clock);
    EXPECT_EQ(utcNowSeconds(), 1700000000);
    EXPECT_EQ(isoUtcNow(0), "2023-11-14T22:13:20Z");
    EXPECT_EQ(isoUtcNow(-20), "2023-11-14T22:13:00Z");

    std::string stamp;
    {
        // One hour east of UTC, without daylight saving or a zone database.
        Corvanta::Test::ScopedEnv tz("TZ", "XYZ-1");
        ::tzset();
        stamp = compactLocalTimestamp();
    }
    ::tzset();
    EXPECT_EQ(stamp, "20231114T23.13.20.042");
    ASSERT_EQ(stamp.size(), 21u);
    EXPECT_EQ(stamp[8], 'T');
    EXPECT_EQ(stamp[11], '.');
    EXPECT_EQ(stamp[14], '.');
    EXPECT_EQ(stamp[17], '.');
}

TEST(CommonUtilsTime, EpochTextToIso)
{
    Corvanta::Test::LogCapture log;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"1700000000", "2023-11-14T22:13:20Z"},    // 10 digits: seconds
        {"1700000000123", "2023-11-14T22:13:20Z"}, // 13 digits: milliseconds
        {"0", "1970-01-01T00:00:00Z"},
        {"999999999999", "33658-09-27T01:46:39Z"}, // 12 digits are still seconds
        {"-1700000000", ""},
        {"1700000000 ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(epochToIsoUtc(c.in), c.out) << c.in;
    EXPECT_TRUE(log.contains("Epoch string contains non-digit characters: -1700000000"));
    EXPECT_THROW(epochToIsoUtc("99999999999999999999"), std::out_of_range);
}

TEST(CommonUtilsTime, IsoTextToEpoch)
{
    struct Case {
        const char* in;
        std::int64_t seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2023-11-14T22:13:20.750Z", 1700000000},
        {"2023-11-14T22:13:20.750", 1700000000},
        {"2023-11-14 22:13:20", 1700000000},
        {"2023-11-14", 1699920000},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isoUtcToEpoch(c.in), c.seconds) << c.in;
        EXPECT_EQ(tryIsoUtcToEpoch(c.in), std::make_pair(c.seconds, true)) << c.in;
        EXPECT_EQ(isoUtcTime(isoUtcToEpoch(c.in), 0).substr(0, 10), std::string(c.in).substr(0, 10)) << c.in;
    }

    const char* unreadable[] = {"T22:13:20Z", "22:13:20", "", "yesterday", "2023-02-30T00:00:00Z", "2023-11-14Tnoon",
                                "1&00000000", "2023-11-1&", "2023-11-14T22:1&:20Z", "2023-11-14T22:13:20+02:00",
                                "20231-11-14", "2023-011-14"};
    for (const char* text : unreadable) {
        EXPECT_EQ(tryIsoUtcToEpoch(text), std::make_pair(std::int64_t{0}, false)) << text;
        EXPECT_ANY_THROW(isoUtcToEpoch(text)) << text;
    }
}

TEST(CommonUtilsTime, FileTimes)
{
    EXPECT_EQ(unixToFileTime(0), 116444736000000000ULL);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL), 0);
    EXPECT_EQ(fileTimeToUnix(unixToFileTime(1700000000)), 1700000000);
    EXPECT_EQ(fileTimeToUnix(unixToFileTime(1700000000) + 9999999), 1700000000); // truncated
    EXPECT_EQ(fileTimeToUnix(0), -11644473600LL);
}

TEST(CommonUtilsTime, CalendarRules)
{
    struct Case {
        int year;
        bool leap;
    } years[] = {{2000, true}, {2024, true}, {2023, false}, {2100, false}, {1900, false}, {2400, true}};
    for (const auto& c : years) {
        EXPECT_EQ(isLeapYear(c.year), c.leap) << c.year;
        EXPECT_EQ(daysInMonth(1, c.year), c.leap ? 29 : 28) << c.year;
    }
    const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 0; m < 12; ++m)
        EXPECT_EQ(daysInMonth(m, 2023), lengths[m]) << m;
}

std::tm makeTm(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0, int wday = 0, int yday = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    t.tm_yday = yday;
    t.tm_isdst = -1;
    return t;
}

TEST(CommonUtilsTime, NormalizeTm)
{
    struct Case {
        const char* name;
        std::tm in;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {"Feb 28 + 1 day, 2000", makeTm(2000, 1, 29), 2000, 1, 29, 0, 0, 0},
        {"Feb 28 + 1 day, 2024", makeTm(2024, 1, 29), 2024, 1, 29, 0, 0, 0},
        {"Feb 28 + 1 day, 2023", makeTm(2023, 1, 29), 2023, 2, 1, 0, 0, 0},
        {"Feb 28 + 1 day, 2100", makeTm(2100, 1, 29), 2100, 2, 1, 0, 0, 0},
        {"Feb 1 2023 + 40 days", makeTm(2023, 1, 41), 2023, 2, 13, 0, 0, 0},
        {"Feb 1 2023 + 70 days: one carry only", makeTm(2023, 1, 71), 2023, 2, 43, 0, 0, 0},
        {"Dec 31 + 1 day", makeTm(2023, 11, 32, 8, 0, 0), 2024, 0, 1, 8, 0, 0},
        {"second 60 is a leap second", makeTm(2023, 11, 31, 23, 59, 60), 2023, 11, 31, 23, 59, 60},
        {"carry through every field", makeTm(2023, 11, 31, 23, 59, 61), 2024, 0, 1, 0, 0, 0},
        {"negative minute clamps", makeTm(2023, 5, 10, 5, -3, 0), 2023, 5, 10, 5, 0, 0},
    };
    for (const auto& c : cases) {
        const std::tm r = normalizeTm(c.in);
        EXPECT_EQ(r.tm_year + 1900, c.year) << c.name;
        EXPECT_EQ(r.tm_mon, c.mon) << c.name;
        EXPECT_EQ(r.tm_mday, c.mday) << c.name;
        EXPECT_EQ(r.tm_hour, c.hour) << c.name;
        EXPECT_EQ(r.tm_min, c.min) << c.name;
        EXPECT_EQ(r.tm_sec, c.sec) << c.name;
        EXPECT_EQ(r.tm_isdst, -1) << c.name;
    }
}

TEST(CommonUtilsTime, NormalizeTmWeekAndYearDays)
{
    std::tm t = makeTm(2023, 5, 10, 0, 0, 0, /*wday*/ 8, /*yday*/ 100);
    EXPECT_EQ(normalizeTm(t).tm_wday, 1);

    t = makeTm(2023, 5, 10, 0, 0, 0, 0, /*yday*/ 365); // beyond a common year
    std::tm r = normalizeTm(t);
    EXPECT_EQ(r.tm_yday, 0);
    EXPECT_EQ(r.tm_year + 1900, 2024);

    t = makeTm(2024, 5, 10, 0, 0, 0, 0, /*yday*/ 365); // fits a leap year
    r = normalizeTm(t);
    EXPECT_EQ(r.tm_yday, 365);
    EXPECT_EQ(r.tm_year + 1900, 2024);

    t = makeTm(2023, 12, 1, 0, 0, 0, 0, /*yday*/ 365); // month carries: the new year's range applies
    r = normalizeTm(t);
    EXPECT_EQ(r.tm_year + 1900, 2024);
    EXPECT_EQ(r.tm_mon, 0);
    EXPECT_EQ(r.tm_yday, 365);
}

} // namespace
