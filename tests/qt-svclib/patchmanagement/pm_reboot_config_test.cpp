// Reboot settings of the patch configurations: the two halves, the force and
// dialog settings inside the logged-in half, and the final-reboot override.

#include "qt-svclib/patchmanagement/pm_reboot_config_logged_in.h"

#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::AutoRebootAction;
using Corvanta::AgentLib::Policy::RebootAction;
using Corvanta::AgentLib::Policy::ScheduleType;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Every field a reading can change, as one line.
std::string describe(const PMRebootSettings& s)
{
    std::ostringstream out;
    const auto& in = s.loggedIn;
    out << "in=" << static_cast<int>(in.rebootAction) << " wait=" << in.waitMinutes
        << " final=" << in.finalRebootInMinutes << " force=" << in.forceReboot.enabled << "/" << in.forceReboot.prompts
        << " dialog=" << in.rebootDialog.enabled << "/" << in.rebootDialog.title << "/" << in.rebootDialog.message
        << " out=" << static_cast<int>(s.loggedOut.rebootAction)
        << " sched=" << static_cast<int>(s.loggedOut.rebootSchedule.scheduleType) << "@"
        << s.loggedOut.rebootSchedule.scheduleHour << ":" << s.loggedOut.rebootSchedule.scheduleMinute << "/"
        << s.loggedOut.rebootSchedule.timeZone;
    return out.str();
}

// A record whose every field differs from the defaults, to see what a
// reading keeps.
PMRebootSettings filled()
{
    PMRebootSettings s;
    s.loggedIn.rebootAction = RebootAction::NOTIFY;
    s.loggedIn.waitMinutes = 7;
    s.loggedIn.forceReboot = {true, 3};
    s.loggedIn.rebootDialog = {true, "T", "M"};
    s.loggedOut.rebootAction = AutoRebootAction::ONSCHEDULE;
    s.loggedOut.rebootSchedule.scheduleType = ScheduleType::WEEKLY;
    s.loggedOut.rebootSchedule.scheduleHour = 4;
    return s;
}

} // namespace

