// Clean-up routines on real files with controlled modification times, sparse
// files for the size limits, and links that must never be followed.

#include "agent-common/fileutils.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace Corvanta::Common;
using Corvanta::Test::TempDir;

namespace {

// A file with the given size (sparse) and modification time (seconds ago).
std::string makeFile(const TempDir& dir, const std::string& rel, long long ageSeconds, off_t size = 10)
{
    const std::string p = dir.write(rel, "");
    ::truncate(p.c_str(), size);
    const time_t t = ::time(nullptr) - ageSeconds;
    struct utimbuf times{t, t};
    ::utime(p.c_str(), &times);
    return p;
}

std::size_t countFiles(const std::string& dir)
{
    FileList files;
    listFilesRecursive(dir, files);
    return files.size();
}

TEST(FileUtils, RemoveOldFilesByCountAndAge)
{
    struct Case {
        int files;
        long long age;
        std::size_t left;
    } cases[] = {
        {35, 10, 30},          // all new: only the count cap applies
        {25, 4 * 86400, 20},   // all old: down to the minimum
        {15, 4 * 86400, 15},   // at or below the minimum: untouched
        {40, 4 * 86400, 20},   // cap first, then age down to the minimum
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (int i = 0; i < c.files; ++i)
            makeFile(dir, "out/f" + std::to_string(i) + ".json", c.age + i);
        makeFile(dir, "out/keep.dmp", 10 * 86400);
        removeOldFiles(dir.file("out"), std::chrono::system_clock::now() - std::chrono::seconds(259200), 20, 30, true);
        EXPECT_EQ(countFiles(dir.file("out")), c.left + 1) << c.files << " files";
        EXPECT_TRUE(::access(dir.file("out/keep.dmp").c_str(), F_OK) == 0) << "a dump was removed";
    }
}

TEST(FileUtils, KeepNewestRemovesOldestOfMatchingOnly)
{
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        makeFile(dir, "logs/app_" + std::to_string(i) + ".log", 100 * (i + 1));
    makeFile(dir, "logs/other.txt", 10000);
    keepNewestFiles(dir.file("logs"), "app_.*\\.log", 2);
    FileList left;
    listFilesRecursive(dir.file("logs"), left);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (FileList{dir.file("logs/app_0.log"), dir.file("logs/app_1.log"), dir.file("logs/other.txt")}));

    // A missing folder is created with a warning and nothing else happens.
    Corvanta::Test::LogCapture log;
    keepNewestFiles(dir.file("absent/deeper"), ".*", 1);
    EXPECT_TRUE(log.contains("does not exist, error:"));
    struct stat st;
    EXPECT_EQ(::stat(dir.file("absent/deeper").c_str(), &st), 0);
}

TEST(FileUtils, SizeLimitTrimsAtExactlyTheLimitWith64BitCounts)
{
    constexpr std::uint64_t kLimit = 524288000;
    for (const bool atLimit : {true, false}) {
        TempDir dir;
        // Three sparse files: 200 MiB, 200 MiB and the rest, oldest first.
        makeFile(dir, "logs/a.log", 300, 209715200);
        makeFile(dir, "logs/b.log", 200, 209715200);
        makeFile(dir, "logs/c.log", 100, static_cast<off_t>(kLimit - 2 * 209715200 - (atLimit ? 0 : 1)));
        makeFile(dir, "logs/huge.dmp", 500, 3LL << 30); // ignored, and never deleted
        cleanupDirectoryByPercent(dir.file("logs"), kLimit, 10, true);
        EXPECT_EQ(::access(dir.file("logs/a.log").c_str(), F_OK) == 0, !atLimit);
        EXPECT_EQ(::access(dir.file("logs/b.log").c_str(), F_OK), 0);
        EXPECT_EQ(::access(dir.file("logs/huge.dmp").c_str(), F_OK), 0);
    }

    // A file dated in the future goes before the real ones, however new it
    // claims to be.
    {
        TempDir dir;
        makeFile(dir, "logs/real-old.log", 300, 200000000);
        makeFile(dir, "logs/real-new.log", 100, 200000000);
        makeFile(dir, "logs/dated-2030.log", ::time(nullptr) - 1893456000LL, 200000000);
        cleanupDirectoryByPercent(dir.file("logs"), kLimit, 10, true, std::chrono::system_clock::now());
        EXPECT_NE(::access(dir.file("logs/dated-2030.log").c_str(), F_OK), 0);
        EXPECT_EQ(::access(dir.file("logs/real-old.log").c_str(), F_OK), 0);
        EXPECT_EQ(::access(dir.file("logs/real-new.log").c_str(), F_OK), 0);
    }

    // Totals beyond 4 GiB still count (a 32-bit total would wrap to nothing).
    TempDir big;
    makeFile(big, "logs/old.log", 300, 5LL << 30);
    makeFile(big, "logs/new.log", 100, 10);
    cleanupDirectoryByPercent(big.file("logs"), 100000000, 10, true);
    EXPECT_NE(::access(big.file("logs/old.log").c_str(), F_OK), 0);
    EXPECT_EQ(::access(big.file("logs/new.log").c_str(), F_OK), 0);
}

