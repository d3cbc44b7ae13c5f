#include "agentlib/core/activities_defs.h"

#include "support/recording_distress.h"

#include <gtest/gtest.h>

using Corvanta::AgentLib::Core::activityMessageKey;

namespace {
// Looked up while this unit starts, possibly before the library's units.
const std::string g_keySeenAtStartup = activityMessageKey(36);
} // namespace

TEST(ActivityMessageKey, KnownCodesGiveTheirKeysWithoutDistress)
{
    Corvanta::Test::ScopedDistress distress;
    const struct {
        int code;
        const char* key;
    } cases[] = {
        {0, "agent_act_pm_unknown"},
        {12, "agent_act_pm_scan_started_automation"},
        {36, "agent_cond_actions"},
        {42, "agent_act_pm_usr_postponed_reboot"},
        {43, "agent_act_pm_usr_postponed_reboot_no_prompt"},
        {47, "agent_invalid_json_failure"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(activityMessageKey(c.code), c.key) << c.code;
    EXPECT_TRUE(distress->captures().empty());
    EXPECT_EQ(g_keySeenAtStartup, "agent_cond_actions");
}

TEST(ActivityMessageKey, UnknownCodeFallsBackToRowZeroWithOneDistress)
{
    for (int code : {48, -1, 1000}) {
        Corvanta::Test::ScopedDistress distress;
        EXPECT_EQ(activityMessageKey(code), "agent_act_pm_unknown") << code;
        const auto captures = distress->captures();
        ASSERT_EQ(captures.size(), 1u) << code;
        EXPECT_EQ(captures[0].code, "ERROR_MSG_CODE_NOT_FOUND");
        EXPECT_EQ(captures[0].message, "Failed to find message code: [" + std::to_string(code) + "]");
    }
}

namespace {
class ThrowingSink : public Corvanta::Common::IDistressSink {
public:
    void captureDistress(int, const std::string&, unsigned, const std::string&, const std::string&, bool,
                         bool) override
    {
        throw std::runtime_error("sink down");
    }
};
} // namespace

TEST(ActivityMessageKey, FailingDistressStillYieldsAKey)
{
    Corvanta::Common::setDistressSink(std::make_shared<ThrowingSink>());
    EXPECT_EQ(activityMessageKey(99), "agent_act_pm_unknown");
    Corvanta::Common::setDistressSink(nullptr);
}
