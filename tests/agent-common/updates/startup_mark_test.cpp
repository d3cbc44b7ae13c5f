// The start-up mark the agent writes for the updater: what is read back, and
// what is not taken for a mark.

#include "agent-common/updates/startup_mark.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Common::Updates;
using Corvanta::Test::TempDir;
using Corvanta::Test::readFile;

namespace {

TEST(StartupMark, WrittenWholeForTheOwnerAndReadBack)
{
    TempDir data;
    StartupMark mark;
    mark.pid = 4242;
    mark.version = "9.9.9";
    mark.timeMs = 1700000000123;
    ASSERT_TRUE(writeStartupMark(data.path(), mark));
    EXPECT_EQ(startupMarkPath(data.path()), data.path() + "/agent-started.json");
    struct stat st;
    ASSERT_EQ(::lstat(startupMarkPath(data.path()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto read = readStartupMark(data.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->pid, 4242);
    EXPECT_EQ(read->version, "9.9.9");
    EXPECT_EQ(read->timeMs, 1700000000123);

    // A later start replaces it.
    mark.pid = 4343;
    ASSERT_TRUE(writeStartupMark(data.path(), mark));
    EXPECT_EQ(readStartupMark(data.path())->pid, 4343);
}

TEST(StartupMark, ALinkInItsPlaceIsReplacedNotFollowed)
{
    TempDir data;
    const std::string outside = data.write("outside", "not the agent's");
    ::symlink(outside.c_str(), startupMarkPath(data.path()).c_str());
    EXPECT_FALSE(readStartupMark(data.path()).has_value());

    StartupMark mark;
    mark.pid = 77;
    ASSERT_TRUE(writeStartupMark(data.path(), mark));
    EXPECT_EQ(readFile(outside), "not the agent's");
    EXPECT_EQ(readStartupMark(data.path())->pid, 77);
}

TEST(StartupMark, WhatIsNotAMarkIsNone)
{
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "pid=12"},
        {"not an object", "[12]"},
        {"no pid", R"({"version": "1.0.0"})"},
        {"pid as text", R"({"pid": "12"})"},
        {"pid zero", R"({"pid": 0})"},
        {"negative pid", R"({"pid": -5})"},
        {"pid beyond any process id", R"({"pid": 99999999999})"},
        {"larger than a mark", R"({"pid": 12, "version": ")" + std::string(5000, 'x') + "\"}"},
        {"a stage no agent writes", R"({"pid": 12, "stage": "ready"})"},
        {"stage not text", R"({"pid": 12, "stage": 1})"},
    };
    for (const auto& c : cases) {
        TempDir data;
        data.write("agent-started.json", c.content);
        EXPECT_FALSE(readStartupMark(data.path()).has_value()) << c.name;
    }
    TempDir none;
    EXPECT_FALSE(readStartupMark(none.path()).has_value());
    TempDir folder;
    Corvanta::Test::makeDirs(startupMarkPath(folder.path()));
    EXPECT_FALSE(readStartupMark(folder.path()).has_value());
}

TEST(StartupMark, StageOfTheStart)
{
    // Written and read back: the login reached, the start completed.
    for (const char* stage : {kStageLogin, kStageStarted}) {
        TempDir data;
        StartupMark mark;
        mark.pid = 12;
        mark.stage = stage;
        ASSERT_TRUE(writeStartupMark(data.path(), mark));
        const auto read = readStartupMark(data.path());
        ASSERT_TRUE(read.has_value()) << stage;
        EXPECT_EQ(read->stage, stage);
        EXPECT_EQ(read->started(), std::string(stage) == kStageStarted) << stage;
    }
    // Agents that marked only a completed start wrote no stage.
    TempDir data;
    data.write("agent-started.json", R"({"pid": 12, "version": "1.0.0", "time": 5})");
    const auto read = readStartupMark(data.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->started());
}

} // namespace
