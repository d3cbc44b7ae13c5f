// The operating-system patch control configuration: approvals, schedules,
// maintenance mode, scripts around an update, override entries.

#include "qt-svclib/patchmanagement/control_pm_configuration.h"
#include "qt-svclib/patchmanagement/shared/patch_approval_option.h"

#include "support/log_capture.h"

#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::AutoRebootAction;
using Corvanta::AgentLib::Policy::GetScheduleKey;
using Corvanta::AgentLib::Policy::ScheduleType;
using Corvanta::Common::MaintenanceMode::flag;
using Corvanta::Common::MaintenanceMode::MaintenanceModeOption;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr char NoScripts[] = "Received pre/post action script without scripts key, skipping script parsing.";
constexpr char Disabled[] = "Received pre/post action script with enabled = false, skipping script parsing.";

// The seventeen approvals in field order, as letters M/A/R.
std::string approvals(const ControlPMConfiguration& c)
{
    const ApprovalAction values[] = {
        c.securityUpdateCritical, c.securityUpdateImportant, c.securityUpdateModerate,  c.securityUpdateLow,
        c.securityUpdateUnassigned, c.criticalUpdateImportant, c.criticalUpdateOptional, c.regularUpdateImportant,
        c.regularUpdateOptional,  c.updateRollupImportant,   c.updateRollupOptional,    c.servicePackImportant,
        c.servicePackOptional,    c.featurePackImportant,    c.featurePackOptional,     c.definitionPackImportant,
        c.definitionPackOptional};
    std::string out;
    for (ApprovalAction a : values)
        out += "MAR"[static_cast<int>(a)];
    return out;
}

bool sameRecord(const ControlPMConfiguration& a, const ControlPMConfiguration& b)
{
    return a.generalEnabled == b.generalEnabled && a.scanMakeupMissed == b.scanMakeupMissed &&
           GetScheduleKey(a.scanSchedule) == GetScheduleKey(b.scanSchedule) &&
           a.updateMakeupMissed == b.updateMakeupMissed &&
           GetScheduleKey(a.updateSchedule) == GetScheduleKey(b.updateSchedule) &&
           a.maintenanceMode == b.maintenanceMode && a.installDriversEnabled == b.installDriversEnabled &&
           a.installDriversApproval == b.installDriversApproval && a.featureUpdatesEnabled == b.featureUpdatesEnabled &&
           a.featureUpdatesApproval == b.featureUpdatesApproval && approvals(a) == approvals(b) &&
           a.rebootSettings.loggedIn.rebootAction == b.rebootSettings.loggedIn.rebootAction &&
           a.rebootSettings.loggedOut.rebootAction == b.rebootSettings.loggedOut.rebootAction &&
           a.stopUpdateWhenPreUpdateActionFails == b.stopUpdateWhenPreUpdateActionFails &&
           a.preUpdateActionSet == b.preUpdateActionSet && a.postUpdateActionSet == b.postUpdateActionSet;
}

QJsonArray qtArray(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

} // namespace

TEST(ControlPMConfiguration, EmptyObjectEqualsNewRecord)
{
    for (const char* text : {"{}", "null", "[]", "\"x\""}) {
        SCOPED_TRACE(text);
        ControlPMConfiguration config;
        parseControlPatchConfiguration(config, json::parse(text));
        EXPECT_TRUE(sameRecord(config, ControlPMConfiguration()));
        EXPECT_EQ(approvals(config), std::string(17, 'M'));
        EXPECT_FALSE(config.preUpdateActionSet.enabled);
    }
}

