#include "qt-svclib/patchmanagement/shared/patch_approval_option.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include "support/recording_distress.h"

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
