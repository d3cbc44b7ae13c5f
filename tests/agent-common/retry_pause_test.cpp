#include "agent-common/time/retry_pause.h"

#include <gtest/gtest.h>

using Corvanta::Common::retryPauseMs;

TEST(RetryPause, DoublesFromTheFirstPauseUpToTheLongest)
{
    struct Case {
        std::int64_t first;
        std::int64_t longest;
        int failures;
        std::int64_t expected;
    };
    const Case cases[] = {
        {5000, 60000, 0, 5000},        // nothing failed yet: the first pause
        {5000, 60000, 1, 5000},
        {5000, 60000, 2, 10000},
        {5000, 60000, 4, 40000},
        {5000, 60000, 5, 60000},       // 80 s is past the longest pause
        {5000, 60000, 1000000, 60000}, // any count of failures stays bounded
        {5000, 1000, 1, 1000},         // a longest pause below the first wins
        {1, INT64_MAX, 64, 65536},     // the doubling itself never overflows
        {5000, 0, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(retryPauseMs(c.first, c.longest, c.failures), c.expected)
            << c.first << " " << c.longest << " " << c.failures;
}
