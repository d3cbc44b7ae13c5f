#include "agent-common/agentmode.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AgentMode, RemoteSupportAllowsMonitorThenRemoteControlKeys)
{
    const std::vector<std::string> expected = {"FEATURE_WRK_MON", "FEATURE_WRK_RAID", "FEATURE_WRK_SPL",
                                               "FEATURE_WRK_TVR", "FEATURE_WRK_CLI",  "FEATURE_WRK_SCRCNT",
                                               "FEATURE_WRK_VEMCTRL"};
    EXPECT_EQ(AgentMode::supportedWorkers("remote_support"), expected);
    EXPECT_TRUE(AgentMode::supportedWorkers("normal").empty());
    EXPECT_TRUE(AgentMode::supportedWorkers("NORMAL").empty());
    EXPECT_TRUE(AgentMode::supportedWorkers("").empty());
}

TEST(AgentMode, ServiceCoreKeysInRemoteSupport)
{
    struct Case {
        const char* key;
        bool allowed;
    } cases[] = {
        {"FEATURE_WRK_IPC", false},   {"FEATURE_WRK_CLI", true},     {"FEATURE_WRK_MON", true},
        {"FEATURE_WRK_SRC", false},   {"FEATURE_WRK_ALRT", false},   {"FEATURE_WRK_SPL", true},
        {"FEATURE_WRK_WBRT", false},  {"FEATURE_WRK_RFB", false},    {"FEATURE_WRK_LTM", false},
        {"FEATURE_WRK_MAINT", false}, {"FEATURE_WRK_SCRCNT", true},  {"FEATURE_WRK_VEMCTRL", true},
        {"FEATURE_WRK_CF", false},    {"FEATURE_WRK_GRAVZN", false}, {"FEATURE_WRK_S1", false},
        {"FEATURE_WRK_CS", false},    {"FEATURE_WRK_OSP", false},    {"feature_wrk_mon", false},
    };
    for (const auto& c : cases) {
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(AgentMode::isWorkerSupported("remote_support", c.key), c.allowed) << c.key;
        const std::string line = std::string("Worker ") + c.key + " is NOT SUPPORTED";
        EXPECT_EQ(log.contains(line), !c.allowed) << c.key;
    }
}

TEST(AgentMode, NormalAndUnknownModesAllowNothingWhenAsked)
{
    for (const char* mode : {"normal", "Normal", "support"}) {
        Corvanta::Test::LogCapture log;
        EXPECT_FALSE(AgentMode::isWorkerSupported(mode, "FEATURE_WRK_MON")) << mode;
        EXPECT_TRUE(log.contains("Worker FEATURE_WRK_MON is NOT SUPPORTED")) << mode;
    }
}

} // namespace
