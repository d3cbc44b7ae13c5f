// The trim of the data directory: folders and log families as the agent
// leaves them, with controlled modification times.

#include "agentlib/logmanager.h"

#include "agent-common/fileutils.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using Corvanta::Test::TempDir;

namespace {

void makeFile(const TempDir& dir, const std::string& rel, long long age, off_t size = 10)
{
    const std::string p = dir.write(rel, "");
    ::truncate(p.c_str(), size);
    const time_t t = ::time(nullptr) - age;
    struct utimbuf times{t, t};
    ::utime(p.c_str(), &times);
}

// A link at `rel` to `target`; the link's own modification time is set
// `linkAge` seconds back, apart from its target's.
void makeLink(const TempDir& dir, const std::string& rel, const std::string& target, long long linkAge)
{
    ASSERT_EQ(::symlink(target.c_str(), dir.file(rel).c_str()), 0);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - linkAge;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::size_t count(const std::string& dir)
{
    Corvanta::Common::FileList files;
    Corvanta::Common::listFilesRecursive(dir, files);
    return files.size();
}

TEST(LogManager, TrimsOutputFoldersAndLogFamilies)
{
    TempDir dir;
    LogManager::setApplicationDataPath(dir.path());
    for (int i = 0; i < 35; ++i)
        makeFile(dir, "jsoninput/in" + std::to_string(i) + ".json", 60 + i);
    for (int i = 0; i < 25; ++i)
        makeFile(dir, "jsonoutput/out" + std::to_string(i) + ".json", 4 * 86400 + i);
    for (int i = 0; i < 33; ++i)
        makeFile(dir, "logs/CorvantaAgent_20240102T03.04.05." + std::to_string(i) + ".log", 100 + i);
    makeFile(dir, "logs/CorvantaPatcher_20240102_030405.log", 1000); // rename form: not in the family
    for (int i = 0; i < 16; ++i)
        makeFile(dir, "logs/vrbar/VemraBAR_" + std::to_string(i) + ".log", 100 + i);

    LogManager::trimLogs(2);

    EXPECT_EQ(count(dir.file("jsoninput")), 30u);
    EXPECT_EQ(count(dir.file("jsonoutput")), 20u);
    EXPECT_EQ(count(dir.file("logs/vrbar")), 14u);
    // 30 agent logs plus the updater file that the pattern does not take.
    EXPECT_EQ(count(dir.file("logs")), 30u + 1u + 14u);
    EXPECT_EQ(::access(dir.file("logs/CorvantaPatcher_20240102_030405.log").c_str(), F_OK), 0);
    // The oldest agent logs went.
    EXPECT_NE(::access(dir.file("logs/CorvantaAgent_20240102T03.04.05.32.log").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.file("logs/CorvantaAgent_20240102T03.04.05.0.log").c_str(), F_OK), 0);
    // Missing folders of the families were created.
    struct stat st;
    EXPECT_EQ(::stat(dir.file("logs/Trelm").c_str(), &st), 0);
    EXPECT_EQ(::stat(dir.file("jsonoutput/monitoring").c_str(), &st), 0);
}

TEST(LogManager, ALinkCountsWithItsTargetsTimeAndOnlyTheLinkIsRemoved)
{
    // 15 tray logs where 14 are kept: 14 files (100 to 113 s old) and one
    // link whose target lies outside the folder.
    struct Case {
        const char* name;
        long long targetAge;
        long long linkAge;
        bool linkStays;
        const char* removed; // the regular file that goes, if any
    } cases[] = {
        {"link to the oldest file, link itself new", 10 * 86400, 0, false, nullptr},
        {"link to the newest file, link itself old", 0, 10 * 86400, true, "logs/vrbar/VemraBAR_13.log"},
    };
    for (const Case& c : cases) {
        TempDir outside;
        makeFile(outside, "kept/VemraBAR_target.log", c.targetAge);
        const std::string target = outside.file("kept/VemraBAR_target.log");
        TempDir dir;
        LogManager::setApplicationDataPath(dir.path());
        for (int i = 0; i < 14; ++i)
            makeFile(dir, "logs/vrbar/VemraBAR_" + std::to_string(i) + ".log", 100 + i);
        makeLink(dir, "logs/vrbar/VemraBAR_link.log", target, c.linkAge);

        LogManager::trimLogs(2);

        struct stat st;
        EXPECT_EQ(::lstat(dir.file("logs/vrbar/VemraBAR_link.log").c_str(), &st) == 0, c.linkStays) << c.name;
        EXPECT_EQ(::stat(target.c_str(), &st), 0) << c.name << ": the link's target was removed";
        EXPECT_EQ(count(dir.file("logs/vrbar")), 14u) << c.name;
        if (c.removed)
            EXPECT_NE(::access(dir.file(c.removed).c_str(), F_OK), 0) << c.name;
    }
}

TEST(LogManager, OtherModesRunOnlyTheCommonPart)
{
    TempDir dir;
    LogManager::setApplicationDataPath(dir.path());
    for (int i = 0; i < 35; ++i)
        makeFile(dir, "jsoninput/in" + std::to_string(i) + ".json", 60 + i);
    LogManager::trimLogs(5);
    EXPECT_EQ(count(dir.file("jsoninput")), 35u);

    // The log folder's size limit: a dump is never counted or removed.
    makeFile(dir, "logs/old.txt", 500, 524288000);
    makeFile(dir, "logs/core.dmp", 900, 600000000);
    LogManager::trimLogs(0);
    EXPECT_NE(::access(dir.file("logs/old.txt").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.file("logs/core.dmp").c_str(), F_OK), 0);
}

} // namespace
