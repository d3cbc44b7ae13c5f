// Clean-up routines on real files with controlled modification times, sparse
// files for the size limits, and links that must never be followed.

#include "agent-common/fileutils.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>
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

// A file that occupies `bytes` on disk (allocated, not sparse), with the
// given modification time (seconds ago).
std::string makeAllocated(const TempDir& dir, const std::string& rel, long long ageSeconds, off_t bytes)
{
    const std::string p = dir.write(rel, "");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
        EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0) << p;
        ::close(fd);
    }
    const time_t t = ::time(nullptr) - ageSeconds;
    struct utimbuf times{t, t};
    ::utime(p.c_str(), &times);
    return p;
}

std::uint64_t occupied(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

constexpr off_t kMiB = 1 << 20;

TEST(FileUtils, SizeLimitTrimsAtExactlyTheLimitOfWhatFilesOccupy)
{
    for (const bool atLimit : {true, false}) {
        TempDir dir;
        // Three files, oldest first; the limit is what they occupy together
        // (or one byte more).
        const std::string a = makeAllocated(dir, "logs/a.log", 300, 2 * kMiB);
        const std::string b = makeAllocated(dir, "logs/b.log", 200, 2 * kMiB);
        const std::string c = makeAllocated(dir, "logs/c.log", 100, 1 * kMiB);
        makeAllocated(dir, "logs/huge.dmp", 500, 8 * kMiB); // ignored, and never deleted
        makeFile(dir, "logs/sparse.log", 50, 3LL << 30);    // occupies nothing
        const std::uint64_t total = occupied(a) + occupied(b) + occupied(c);
        cleanupDirectoryByPercent(dir.file("logs"), total + (atLimit ? 0 : 1), 10, true);
        EXPECT_EQ(exists(a), !atLimit);
        EXPECT_TRUE(exists(b));
        EXPECT_TRUE(exists(dir.file("logs/huge.dmp")));
        EXPECT_TRUE(exists(dir.file("logs/sparse.log")));
    }

    // A file dated in the future goes before the real ones, however new it
    // claims to be.
    {
        TempDir dir;
        makeAllocated(dir, "logs/real-old.log", 300, 2 * kMiB);
        makeAllocated(dir, "logs/real-new.log", 100, 2 * kMiB);
        makeAllocated(dir, "logs/dated-2030.log", ::time(nullptr) - 1893456000LL, 2 * kMiB);
        cleanupDirectoryByPercent(dir.file("logs"), 5 * kMiB, 10, true, std::chrono::system_clock::now());
        EXPECT_FALSE(exists(dir.file("logs/dated-2030.log")));
        EXPECT_TRUE(exists(dir.file("logs/real-old.log")));
        EXPECT_TRUE(exists(dir.file("logs/real-new.log")));
    }
}

TEST(FileUtils, SizeLimitCountsTotalsBeyond32Bits)
{
    // A 32-bit total would wrap to nearly nothing.
    TempDir big;
    const std::string old = big.write("logs/old.log", "");
    const int fd = ::open(old.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool allocated = ::fallocate(fd, 0, 0, 5LL << 30) == 0;
    ::close(fd);
    if (!allocated)
        GTEST_SKIP() << "the temporary folder cannot allocate 5 GiB at once";
    struct utimbuf times{::time(nullptr) - 300, ::time(nullptr) - 300};
    ::utime(old.c_str(), &times);
    makeAllocated(big, "logs/new.log", 100, 4096);
    cleanupDirectoryByPercent(big.file("logs"), 100000000, 10, true);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(big.file("logs/new.log")));
}

// A log folder with two folders that every user writes into: each owner's
// files there are a share of its own, the rest of the folder another, each
// held to the limit (8 MiB here) on its own.
TEST(FileUtils, SizeLimitHoldsEachOwnersShareOfTheSharedFoldersApart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    enum Kind { Real, Sparse, Spared, Folder, HardLinkTo, SymlinkTo };
    struct Entry {
        std::string rel; // below logs
        uid_t owner;
        long long age;
        off_t bytes;
        Kind kind;
        bool stays;
        std::string target = {}; // links: below logs, or an absolute path
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"a user's sparse file counts for what it occupies",
         {{"CorvantaAgent_1.log", 0, 5000, kMiB, Real, true},
          {"vrbar/VemraBAR_other.log", 1001, 5000, kMiB, Real, true},
          {"vrbar/VemraBAR_nobody.log", 65534, 10, 600 * kMiB, Sparse, true}}},
        {"a user's real files push out only that user's oldest, in both folders",
         {{"CorvantaAgent_1.log", 0, 9000, kMiB, Real, true},
          {"vrbar/VemraBAR_other.log", 1001, 9000, kMiB, Real, true},
          {"vrbar/VemraBAR_root.log", 0, 9000, kMiB, Real, true},
          {"vrbar/VemraBAR_nobody_a.log", 65534, 3000, 2 * kMiB, Real, false},
          {"vrdialog/CorvantaVRDialog_nobody_b.log", 65534, 2000, 2 * kMiB, Real, false},
          {"vrdialog/CorvantaVRDialog_nobody_c.log", 65534, 1000, 6 * kMiB, Real, true}}},
        {"a folder a user made is that user's share, however deep",
         {{"CorvantaAgent_1.log", 0, 9000, kMiB, Real, true},
          {"vrdialog/CorvantaVRDialog_other.log", 1001, 9000, kMiB, Real, true},
          {"vrdialog/mine", 65534, 0, 0, Folder, true},
          {"vrdialog/mine/deep", 65534, 0, 0, Folder, true},
          {"vrdialog/mine/deep/big.log", 65534, 10, 600 * kMiB, Sparse, true},
          {"vrdialog/mine/old.log", 65534, 8000, 3 * kMiB, Real, false},
          {"vrdialog/mine/deep/newer.log", 65534, 100, 6 * kMiB, Real, true}}},
        {"the folder's own files over the limit still go, never the open log",
         {{"CorvantaAgent_open.log", 0, 9000, 3 * kMiB, Spared, true},
          {"CorvantaAgent_1.log", 0, 8000, 3 * kMiB, Real, false},
          {"CorvantaPatcher_1.log", 0, 7000, 3 * kMiB, Real, true},
          {"Trelm/vemra_trelm_1.log", 0, 6000, kMiB, Real, true},
          {"vrbar/VemraBAR_nobody.log", 65534, 10000, kMiB, Real, true},
          {"vrbar/VemraBAR_root.log", 0, 10000, kMiB, Real, true}}},
        {"a second name for another user's file counts once",
         {{"vrbar/VemraBAR_other_a.log", 1001, 9000, 5 * kMiB, Real, true},
          {"vrbar/VemraBAR_other_b.log", 1001, 8000, 2 * kMiB, Real, true},
          {"vrdialog/mine", 65534, 0, 0, Folder, true},
          {"vrdialog/mine/again.log", 1001, 0, 0, HardLinkTo, true, "vrbar/VemraBAR_other_a.log"}}},
        {"links are neither followed nor counted",
         {{"vrbar/VemraBAR_nobody.log", 65534, 9000, kMiB, Real, true},
          {"vrbar/VemraBAR_folder", 65534, 0, 0, SymlinkTo, true, "outside"},
          {"vrbar/VemraBAR_file.log", 65534, 0, 0, SymlinkTo, true, "outside/big.log"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string logs = dir.file("logs");
        for (const char* shared : {"vrbar", "vrdialog"}) {
            Corvanta::Test::makeDirs(logs + "/" + shared);
            ::chmod((logs + "/" + shared).c_str(), 01777);
        }
        // A user's own big file outside the log folder.
        const std::string outside = makeAllocated(dir, "outside/big.log", 20000, 12 * kMiB);
        ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
        SizeLimitScope scope;
        scope.sharedFolders = {"vrbar", "vrdialog"};
        for (const Entry& e : c.entries) {
            const std::string path = logs + "/" + e.rel;
            switch (e.kind) {
            case Real:
            case Spared: makeAllocated(dir, "logs/" + e.rel, e.age, e.bytes); break;
            case Sparse: makeFile(dir, "logs/" + e.rel, e.age, e.bytes); break;
            case Folder: Corvanta::Test::makeDirs(path); break;
            case HardLinkTo: ASSERT_EQ(::link((logs + "/" + e.target).c_str(), path.c_str()), 0); break;
            case SymlinkTo: ASSERT_EQ(::symlink(dir.file(e.target).c_str(), path.c_str()), 0); break;
            }
            if (e.kind == Spared) {
                struct stat st;
                ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
                scope.spared.push_back(identityOf(st));
            }
            if (e.kind != HardLinkTo) {
                ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0) << path;
            }
        }

        cleanupDirectoryByPercent(logs, 8 * kMiB, 10, true, std::chrono::system_clock::now(), scope);

        for (const Entry& e : c.entries)
            EXPECT_EQ(exists(logs + "/" + e.rel), e.stays) << e.rel;
        EXPECT_TRUE(exists(outside)) << "a file behind a link was removed";
    }
}

// What a user can pile up in the shared folders is listed only in part: 16
// levels of folders below a shared folder (as the log trim has it) and the
// scope's number of entries (1000 here); what lies beyond counts for
// nothing, and the folder's own share is still trimmed.
TEST(FileUtils, SizeLimitListsABoundedPartOfTheSharedFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    struct Case {
        const char* name;
        int levels;       // folders of uid 65534 nested in vrbar, its 9 MiB file in the deepest
        int emptyFiles;   // further empty files of uid 65534 in vrbar
        bool deepCounted; // its files then count: its older 1 MiB file goes
        const char* warning;
    } cases[] = {
        {"16 levels are counted", 16, 0, true, nullptr},
        {"the 17th level is not entered", 17, 0, false, "more than 16 levels of folders"},
        {"1000 entries are listed, no more", 0, 1001, false, "more than 1000 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string logs = dir.file("logs");
        Corvanta::Test::makeDirs(logs + "/vrbar");
        // The folder's own share over the limit: its oldest file goes.
        const std::string ownOld = makeAllocated(dir, "logs/CorvantaAgent_1.log", 9000, 5 * kMiB);
        const std::string ownNew = makeAllocated(dir, "logs/CorvantaAgent_2.log", 10, 4 * kMiB);
        const std::string old = makeAllocated(dir, "logs/vrbar/VemraBAR_nobody.log", 8000, kMiB);
        ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
        std::string rel = "logs/vrbar";
        for (int i = 0; i < c.levels; ++i) {
            rel += "/d";
            Corvanta::Test::makeDirs(dir.file(rel));
            ASSERT_EQ(::chown(dir.file(rel).c_str(), 65534, 65534), 0);
        }
        if (c.levels > 0) {
            const std::string deep = makeAllocated(dir, rel + "/big.log", 10, 9 * kMiB);
            ASSERT_EQ(::chown(deep.c_str(), 65534, 65534), 0);
        }
        for (int i = 0; i < c.emptyFiles; ++i) {
            const std::string path = logs + "/vrbar/e" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
            ::close(fd);
        }
        SizeLimitScope scope;
        scope.sharedFolders = {"vrbar"};
        scope.sharedEntries = 1000;
        Corvanta::Test::LogCapture log;

        cleanupDirectoryByPercent(logs, 8 * kMiB, 10, true, std::chrono::system_clock::now(), scope);

        EXPECT_FALSE(exists(ownOld));
        EXPECT_TRUE(exists(ownNew));
        EXPECT_EQ(exists(old), !c.deepCounted);
        if (c.warning)
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        else
            EXPECT_FALSE(log.contains("neither counted nor removed")) << log.text();
    }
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

// The write probe never opens, empties or removes an entry that is already in
// the folder, whatever it is and whoever owns it, and a FIFO cannot hold it.
TEST(FileUtils, TheWriteProbeLeavesEveryExistingEntryAlone)
{
    struct Case {
        const char* name;
        std::function<void(TempDir&, const std::string& entry)> make;
    };
    const Case cases[] = {
        {"a user's file", [](TempDir& d, const std::string& e) { d.write(e.substr(d.path().size() + 1), "mine"); }},
        {"a FIFO", [](TempDir&, const std::string& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0666), 0); }},
        {"a hard link to a file elsewhere",
         [](TempDir& d, const std::string& e) { ASSERT_EQ(::link(d.write("elsewhere", "linked").c_str(), e.c_str()), 0); }},
        {"a link to a file elsewhere",
         [](TempDir& d, const std::string& e) { ASSERT_EQ(::symlink(d.write("target", "pointed").c_str(), e.c_str()), 0); }},
        {"a folder", [](TempDir&, const std::string& e) { ASSERT_EQ(::mkdir(e.c_str(), 0755), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::mkdir(dir.file("in").c_str(), 0777), 0);
        const std::string entry = dir.file("in/writetest.txt");
        c.make(dir, entry);
        if (::geteuid() == 0)
            ::lchown(entry.c_str(), 65534, 65534);
        struct stat before {};
        ASSERT_EQ(::lstat(entry.c_str(), &before), 0);
        const std::string content = S_ISREG(before.st_mode) ? dir.read("in/writetest.txt") : std::string();

        // Run aside: a probe that opened the FIFO would wait for a reader.
        auto probe = std::async(std::launch::async, [&] { return isDirectoryWritable(dir.file("in"), false); });
        if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int reader = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK);
            probe.wait();
            if (reader >= 0)
                ::close(reader);
            ADD_FAILURE() << "the probe blocked on the entry";
        }
        EXPECT_TRUE(probe.get());
        struct stat after {};
        ASSERT_EQ(::lstat(entry.c_str(), &after), 0) << "the entry was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        if (S_ISREG(before.st_mode))
            EXPECT_EQ(dir.read("in/writetest.txt"), content);
        if (S_ISLNK(before.st_mode))
            EXPECT_EQ(dir.read("target"), "pointed");
        if (before.st_nlink > 1 && !S_ISDIR(before.st_mode))
            EXPECT_EQ(dir.read("elsewhere"), "linked");
        // Nothing of the probe's own is left behind.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("in")))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"writetest.txt"});
    }
}

// The probe on a held folder: a folder that is not writable to this process
// is refused by the kernel's answer, without anything made in it.
TEST(FileUtils, TheWriteProbeOnAHeldFolder)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("held").c_str(), 0700), 0);
    const int fd = ::open(dir.file("held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isFolderWritable(fd));
    EXPECT_FALSE(isFolderWritable(-1));
    // A folder held for lookups only (O_PATH) is probed as well.
    const int pathOnly = ::open(dir.file("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(pathOnly, 0);
    EXPECT_TRUE(isFolderWritable(pathOnly));
    ::close(pathOnly);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(dir.file("held").c_str(), 0500), 0);
        EXPECT_FALSE(isFolderWritable(fd));
        ::chmod(dir.file("held").c_str(), 0700);
    }
    ::close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("held")));
}

