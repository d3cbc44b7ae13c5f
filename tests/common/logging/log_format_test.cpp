// Pure text functions of the logger: location tags, severities, error codes,
// identity tags and the 512000-byte cut.

#include "logging/tracer.h"
#include "logging/vr_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LogFormat, SourceLocationTag)
{
    struct Case {
        const char* path;
        unsigned line;
        std::string expected;
    } cases[] = {
        {"/src/abcdefghij", 120, " [" + std::string(16, ' ') + "abcdefghij:120] "},
        {"C:\\dir\\win.cpp", 7, " [" + std::string(21, ' ') + "win.cpp:7] "},
        {"/a\\b/mixed.cpp", 3, " [" + std::string(19, ' ') + "mixed.cpp:3] "},
        {"/x/abcdefghijklmnopqrstuvwxyz1.cpp", 5, " [abcdefghijklmnopqrstuvwxyz1.cpp:5] "}, // 33 chars: whole
        {"plain", 1, " [" + std::string(23, ' ') + "plain:1] "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSourceLocation(c.path, std::strlen(c.path), c.line), c.expected) << c.path;

    // 31 characters of name, colon and line: written whole, no padding.
    const std::string name31 = std::string(26, 'n') + ":1234";
    ASSERT_EQ(name31.size(), 31u);
    const std::string path = "/p/" + std::string(26, 'n');
    EXPECT_EQ(formatSourceLocation(path.c_str(), path.size(), 1234), " [" + name31 + "] ");
}

TEST(LogFormat, FileLinePrefersBackslash)
{
    EXPECT_EQ(formatFileLine("/a\\b/mixed.cpp", 3), "b/mixed.cpp:3");
    EXPECT_EQ(formatFileLine("/src/x.cpp", 9), "x.cpp:9");
    EXPECT_EQ(formatFileLine("dir\\", 2), "dir\\:2");
    EXPECT_EQ(formatFileLine("name", 1), "name:1");
}

TEST(LogFormat, SeveritiesAndErrorCodes)
{
    const std::pair<const char*, int> table[] = {{"trace", 0}, {"debug", 1},    {"normal", 2}, {"info", 2},
                                                 {"warning", 3}, {"error", 4},  {"critical", 5}, {"fatal", 5},
                                                 {"INFO", 0},  {"", 0}};
    for (const auto& [text, sev] : table)
        EXPECT_EQ(parseSeverity(text), sev) << text;
    EXPECT_EQ(std::string("TDIWEF"), std::string({severityLetter(0), severityLetter(1), severityLetter(2),
                                                   severityLetter(3), severityLetter(4), severityLetter(5)}));
    EXPECT_EQ(errorCodeText(0), "");
    EXPECT_EQ(errorCodeText(5), "Error: 5");
    EXPECT_EQ(errorCodeText32(0), "");
    EXPECT_EQ(errorCodeText32(5), "Error 5");
}

TEST(LogFormat, IdentityTagPadsCutsAndKeepsFirstThreadText)
{
    std::thread([] {
        auto& logger = AgentLogger::instance();
        EXPECT_EQ(logger.identityTag(nullptr), "      ");
        // The thread text is fixed at its first use, before naming.
        const std::string first = threadTag();
        EXPECT_EQ(first.substr(0, 7), "      :");
        EXPECT_EQ(logger.identityTag("CF"), "CF    ");
        EXPECT_EQ(logger.identityTag("ABCDEFGH"), "ABCDEF");
        EXPECT_EQ(logger.currentIdentity(), "ABCDEF");
        EXPECT_EQ(threadTag(), first);
    }).join();

    // Numbers are never reused.
    std::string a, b;
    std::thread([&] { a = threadTag(); }).join();
    std::thread([&] { b = threadTag(); }).join();
    const auto num = [](const std::string& t) { return std::stoull(t.substr(t.find(':') + 1)); };
    EXPECT_GT(num(b), num(a));
}

TEST(LogFormat, MessageCutAt512000Bytes)
{
    const std::string exact(512000, 'x');
    EXPECT_EQ(formatLogMessage("{}", exact), exact);

    const std::string over(512001, 'y');
    const std::string cut = formatLogMessage("{}", over);
    EXPECT_EQ(cut.size(), 512000u);
    EXPECT_EQ(cut, std::string(511985, 'y') + "... [truncated]");

    // A three-byte character straddling the cut is dropped whole.
    std::string utf8(511984, 'z');
    utf8 += "\xE2\x82\xAC"; // bytes 511984..511986
    utf8 += std::string(100, 'z');
    const std::string cut8 = formatLogMessage("{}", utf8);
    EXPECT_EQ(cut8, std::string(511984, 'z') + "... [truncated]");
}

TEST(LogFormat, TracerMarkersNumberEveryTracer)
{
    auto a = makeTracer("/src/net/job.cpp", 12, "Iservice");
    auto b = makeTracer("/src/net/job.cpp", 13, "");
    EXPECT_EQ(a.marker(), "[Iservice:job.cpp:12:" + std::to_string(a.number()) + "]");
    EXPECT_EQ(b.marker(), "[job.cpp:13:" + std::to_string(b.number()) + "]");
    EXPECT_EQ(b.number(), a.number() + 1);
    EXPECT_EQ(std::wstring(b.wideMarker().begin(), b.wideMarker().end()).size(), b.marker().size());
}

} // namespace
