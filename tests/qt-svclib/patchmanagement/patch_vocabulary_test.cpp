#include "qt-svclib/patchmanagement/shared/patch_approval_option.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include "support/recording_distress.h"
#include "agentlib/core/activity_aggregator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;

TEST(PatchProvider, NamesMatchWholeAndIgnoringCase)
{
    Corvanta::Test::ScopedDistress distress;
    const struct {
        const char* text;
        PatchProvider provider;
    } cases[] = {
        {"WINGET", PatchProvider::Winget}, {"winget", PatchProvider::Winget},  {"WinGet", PatchProvider::Winget},
        {"VEMRA", PatchProvider::Vemra},   {"VEMRAWPM", PatchProvider::Vemra}, {"SHAVLIK", PatchProvider::Rozara},
        {"rozara", PatchProvider::Rozara}, {"Catalog", PatchProvider::Catalog},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePatchProvider(c.text), c.provider) << c.text;
    EXPECT_TRUE(distress->captures().empty());
}

TEST(PatchProvider, UnknownTextRaisesDistressAndYieldsUnknown)
{
    for (const char* text : {"", "WINGETX", "VEM", "UNKNOWN", " WINGET"}) {
        Corvanta::Test::ScopedDistress distress;
        EXPECT_EQ(parsePatchProvider(text), PatchProvider::Unknown) << text;
        const auto captures = distress->captures();
        ASSERT_EQ(captures.size(), 1u) << text;
        EXPECT_EQ(captures[0].code, "UNKNOWN_PATCH_PROVIDER");
        EXPECT_EQ(captures[0].message, std::string("parsed unknown patch provider '") + text + "'");
    }
}

TEST(PatchApprovalOption, StartsManualAndTestsExactly)
{
    PatchApprovalOption option;
    EXPECT_TRUE(option.isManual());
    EXPECT_FALSE(option.isApproved());
    option.setApproved();
    EXPECT_TRUE(option.isApproved());
    EXPECT_FALSE(option.isManual());
    option.setIgnore();
    EXPECT_TRUE(option.isIgnore());
    option.setReject();
    EXPECT_TRUE(option.isReject());
    EXPECT_EQ(option.value(), "REJECT");
    EXPECT_TRUE(PatchApprovalOption::makeDefault().isManual());
    EXPECT_NE(std::string("manual"), PatchApprovalOption::makeDefault().value());
}

// ---- Patch types ---------------------------------------------------------------

