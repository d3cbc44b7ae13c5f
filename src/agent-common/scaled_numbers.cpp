#include "agent-common/scaled_numbers.h"

namespace Corvanta::Common {

std::optional<std::int64_t> scaledWithin(std::int64_t a, std::int64_t b)
{
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::nullopt;
    return product;
}

std::optional<std::uint64_t> scaledWithin(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::nullopt;
    return product;
}

std::optional<std::int64_t> scaledNumber(const QString& text, std::int64_t unit)
{
    bool ok = false;
    const qlonglong number = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return scaledWithin(static_cast<std::int64_t>(number), unit);
}

std::optional<std::int64_t> wholeNumber(double value)
{
    // -2^63 and 2^63 are exact as doubles; NaN fails both comparisons.
    constexpr double kEdge = 9223372036854775808.0;
    if (!(value >= -kEdge && value < kEdge))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

} // namespace Corvanta::Common
