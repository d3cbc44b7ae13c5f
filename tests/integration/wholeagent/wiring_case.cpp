// The agent created every optional worker of the table and wired the
// services between them without an error.

#include "whole_agent.h"

#include <gtest/gtest.h>

namespace Corvanta::Test::WholeAgent {
namespace {

TEST(WholeAgent, EveryWorkerOfTheTableRunsWithItsNeedsWired)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(waitFor([&] { return agent.logged("All workers ready to go"); }, 60000)) << agent.log();
    EXPECT_FALSE(agent.logged("Worker wiring error")) << agent.log(std::string::npos);
    for (const char* key : {"WORKER_IPC", "WORKER_CLING", "WORKER_MON", "WORKER_SCR", "WORKER_ALR", "WORKER_SPL",
                            "WORKER_WBR", "WORKER_RFB", "WORKER_LTM", "WORKER_MAINT", "WORKER_SCRCONN",
                            "WORKER_ZUZURIZARUVU", "WORKER_CUSTOMFIELDS", "WORKER_GRAVITYZONE", "WORKER_SENTINELONE",
                            "WORKER_CROWDSTRIKE", "WORKER_OSPATCHING"})
        EXPECT_TRUE(agent.logged(std::string("Adding worker:  \"") + key + "\"")) << key;
    EXPECT_FALSE(agent.logged("is not created")) << "every need found its worker";
    EXPECT_TRUE(agent.running());
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