// "." and ".." as the kernel reads them: the text is shortened only where
// the file system agrees with it.
TEST(FileUtils, DotsAreTakenOutAsTheKernelReadsThem)
{
    TempDir dir;
    const std::string base = std::filesystem::canonical(dir.path()).string();
    ASSERT_EQ(::mkdir((base + "/reg").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/reg/other").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/reg/other/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/reg/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("other/sub", (base + "/reg/lnk").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/reg/other/sub").c_str(), (base + "/reg/abs").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere/deep", (base + "/reg/dangling").c_str()), 0);
    struct Case {
        std::string given;
        std::string expected;
    };
    const Case cases[] = {
        {base + "/reg/x.txt", base + "/reg/x.txt"},
        {base + "/reg/./x.txt/", base + "/reg/x.txt"},
        {base + "//reg/real/../x.txt", base + "/reg/x.txt"},
        {base + "/reg/lnk/../x.txt", base + "/reg/other/x.txt"},
        {base + "/reg/abs/../x.txt", base + "/reg/other/x.txt"},
        {base + "/reg/lnk/../../x.txt", base + "/reg/x.txt"},
        {base + "/reg/lnk/x.txt", base + "/reg/lnk/x.txt"},
        {base + "/reg/lnk/./more/../x.txt", base + "/reg/lnk/x.txt"},
        {base + "/reg/missing/../x.txt", base + "/reg/x.txt"},
        {base + "/reg/dangling/../x.txt", base + "/reg/x.txt"},
        {"/..", "/"},
        {"/../a/./b/..", "/a"},
        {"/", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutDotComponents(c.given), c.expected) << c.given;

    // A path of any length (a server's text has no PATH_MAX) is read in one
    // pass: 200,000 components and as many "..".
    std::string deep = base;
    for (int i = 0; i < 200000; ++i)
        deep += "/d";
    for (int i = 0; i < 200000; ++i)
        deep += "/..";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(withoutDotComponents(deep + "/x"), base + "/x");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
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