TEST(PatchType, TextsMatchWholeIgnoringCaseOthersAreUnknownWithDistress)
{
    const struct {
        const char* text;
        PatchType type;
        bool distress;
    } cases[] = {
        {"installer", PatchType::Installer, false}, {"Patch", PatchType::Patch, false},
        {"POLICY", PatchType::Policy, false},       {" PATCH", PatchType::Unknown, true},
        {"", PatchType::Unknown, true},             {"PATCHES", PatchType::Unknown, true},
        {"UNKNOWN", PatchType::Unknown, true},
    };
    for (const auto& c : cases) {
        Corvanta::Test::ScopedDistress distress;
        EXPECT_EQ(parsePatchType(c.text), c.type) << c.text;
        const auto captures = distress->captures();
        if (!c.distress) {
            EXPECT_TRUE(captures.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(captures.size(), 1u) << c.text;
        EXPECT_EQ(captures[0].code, "UNKNOWN_PATCH_TYPE");
        EXPECT_EQ(captures[0].level, VR_DISTRESS_ERROR);
        EXPECT_EQ(captures[0].message, std::string("parsed unknown patch type '") + c.text + "'");
    }
}

TEST(PatchType, JsonValueMustBeText)
{
    Corvanta::Test::ScopedDistress distress;
    EXPECT_EQ(readPatchType(nlohmann::json("policy")), PatchType::Policy);
    for (const auto& bad : {nlohmann::json(1), nlohmann::json(nullptr), nlohmann::json::array({"PATCH"})}) {
        try {
            readPatchType(bad);
            ADD_FAILURE() << "no type error for " << bad.dump();
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find("type must be string, but is "), std::string::npos) << e.what();
        }
    }
    // A type error is not the unknown type: nothing was captured.
    EXPECT_TRUE(distress->captures().empty());
}

TEST(PatchProvider, ReadAliasesAreWrittenAsTheFirstNameOfTheirValue)
{
    Corvanta::Test::ScopedDistress distress;
    const struct {
        const char* text;
        PatchProvider provider;
        const char* written;
    } cases[] = {
        {"shavlik", PatchProvider::Rozara, "ROZARA"},
        {"VemraWPM", PatchProvider::Vemra, "VEMRA"},
        {"catalog", PatchProvider::Catalog, "CATALOG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePatchProvider(c.text), c.provider) << c.text;
        EXPECT_STREQ(patchProviderName(c.provider), c.written);
    }
    EXPECT_STREQ(patchProviderName(PatchProvider::Unknown), "UNKNOWN");
    EXPECT_TRUE(distress->captures().empty());
}

// ---- Error entries ---------------------------------------------------------------

TEST(PatchErrorCode, WritesCodeAsTextAndOnlyWhatIsSet)
{
    const struct {
        PatchErrorCode error;
        const char* json;
    } cases[] = {
        {{0, "", "m"}, R"({"message":"m"})"},
        {{7, "k", ""}, R"({"code":"7","key":"k","message":""})"},
        {{-2147483647 - 1, "", "x"}, R"({"code":"-2147483648","message":"x"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nlohmann::json(c.error).dump(), c.json);
}

TEST(PatchErrorCode, ReadsSignedDecimalTextAndSkipsOtherTypedMembers)
{
    const struct {
        const char* json;
        PatchErrorCode expected;
    } cases[] = {
        {R"({"code":"-12"})", {-12, "old", "old"}},
        {R"({"code":"+12","key":"k","message":"m"})", {12, "k", "m"}},
        {R"({"key":5,"message":"m"})", {1, "old", "m"}},
        {R"({"message":null})", {1, "old", "old"}},
        {R"([1,2])", {1, "old", "old"}},
        {R"("text")", {1, "old", "old"}},
        {R"({"code":"2147483647"})", {2147483647, "old", "old"}},
    };
    for (const auto& c : cases) {
        PatchErrorCode error{1, "old", "old"};
        nlohmann::json::parse(c.json).get_to(error);
        EXPECT_EQ(error, c.expected) << c.json;
    }
}

TEST(PatchErrorCode, BadCodeThrowsAndStoresNothing)
{
    for (const char* json : {R"({"code":12,"message":"m"})", R"({"code":"12a","message":"m"})",
                             R"({"code":"","message":"m"})", R"({"code":"+-3","message":"m"})",
                             R"({"code":" 3","message":"m"})", R"({"code":"2147483648","message":"m"})",
                             R"({"code":null,"message":"m"})"}) {
        PatchErrorCode error{1, "old", "old"};
        EXPECT_ANY_THROW(nlohmann::json::parse(json).get_to(error)) << json;
        EXPECT_EQ(error, (PatchErrorCode{1, "old", "old"})) << json;
    }
    try {
        PatchErrorCode error;
        nlohmann::json::parse(R"({"code":12})").get_to(error);
        ADD_FAILURE();
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
    }
}

TEST(PatchErrorCode, EqualityNeedsAllThreeFields)
{
    const PatchErrorCode base{3, "k", "m"};
    EXPECT_EQ(base, (PatchErrorCode{3, "k", "m"}));
    EXPECT_NE(base, (PatchErrorCode{4, "k", "m"}));
    EXPECT_NE(base, (PatchErrorCode{3, "K", "m"}));
    EXPECT_NE(base, (PatchErrorCode{3, "k", "m "}));
}

// ---- Stagger information ---------------------------------------------------------

TEST(ScheduleInfoMessage, SplitsMinutesTowardZero)
{
    EXPECT_EQ(splitMinutes(125), (std::pair<std::int64_t, std::int64_t>{2, 5}));
    EXPECT_EQ(splitMinutes(59), (std::pair<std::int64_t, std::int64_t>{0, 59}));
    EXPECT_EQ(splitMinutes(60), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    EXPECT_EQ(splitMinutes(-61), (std::pair<std::int64_t, std::int64_t>{-1, -1}));
}

TEST(ScheduleInfoMessage, WillStartAndMissedActivities)
{
    using Params = std::vector<std::pair<std::string, std::string>>;
    const struct {
        bool missed;
        std::int64_t minutes;
        bool isScan;
        bool isOs;
        const char* type;
        const char* message;
        const char* status;
        const char* key;
        Params params;
    } cases[] = {
        {false, 125, true, true, "PATCH_MANAGEMENT", "Patch management scan will start in 2 hour(s), 5 minute(s).",
         "PATCH_MANAGEMENT_INFO_MESSAGE", "agent_act_pm_scan_staggered", Params{{"hours", "2"}, {"minutes", "5"}}},
        {false, 59, false, false, "SOFTWARE_PATCH_MANAGEMENT",
         "Patch management update will start in 0 hour(s), 59 minute(s).", "SOFTWARE_PATCH_MANAGEMENT_INFO_MESSAGE",
         "agent_act_pm_update_staggered", Params{{"hours", "0"}, {"minutes", "59"}}},
        {true, 999, false, true, "PATCH_MANAGEMENT", "Patch management update was missed.", "PATCH_MANAGEMENT_MESSAGE",
         "agent_act_pm_update_staggered_missed", Params{}},
        {true, 0, true, false, "SOFTWARE_PATCH_MANAGEMENT", "Patch management scan was missed.",
         "SOFTWARE_PATCH_MANAGEMENT_MESSAGE", "agent_act_pm_scan_staggered_missed", Params{}},
    };
    for (const auto& c : cases) {
        const auto activity = scheduleInfoMessage(c.missed, c.minutes, c.isScan, c.isOs);
        ASSERT_TRUE(activity);
        EXPECT_EQ(activity->activityType, c.type);
        EXPECT_EQ(activity->message, c.message);
        EXPECT_EQ(activity->activityStatus, c.status) << c.message;
        EXPECT_EQ(activity->severity, "INFORMATION");
        EXPECT_EQ(activity->data.key, c.key);
        EXPECT_EQ(activity->data.params, c.params) << c.message;
        EXPECT_TRUE(activity->activityTime.empty());
    }
}
