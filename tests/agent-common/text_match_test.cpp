// Rules applied to files: every rule against a set of fixture files, window
// overlap with a small chunk size, UTF-16, waiting for empty files, and
// patterns that must fail safely.

#include "agent-common/text_match.h"

#include "base/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace Corvanta::Common;
using TM = TextMatch;

namespace {

struct FileCase {
    const char* name;
    std::string content;
};

bool run(const TextMatch& rule, const std::string& path, std::string& matched, std::size_t chunk = 5000000)
{
    TM::StreamControlData control;
    control.chunkSize = chunk;
    control.waitSeconds = 15;
    control.pollIntervalMs = 100;
    return rule.match_regular_file(path, control, matched);
}

TEST(TextMatch, RulesAgainstFiles)
{
    Corvanta::Test::TempDir dir;
    struct Case {
        std::string content;
        TM::LocationQualifier rule;
        std::string pattern;
        bool expected;
        std::string matched;
    } cases[] = {
        {"abc", TM::CONTAINS, "b", true, "abc"},
        {"abc", TM::DOES_NOT_CONTAIN, "b", false, ""},
        {"abc", TM::DOES_NOT_CONTAIN, "z", true, "abc"},
        {"\tx", TM::CONTAINS, "x", true, "?x"},
        {"   \n\t\n", TM::EMPTY, "", true, ""},
        {"\t x", TM::NOT_EMPTY, "", true, "? x"},
        {"abc\n\n", TM::ENDS, "abc", true, "abc"},
        {"abc", TM::STARTS, "ab", true, "abc"},
        {"abc", TM::STARTS, "bc", false, ""},
        {"ab", TM::STARTS, "abc", false, ""},
        {"line 1\nerror: 42\n", TM::REG_EXP, "error: [0-9]+", true, "line 1\nerror: 42"},
        {"nothing here", TM::REG_EXP, "error", false, ""},
        // A NUL hides the rest from the C-string searches only.
        {std::string("ab\0cd", 5), TM::CONTAINS, "cd", false, ""},
        {std::string("ab\0cd", 5), TM::DOES_NOT_CONTAIN, "cd", true, "ab?cd"},
        {std::string("ab\0cd", 5), TM::ENDS, "cd", true, "ab?cd"},
        {std::string("ab\0cd", 5), TM::REG_EXP, "c.$", true, "ab?cd"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = dir.write("f" + std::to_string(i++), c.content);
        TextMatch rule(c.pattern, c.rule, TM::ALL);
        std::string matched = "stale";
        EXPECT_EQ(run(rule, path, matched), c.expected) << c.pattern << " rule " << c.rule << " on " << c.content;
        EXPECT_EQ(matched, c.matched) << c.pattern << " rule " << c.rule;
    }
}

TEST(TextMatch, MissingDirectoryAndEmptyPathCountAsEmpty)
{
    Corvanta::Test::TempDir dir;
    const std::string paths[] = {"", dir.file("missing"), dir.path()};
    const std::pair<TM::LocationQualifier, bool> table[] = {{TM::EMPTY, true},   {TM::NOT_EMPTY, false},
                                                            {TM::CONTAINS, false}, {TM::DOES_NOT_CONTAIN, true},
                                                            {TM::STARTS, false}, {TM::ENDS, false},
                                                            {TM::REG_EXP, false}};
    for (const auto& p : paths) {
        for (const auto& [rule, expected] : table) {
            TextMatch m("x", rule, TM::ALL);
            std::string matched = "stale";
            EXPECT_EQ(run(m, p, matched), expected) << p << " rule " << rule;
            EXPECT_EQ(matched, "");
        }
    }
}

TEST(TextMatch, WindowsOverlapStartsSeesFirstEndsSeesLast)
{
    Corvanta::Test::TempDir dir;
    // 40 bytes with a chunk of 8: windows of 16 bytes advancing by 8.
    const std::string body = "HEAD" + std::string(32, 'a') + "TAIL";
    const std::string path = dir.write("big", body);
    std::string matched;

    EXPECT_TRUE(run(TextMatch("HEAD", TM::STARTS, TM::ALL), path, matched, 8));
    EXPECT_EQ(matched, body.substr(0, 16));
    EXPECT_FALSE(run(TextMatch("TAIL", TM::STARTS, TM::ALL), path, matched, 8));
    EXPECT_TRUE(run(TextMatch("TAIL", TM::ENDS, TM::ALL), path, matched, 8));
    EXPECT_EQ(matched.substr(0, 5), "....."); // a later window carries the marker
    EXPECT_FALSE(run(TextMatch("HEAD", TM::ENDS, TM::ALL), path, matched, 8));
    EXPECT_TRUE(run(TextMatch("TAIL", TM::CONTAINS, TM::ALL), path, matched, 8));
    EXPECT_FALSE(run(TextMatch("TAIL", TM::DOES_NOT_CONTAIN, TM::ALL), path, matched, 8));
    EXPECT_TRUE(run(TextMatch("XYZ", TM::DOES_NOT_CONTAIN, TM::ALL), path, matched, 8));
    // A text across a window border is still found thanks to the overlap.
    const std::string border = dir.write("border", std::string(14, 'b') + "KEY" + std::string(30, 'c'));
    EXPECT_TRUE(run(TextMatch("KEY", TM::CONTAINS, TM::ALL), border, matched, 8));
}

TEST(TextMatch, Utf16WithMarkIsMatchedAsWideText)
{
    Corvanta::Test::TempDir dir;
    const std::string path = dir.write("w", std::string("\xFF\xFEh\0i\0\n\0", 8));
    std::string matched;
    EXPECT_TRUE(run(TextMatch("hi", TM::CONTAINS, TM::ALL), path, matched));
    EXPECT_EQ(matched, "hi");
    EXPECT_TRUE(run(TextMatch("h.$", TM::REG_EXP, TM::ALL), path, matched));
    const std::string utf8 = dir.write("u8", "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F");
    EXPECT_TRUE(run(TextMatch("grüß", TM::ENDS, TM::ALL), utf8, matched));
    EXPECT_EQ(matched, "gr\xC3\xBC\xC3\x9F"); // a marked file is copied, not sanitised
}

TEST(TextMatch, ZeroSizeFileIsWaitedFor)
{
    Corvanta::Test::TempDir dir;
    const std::string path = dir.write("late", "");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(path) << "done";
    });
    std::string matched;
    TM::StreamControlData control;
    control.waitSeconds = 10;
    EXPECT_TRUE(TextMatch("done", TM::CONTAINS, TM::ALL).match_regular_file(path, control, matched));
    writer.join();
    EXPECT_EQ(matched, "done");

