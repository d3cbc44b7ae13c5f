#pragma once
// The time figures of a policy condition (trigger durations, reset
// thresholds, closed-loop delays, schedules, start-up and uptime delays)
// come from the server as any number it likes. Each is held, when it is
// read, within a range that every computation with it can take, and the
// deadlines built from them saturate instead of wrapping round: a figure
// of 10^10 seconds or more means "not within the agent's lifetime", never
// "already due".

#include <cstdint>
#include <type_traits>

namespace Corvanta::AgentLib::ConditionFigures {

// One hundred years. Seconds of that size, in nanoseconds and added to any
// time of this century, still fit a signed 64-bit count.
constexpr std::int64_t MaxSeconds = 3153600000LL;
constexpr std::int64_t MaxMinutes = MaxSeconds / 60;
constexpr std::int64_t MaxDays = MaxSeconds / 86400;

// A whole number held within [-limit, limit] (limit >= 0).
template <typename Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
constexpr std::int64_t clamp(Int value, std::int64_t limit)
{
    if constexpr (std::is_signed_v<Int>) {
        const auto v = static_cast<std::int64_t>(value);
        return v > limit ? limit : v < -limit ? -limit : v;
    } else {
        const auto v = static_cast<std::uint64_t>(value);
        return v > static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(v);
    }
}
// A number cut toward zero to a whole one, held within [-limit, limit]; NaN
// reads as 0.
std::int64_t clamp(double value, std::int64_t limit);

// `baseNs` (nanoseconds) plus `seconds`, saturating at the ends of the
// signed 64-bit range.
std::int64_t addSecondsNs(std::int64_t baseNs, std::int64_t seconds);
// The time `seconds` after `baseSeconds` (both seconds since the epoch), in
// nanoseconds, saturating.
std::int64_t deadlineNs(std::int64_t baseSeconds, std::int64_t seconds);

} // namespace Corvanta::AgentLib::ConditionFigures
