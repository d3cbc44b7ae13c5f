#include "agentlib/serialize/cvss_condition_operators.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using Corvanta::AgentLib::cvssConditionOperator;

namespace {
// Used while this unit starts, before the library's own start-up code may have run.
const std::string g_operatorSeenAtStartup = cvssConditionOperator("GE");
} // namespace

TEST(CvssConditionOperators, KnownOperatorsAreKeptOthersBecomeGT)
{
    EXPECT_EQ(g_operatorSeenAtStartup, "GE");
    const struct {
        const char* given;
        const char* taken;
        bool warned;
    } cases[] = {{"GE", "GE", false}, {"GT", "GT", false}, {"ge", "GT", true}, {"LT", "GT", true}, {"", "GT", true}};
    for (const auto& c : cases) {
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(cvssConditionOperator(c.given), c.taken) << c.given;
        const std::string warning = std::string("Unsupported CVSS condition operator: [") + c.given
                                    + "]. Default operator [GT] will be used";
        EXPECT_EQ(log.contains(warning), c.warned) << c.given;
    }
}
