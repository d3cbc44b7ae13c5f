#pragma once
// Small time helpers shared by jobs, signals, patch data and schedules: UTC
// seconds, ISO 8601 UTC texts ("2023-11-14T22:13:20Z") and their parse, the
// compact local timestamp that names capture files, file times and calendar
// normalisation. "Now" comes from the injectable process clock.

#include <ctime>
#include <cstdint>
#include <string>
#include <utility>

namespace CommonUtils {

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t utcNowSeconds();

// Local time as "20231114T23.13.20.042" (21 characters).
std::string compactLocalTimestamp();

// ISO UTC text of time + offsetSeconds.
std::string isoUtcTime(std::int64_t time, int offsetSeconds = 0);
std::string isoUtcNow(int offsetSeconds = 0);

// Decimal seconds (fewer than 13 digits) or milliseconds (13 or more) to ISO
// UTC text. Empty text gives ""; a non-digit logs a warning and gives "".
// Throws std::out_of_range when the number does not fit 64 bits.
std::string epochToIsoUtc(const std::string& epoch);

// Reads "2023-11-14T22:13:20.750Z" (also with a blank for the "T", without the
// "Z", or a date alone); the fraction is dropped. Throws on unreadable text.
std::int64_t isoUtcToEpoch(const std::string& text);
// (seconds, true), or (0, false) when the text cannot be read.
std::pair<std::int64_t, bool> tryIsoUtcToEpoch(const std::string& text);

// 100-nanosecond units since 1601-01-01 UTC.
std::uint64_t unixToFileTime(std::uint64_t unixSeconds);
// Negative for file times before 1970.
std::int64_t fileTimeToUnix(std::uint64_t fileTime);

// month 0 to 11 of a calendar year.
int daysInMonth(int month, int year);
bool isLeapYear(int year);

// Brings fields that ran over their range back into it, one carry step per
// field (seconds 0-60, minutes, hours, day of month, day of week, month, day of
// year); fields under their minimum are clamped without borrowing.
std::tm normalizeTm(const std::tm& time);

} // namespace CommonUtils
