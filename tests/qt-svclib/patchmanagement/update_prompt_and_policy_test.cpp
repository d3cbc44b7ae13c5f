// Update prompt settings and the policy of the patch worker for software
// from other vendors.

#include "qt-svclib/patchmanagement/shared/config/update_prompt_config.h"
#include "qt-svclib/patchmanagement/third_party_patch_policy.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::AutoRebootAction;
using Corvanta::AgentLib::Policy::GetScheduleKey;
using Corvanta::AgentLib::Policy::ScheduleType;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

std::string describe(const UpdatePromptConfig& c)
{
    std::ostringstream out;
    out << static_cast<int>(c.updateNotificationAction) << " wait=" << c.waitMinutes << " force="
        << c.forceUpdate.enabled << "/" << c.forceUpdate.prompts << " dialog=" << c.forceUpdateDialog.enabled << "/"
        << c.forceUpdateDialog.title.toStdString() << "/" << c.forceUpdateDialog.message.toStdString();
    return out.str();
}

constexpr char Full[] = R"({"updateNotificationAction": "%s", "waitMinutes": 15,
    "forceUpdate": {"enabled": true, "prompts": 3},
    "forceUpdateDialog": {"enabled": true, "title": "T", "message": "M"}})";

std::string fullWith(const char* action)
{
    std::string text = Full;
    text.replace(text.find("%s"), 2, action);
    return text;
}

} // namespace

TEST(UpdatePromptConfig, ReadingTable)
{
    const std::string defaults = "0 wait=0 force=0/0 dialog=0//";
    const struct {
        std::string name;
        std::string document;
        const char* error; // nullptr: no error
        std::string expected;
    } cases[] = {
        {"empty object", "{}", nullptr, defaults},
        {"not an object", "[\"NOTIFY\"]", nullptr, defaults},
        {"notify full", fullWith("NOTIFY"), nullptr, "2 wait=15 force=1/3 dialog=1/T/M"},
        {"auto close reads nothing else", fullWith("AUTO_CLOSE"), nullptr, "1 wait=0 force=0/0 dialog=0//"},
        {"lower-case notify", fullWith("notify"), nullptr, defaults},
        {"wait 2.9 truncates", R"({"updateNotificationAction": "NOTIFY", "waitMinutes": 2.9})", nullptr,
         "2 wait=2 force=0/0 dialog=0//"},
        {"wait true is one", R"({"updateNotificationAction": "NOTIFY", "waitMinutes": true})", nullptr,
         "2 wait=1 force=0/0 dialog=0//"},
        {"string minutes throws", R"({"updateNotificationAction": "NOTIFY", "waitMinutes": "15"})",
         "type must be number, but is string", "2 wait=0 force=0/0 dialog=0//"},
        {"numeric action throws", R"({"updateNotificationAction": 2})", "type must be string, but is number", defaults},
        {"force update as a number: defaults", R"({"updateNotificationAction": "NOTIFY", "forceUpdate": 4})", nullptr,
         "2 wait=0 force=0/0 dialog=0//"},
        {"dialog enabled as text throws, dialog defaults, force kept",
         R"({"updateNotificationAction": "NOTIFY", "waitMinutes": 5, "forceUpdate": {"enabled": true, "prompts": 2},
             "forceUpdateDialog": {"title": "T", "enabled": "true"}})",
         "type must be boolean, but is string", "2 wait=5 force=1/2 dialog=0//"},
        {"prompts as text throws, force defaults",
         R"({"updateNotificationAction": "NOTIFY", "forceUpdate": {"enabled": true, "prompts": "3"}})",
         "type must be number, but is string", "2 wait=0 force=0/0 dialog=0//"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatePromptConfig config;
        config.waitMinutes = 99; // cleared by every reading
        config.forceUpdate.enabled = true;
        try {
            parseUpdatePromptConfig(json::parse(c.document), config);
            EXPECT_EQ(c.error, nullptr);
        } catch (const json::type_error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
        EXPECT_EQ(describe(config), c.expected);
    }
}

