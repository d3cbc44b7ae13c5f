#include "agent-common/commonutils_time.h"

#include "base/clock.h"
#include "logging/vr_log.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <stdexcept>

namespace CommonUtils {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

// Applies the one-step range rule; returns true when the next field carries.
bool fit(int& value, int minimum, int maximum)
{
    if (value > maximum) {
        value = minimum + (value - maximum - 1);
        return true;
    }
    if (value < minimum)
        value = minimum;
    return false;
}

} // namespace

std::int64_t utcNowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(Corvanta::Common::Clock::instance().now().time_since_epoch()).count();
}

std::string compactLocalTimestamp()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(Corvanta::Common::Clock::instance().now().time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(floorDiv(micros, 1000000));
    const auto millis = static_cast<int>((micros - static_cast<std::int64_t>(seconds) * 1000000) / 1000);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        throw std::runtime_error("could not convert calendar time to local time");
    return fmt::format("{:04}{:02}{:02}T{:02}.{:02}.{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string isoUtcTime(std::int64_t time, int offsetSeconds)
{
    const std::int64_t t = time + offsetSeconds;
    const std::int64_t days = floorDiv(t, 86400);
    const std::int64_t secondOfDay = t - days * 86400;
    const CivilDate date = civilFromDays(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, secondOfDay / 3600,
                       secondOfDay / 60 % 60, secondOfDay % 60);
}

std::string isoUtcNow(int offsetSeconds)
{
    return isoUtcTime(utcNowSeconds(), offsetSeconds);
}

std::string epochToIsoUtc(const std::string& epoch)
{
    if (epoch.empty())
        return std::string();
    for (char c : epoch) {
        if (c < '0' || c > '9') {
            VRLOG_WARN("Epoch string contains non-digit characters: {}", epoch);
            return std::string();
        }
    }
    std::uint64_t value = std::stoull(epoch); // std::out_of_range beyond 64 bits
    if (epoch.size() >= 13)
        value /= 1000;
    return isoUtcTime(static_cast<std::int64_t>(value), 0);
}

namespace {

// "Y-M-D" with 1 to 4 digits of year and 1 or 2 of month and day.
bool plainDate(const std::string& text)
{
    const std::size_t first = text.find('-');
    const std::size_t second = first == std::string::npos ? first : text.find('-', first + 1);
    if (second == std::string::npos)
        return false;
    const auto digits = [&text](std::size_t from, std::size_t to, std::size_t most) {
        if (to <= from || to - from > most)
            return false;
        for (std::size_t i = from; i < to; ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        return true;
    };
    return digits(0, first, 4) && digits(first + 1, second, 2) && digits(second + 1, text.size(), 2);
}

} // namespace

std::int64_t isoUtcToEpoch(const std::string& text)
{
    std::string s = text;
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos)
        s[dot] = ',';
    const std::size_t tee = s.find('T');
    if (tee != std::string::npos)
        s[tee] = ' ';
    if (!s.empty() && s.back() == 'Z')
        s.pop_back();

    const std::size_t blank = s.find(' ');
    const std::string datePart = s.substr(0, blank);
    // Boost's number reading computes with a character before checking that
    // it is a digit (undefined behaviour for a text such as "1&00"): only
    // digits and the separators of this form reach it.
    if (!plainDate(datePart))
        throw std::invalid_argument("not a calendar date: " + datePart);
    if (blank != std::string::npos &&
        s.find_first_not_of("0123456789:,", blank + 1) != std::string::npos)
        throw std::invalid_argument("not a time of day: " + s.substr(blank + 1));
    const boost::gregorian::date date = boost::gregorian::from_simple_string(datePart);
    if (date.is_special())
        throw std::invalid_argument("not a calendar date: " + datePart);
    boost::posix_time::time_duration timeOfDay(0, 0, 0);
    if (blank != std::string::npos)
        timeOfDay = boost::posix_time::duration_from_string(s.substr(blank + 1));
    if (timeOfDay.is_special())
        throw std::invalid_argument("not a time of day: " + s.substr(blank + 1));

    const boost::gregorian::date epoch(1970, 1, 1);
    const std::int64_t days = (date - epoch).days();
    return days * 86400 + static_cast<std::int64_t>(timeOfDay.total_seconds());
}

std::pair<std::int64_t, bool> tryIsoUtcToEpoch(const std::string& text)
{
    try {
        return {isoUtcToEpoch(text), true};
    } catch (...) {
        return {0, false};
    }
}

std::uint64_t unixToFileTime(std::uint64_t unixSeconds)
{
    return unixSeconds * 10000000ULL + 116444736000000000ULL;
}

std::int64_t fileTimeToUnix(std::uint64_t fileTime)
{
    return static_cast<std::int64_t>(fileTime / 10000000ULL) - 11644473600LL;
}

bool isLeapYear(int year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int daysInMonth(int month, int year)
{
    switch (month) {
    case 1:
        return isLeapYear(year) ? 29 : 28;
    case 3:
    case 5:
    case 8:
    case 10:
        return 30;
    default:
        return 31;
    }
}

std::tm normalizeTm(const std::tm& time)
{
    std::tm t = time;
    if (fit(t.tm_sec, 0, 60))
        ++t.tm_min;
    if (fit(t.tm_min, 0, 59))
        ++t.tm_hour;
    if (fit(t.tm_hour, 0, 23))
        ++t.tm_mday;
    if (fit(t.tm_mday, 1, daysInMonth(t.tm_mon, t.tm_year + 1900)))
        ++t.tm_mon;
    fit(t.tm_wday, 0, 6);
    if (fit(t.tm_mon, 0, 11)) {
        ++t.tm_year;
        fit(t.tm_yday, 0, isLeapYear(t.tm_year + 1900) ? 365 : 364);
    } else if (fit(t.tm_yday, 0, isLeapYear(t.tm_year + 1900) ? 365 : 364)) {
        ++t.tm_year;
    }
    return t;
}

} // namespace CommonUtils
