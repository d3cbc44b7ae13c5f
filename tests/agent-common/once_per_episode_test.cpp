#include "agent-common/once_per_episode.h"

#include <gtest/gtest.h>

#include <string>

using Corvanta::Common::OncePerEpisode;
using namespace std::chrono_literals;

namespace {

struct OncePerEpisodeTest : ::testing::Test {
    OncePerEpisode::Limits limits()
    {
        OncePerEpisode::Limits l;
        l.quiet = 60s;
        l.longest = 3600s;
        l.sources = 3;
        l.sourceBytes = 16;
        return l;
    }
    OncePerEpisode once{limits()};
    OncePerEpisode::TimePoint t0{std::chrono::hours(1)};
    std::vector<OncePerEpisode::Ended> ended;
};

// A source repeating a line at its fastest: one line written, the rest
// counted, and the count told once the source is quiet.
TEST_F(OncePerEpisodeTest, ARepeatingSourceWritesOneLineAndOneCountPerEpisode)
{
    int written = 0;
    for (int i = 0; i < 100000; ++i)
        written += once.admit("Client has disconnected=", "uid 65534", t0 + std::chrono::milliseconds(i), ended);
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(ended.empty());
    EXPECT_TRUE(once.sweep(t0 + 100s + 59s).empty()) << "not yet quiet for a minute";
    const auto swept = once.sweep(t0 + 100s + 60s);
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].repeats, 99999u);
    EXPECT_EQ(swept[0].text(), "Not written again: 99999 more \"Client has disconnected=\" lines of uid 65534 in 99 s");
    EXPECT_EQ(once.open(), 0u);
    // The next episode begins with a written line.
    EXPECT_TRUE(once.admit("Client has disconnected=", "uid 65534", t0 + 300s, ended));
}

// Each row: repeats of one source one second apart after its first line,
// then one more line after `gap`; whether that one is written (a new
// episode) and how many repeats its admit told.
TEST_F(OncePerEpisodeTest, EpisodeEdges)
{
    struct Row {
        const char* name;
        int repeats;
        std::chrono::milliseconds gap;
        bool lastWritten;
        std::uint64_t told;
    } rows[] = {
        {"quiet one ms short of the bound: the same episode", 0, 59999ms, false, 0},
        {"quiet exactly the bound: a new episode, nothing to tell", 0, 60000ms, true, 0},
        {"a repeat, then quiet for the bound: the repeat is told", 1, 60000ms, true, 1},
        {"a source that never stops: a new episode after an hour", 3599, 1000ms, true, 3599},
        {"a time before the last line ends nothing", 0, -5000ms, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OncePerEpisode o(limits());
        std::vector<OncePerEpisode::Ended> got;
        ASSERT_TRUE(o.admit("line", "src", t0, got));
        auto at = t0;
        for (int i = 0; i < row.repeats; ++i) {
            at += 1s;
            EXPECT_FALSE(o.admit("line", "src", at, got));
        }
        EXPECT_EQ(o.admit("line", "src", at + row.gap, got), row.lastWritten);
        std::uint64_t told = 0;
        for (const auto& e : got)
            told += e.repeats;
        EXPECT_EQ(told, row.told);
    }
}

// Lines and sources each have their own episode; past the bound of open
// episodes the further sources share one per line; a long source name is
// cut; the stop tells every count.
TEST_F(OncePerEpisodeTest, SourcesAreSeparateAndBounded)
{
    EXPECT_TRUE(once.admit("a", "uid 1", t0, ended));
    EXPECT_TRUE(once.admit("b", "uid 1", t0, ended)) << "another line of the same source";
    EXPECT_TRUE(once.admit("a", "uid 2", t0, ended)) << "the same line of another source";
    EXPECT_FALSE(once.admit("a", "uid 1", t0, ended));
    // Full: new sources share one episode.
    EXPECT_TRUE(once.admit("a", "uid 3", t0, ended));
    EXPECT_FALSE(once.admit("a", "uid 4", t0, ended));
    EXPECT_FALSE(once.admit("a", std::string(100000, 'x'), t0, ended));
    EXPECT_LE(once.open(), 4u);
    const auto all = once.endAll();
    std::uint64_t repeats = 0;
    for (const auto& e : all) {
        repeats += e.repeats;
        EXPECT_LE(e.source.size(), 16u + 20u) << "cut and marked";
    }
    EXPECT_EQ(repeats, 3u);
    EXPECT_EQ(once.open(), 0u);
}

} // namespace