TEST(ControlPMConfiguration, ApprovalTextsAndTypeErrors)
{
    const struct {
        const char* name;
        const char* updateConfig;
        bool throws;
        const char* expected; // approvals in field order
    } cases[] = {
        {"approved", R"({"securityUpdateCritical": "approved"})", false, "AMMMMMMMMMMMMMMMM"},
        {"APPROVE", R"({"securityUpdateCritical": "APPROVE"})", false, "AMMMMMMMMMMMMMMMM"},
        {"rejected", R"({"securityUpdateCritical": "rejected"})", false, "RMMMMMMMMMMMMMMMM"},
        {"one letter more", R"({"securityUpdateCritical": "Approvee"})", false, "MMMMMMMMMMMMMMMMM"},
        {"empty", R"({"securityUpdateCritical": ""})", false, "MMMMMMMMMMMMMMMMM"},
        {"manual", R"({"securityUpdateCritical": "mAnUaL"})", false, "MMMMMMMMMMMMMMMMM"},
        {"only moderate", R"({"securityUpdateModerate": "Reject"})", false, "MMRMMMMMMMMMMMMMM"},
        {"each key its own field", R"({"securityUpdateLow": "Approve", "definitionPackOptional": "Reject",
            "servicePackImportant": "APPROVED"})", false, "MMMAMMMMMMMAMMMMR"},
        // Reading order: unassigned before low; low's error keeps unassigned.
        {"numeric approval keeps earlier ones", R"({"securityUpdateImportant": "Approve",
            "securityUpdateUnassigned": "Reject", "securityUpdateLow": 3, "definitionPackImportant": "Approve"})",
         true, "MAMMRMMMMMMMMMMMM"},
        {"null approval throws", R"({"securityUpdateCritical": null, "securityUpdateImportant": "Approve"})", true,
         "MMMMMMMMMMMMMMMMM"},
        {"not an object: skipped", R"("Approve")", false, "MMMMMMMMMMMMMMMMM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPMConfiguration config;
        json document = json::parse(R"({"general": {"enabled": true}})");
        document["updateConfig"] = json::parse(c.updateConfig);
        if (c.throws)
            EXPECT_THROW(parseControlPatchConfiguration(config, document), json::type_error);
        else
            EXPECT_NO_THROW(parseControlPatchConfiguration(config, document));
        EXPECT_EQ(approvals(config), c.expected);
        EXPECT_TRUE(config.generalEnabled); // read before
    }
}

TEST(ControlPMConfiguration, ApprovalVocabularyRoundTrip)
{
    for (ApprovalAction a : {ApprovalAction::MANUAL, ApprovalAction::APPROVE, ApprovalAction::REJECT})
        EXPECT_EQ(parseApprovalAction(approvalActionName(a)), a);
    EXPECT_STREQ(approvalActionName(static_cast<ApprovalAction>(7)), "MANUAL");
    EXPECT_STREQ(approvalActionName(static_cast<ApprovalAction>(-1)), "MANUAL");

    // The worker settles a patch in a text: reset, name, exact compare.
    std::string text = "APPROVE";
    PatchApprovalOption::reset(text);
    EXPECT_TRUE(PatchApprovalOption::isManual(text));
    text = approvalActionName(ApprovalAction::REJECT);
    EXPECT_TRUE(PatchApprovalOption::isReject(text));
    EXPECT_FALSE(PatchApprovalOption::isReject("reject"));
    EXPECT_FALSE(PatchApprovalOption::isApproved(approvalActionName(ApprovalAction::APPROVE))); // "APPROVE" != "APPROVED"
    EXPECT_TRUE(PatchApprovalOption::isApproved(PatchApprovalOption::approvedText()));
    EXPECT_TRUE(PatchApprovalOption::isIgnore(PatchApprovalOption::ignoreText()));
    EXPECT_EQ(PatchApprovalOption::manualText(), "MANUAL");
    EXPECT_EQ(PatchApprovalOption::rejectText(), "REJECT");
}

