// The trim of the data directory: folders and log families as the agent
// leaves them, with controlled modification times.

#include "agentlib/logmanager.h"

#include "agent-common/fileutils.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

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
