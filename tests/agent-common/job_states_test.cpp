#include "agent-common/job_states.h"

#include <gtest/gtest.h>

#include <string>

using namespace Corvanta::Common;

namespace {
// Read during this unit's start-up, which may run before the library's: the
// tables must already hold their rows.
const std::string g_resultsSeenAtStartup = std::string(JobResultCodes[0].text) + "/" + JobResultCodes[1].text;
const std::string g_stateSeenAtStartup = jobStateName(7);
} // namespace

TEST(JobStates, TablesAreUsableDuringStaticInitialisation)
{
    EXPECT_EQ(g_resultsSeenAtStartup, "SUCCESS/FAILURE");
    EXPECT_EQ(g_stateSeenAtStartup, "RESET");
}

TEST(JobStates, StateNameByNumber)
{
    const struct {
        int state;
        const char* name;
    } cases[] = {{0, "START_REQUESTED"}, {5, "COMPLETED"}, {7, "RESET"}, {8, "INVALID"},
                 {9, "Invalid JostateEnum value passed in"}, {-1, "Invalid JostateEnum value passed in"}};
    for (const auto& c : cases)
        EXPECT_EQ(jobStateName(c.state), c.name) << c.state;
}

TEST(JobStates, StateNumberByName)
{
    const struct {
        const char* name;
        int state;
    } cases[] = {{"START_REQUESTED", 0}, {"COMPLETED", 5}, {"RESET", 7}, {"INVALID", 8},
                 {"completed", 8},       {"", 8},          {"COMPLETED ", 8}};
    for (const auto& c : cases)
        EXPECT_EQ(jobStateFromName(c.name), c.state) << c.name;
}

TEST(JobStates, StatusAndStateNumbersDiffer)
{
    // "RESET" is 7 in both vocabularies, "COMPLETED" 0 as a status and 5 as a state.
    EXPECT_EQ(JobStatusCodes[7].code, 7);
    EXPECT_STREQ(JobStatusCodes[7].text, "RESET");
    EXPECT_STREQ(JobStatusCodes[0].text, "COMPLETED");
    EXPECT_EQ(JobStatusCodes[0].code, 0);
    EXPECT_EQ(jobStateFromName("COMPLETED"), 5);
}

TEST(JobStates, KnownStatusAndResultTexts)
{
    EXPECT_TRUE(isKnownJobStatus("WAITING_FOR_USER_RESPONSE"));
    EXPECT_TRUE(isKnownJobStatus("COMPLETED"));
    EXPECT_FALSE(isKnownJobStatus("INVALID"));   // a managed-job state, not a status
    EXPECT_FALSE(isKnownJobStatus("completed"));
    EXPECT_TRUE(isKnownJobResult("SUCCESS"));
    EXPECT_TRUE(isKnownJobResult("FAILURE"));
    EXPECT_FALSE(isKnownJobResult("UNSUPPORTED"));
    EXPECT_FALSE(isKnownJobResult(""));
}

TEST(JobStates, UnsafeCommandCharacters)
{
    const struct {
        const char* text;
        bool safe;
    } cases[] = {
        {"", true},           {"-v --name=x /tmp/a b", true}, {"a;b", false},   {"`id`", false},
        {"a&b", false},       {"a|b", false},                 {"$HOME", false}, {"a>b", false},
        {"a<b", false},       {"hi!", false},                 {"\xc3\xa9t\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasNoUnsafeCharacters(std::string(c.text)), c.safe) << c.text;
        std::wstring wide;
        for (const char* p = c.text; *p; ++p)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        EXPECT_EQ(hasNoUnsafeCharacters(wide), c.safe) << c.text;
    }
    EXPECT_TRUE(hasNoUnsafeCharacters(std::wstring(L"\u00e9t\u00e9 \u4e2d")));
}