TEST(PMRebootSettings, ReadingTable)
{
    const std::string defaults = describe(PMRebootSettings());
    const std::string kept = describe(filled());
    const struct {
        const char* name;
        bool startFilled;
        const char* document;
        bool throws;
        const char* expected; // nullptr: the start record unchanged
    } cases[] = {
        {"empty object equals defaults", false, "{}", false,
         "in=1 wait=0 final=5 force=0/0 dialog=0// out=3 sched=0@0:0/_Local"},
        {"empty object changes nothing", true, "{}", false, nullptr},
        {"not an object", true, "[1]", false, nullptr},
        {"both halves null", true, R"({"userLoggedIn": null, "userNotLoggedIn": null})", false, nullptr},
        {"auto reboot in both halves", false,
         R"({"userNotLoggedIn": {"rebootAction": "AUTO_REBOOT"}, "userLoggedIn": {"rebootAction": "AUTO_REBOOT", "waitMinutes": 0}})",
         false, "in=4 wait=0 final=5 force=0/0 dialog=0// out=1 sched=0@0:0/_Local"},
        {"logged out reboot immediately", true, R"({"userNotLoggedIn": {"rebootAction": "REBOOT_IMMEDIATELY"}})",
         false, "in=3 wait=7 final=5 force=1/3 dialog=1/T/M out=1 sched=3@4:0/_Local"},
        {"logged out none is do-not-reboot", true, R"({"userNotLoggedIn": {"rebootAction": "NONE"}})", false,
         "in=3 wait=7 final=5 force=1/3 dialog=1/T/M out=3 sched=3@4:0/_Local"},
        {"logged out on schedule replaces the schedule", true,
         R"({"userNotLoggedIn": {"rebootAction": "ON_SCHEDULE",
             "rebootSchedule": {"scheduleType": "DAILY", "scheduleMinute": 30, "timeZone": "UTC"}}})",
         false, "in=3 wait=7 final=5 force=1/3 dialog=1/T/M out=2 sched=2@0:30/UTC"},
        {"unknown logged-out text keeps the action", true, R"({"userNotLoggedIn": {"rebootAction": "on_schedule"}})",
         false, nullptr},
        {"lower-case prompt keeps the action", true, R"({"userLoggedIn": {"rebootAction": "prompt"}})", false,
         "in=3 wait=7 final=5 force=0/0 dialog=0// out=2 sched=3@4:0/_Local"},
        {"prompt with force and dialog", false,
         R"({"userLoggedIn": {"rebootAction": "PROMPT", "waitMinutes": 12.7,
             "forceReboot": {"enabled": true, "prompts": 3.9},
             "rebootDialog": {"enabled": true, "title": "Neustart \u00fcberf\u00e4llig", "message": "Bitte"}}})",
         false, "in=2 wait=12 final=5 force=1/3 dialog=1/Neustart \xC3\xBC" "berf\xC3\xA4llig/Bitte out=3 sched=0@0:0/_Local"},
        {"prompts true is one", false, R"({"userLoggedIn": {"forceReboot": {"prompts": true}}})", false,
         "in=1 wait=0 final=5 force=0/1 dialog=0// out=3 sched=0@0:0/_Local"},
        {"prompts null is zero and force true resets", true,
         R"({"userLoggedIn": {"forceReboot": {"enabled": true, "prompts": null}, "rebootDialog": true}})", false,
         "in=3 wait=7 final=5 force=1/0 dialog=0// out=2 sched=3@4:0/_Local"},
        {"forceReboot true resets both fields", true, R"({"userLoggedIn": {"forceReboot": true}})", false,
         "in=3 wait=7 final=5 force=0/0 dialog=0// out=2 sched=3@4:0/_Local"},
        {"dialog with only a title", false, R"({"userLoggedIn": {"rebootDialog": {"title": "Only"}}})", false,
         "in=1 wait=0 final=5 force=0/0 dialog=0/Only/ out=3 sched=0@0:0/_Local"},
        // Errors: fields read before the faulty key keep their new values.
        {"logged in as a string throws after the logged-out half", false,
         R"({"userNotLoggedIn": {"rebootAction": "ON_SCHEDULE"}, "userLoggedIn": "PROMPT"})", true,
         "in=1 wait=0 final=5 force=0/0 dialog=0// out=2 sched=0@0:0/_Local"},
        {"logged out as a number throws", true, R"({"userNotLoggedIn": 3})", true, nullptr},
        {"numeric reboot action throws", true, R"({"userLoggedIn": {"rebootAction": 2}})", true, nullptr},
        {"wait minutes as a string throws after the action", true,
         R"({"userLoggedIn": {"rebootAction": "AUTO_REBOOT", "waitMinutes": "5"}})", true,
         "in=4 wait=7 final=5 force=1/3 dialog=1/T/M out=2 sched=3@4:0/_Local"},
        {"force enabled as a string keeps force, dialog untouched", true,
         R"({"userLoggedIn": {"forceReboot": {"enabled": "true", "prompts": 9}}})", true, nullptr},
        {"dialog message as a number throws after enabled and title", false,
         R"({"userLoggedIn": {"rebootDialog": {"enabled": true, "title": "T2", "message": 4}}})", true,
         "in=1 wait=0 final=5 force=0/0 dialog=1/T2/ out=3 sched=0@0:0/_Local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PMRebootSettings settings = c.startFilled ? filled() : PMRebootSettings();
        const json document = json::parse(c.document);
        if (c.throws)
            EXPECT_THROW(parseRebootSettings(settings, document), json::type_error);
        else
            EXPECT_NO_THROW(parseRebootSettings(settings, document));
        EXPECT_EQ(describe(settings), c.expected ? c.expected : (c.startFilled ? kept : defaults));
    }
}

