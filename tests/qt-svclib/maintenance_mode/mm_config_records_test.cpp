// Maintenance windows and state reports: lenient readers, validation texts
// and the written form.

#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/maintenance_mode/mm_config_update.h"

#include "base/clock.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::MaintenanceMode;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::int64_t Now = 1700000000; // the manual clock's start

class MaintenanceRecordTest : public ::testing::Test {
protected:
    Corvanta::Common::ScopedClock clock{std::make_shared<Corvanta::Common::ManualClock>()};
};

json window(const char* extra = "{}")
{
    json base = json::parse(R"({"type": "AUTOMATION", "creationTime": 50, "startTime": 100, "endTime": 200,
        "disabledOptions": ["ALERTS"], "uid": "w1"})");
    base.merge_patch(json::parse(extra));
    return base;
}

} // namespace

TEST_F(MaintenanceRecordTest, EmptyAndNonObjectValues)
{
    const struct {
        const char* name;
        json value;
        std::vector<const char*> lines;
    } cases[] = {
        {"empty object", json::object(), {"[MMC] Empty json provided"}},
        {"empty array", json::array(), {"[MMC] Empty json provided"}},
        {"null", json(), {"[MMC] Empty json provided"}},
        {"string",
         json("text"),
         {"[MMC] No 'type' provided", "[MMC] No 'uid' provided", "[MMC] No 'startTime' provided",
          "[MMC] No 'disabledOptions' provided"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MaintenanceConfigSettings config;
        config.uid = "kept";
        EXPECT_FALSE(config.fromJson(c.value));
        EXPECT_EQ(config.uid, "kept");
        for (const char* line : c.lines)
            EXPECT_THAT(log.text(), HasSubstr(line));
    }
    LogCapture log;
    MaintenanceConfigSettings config;
    EXPECT_FALSE(config.fromJsonString("{not json"));
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Bad json parse: "));
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Empty json provided"));
}

TEST_F(MaintenanceRecordTest, TimeReadingTable)
{
    const struct {
        const char* startTime; // JSON text of the member
        std::int64_t expected;
        bool errorLine;
    } cases[] = {
        {R"("150")", 150, false},
        {R"("+150")", 150, false},
        {R"(150)", 150, false},
        {R"("1.5e2")", 0, true},
        {R"("15 0")", 0, true},
        {R"("")", 0, true},
        {R"("99999999999999999999")", 0, true},
        {R"(150.0)", 0, false},
        {R"(true)", 0, false},
        {R"(5000000000)", 5000000000, false},
        {R"("-7")", -7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startTime);
        LogCapture log;
        MaintenanceConfigSettings config;
        // DISABLED windows validate without times, so the value read is kept.
        const json value = json::parse(std::string(R"({"type": "SCHEDULED", "action": "DISABLED", "uid": "u",
            "startTime": )") + c.startTime + "}");
        EXPECT_TRUE(config.fromJson(value));
        EXPECT_EQ(config.startTime, c.expected);
        EXPECT_EQ(log.contains("Error converting string to integer: "), c.errorLine) << log.text();
    }
}

TEST_F(MaintenanceRecordTest, WindowRulesAndValidationTexts)
{
    const struct {
        const char* name;
        json value;
        bool ok;
        const char* line; // expected text in the log (nullptr: none checked)
    } cases[] = {
        {"valid", window(), true, nullptr},
        {"patching without start", json::parse(R"({"type":"PATCHING","creationTime":70,"disabledOptions":["PATCHING"],
            "uid":"job"})"), true, nullptr},
        {"scheduled without action", window(R"({"type":"SCHEDULED"})"), false,
         "[MMC] 'action' must be provided if type == SCHEDULED"},
        {"disabled without times or options", json::parse(R"({"type":"SCHEDULED","action":"DISABLED","uid":"s"})"),
         true, nullptr},
        {"no uid", window(R"({"uid":""})"), false, "[MMC] No 'uid' provided"},
        {"start after end", window(R"({"startTime":300})"), false,
         "[MMC] 'startTime' cannot be greater than 'end_time'"},
        {"end zero", window(R"({"endTime":0})"), false, "[MMC] 'endTime' cannot be 0"},
        {"no options", window(R"({"disabledOptions":[]})"), false, "[MMC] No 'disabledOptions' provided"},
        {"unknown type", window(R"({"type":"DAILY"})"), false, "Unknown value 'DAILY'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MaintenanceConfigSettings config;
        EXPECT_EQ(config.fromJson(c.value), c.ok);
        if (c.line) {
            EXPECT_THAT(log.text(), HasSubstr(c.line));
        }
    }
    MaintenanceConfigSettings patching;
    ASSERT_TRUE(patching.fromJson(cases[1].value));
    EXPECT_EQ(patching.startTime, 70);
    EXPECT_EQ(patching.endTime, MaintenanceNoEnd);
}

TEST_F(MaintenanceRecordTest, TypesThatAreNotUnique)
{
    const struct {
        std::uint16_t type;
        const char* line;
    } cases[] = {{3, "[MMC] 'type' is not unique: SCHEDULED|AUTOMATION\n"}, {8, "[MMC] 'type' is not unique: \n"}};
    for (const auto& c : cases) {
        MaintenanceConfigSettings config;
        config.type = static_cast<MaintenanceModeType>(c.type);
        config.uid = "u";
        config.action = MaintenanceModeAction::SCHEDULED;
        config.startTime = 1;
        config.disabledOptions = flag(MaintenanceModeOption::ALERTS);
        LogCapture log;
        EXPECT_FALSE(config.validate()) << c.type;
        EXPECT_THAT(log.text(), HasSubstr(c.line));
    }
}

TEST_F(MaintenanceRecordTest, OptionsBooleansAndIdentity)
{
    {
        LogCapture log;
        MaintenanceConfigSettings config;
        ASSERT_TRUE(config.fromJson(window(R"({"disabledOptions":["ALERTS", 5, "HOLIDAYS", "NONE"]})")));
        EXPECT_EQ(config.disabledOptions, flag(MaintenanceModeOption::ALERTS));
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("Unknown value 'HOLIDAYS'"));
        EXPECT_EQ(text.find("Unknown value"), text.rfind("Unknown value")); // logged once
    }
    const struct {
        const char* enabled;
        bool expected;
        bool warning;
    } booleans[] = {
        {R"("FALSE")", false, false}, {R"("True")", true, false}, {R"("yes")", true, true},
        {R"(0)", true, false},        {R"(false)", false, false},
    };
    for (const auto& c : booleans) {
        LogCapture log;
        MaintenanceConfigSettings config;
        ASSERT_TRUE(config.fromJson(window((std::string(R"({"enabled":)") + c.enabled + "}").c_str())));
        EXPECT_EQ(config.enabled, c.expected) << c.enabled;
        EXPECT_EQ(log.contains("Unknown value for bool 'yes'"), c.warning) << c.enabled;
    }
    MaintenanceConfigSettings config;
    ASSERT_TRUE(config.fromJson(window(R"({"uid":"","uuid":"from-uuid"})")));
    EXPECT_EQ(config.uid, "from-uuid");
    ASSERT_TRUE(config.fromJson(window(R"({"uid":12,"uuid":"u2"})")));
    EXPECT_EQ(config.uid, "u2");
    ASSERT_TRUE(config.fromJson(window(R"({"uid":"first","uuid":"second"})")));
    EXPECT_EQ(config.uid, "first");
}

TEST_F(MaintenanceRecordTest, WindowGoldenText)
{
    MaintenanceConfigSettings config;
    config.type = MaintenanceModeType::SCHEDULED;
    config.action = MaintenanceModeAction::SCHEDULED;
    config.creationTime = 1700000000;
    config.startTime = 0;
    config.endTime = MaintenanceNoEnd;
    config.disabledOptions = flag(MaintenanceModeOption::TASKS) | flag(MaintenanceModeOption::NOTIFICATIONS);
    config.uid = "sched-1";
    EXPECT_EQ(config.toJson(false), R"({
  "action": "SCHEDULED",
  "creationTime": 1700000000,
  "disabledOptions": [
    "NOTIFICATIONS",
    "TASKS"
  ],
  "enabled": true,
  "startTime": null,
  "synchronized": false,
  "type": "SCHEDULED",
  "uid": "sched-1"
})");
    config.startTime = 1700000000;
    config.endTime = 1700003600;
    const json withTimes = json::parse(config.toJson(true));
    EXPECT_EQ(withTimes["creationTimeStr"], "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(withTimes["startTimeStr"], "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(withTimes["endTimeStr"], "2023-11-14 23:13:20 UTC");
    EXPECT_EQ(withTimes["endTime"], 1700003600);
    EXPECT_FALSE(json::parse(config.toJson(false)).contains("endTimeStr"));

    // Written and read back, the window is the same.
    MaintenanceConfigSettings back;
    ASSERT_TRUE(back.fromJsonString(config.toJson(true)));
    EXPECT_EQ(back, config);
}

TEST_F(MaintenanceRecordTest, UpdateGoldenTextAndReading)
{
    MaintenanceConfigUpdate update;
    update.state = MaintenanceModeState::NOT_IN_MAINTENANCE;
    EXPECT_EQ(update.creationTime, Now);
    EXPECT_EQ(update.toJson(false), R"({
  "creationTime": 1700000000,
  "disabledOptions": [],
  "scheduleSourceUid": "",
  "sources": [],
  "startTime": null,
  "state": "NOT_IN_MAINTENANCE"
})");
    EXPECT_TRUE(update.validate());

    const struct {
        const char* sources;
        std::uint16_t expected;
    } cases[] = {
        {R"("SCHEDULED|PATCHING")", 5},
        {R"(["AUTOMATION", "PATCHING"])", 6},
        {R"([])", 0},
        {R"("PATCHING||")", 4},
    };
    for (const auto& c : cases) {
        MaintenanceConfigUpdate read;
        const json value = json::parse(std::string(R"({"state": "IN_MAINTENANCE", "creationTime": 5, "startTime": 1,
            "endTime": 9, "disabledOptions": ["TASKS"], "scheduleSourceUid": "s", "sources": )") + c.sources + "}");
        ASSERT_TRUE(read.fromJson(value)) << c.sources;
        EXPECT_EQ(read.sources, c.expected) << c.sources;
        EXPECT_EQ(read.type, MaintenanceConfigUpdate::UpdateType);
    }

    const struct {
        const char* json;
        const char* line;
    } invalid[] = {
        {R"({"creationTime": 5})", "[MMC] No 'state' provided"},
        {R"({"state": "IN_MAINTENANCE", "creationTime": 5, "disabledOptions": ["TASKS"]})",
         "[MMC] No 'startTime' provided but state != 'NOT_IN_MAINTENANCE'"},
        {R"({"state": "IN_MAINTENANCE", "creationTime": 5, "startTime": 1})",
         "[MMC] No 'disabledOptions' provided but state == 'IN_MAINTENANCE'"},
        {R"({"state": "PENDING", "creationTime": 5, "startTime": 1, "sources": ["SCHEDULED"]})",
         "[MMC] No 'scheduleSourceUid' provided but 'SCHEDULED' is in 'sources'"},
    };
    for (const auto& c : invalid) {
        LogCapture log;
        MaintenanceConfigUpdate read;
        EXPECT_FALSE(read.fromJson(json::parse(c.json))) << c.json;
        EXPECT_THAT(log.text(), HasSubstr(c.line));
    }
}
