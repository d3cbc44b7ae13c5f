// The trim of the data directory: folders and log families as the agent
// leaves them, with controlled modification times.

#include "agentlib/logmanager.h"

#include "agent-common/fileutils.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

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

// A file that occupies `bytes` on disk (allocated, not sparse).
void makeAllocated(const TempDir& dir, const std::string& rel, long long age, off_t bytes)
{
    makeFile(dir, rel, age, 0);
    const int fd = ::open(dir.file(rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0) << rel;
    ::close(fd);
    const time_t t = ::time(nullptr) - age;
    struct utimbuf times{t, t};
    ::utime(dir.file(rel).c_str(), &times);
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
        makeFile(dir, "jsoninput/in" + std::to_string(i) + "_01022024_03.04.05.json", 60 + i);
    for (int i = 0; i < 25; ++i)
        makeFile(dir, "jsonoutput/out" + std::to_string(i) + "_01022024_03.04.05.json", 4 * 86400 + i);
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

TEST(LogManager, DataFolderTrimsCountOnlyDatedCopiesNeverAStateFile)
{
    // The files a run leaves beside the dated copies, older than every age
    // limit: the inventory the server accepted, the boot data, the pending
    // signals, the patch worker's unsent data, the status copy.
    const char* const stateFiles[] = {
        "jsonoutput/softwareInventory.json",
        "jsonoutput/bootdata_local.json",
        "jsonoutput/bootdata_perf.json",
        "jsonoutput/wamp.status_last.json",
        "jsonoutput/_ws_agent_signal1735000000-AGENT_TEST.json",
        "jsonoutput/_ws_agent_signal1735000001-AGENT_TEST.brief.json",
        "jsonoutput/jsonoutput-softwarepatch-unsent-os.json",
        "jsonoutput/monitoring/index.json",
        "jsoninput/ws.agent.monitoring.submit_last.json",
    };
    // Every form the workers name their copies in counts.
    const char* const forms[] = {
        "ws.agent.condition.jobs.submit_%s.json",
        "ws.agent.monitoring.submit_%s_prev.json",
        "ws.agent.monitoring.activities_monitoring_%s.json",
    };
    const auto copyName = [&](int i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d012024_10.%02d.%02d", 1 + i % 28, i / 60 % 60, i % 60);
        char name[128];
        std::snprintf(name, sizeof name, forms[i % 3], stamp);
        return std::string(name);
    };
    struct Case {
        const char* name;
        const char* folder;
        int copies;
        long long copyAge;
        std::size_t copiesLeft;
    };
    const Case cases[] = {
        // 40 fresh copies: the count alone trims them to 30.
        {"past the count in jsonoutput", "jsonoutput", 40, 60, 30},
        {"past the count in jsoninput", "jsoninput", 40, 60, 30},
        // Copies older than 3 days: down to the 20 kept.
        {"past the age in jsonoutput", "jsonoutput", 25, 4 * 86400, 20},
        // Exactly at the count and fresh: nothing goes.
        {"at the count", "jsonoutput", 30, 60, 30},
        // One copy among old state files: the state files do not make up the
        // count that would let it go.
        {"a lone old copy", "jsonoutput", 1, 4 * 86400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogManager::setApplicationDataPath(dir.path());
        for (const char* state : stateFiles)
            makeFile(dir, state, 4 * 86400 + 3600);
        std::vector<std::string> copies;
        for (int i = 0; i < c.copies; ++i) {
            copies.push_back(std::string(c.folder) + "/" + copyName(i));
            makeFile(dir, copies.back(), c.copyAge + c.copies - i); // the first the oldest
        }

        LogManager::trimLogs(2);

        for (const char* state : stateFiles)
            EXPECT_EQ(::access(dir.file(state).c_str(), F_OK), 0) << state << " was trimmed";
        std::size_t left = 0;
        for (const std::string& copy : copies)
            left += ::access(dir.file(copy).c_str(), F_OK) == 0 ? 1 : 0;
        EXPECT_EQ(left, c.copiesLeft);
        // The newest copies stay.
        if (!copies.empty())
            EXPECT_EQ(::access(dir.file(copies.back()).c_str(), F_OK), 0);
    }
}

TEST(LogManager, ALinkCountsWithItsTargetsTimeAndOnlyTheLinkIsRemoved)
{
    // 6 cache listener logs where 5 are kept: 5 files (100 to 104 s old) and
    // one link whose target lies outside the folder.
    struct Case {
        const char* name;
        long long targetAge;
        long long linkAge;
        bool linkStays;
        const char* removed; // the regular file that goes, if any
    } cases[] = {
        {"link to the oldest file, link itself new", 10 * 86400, 0, false, nullptr},
        {"link to the newest file, link itself old", 0, 10 * 86400, true,
         "logs/CacheListener/CacheListener_20240102T03.04.05.4.log"},
    };
    for (const Case& c : cases) {
        TempDir outside;
        makeFile(outside, "kept/CacheListener_20240102T03.04.05.9.log", c.targetAge);
        const std::string target = outside.file("kept/CacheListener_20240102T03.04.05.9.log");
        TempDir dir;
        LogManager::setApplicationDataPath(dir.path());
        for (int i = 0; i < 5; ++i)
            makeFile(dir, "logs/CacheListener/CacheListener_20240102T03.04.05." + std::to_string(i) + ".log", 100 + i);
        const std::string link = "logs/CacheListener/CacheListener_20240102T03.04.05.8.log";
        makeLink(dir, link, target, c.linkAge);

        LogManager::trimLogs(2);

        struct stat st;
        EXPECT_EQ(::lstat(dir.file(link).c_str(), &st) == 0, c.linkStays) << c.name;
        EXPECT_EQ(::stat(target.c_str(), &st), 0) << c.name << ": the link's target was removed";
        EXPECT_EQ(count(dir.file("logs/CacheListener")), 5u) << c.name;
        if (c.removed)
            EXPECT_NE(::access(dir.file(c.removed).c_str(), F_OK), 0) << c.name;
    }
}

// The tray and dialog log folders are written by every user: each owner's
// files count only among its own, a file dated in the future never pushes a
// real one out, and what is not a regular file is neither counted nor
// removed.
TEST(LogManager, SharedLogFoldersAreTrimmedPerOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    enum Kind { File, Link, Fifo, Folder };
    struct Entry {
        std::string name;
        uid_t owner;
        long long age; // seconds before now; negative: in the future
        Kind kind;
        bool stays;
    };
    const auto files = [](const std::string& stem, uid_t owner, int n, long long firstAge, int removedOldest) {
        std::vector<Entry> v;
        for (int i = 0; i < n; ++i) // the oldest first
            v.push_back({stem + std::to_string(100 + i) + ".log", owner, firstAge - i, File, i >= removedOldest});
        return v;
    };
    const auto join = [](std::vector<std::vector<Entry>> parts) {
        std::vector<Entry> v;
        for (auto& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const long long year2030 = static_cast<long long>(::time(nullptr)) - 1893456000LL;
    struct Case {
        const char* name;
        const char* folder;
        std::vector<Entry> entries;
    } cases[] = {
        {"another user's files dated 2030 push out none of a user's",
         "logs/vrbar",
         join({files("VemraBAR_alice_", 1001, 3, 5000, 0), files("VemraBAR_nobody_", 65534, 14, year2030, 0)})},
        {"each owner keeps its own 14 newest",
         "logs/vrbar",
         join({files("VemraBAR_alice_", 1001, 16, 5000, 2), files("VemraBAR_nobody_", 65534, 15, 9000, 1),
               files("VemraBAR_root_", 0, 14, 100, 0)})},
        {"a user's own files dated in the future go before its real ones",
         "logs/vrbar",
         join({files("VemraBAR_alice_", 1001, 14, 5000, 0),
               {{"VemraBAR_alice_future1.log", 1001, -86400, File, false},
                {"VemraBAR_alice_future2.log", 1001, year2030, File, false}}})},
        {"links, FIFOs and folders are neither counted nor removed",
         "logs/vrbar",
         join({files("VemraBAR_alice_", 1001, 14, 5000, 0),
               {{"VemraBAR_link.log", 1001, 10 * 86400, Link, true},
                {"VemraBAR_fifo.log", 1001, 10 * 86400, Fifo, true},
                {"VemraBAR_folder.log", 1001, 10 * 86400, Folder, true}}})},
        {"the dialog logs too",
         "logs/vrdialog",
         join({files("CorvantaVRDialog_alice_", 1001, 15, 5000, 1),
               files("CorvantaVRDialog_nobody_", 65534, 14, year2030, 0)})},
    };
    for (const Case& c : cases) {
        TempDir dir;
        LogManager::setApplicationDataPath(dir.path());
        const std::string folder = dir.file(c.folder);
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 01777);
        const std::string victim = dir.write("outside/victim.log", "keep");
        const time_t now = ::time(nullptr);
        for (const Entry& e : c.entries) {
            const std::string path = folder + "/" + e.name;
            switch (e.kind) {
            case File: dir.write(std::string(c.folder) + "/" + e.name, "line\n"); break;
            case Link: ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); break;
            case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Folder: dir.write(std::string(c.folder) + "/" + e.name + "/VemraBAR_inner.log", "keep"); break;
            }
            ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0) << path;
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = now - e.age;
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        }

        LogManager::trimLogs(2);

        for (const Entry& e : c.entries) {
            struct stat st;
            EXPECT_EQ(::lstat((folder + "/" + e.name).c_str(), &st) == 0, e.stays) << c.name << ": " << e.name;
        }
        EXPECT_EQ(Corvanta::Test::readFile(victim), "keep") << c.name;
    }
    LogManager::setApplicationDataPath("");
}

// The 500 MiB limit of the log folder counts what files occupy, and what a
// user puts into the shared tray and dialog folders counts only against that
// user's own files there.
TEST(LogManager, LogFolderSizeLimitCountsEachUsersFilesOnlyAgainstTheirOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    constexpr off_t kMiB = 1 << 20;
    enum Kind { Real, Sparse, Folder, OpenLog };
    struct Entry {
        std::string rel; // below logs
        uid_t owner;
        long long age;
        off_t bytes;
        Kind kind;
        bool stays;
    };
    // Hours-old logs of the agent, the updater and another user (uid 1001).
    const std::vector<Entry> others = {
        {"CorvantaAgent_20240101T01.02.03.1.log", 0, 20000, 4096, Real, true},
        {"CorvantaAgent_20240101T01.02.03.2.log", 0, 19000, 4096, Real, true},
        {"CorvantaPatcher_20240101T01.02.03.1.log", 0, 20000, 4096, Real, true},
        {"vrbar/VemraBAR_other.log", 1001, 20000, 4096, Real, true},
        {"vrdialog/CorvantaVRDialog_other.log", 1001, 20000, 4096, Real, true},
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"a 600 MiB sparse file of uid 65534 in the tray log folder",
         {{"vrbar/VemraBAR_nobody.log", 65534, 10, 600 * kMiB, Sparse, true}}},
        {"a 600 MiB sparse file of uid 65534 in a folder it made in the dialog log folder",
         {{"vrdialog/mine", 65534, 0, 0, Folder, true},
          {"vrdialog/mine/CorvantaVRDialog_nobody.log", 65534, 10, 600 * kMiB, Sparse, true}}},
        {"a real 510 MiB file of uid 65534 pushes out only its own",
         {{"vrbar/VemraBAR_nobody_old.log", 65534, 30000, 4096, Real, false},
          {"vrbar/VemraBAR_nobody.log", 65534, 10, 510 * kMiB, Real, false}}},
        {"the agent's logs over the limit still go, oldest first, never the open one",
         {{"", 0, 40000, 0, OpenLog, true},
          {"CorvantaAgent_20240101T01.02.03.3.log", 0, 30000, 180 * kMiB, Real, false},
          {"CorvantaAgent_20240101T01.02.03.4.log", 0, 100, 180 * kMiB, Real, true},
          {"CorvantaAgent_20240101T01.02.03.5.log", 0, 90, 180 * kMiB, Real, true}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogManager::setApplicationDataPath(dir.path());
        const std::string logs = dir.file("logs");
        for (const char* shared : {"/vrbar", "/vrdialog"}) {
            Corvanta::Test::makeDirs(logs + shared);
            ::chmod((logs + shared).c_str(), 01777);
        }
        // Every folder there already: the trim writes no line into the open
        // log before the size limit, which leaves its date as set.
        for (const char* folder : {"jsonoutput/monitoring", "jsoninput", "logs/Trelm"})
            Corvanta::Test::makeDirs(dir.file(folder));
        std::vector<Entry> entries = others;
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        bool logging = false;
        // The logger makes its file again when it is gone: the open one is
        // known by its inode.
        std::pair<std::string, ino_t> openLog;
        const bool wasLogging = AgentLogger::instance().ready();
        for (Entry& e : entries) {
            switch (e.kind) {
            case Real: makeAllocated(dir, "logs/" + e.rel, e.age, e.bytes); break;
            case Sparse: makeFile(dir, "logs/" + e.rel, e.age, e.bytes); break;
            case Folder: Corvanta::Test::makeDirs(logs + "/" + e.rel); break;
            case OpenLog: {
                // The agent's logger writing into the log folder, its file
                // dated older than every other.
                AgentLogger::instance().stop();
                AgentLogger::instance().init(logs, "CorvantaAgent", false, "v1.0", 0, true, 0, 30, 100000000,
                                             AgentLogger::TimeOfDay, AgentLogger::TimestampedFiles, false);
                logging = true;
                VRLOG_INFO("the open log");
                const std::string open = AgentLogger::instance().currentLogFile();
                ASSERT_EQ(::access(open.c_str(), F_OK), 0) << open;
                e.rel = std::filesystem::path(open).filename().string();
                struct stat st;
                ASSERT_EQ(::stat(open.c_str(), &st), 0);
                openLog = {open, st.st_ino};
                const time_t t = ::time(nullptr) - e.age;
                struct utimbuf times{t, t};
                ::utime(open.c_str(), &times);
                break;
            }
            }
            ASSERT_EQ(::chown((logs + "/" + e.rel).c_str(), e.owner, e.owner), 0) << e.rel;
        }

        LogManager::trimLogs(2);

        for (const Entry& e : entries)
            EXPECT_EQ(::access((logs + "/" + e.rel).c_str(), F_OK) == 0, e.stays) << e.rel;
        if (!openLog.first.empty()) {
            struct stat st;
            EXPECT_TRUE(::stat(openLog.first.c_str(), &st) == 0 && st.st_ino == openLog.second)
                << "the open log was removed";
        }
        // The logger back where it was: the test log, or none.
        if (logging && wasLogging)
            Corvanta::Test::LogCapture::reattach();
        else if (logging)
            AgentLogger::instance().stop();
    }
    LogManager::setApplicationDataPath("");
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
    makeAllocated(dir, "logs/old.txt", 500, 524288000);
    makeFile(dir, "logs/core.dmp", 900, 600000000);
    LogManager::trimLogs(0);
    EXPECT_NE(::access(dir.file("logs/old.txt").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.file("logs/core.dmp").c_str(), F_OK), 0);
}

} // namespace
