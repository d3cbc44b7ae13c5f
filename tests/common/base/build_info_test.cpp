#include "buildinfo/build_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using Corvanta::Common::buildInfo;

TEST(BuildInfo, FieldsHaveTheirFormats)
{
    const auto& info = buildInfo();
    EXPECT_TRUE(std::regex_match(info.appVersion, std::regex(R"(\d+\.\d+\.\d+)"))) << info.appVersion;
    EXPECT_TRUE(std::regex_match(info.appBuildTs, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
        << info.appBuildTs;
    const std::string hash = info.gitHash;
    const std::string description = info.gitVersion;
    if (hash == "unknown") {
        EXPECT_EQ(description, "unknown");
    } else {
        EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{9,}"))) << hash;
        // describe ends in the abbreviated hash (or is it, without tags).
        EXPECT_EQ(description.substr(description.size() - hash.size()), hash);
    }
    EXPECT_NE(std::string(info.gitBranch), "");
}
