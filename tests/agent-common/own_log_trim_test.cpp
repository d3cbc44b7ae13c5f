// The trims of the agent's own logs: what one of them may touch, the count
// trim over a log folder that other users' folders sit in, and what the size
// limit says it removed when the folder changes under it.

#include "agent-common/fileutils.h"

#include "support/immutable_flag.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Common;
using Corvanta::Test::TempDir;

namespace {

constexpr long long kNow = 1800000000;        // 2027
constexpr long long kYear2030 = 1893456000;

const std::string kAgentLogs = R"(CorvantaAgent_\d{8}T\d{2}\.\d{2}\.\d{2}\.\d{1,3}\.log)";

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void setTime(const std::string& path, long long when)
{
    const struct timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(OwnLogTrim, JudgeTakesOnlyTheAgentsOwnRegularFilesWhereTheTrimLooks)
{
    const uid_t me = ::geteuid();
    const uid_t other = me == 65534 ? 1001 : 65534;
    const std::string log = "CorvantaAgent_20240101T01.02.03.4.log";
    const FileIdentity open{7, 4242};
    const FileIdentity plain{7, 1};
    struct Case {
        const char* what;
        std::string name;
        mode_t type;
        uid_t owner;
        FileIdentity identity;
        int depth;
        bool belowShared;
        int ruleDepth;
        OwnLogVerdict expected;
    } cases[] = {
        {"an agent log of its own", log, S_IFREG, me, plain, 0, false, 0, OwnLogVerdict::MayGo},
        {"another user's file named like one", log, S_IFREG, other, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"a link named like one", log, S_IFLNK, me, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"a folder named like one", log, S_IFDIR, me, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"a FIFO named like one", log, S_IFIFO, me, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"a name out of the family", "CorvantaAgent.log", S_IFREG, me, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"a name that only starts like one", log + ".old", S_IFREG, me, plain, 0, false, 0, OwnLogVerdict::NotOwn},
        {"one of its own a folder further down", log, S_IFREG, me, plain, 1, false, 0, OwnLogVerdict::NotOwn},
        {"a folder down where the rule reaches", log, S_IFREG, me, plain, 1, false, 1, OwnLogVerdict::MayGo},
        {"one of its own in a shared folder", log, S_IFREG, me, plain, 1, true, 5, OwnLogVerdict::NotOwn},
        {"the open log", log, S_IFREG, me, open, 0, false, 0, OwnLogVerdict::Spared},
        {"the open log's inode on another device", log, S_IFREG, me, FileIdentity{8, 4242}, 0, false, 0,
         OwnLogVerdict::MayGo},
        {"another user's file that is the open log", log, S_IFREG, other, open, 0, false, 0, OwnLogVerdict::NotOwn},
    };
    OwnLogRule rule(kAgentLogs);
    rule.spared = {open};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        st.st_mode = c.type | 0640;
        st.st_uid = c.owner;
        st.st_dev = c.identity.device;
        st.st_ino = c.identity.inode;
        rule.depth = c.ruleDepth;
        EXPECT_EQ(judgeOwnLog(rule, TrimCandidate{c.name, st, c.depth, c.belowShared}), c.expected);
    }
    // No pattern: every name of its own counts.
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    st.st_uid = me;
    EXPECT_EQ(judgeOwnLog(OwnLogRule(), TrimCandidate{"CorvantaPatcher.log", st}), OwnLogVerdict::MayGo);
}

TEST(OwnLogTrim, AFileDatedAfterNowIsOlderThanEveryRealOne)
{
    struct Case {
        long long mtime;
        long long expected;
    } cases[] = {
        {kNow - 86400, kNow - 86400},
        {kNow, kNow},
        {kNow + 1, std::numeric_limits<long long>::min()},
        {kYear2030, std::numeric_limits<long long>::min()},
        {0, 0},
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mtim.tv_sec = static_cast<time_t>(c.mtime);
        EXPECT_EQ(trimOrderSeconds(st, kNow), c.expected) << c.mtime;
    }
}

// Every trim of the agent's own files, by count, by age or by size: files
// dated ahead (a clock that ran ahead and was set back) go before the real
// ones, which they never push out.
TEST(OwnLogTrim, FilesDatedAheadGoFirstInEveryTrim)
{
    constexpr off_t kMiB = 1 << 20;
    using std::chrono::seconds;
    const auto now = std::chrono::system_clock::now();
    const time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    struct Sibling {
        const char* name;
        std::function<void(const std::string& folder)> trim; // leaves 3 of 5 files of 1 MiB
    } siblings[] = {
        {"keep the newest", [&](const std::string& f) { keepNewestFiles(f, R"(log_\d\.log)", 3, now); }},
        {"count and age", [&](const std::string& f) { removeOldFiles(f, now - seconds(86400), 1, 3, true, now); }},
        {"count and age of a family",
         [&](const std::string& f) { removeOldFilesMatching(f, R"(log_\d\.log)", now - seconds(86400), 1, 3, now); }},
        {"keep the newest of the agent's own",
         [&](const std::string& f) { keepNewestOwnFiles(f, OwnLogRule(R"(log_\d\.log)"), 3, now); }},
        {"keep the newest of each owner",
         [&](const std::string& f) { keepNewestFilesPerOwner(f, R"(log_\d\.log)", 3, now); }},
        {"size limit", [&](const std::string& f) { cleanupDirectoryByPercent(f, 4 * kMiB, 10, true, now); }},
    };
    for (const Sibling& sibling : siblings) {
        SCOPED_TRACE(sibling.name);
        TempDir dir;
        const std::string folder = dir.file("logs");
        Corvanta::Test::makeDirs(folder);
        // log_0 to log_2 real (the newest a second before now), log_3 and
        // log_4 three years ahead.
        const time_t when[] = {nowSeconds - 3, nowSeconds - 2, nowSeconds - 1, nowSeconds + 3 * 365 * 86400,
                               nowSeconds + 3 * 365 * 86400 + 1};
        for (int i = 0; i < 5; ++i) {
            const std::string p = dir.write("logs/log_" + std::to_string(i) + ".log", "");
            const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::posix_fallocate(fd, 0, kMiB), 0);
            ::close(fd);
            setTime(p, when[i]);
        }

        sibling.trim(folder);

        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(exists(folder + "/log_" + std::to_string(i) + ".log"), i < 3) << i;
    }
}