    // A file that stays empty: waited for 15 s of (injected) time, then empty.
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    const std::string still = dir.write("still", "");
    EXPECT_TRUE(run(TextMatch("x", TM::EMPTY, TM::ALL), still, matched));
    EXPECT_EQ(clock->sleeps().size(), 150u);
}

TEST(TextMatch, BadPatternsAndLocations)
{
    Corvanta::Test::LogCapture log;
    try {
        TextMatch bad("x", static_cast<TM::LocationQualifier>(7), TM::ALL);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown pattern location qualifier 7");
    }
    EXPECT_TRUE(log.contains("unknown pattern location qualifier 7"));
    EXPECT_ANY_THROW(TextMatch("(unclosed", TM::REG_EXP, TM::ALL));

    // Invalid UTF-8 in the pattern: narrow matching still works.
    TextMatch latin("\xE9t\xE9", TM::CONTAINS, TM::ALL);
    EXPECT_TRUE(log.contains("pattern can't be represented as utf-16 exception"));
    std::string matched;
    EXPECT_FALSE(latin.match_empty_file(matched));
}

TEST(TextMatch, PathologicalPatternOnLargeFileFailsSafely)
{
    Corvanta::Test::TempDir dir;
    const std::string path = dir.write("big", std::string(10 * 1024 * 1024, 'a'));
    Corvanta::Test::LogCapture log;
    std::string matched;
    TM::StreamControlData control;
    control.chunkSize = 5000000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TextMatch("(a+)+b", TM::REG_EXP, TM::ALL).match_regular_file(path, control, matched));
    EXPECT_TRUE(log.contains("can't create regex_search because of exception")) << log.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace
