#include "qt-svclib/patchmanagement/shared/patch_activities.h"

#include "agentlib/core/activity_aggregator.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Expected {
    const char* type;
    const char* status;
    const char* logLine;
};

void expectActivity(const PatchActivityPtr& activity, const Expected& expected, const std::string& message)
{
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->activityType, expected.type);
    EXPECT_EQ(activity->activityStatus, expected.status);
    EXPECT_EQ(activity->severity, "INFORMATION");
    EXPECT_EQ(activity->message, message);
    EXPECT_TRUE(activity->activityTime.empty());
    EXPECT_TRUE(activity->data.key.empty());
    EXPECT_TRUE(activity->data.params.empty());
}

} // namespace

TEST(PatchActivities, EachBuilderSetsTypeStatusAndLogsItsLine)
{
    const std::string message = "Patch X";
    const struct {
        const char* name;
        std::function<PatchActivityPtr()> build;
        Expected expected;
    } cases[] = {
        {"os info", [&] { return createOsPatchInfoActivity(message); },
         {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_MESSAGE", "OS PATCH_MGMT_ACTIVITY INFO -> Patch X"}},
        {"os installed", [&] { return createOsInstallActivity(true, message); },
         {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_INSTALLED", "OS PATCH_MGMT_ACTIVITY INSTALL -> Patch X"}},
        {"os failed", [&] { return createOsInstallActivity(false, message); },
         {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_INSTALL_FAILED", "OS PATCH_MGMT_ACTIVITY INSTALL -> Patch X"}},
        {"3pp info", [&] { return createThirdPartyPatchInfoActivity(message); },
         {"SOFTWARE_PATCH_MANAGEMENT", "SOFTWARE_PATCH_MANAGEMENT_MESSAGE", "3PP PATCH_MGMT_ACTIVITY INFO -> Patch X"}},
        {"3pp installed",
         [&] {
             PatchActivityPtr out;
             EXPECT_TRUE(createThirdPartyInstallActivity(true, message, out));
             return out;
         },
         {"SOFTWARE_PATCH_MANAGEMENT", "SOFTWARE_PATCH_MANAGEMENT_INSTALLED",
          "3PP PATCH_MGMT_ACTIVITY INSTALL -> Patch X"}},
        {"3pp failed",
         [&] {
             PatchActivityPtr out;
             EXPECT_TRUE(createThirdPartyInstallActivity(false, message, out));
             return out;
         },
         {"SOFTWARE_PATCH_MANAGEMENT", "SOFTWARE_PATCH_MANAGEMENT_INSTALL_FAILED",
          "3PP PATCH_MGMT_ACTIVITY INSTALL -> Patch X"}},
        {"upgrade all", [&] { return createUpgradeAllActivity(message, "any text at all"); },
         {"SOFTWARE_PATCH_MANAGEMENT", "any text at all", "3PP PATCH_MGMT_ACTIVITY UPGRADE ALL -> Patch X"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        expectActivity(c.build(), c.expected, message);
        EXPECT_THAT(log.text(), HasSubstr(c.expected.logLine));
    }
}

TEST(PatchActivities, OutputHandleFormsReplaceWhatTheHandleHeld)
{
    const auto previous = createOsInstallActivity(true, "old");
    PatchActivityPtr handle = previous;

    EXPECT_TRUE(createOsPatchInfoActivity(std::string("copied"), handle));
    EXPECT_NE(handle, previous);
    expectActivity(handle, {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_MESSAGE", ""}, "copied");

    const std::string lvalue = "by reference";
    EXPECT_TRUE(createOsPatchInfoActivity(lvalue, handle));
    expectActivity(handle, {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_MESSAGE", ""}, "by reference");

    EXPECT_TRUE(createThirdPartyPatchInfoActivity("3pp", handle));
    expectActivity(handle, {"SOFTWARE_PATCH_MANAGEMENT", "SOFTWARE_PATCH_MANAGEMENT_MESSAGE", ""}, "3pp");
    // The old activity is untouched.
    EXPECT_EQ(previous->message, "old");
}

TEST(PatchActivities, EmptyMessageLogsLineEndingInArrow)
{
    LogCapture log;
    expectActivity(createOsPatchInfoActivity(""), {"PATCH_MANAGEMENT", "PATCH_MANAGEMENT_MESSAGE", ""}, "");
    EXPECT_THAT(log.text(), HasSubstr("OS PATCH_MGMT_ACTIVITY INFO -> \n"));
}

TEST(PatchActivities, ProductsRunningJoinsNamesOrMakesNothing)
{
    {
        LogCapture log;
        EXPECT_FALSE(createProductsRunningActivity({}).has_value());
        EXPECT_THAT(log.text(), Not(HasSubstr("PATCH_MGMT_ACTIVITY")));
        EXPECT_THAT(log.text(), Not(HasSubstr("Products:")));
    }
    const struct {
        std::vector<std::string> names;
        const char* joined;
    } cases[] = {
        {{"Firefox"}, "Firefox"},
        {{"Zoom", "Firefox", "7-Zip"}, "Zoom, Firefox, 7-Zip"},
        {{"", "b"}, ", b"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto activity = createProductsRunningActivity(c.names);
        ASSERT_TRUE(activity.has_value()) << c.joined;
        const std::string message =
            std::string("One or more products failed to update due to application running state. Products: ") +
            c.joined;
        ASSERT_TRUE(*activity);
        EXPECT_EQ((*activity)->message, message);
        EXPECT_EQ((*activity)->activityType, "SOFTWARE_PATCH_MANAGEMENT");
        EXPECT_EQ((*activity)->activityStatus, "SOFTWARE_PATCH_MANAGEMENT_INSTALL_FAILED");
        EXPECT_EQ((*activity)->severity, "INFORMATION");
        EXPECT_EQ((*activity)->data.key, "agent_act_3pp_apply_products_running");
        EXPECT_EQ((*activity)->data.params,
                  (std::vector<std::pair<std::string, std::string>>{{"products", c.joined}}));
        EXPECT_THAT(log.text(), HasSubstr("3PP PATCH_MGMT_ACTIVITY INSTALL -> " + message));
        // The message itself is an error line; the activity line is info.
        const std::string text = log.text();
        const auto errorLine = text.find("] " + message);
        ASSERT_NE(errorLine, std::string::npos) << text;
        const auto lineStart = text.rfind('\n', errorLine);
        const std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                             errorLine - (lineStart == std::string::npos ? 0 : lineStart + 1));
        EXPECT_THAT(line, HasSubstr(" E ")) << line;
    }
}