// The count trim of the agent logs over a log folder as a machine has it:
// the agent's own logs, logs of a clock that ran ahead, and what a user
// named like them in a shared folder below.
TEST(OwnLogTrim, CountTrimKeepsTheNewestOfTheAgentsOwnFilesDirectlyInTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    enum Kind { File, Link, Folder, Open };
    struct Entry {
        std::string rel; // below logs
        uid_t owner;
        long long when;
        Kind kind;
        bool stays;
    };
    // `n` logs named from `index` on, dated from `first` on a second apart,
    // the `removedOldest` oldest of them removed by the trim.
    const auto agentLogs = [](const std::string& folder, uid_t owner, int index, int n, long long first,
                              int removedOldest) {
        std::vector<Entry> v;
        for (int i = 0; i < n; ++i) // the oldest first
            v.push_back({folder + "CorvantaAgent_20240101T01.02.03." + std::to_string(index + i) + ".log", owner,
                         first + i, File, i >= removedOldest});
        return v;
    };
    const auto join = [](std::vector<std::vector<Entry>> parts) {
        std::vector<Entry> v;
        for (auto& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char* name;
        int keep;
        std::vector<Entry> entries;
    } cases[] = {
        {"a user's files dated 2030 in a shared folder push out none of the agent's", 4,
         join({agentLogs("", 0, 100, 3, kNow - 5000, 0), agentLogs("vrbar/", 65534, 100, 5, kYear2030, 0),
               {{"", 0, kNow - 10, Open, true}}})},
        {"a user's recent files in a shared folder push out none of the agent's", 3,
         join({agentLogs("", 0, 100, 3, kNow - 5000, 0), agentLogs("vrbar/", 65534, 100, 5, kNow - 100, 0)})},
        {"the agent's own logs dated ahead go first, never the open one", 3,
         join({agentLogs("", 0, 100, 3, kYear2030, 3), agentLogs("", 0, 200, 2, kNow - 5000, 0),
               {{"", 0, kNow - 10, Open, true}}})},
        {"the open log stays even when it is the oldest", 2,
         join({{{"", 0, kNow - 90000, Open, true}}, agentLogs("", 0, 100, 3, kNow - 5000, 1)})},
        {"another owner's file, a link and a folder with the family's name are not counted", 2,
         join({agentLogs("", 0, 100, 2, kNow - 5000, 0),
               {{"CorvantaAgent_20240101T01.02.03.900.log", 65534, kNow - 9000, File, true},
                {"CorvantaAgent_20240101T01.02.03.901.log", 0, kNow - 9000, Link, true},
                {"CorvantaAgent_20240101T01.02.03.902.log", 0, kNow - 9000, Folder, true}}})},
        {"only the family's names are counted", 1,
         join({agentLogs("", 0, 100, 2, kNow - 5000, 1),
               {{"CorvantaAgent.log", 0, kNow - 9000, File, true},
                {"CorvantaPatcher_20240101T01.02.03.1.log", 0, kNow - 9000, File, true}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string logs = dir.file("logs");
        Corvanta::Test::makeDirs(logs + "/vrbar");
        ::chmod((logs + "/vrbar").c_str(), 01777);
        const std::string victim = dir.write("outside/victim.log", "keep");
        OwnLogRule rule(kAgentLogs);
        std::vector<Entry> entries = c.entries;
        for (Entry& e : entries) {
            if (e.kind == Open)
                e.rel = "CorvantaAgent_20240101T01.02.03.999.log";
            const std::string path = logs + "/" + e.rel;
            switch (e.kind) {
            case File:
            case Open: dir.write("logs/" + e.rel, "line\n"); break;
            case Link: ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); break;
            case Folder: Corvanta::Test::makeDirs(path); break;
            }
            if (e.kind == Open) {
                struct stat st;
                ASSERT_EQ(::stat(path.c_str(), &st), 0);
                rule.spared.push_back(identityOf(st));
            }
            ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0) << path;
            setTime(path, e.when);
        }

        keepNewestOwnFiles(logs, rule, c.keep, std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));

        for (const Entry& e : entries)
            EXPECT_EQ(exists(logs + "/" + e.rel), e.stays) << e.rel;
        EXPECT_EQ(Corvanta::Test::readFile(victim), "keep");
    }
}

// The size limit's line names what was really removed: a file that another
// process removes, shrinks, swaps or names again just before the trim takes
// it frees only what it then held, and the trim goes on to the next oldest.
TEST(OwnLogTrim, SizeLimitReportsWhatItReallyRemoved)
{
    constexpr off_t kMiB = 1 << 20;
    enum Change { None, Vanishes, Shrinks, Grows, Swapped, SecondName };
    struct Case {
        const char* name;
        Change change; // to a.log, the oldest, just before its removal
        bool aStays, bStays, cStays;
    } cases[] = {
        {"nothing changes", None, false, false, true},
        {"the oldest vanishes", Vanishes, false, false, false},
        {"the oldest is emptied", Shrinks, false, false, false},
        {"the oldest grows", Grows, false, true, true},
        {"the oldest is swapped for another file", Swapped, true, false, false},
        {"the oldest gets a second name elsewhere", SecondName, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string logs = dir.file("logs");
        // 13 MiB of 8 allowed: 5.8 MiB must go, two of the 4 MiB files.
        const auto make = [&](const std::string& rel, long long age, off_t bytes) {
            const std::string p = dir.write(rel, "");
            const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0);
            ::close(fd);
            setTime(p, ::time(nullptr) - age);
            return p;
        };
        const std::string a = make("logs/a.log", 9000, 4 * kMiB);
        const std::string b = make("logs/b.log", 8000, 4 * kMiB);
        const std::string c3 = make("logs/c.log", 7000, 4 * kMiB);
        const std::string d = make("logs/d.log", 100, kMiB);

        // What each file held at the moment the trim came to it.
        std::map<std::string, std::uint64_t> heldAtRemoval;
        SizeLimitScope scope;
        scope.beforeRemoval = [&](const std::string& path) {
            if (path == a) {
                switch (c.change) {
                case None: break;
                case Vanishes: ::unlink(a.c_str()); break;
                case Shrinks: ASSERT_EQ(::truncate(a.c_str(), 0), 0); break;
                case Grows: {
                    const int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    EXPECT_EQ(::posix_fallocate(fd, 0, 8 * kMiB), 0);
                    ::close(fd);
                    break;
                }
                case Swapped: {
                    const std::string other = dir.write("logs/swap.tmp", "swapped");
                    ASSERT_EQ(::rename(other.c_str(), a.c_str()), 0);
                    break;
                }
                case SecondName: ASSERT_EQ(::link(a.c_str(), dir.file("kept-by-someone.log").c_str()), 0); break;
                }
            }
            struct stat st;
            heldAtRemoval[path] =
                ::lstat(path.c_str(), &st) == 0 && st.st_nlink == 1 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
        };
        Corvanta::Test::LogCapture log;

        cleanupDirectoryByPercent(logs, 8 * kMiB, 10, true, std::chrono::system_clock::now(), scope);

        EXPECT_EQ(exists(a), c.aStays);
        EXPECT_EQ(exists(b), c.bStays);
        EXPECT_EQ(exists(c3), c.cStays);
        EXPECT_TRUE(exists(d));
        if (c.change == SecondName)
            EXPECT_TRUE(exists(dir.file("kept-by-someone.log")));
        std::uint64_t removed = 0;
        for (const auto& [path, bytes] : heldAtRemoval)
            if (!exists(path) && !(path == a && c.change == Vanishes))
                removed += bytes;
        const std::string text = log.text();
        const std::string head = "Completed file clean up of " + logs + ", removed ";
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(std::stoull(text.substr(at + head.size())), removed) << text;
        EXPECT_GE(removed, static_cast<std::uint64_t>(5 * kMiB + 8 * kMiB / 10)) << "the trim stopped short";
    }
}


// Every trim of the logs names a file it cannot remove in the removal's own
// failure line, whichever trim it is.
TEST(OwnLogTrim, AFileATrimCannotRemoveIsNamedInTheRemovalsFailureLine)
{
    constexpr off_t kMiB = 1 << 20;
    using std::chrono::seconds;
    const auto now = std::chrono::system_clock::now();
    const time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    struct Sibling {
        const char* name;
        std::function<void(const std::string& folder)> trim; // would leave 3 of 5 files of 1 MiB
    } siblings[] = {
        {"keep the newest", [&](const std::string& f) { keepNewestFiles(f, R"(log_\d\.log)", 3, now); }},
        {"count and age", [&](const std::string& f) { removeOldFiles(f, now - seconds(86400), 1, 3, true, now); }},
        {"count and age of a family",
         [&](const std::string& f) { removeOldFilesMatching(f, R"(log_\d\.log)", now - seconds(86400), 1, 3, now); }},
        {"keep the newest of the agent's own",
         [&](const std::string& f) { keepNewestOwnFiles(f, OwnLogRule(R"(log_\d\.log)"), 3, now); }},
        {"keep the newest of each owner",
         [&](const std::string& f) { keepNewestFilesPerOwner(f, R"(log_\d\.log)", 3, now); }},
        {"size limit", [&](const std::string& f) { cleanupDirectoryByPercent(f, 4 * kMiB, 10, true, now); }},
        {"the agent's own within limits",
         [&](const std::string& f) {
             OwnTrimLimits limits;
             limits.maxFiles = 3;
             trimOwnFiles(f, OwnLogRule(R"(log_\d\.log)"), limits, now);
         }},
    };
    for (const Sibling& sibling : siblings) {
        SCOPED_TRACE(sibling.name);
        TempDir dir;
        const std::string folder = dir.file("logs");
        Corvanta::Test::makeDirs(folder);
        for (int i = 0; i < 5; ++i) {
            const std::string p = dir.write("logs/log_" + std::to_string(i) + ".log", "");
            const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::posix_fallocate(fd, 0, kMiB), 0);
            ::close(fd);
            setTime(p, nowSeconds - 3 * 86400 + i);
        }
        const std::string stuck = folder + "/log_0.log";
        Corvanta::Test::ImmutableUntilScopeEnd immutable(stuck);
        if (!immutable.error().empty())
            GTEST_SKIP() << "the immutable flag cannot be set here: " << immutable.error();
        Corvanta::Test::LogCapture log;

        sibling.trim(folder);

        EXPECT_TRUE(exists(stuck));
        EXPECT_THAT(log.text(), ::testing::HasSubstr("Attempt to remove " + stuck +
                                                     " but failed (error != 5): Operation not permitted"));
        EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("but failed: ")));
    }
}

} // namespace