TEST(UpdatePromptConfig, NonAsciiTitleIntact)
{
    UpdatePromptConfig config;
    parseUpdatePromptConfig(json::parse(R"({"updateNotificationAction": "NOTIFY",
        "forceUpdateDialog": {"title": "Mise \u00e0 jour \u2013 \u65e5\u672c", "message": "\ud83d\ude00"}})"),
                            config);
    EXPECT_EQ(config.forceUpdateDialog.title, QString::fromUtf8("Mise \xC3\xA0 jour \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_EQ(config.forceUpdateDialog.title.size(), 16); // UTF-16 units: one per character here
    EXPECT_EQ(config.forceUpdateDialog.message, QString::fromUtf8("\xF0\x9F\x98\x80"));
}

namespace {

bool sameAsDefaults(const ThirdPartyPatchPolicy& p)
{
    const ThirdPartyPatchPolicy d;
    return p.enabled == d.enabled && p.applyImmediately == d.applyImmediately &&
           p.makeupMissedScans == d.makeupMissedScans && p.makeupMissedUpdates == d.makeupMissedUpdates &&
           p.forceTerminateProducts == d.forceTerminateProducts &&
           GetScheduleKey(p.scanSchedule) == GetScheduleKey(d.scanSchedule) &&
           GetScheduleKey(p.updateSchedule) == GetScheduleKey(d.updateSchedule) &&
           p.maintenanceMode == d.maintenanceMode && p.updateNotifications == d.updateNotifications &&
           p.rebootSettings.loggedIn.rebootAction == d.rebootSettings.loggedIn.rebootAction &&
           p.rebootSettings.loggedOut.rebootAction == d.rebootSettings.loggedOut.rebootAction;
}

constexpr char FullPolicy[] = R"({"general": {"enabled": true}, "applyImmediately": {"enabled": true},
    "scanSchedule": {"scheduleType": "DAILY", "makeupMissed": true},
    "updateSchedule": {"scheduleType": "WEEKLY", "forceTerminateProducts": true,
                       "maintenanceMode": {"enabled": true, "disabledOptions": ["TASKS"]}},
    "updateNotifications": {"updateNotificationAction": "AUTO_CLOSE"},
    "rebootSettings": {"userNotLoggedIn": {"rebootAction": "ON_SCHEDULE"}}})";

} // namespace

TEST(ThirdPartyPatchPolicy, DocumentsThatChangeNothing)
{
    const std::string valid = FullPolicy;
    for (const std::string& text : {std::string("{}"), std::string(), valid + " trailing", valid + "{}",
                                    std::string("{\"general\": {\"enabled\": true}"), std::string("[1, 2]"),
                                    std::string(R"({"general": true, "applyImmediately": {"value": true}})"),
                                    std::string(R"({"applyImmediately": true})")}) {
        SCOPED_TRACE(text);
        ThirdPartyPatchPolicy policy;
        EXPECT_NO_THROW(parsePatchManagementPolicy(policy, text));
        EXPECT_TRUE(sameAsDefaults(policy));
    }
}

TEST(ThirdPartyPatchPolicy, FullDocumentAndPartialReads)
{
    ThirdPartyPatchPolicy policy;
    parsePatchManagementPolicy(policy, std::string(FullPolicy) + " \n\t");
    EXPECT_TRUE(policy.enabled);
    EXPECT_TRUE(policy.applyImmediately);
    EXPECT_TRUE(policy.makeupMissedScans);
    EXPECT_FALSE(policy.makeupMissedUpdates);
    EXPECT_TRUE(policy.forceTerminateProducts);
    EXPECT_EQ(policy.scanSchedule.scheduleType, ScheduleType::DAILY);
    EXPECT_EQ(policy.updateSchedule.scheduleType, ScheduleType::WEEKLY);
    EXPECT_TRUE(policy.maintenanceMode.enabled);
    EXPECT_EQ(policy.maintenanceMode.disabledOptions, 64);
    EXPECT_EQ(policy.updateNotifications.updateNotificationAction, UpdateNotificationAction::AUTO_CLOSE);
    EXPECT_EQ(policy.rebootSettings.loggedOut.rebootAction, AutoRebootAction::ONSCHEDULE);

    // Without "maintenanceMode" the block stays disabled; a non-boolean
    // switch throws after the fields before it were read.
    ThirdPartyPatchPolicy second;
    EXPECT_THROW(parsePatchManagementPolicy(second, R"({"general": {"enabled": true},
        "updateSchedule": {"scheduleType": "DAILY", "makeupMissed": 1}})"),
                 json::type_error);
    EXPECT_TRUE(second.enabled);
    EXPECT_EQ(second.updateSchedule.scheduleType, ScheduleType::DAILY);
    EXPECT_FALSE(second.makeupMissedUpdates);
    EXPECT_FALSE(second.maintenanceMode.enabled);
}
