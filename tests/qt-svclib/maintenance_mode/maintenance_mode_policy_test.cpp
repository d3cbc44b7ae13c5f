#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"

#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::MaintenanceMode;
using Corvanta::Test::LogCapture;
using nlohmann::json;

TEST(MaintenanceModePolicy, ReadingTable)
{
    const struct {
        const char* name;
        const char* value;
        bool enabled;
        MaintenanceFlags options;
        bool unknownBoolLine;
    } cases[] = {
        {"features read when options give none",
         R"({"enabled": "true", "disabledOptions": [], "disabledFeatures": ["PATCHING", "TASKS"]})", true,
         flag(MaintenanceModeOption::PATCHING) | flag(MaintenanceModeOption::TASKS), false},
        {"options win over features", R"({"enabled": true, "disabledOptions": ["ALERTS"], "disabledFeatures": ["TASKS"]})",
         true, flag(MaintenanceModeOption::ALERTS), false},
        {"only unknown names: features", R"({"disabledOptions": ["NONE", "BOGUS"], "disabledFeatures": ["AVSCANS"]})",
         false, flag(MaintenanceModeOption::AVSCANS), false},
        {"no enabled reads disabled", R"({"disabledOptions": ["NOTIFICATIONS"]})", false,
         flag(MaintenanceModeOption::NOTIFICATIONS), false},
        {"FALSE in capitals", R"({"enabled": "FALSE"})", false, 0, false},
        {"other text logs", R"({"enabled": "yes"})", false, 0, true},
        {"number gives false", R"({"enabled": 1})", false, 0, false},
        {"not an object", R"(["ALERTS"])", false, 0, false},
        {"options as one number", R"({"enabled": true, "disabledOptions": 13})", true,
         flag(MaintenanceModeOption::NOTIFICATIONS) | flag(MaintenanceModeOption::ALERTS) |
             flag(MaintenanceModeOption::PATCHING),
         false},
        {"number 0: features read", R"({"disabledOptions": 0, "disabledFeatures": 8})", false,
         flag(MaintenanceModeOption::PATCHING), false},
        {"number past 16 bits: none", R"({"disabledOptions": 65536})", false, 0, false},
        {"negative number: none", R"({"disabledOptions": -8})", false, 0, false},
        {"number as text is no number", R"({"disabledOptions": "13"})", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MaintenanceModePolicy policy;
        policy.enabled = true;
        policy.disabledOptions = 0xFF;
        EXPECT_NO_THROW(policy.fromJson(json::parse(c.value)));
        EXPECT_EQ(policy.enabled, c.enabled);
        EXPECT_EQ(policy.disabledOptions, c.options);
        EXPECT_EQ(log.contains("Unknown value for bool 'yes'"), c.unknownBoolLine);
    }
}