TEST(PMRebootSettings, TypeErrorsNameExpectedAndFoundType)
{
    const struct {
        const char* document;
        const char* text;
    } cases[] = {
        {R"({"userLoggedIn": "x"})", "cannot use operator[] with a string argument with string"},
        {R"({"userLoggedIn": {"forceReboot": {"enabled": "x"}}})", "type must be boolean, but is string"},
        {R"({"userLoggedIn": {"forceReboot": {"prompts": "3"}}})", "type must be number, but is string"},
        {R"({"userLoggedIn": {"rebootDialog": {"title": 1}}})", "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        PMRebootSettings settings;
        try {
            parseRebootSettings(settings, json::parse(c.document));
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.text));
        }
    }
}

TEST(PMRebootSettings, ScheduleFromJsonStartsFromDefaults)
{
    // A schedule without a zone is in local time; nothing of an earlier
    // schedule survives a new "rebootSchedule".
    PMRebootSettings settings = filled();
    settings.loggedOut.rebootSchedule.timeZone = "Europe/Berlin";
    parseRebootSettings(settings, json::parse(R"({"userNotLoggedIn": {"rebootSchedule": {"scheduleType": "HOURLY"}}})"));
    EXPECT_EQ(settings.loggedOut.rebootSchedule.scheduleType, ScheduleType::HOURLY);
    EXPECT_EQ(settings.loggedOut.rebootSchedule.scheduleHour, 0);
    EXPECT_EQ(settings.loggedOut.rebootSchedule.timeZone, "_Local");
    EXPECT_EQ(settings.loggedOut.rebootAction, AutoRebootAction::ONSCHEDULE);
    EXPECT_EQ(scheduleFromJson(json("not an object")).timeZone, "_Local");
}

class FinalRebootOverride : public ::testing::Test {
protected:
    void SetUp() override { resetFinalRebootOverrideForTests(); }
    void TearDown() override { resetFinalRebootOverrideForTests(); }
    Corvanta::Test::ScopedSettings settings;
};

TEST_F(FinalRebootOverride, SettingReadOncePerProcess)
{
    const struct {
        const char* name;
        const char* stored; // nullptr: key absent
        std::int32_t own;
        std::int32_t expected;
        bool line;
    } cases[] = {
        {"override 15 wins over every configuration", "15", 9, 15, true},
        {"absent: each configuration's own value", nullptr, 9, 9, false},
        {"not a number: 0", "soon", 9, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetFinalRebootOverrideForTests();
        settings.settings().remove(SettingsType::Agent, QStringLiteral("VemraConfigFinalRebootInMinutes"));
        if (c.stored)
            settings.settings().set(SettingsType::Agent, QStringLiteral("VemraConfigFinalRebootInMinutes"),
                                    QString::fromUtf8(c.stored));
        LogCapture log;
        PMRebootConfigLoggedIn config;
        config.finalRebootInMinutes = c.own;
        EXPECT_EQ(config.applyFinalRebootOverride(), c.expected);
        EXPECT_EQ(PMRebootConfigLoggedIn().applyFinalRebootOverride(), c.stored ? c.expected : 5);
        EXPECT_EQ(log.contains("Found Override for Final Reboot in minutes, applying"), c.line);
    }
}

TEST_F(FinalRebootOverride, SetWhileRunningHasNoEffectAndLogsOnce)
{
    LogCapture log;
    PMRebootConfigLoggedIn config;
    EXPECT_EQ(config.applyFinalRebootOverride(), 5);
    settings.settings().set(SettingsType::Agent, QStringLiteral("VemraConfigFinalRebootInMinutes"), 15);
    EXPECT_EQ(config.applyFinalRebootOverride(), 5);
    EXPECT_FALSE(log.contains("Found Override"));

    // Once set at the first call, the line is written once however often it
    // is asked.
    resetFinalRebootOverrideForTests();
    log.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(config.applyFinalRebootOverride(), 15);
    const std::string text = log.text();
    const auto first = text.find("Found Override for Final Reboot");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Found Override for Final Reboot", first + 1), std::string::npos);
}