TEST(FileUtils, PlantedLinksAreNeverFollowed)
{
    TempDir outside;
    const std::string victim = makeFile(outside, "victim/important.log", 10 * 86400, 100);
    TempDir dir;
    makeFile(dir, "logs/x.log", 10);
    ::symlink(victim.c_str(), dir.file("logs/link_to_file.log").c_str());
    ::symlink(outside.file("victim").c_str(), dir.file("logs/linkdir").c_str());

    cleanupDirectory(dir.file("logs"), false);
    keepNewestFiles(dir.file("logs"), ".*", 0);
    removeOldFiles(dir.file("logs"), std::chrono::system_clock::now(), 0, 0, false);

    EXPECT_EQ(::access(victim.c_str(), F_OK), 0) << "a file behind a link was deleted";
    struct stat st;
    EXPECT_NE(::lstat(dir.file("logs/link_to_file.log").c_str(), &st), 0) << "the link itself should be gone";
}

TEST(FileUtils, CountAndAgeTakeALinksTargetTime)
{
    // 21 new files and one link: the age limit (3 days) may take two of the
    // 22 down to the 20 kept.
    struct Case {
        const char* name;
        long long targetAge; // -1: the link points nowhere
        bool linkStays;
    } cases[] = {
        {"link to an old file", 4 * 86400, false},
        {"link to a new file", 10, true},
        {"dangling link counts as the oldest", -1, false},
    };
    for (const Case& c : cases) {
        TempDir outside;
        const std::string target = c.targetAge < 0 ? outside.file("gone.json")
                                                   : makeFile(outside, "kept.json", c.targetAge);
        TempDir dir;
        for (int i = 0; i < 21; ++i)
            makeFile(dir, "out/f" + std::to_string(i) + ".json", 10 + i);
        // The link itself is new.
        ASSERT_EQ(::symlink(target.c_str(), dir.file("out/link.json").c_str()), 0);
        removeOldFiles(dir.file("out"), std::chrono::system_clock::now() - std::chrono::seconds(259200), 20, 30, true);
        struct stat st;
        EXPECT_EQ(::lstat(dir.file("out/link.json").c_str(), &st) == 0, c.linkStays) << c.name;
        if (c.targetAge >= 0)
            EXPECT_EQ(::stat(target.c_str(), &st), 0) << c.name << ": the link's target was removed";
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(::access(dir.file("out/f" + std::to_string(i) + ".json").c_str(), F_OK), 0) << c.name << " " << i;
    }
}

TEST(FileUtils, RemovePathAndWriteTest)
{
    TempDir dir;
    Corvanta::Test::LogCapture log;
    EXPECT_TRUE(removePathWithRetries(dir.file("missing")));
    EXPECT_EQ(log.text(), "");
    dir.write("full/f", "x");
    EXPECT_FALSE(removePathWithRetries(dir.file("full")));
    EXPECT_TRUE(log.contains("(error != 5)"));

    EXPECT_TRUE(isDirectoryWritable(dir.path(), false));
    EXPECT_NE(::access(dir.file("writetest.txt").c_str(), F_OK), 0);
    const std::string file = dir.write("plain", "x");
    EXPECT_FALSE(isDirectoryWritable(file, false));
    EXPECT_TRUE(isDirectoryWritable(dir.file("not/yet/there"), true));

    EXPECT_FALSE(copyPath(file, dir.file("full/f")));
    EXPECT_TRUE(copyPath(dir.file("full"), dir.file("copy")));
    EXPECT_EQ(dir.read("copy/f"), "x");
}

TEST(FileUtils, ListingWithPatterns)
{
    TempDir dir;
    makeFile(dir, "d/vm_1.log", 1);
    makeFile(dir, "d/old_vm_1.log", 1);
    makeFile(dir, "d/sub/vm_2.log", 1);
    FileList files;
    listFilesRecursive(dir.file("d"), files, "vm_.*");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (FileList{dir.file("d/sub/vm_2.log"), dir.file("d/vm_1.log")}));

    Corvanta::Test::LogCapture log;
    listFilesRecursive(dir.file("d"), files, "([unclosed");
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(log.contains("Failed to get list of files under"));

    FileList collected;
    std::uint64_t total = 0;
    makeFile(dir, "c/crash.dmp", 1, 5);
    makeFile(dir, "c/crash.DMP", 1, 7);
    makeFile(dir, "c/crash.dmp.gz", 1, 11);
    collectFiles(true, dir.file("c"), collected, total);
    EXPECT_EQ(collected.size(), 2u);
    EXPECT_EQ(total, 18u);
}

} // namespace

TEST(FileUtils, LexicalComponentsApplyDotsByTheTextAlone)
{
    struct Case {
        std::string path;
        std::vector<std::string> parts;
        bool leavesTheTop;
    };
    const Case cases[] = {
        {"/", {}, false},
        {"", {}, false},
        {"/usr//lib/", {"usr", "lib"}, false},
        {"a/./b", {"a", "b"}, false},
        {"/usr/lib/../bin", {"usr", "bin"}, false},
        {"/../etc", {"etc"}, true},          // the root is its own parent
        {"a/../../x", {"x"}, true},          // one step above where it started
        {"a/b/../..", {}, false},
        {"..hidden/..", {}, false},          // only ".." itself is a parent step
        {"/a/b..c/d", {"a", "b..c", "d"}, false},
    };
    for (const Case& c : cases) {
        bool leaves = !c.leavesTheTop;
        EXPECT_EQ(lexicalComponents(c.path, &leaves), c.parts) << c.path;
        EXPECT_EQ(leaves, c.leavesTheTop) << c.path;
    }
}