TEST(ControlPMConfiguration, GeneralSchedulesMaintenanceAndAdvancedApprovals)
{
    const struct {
        const char* name;
        const char* document;
        bool throws;
        bool general;
        bool scanMakeup;
        bool updateMakeup;
        bool mmEnabled;
        std::uint16_t mmOptions;
        const char* advanced; // drivers enabled/approval, features enabled/approval
    } cases[] = {
        {"general null skipped", R"({"general": null})", false, false, false, false, false, 0, "0M0M"},
        {"general number skipped", R"({"general": 5})", false, false, false, false, false, 0, "0M0M"},
        {"general enabled null throws", R"({"general": {"enabled": null}})", true, false, false, false, false, 0,
         "0M0M"},
        {"scan makeup set, update makeup absent",
         R"({"scanSchedule": {"scheduleType": "DAILY", "makeupMissed": true}, "updateSchedule": {"scheduleType": "WEEKLY"}})",
         false, false, true, false, false, 0, "0M0M"},
        {"maintenance inside update schedule",
         R"({"updateSchedule": {"makeupMissed": true, "maintenanceMode": {"enabled": "TRUE", "disabledOptions": ["ALERTS", "PATCHING"]}}})",
         false, false, false, true, true, 12, "0M0M"},
        {"top-level maintenance ignored",
         R"({"maintenanceMode": {"enabled": true, "disabledOptions": ["ALERTS"]}, "updateSchedule": {}})", false,
         false, false, false, false, 0, "0M0M"},
        {"install drivers approve",
         R"({"general": {"enabled": true}, "advancedApprovals": {"installDrivers": {"enabled": true, "approval": "Approve"},
             "featureUpdates": {"enabled": false, "approval": "rejected"}}})",
         false, true, false, false, false, 0, "1A0R"},
        {"install drivers null throws", R"({"advancedApprovals": {"installDrivers": null}})", true, false, false,
         false, false, 0, "0M0M"},
        {"without enabled or approval: unchanged",
         R"({"advancedApprovals": {"installDrivers": {"approval": "Reject"}, "featureUpdates": {"enabled": true}}})",
         false, false, false, false, false, 0, "0R1M"},
        {"drivers enabled as text throws, features not read",
         R"({"advancedApprovals": {"installDrivers": {"enabled": "yes"}, "featureUpdates": {"enabled": true}}})", true,
         false, false, false, false, 0, "0M0M"},
        {"makeup as text throws after the schedule",
         R"({"general": {"enabled": true}, "scanSchedule": {"scheduleType": "DAILY", "makeupMissed": "true"}})", true,
         true, false, false, false, 0, "0M0M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPMConfiguration config;
        if (c.throws)
            EXPECT_THROW(parseControlPatchConfiguration(config, json::parse(c.document)), json::type_error);
        else
            EXPECT_NO_THROW(parseControlPatchConfiguration(config, json::parse(c.document)));
        EXPECT_EQ(config.generalEnabled, c.general);
        EXPECT_EQ(config.scanMakeupMissed, c.scanMakeup);
        EXPECT_EQ(config.updateMakeupMissed, c.updateMakeup);
        EXPECT_EQ(config.maintenanceMode.enabled, c.mmEnabled);
        EXPECT_EQ(config.maintenanceMode.disabledOptions, c.mmOptions);
        const std::string advanced = std::to_string(config.installDriversEnabled) +
                                     "MAR"[static_cast<int>(config.installDriversApproval)] +
                                     std::to_string(config.featureUpdatesEnabled) +
                                     "MAR"[static_cast<int>(config.featureUpdatesApproval)];
        EXPECT_EQ(advanced, c.advanced);
    }
}

TEST(ControlPMConfiguration, SchedulesAreReplacedAndRebootSettingsRead)
{
    ControlPMConfiguration config;
    config.scanSchedule.scheduleHour = 9;
    config.scanSchedule.timeZone = "Asia/Tokyo";
    parseControlPatchConfiguration(config, json::parse(R"({
        "scanSchedule": {"scheduleType": "DAILY", "scheduleMinute": 15},
        "rebootSettings": {"userNotLoggedIn": {"rebootAction": "AUTO_REBOOT"}}})"));
    EXPECT_EQ(config.scanSchedule.scheduleType, ScheduleType::DAILY);
    EXPECT_EQ(config.scanSchedule.scheduleMinute, 15);
    EXPECT_EQ(config.scanSchedule.scheduleHour, 0);
    EXPECT_EQ(config.scanSchedule.timeZone, "_Local");
    EXPECT_EQ(config.rebootSettings.loggedOut.rebootAction, AutoRebootAction::IMMEDIATELY);

    // A reboot error stops the reading before the scripts: they keep what
    // they held.
    config.preUpdateActionSet.enabled = true;
    EXPECT_THROW(parseControlPatchConfiguration(config, json::parse(R"({"rebootSettings": {"userLoggedIn": 1},
        "prePostPatchActionScript": {}})")),
                 json::type_error);
    EXPECT_TRUE(config.preUpdateActionSet.enabled);
}

