// Integers from JSON numbers: as get<T>() within the type's range, the
// library's type error beyond it (where a plain cast is undefined).

#include "agent-common/json_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

using Corvanta::Common::jsonInteger;
using nlohmann::json;

namespace {

template <typename T>
bool refused(const json& value)
{
    try {
        (void)jsonInteger<T>(value);
        return false;
    } catch (const json::type_error& e) {
        return e.id == 302;
    }
}

TEST(JsonNumbers, FloatsWithinTheRangeLoseTheirFraction)
{
    EXPECT_EQ(jsonInteger<std::int32_t>(json(7.9)), 7);
    EXPECT_EQ(jsonInteger<std::int32_t>(json(-7.9)), -7);
    EXPECT_EQ(jsonInteger<std::int32_t>(json(2147483647.9)), 2147483647);
    EXPECT_EQ(jsonInteger<std::int32_t>(json(-2147483648.0)), INT32_MIN);
    EXPECT_EQ(jsonInteger<std::uint32_t>(json(-0.5)), 0u);
    EXPECT_EQ(jsonInteger<std::uint32_t>(json(4294967295.5)), 4294967295u);
    EXPECT_EQ(jsonInteger<std::int64_t>(json(9.2e18)), 9200000000000000000LL);
    // Integers convert as the library converts them.
    EXPECT_EQ(jsonInteger<std::int32_t>(json(42)), 42);
    EXPECT_EQ(jsonInteger<std::uint64_t>(json(18446744073709551615ULL)), UINT64_MAX);
}

TEST(JsonNumbers, FloatsBeyondTheRangeAndOtherTypesAreRefused)
{
    EXPECT_TRUE(refused<std::int32_t>(json(2147483648.0)));
    EXPECT_TRUE(refused<std::int32_t>(json(-2147483649.0)));
    EXPECT_TRUE(refused<std::int32_t>(json(7.33e28)));
    EXPECT_TRUE(refused<std::uint32_t>(json(-1.0)));
    EXPECT_TRUE(refused<std::uint32_t>(json(4294967296.0)));
    EXPECT_TRUE(refused<std::int64_t>(json(9.3e18)));
    EXPECT_TRUE(refused<std::uint64_t>(json(1.9e19)));
    EXPECT_TRUE(refused<std::int64_t>(json(-1e300)));
    EXPECT_TRUE(refused<std::int32_t>(json("5")));
    EXPECT_TRUE(refused<std::int32_t>(json(nullptr)));
}

} // namespace