TEST(ControlPMConfiguration, PrePostActionSets)
{
    const struct {
        const char* name;
        const char* scriptsValue; // value of "prePostPatchActionScript"; nullptr: key absent
        bool throws;
        bool stop;
        bool preEnabled;
        const char* preName;
        const char* preScripts; // JSON array text
        bool postEnabled;
        const char* line; // nullptr: neither line
    } cases[] = {
        {"key gone empties filled sets", nullptr, false, false, false, "", "[]", false, nullptr},
        {"null value", "null", false, false, false, "", "[]", false, nullptr},
        {"enabled false", R"({"preUpdateActionSet": {"enabled": false, "scripts": [{"scriptName": "a"}]}})", false,
         false, false, "", "[]", false, Disabled},
        {"two scripts, first name taken",
         R"({"stopUpdateWhenPreUpdateActionFails": true, "preUpdateActionSet": {"scripts": [{"scriptName": "first", "id": 1}, {"scriptName": "second"}]}})",
         false, true, true, "first", R"([{"scriptName": "first", "id": 1}, {"scriptName": "second"}])", false,
         nullptr},
        {"first element a number", R"({"preUpdateActionSet": {"enabled": null, "scripts": [5, {"scriptName": "b"}]}})",
         false, false, true, "", R"([5, {"scriptName": "b"}])", false, nullptr},
        {"scripts an object", R"({"preUpdateActionSet": {"scripts": {"scriptName": "a"}}})", false, false, false, "",
         "[]", false, NoScripts},
        {"set as a string", R"({"preUpdateActionSet": "scripts"})", false, false, false, "", "[]", false, NoScripts},
        {"empty scripts list stays empty", R"({"preUpdateActionSet": {"enabled": true, "scripts": []}})", false, false,
         false, "", "[]", false, NoScripts},
        {"post set only", R"({"postUpdateActionSet": {"scripts": [{"scriptName": "after"}]}})", false, false, false,
         "", "[]", true, nullptr},
        {"stop flag as text throws", R"({"stopUpdateWhenPreUpdateActionFails": "yes",
            "preUpdateActionSet": {"scripts": [{"scriptName": "a"}]}})",
         true, false, false, "", "[]", false, nullptr},
        {"script name as number throws", R"({"preUpdateActionSet": {"scripts": [{"scriptName": 5}]}})", true, false,
         false, "", "[]", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPMConfiguration config;
        // Filled beforehand: every reading starts the sets afresh.
        config.stopUpdateWhenPreUpdateActionFails = true;
        config.preUpdateActionSet = {true, "old", qtArray("[1]")};
        config.postUpdateActionSet = {true, "old", qtArray("[2]")};
        json document = json::object();
        if (c.scriptsValue)
            document["prePostPatchActionScript"] = json::parse(c.scriptsValue);
        LogCapture log;
        if (c.throws)
            EXPECT_THROW(parseControlPatchConfiguration(config, document), json::type_error);
        else
            EXPECT_NO_THROW(parseControlPatchConfiguration(config, document));
        EXPECT_EQ(config.stopUpdateWhenPreUpdateActionFails, c.stop);
        EXPECT_EQ(config.preUpdateActionSet.enabled, c.preEnabled);
        EXPECT_EQ(config.preUpdateActionSet.scriptName.toStdString(), c.preName);
        EXPECT_EQ(config.preUpdateActionSet.scripts, qtArray(c.preScripts));
        EXPECT_EQ(config.postUpdateActionSet.enabled, c.postEnabled);
        if (!c.postEnabled)
            EXPECT_TRUE(config.postUpdateActionSet.scripts.isEmpty());
        EXPECT_EQ(log.contains(NoScripts), c.line == NoScripts);
        EXPECT_EQ(log.contains(Disabled), c.line == Disabled);
    }
}

TEST(ControlPMConfiguration, ScriptNameKeepsUtf8)
{
    ControlPMConfiguration config;
    parseControlPatchConfiguration(config, json::parse(
        R"({"prePostPatchActionScript": {"preUpdateActionSet": {"scripts": [{"scriptName": "Pr\u00fcfung \u2713"}]}}})"));
    EXPECT_EQ(config.preUpdateActionSet.scriptName, QString::fromUtf8("Pr\xC3\xBC" "fung \xE2\x9C\x93"));
}

TEST(PatchOverrideEntry, ReadingTable)
{
    const struct {
        const char* name;
        const char* value;
        bool throws;
        const char* expected; // id|action|type|location|name
    } cases[] = {
        {"null location", R"({"id": "KB1", "action": "APPROVE", "location": null})", false, "KB1|APPROVE|||"},
        {"all keys", R"({"id": "p", "action": "REJECT", "type": "t", "location": "l", "name": "n"})", false,
         "p|REJECT|t|l|n"},
        {"numeric id after action", R"({"action": "APPROVE", "id": 42, "name": "n"})", true, "|APPROVE|||"},
        {"not an object", R"(["id", "x"])", false, "|||"
                                                   "|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PatchOverrideEntry entry;
        if (c.throws)
            EXPECT_THROW(parsePatchOverrideEntry(entry, json::parse(c.value)), json::type_error);
        else
            EXPECT_NO_THROW(parsePatchOverrideEntry(entry, json::parse(c.value)));
        EXPECT_EQ(entry.id + "|" + entry.action + "|" + entry.type + "|" + entry.location + "|" + entry.name,
                  c.expected);
    }
}
