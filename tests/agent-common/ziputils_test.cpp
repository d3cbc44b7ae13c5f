// Zip archives: round trips, and hostile archives built here entry by entry
// (traversal names, the prefix trap, links, oversized entries).

#include "agent-common/ziputils.h"

#include "support/log_capture.h"
#include "support/zip_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

using namespace Corvanta::Common;
using Corvanta::Test::TempDir;

namespace {

using Entry = Corvanta::Test::ZipMember;

void buildZip(const std::string& path, const std::vector<Entry>& entries)
{
    ASSERT_EQ(Corvanta::Test::writeZip(path, entries), "");
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(ZipUtils, RoundTripOfFileTreeAndList)
{
    TempDir dir;
    dir.write("data/x.txt", "x");
    dir.write("tree/a.log", "aaa");
    dir.write("tree/sub/b.log", "bb");
    ASSERT_TRUE(zipFile(dir.file("one.zip"), dir.file("data/x.txt")));
    ASSERT_TRUE(zipFile(dir.file("tree.zip"), dir.file("tree")));

    ZipEntries entries;
    ASSERT_TRUE(getZipEntries(dir.file("one.zip"), entries));
    EXPECT_EQ(entries, (ZipEntries{{"/x.txt", 1}}));
    ASSERT_TRUE(getZipEntries(dir.file("tree.zip"), entries));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (ZipEntries{{"/a.log", 3}, {"/sub/b.log", 2}}));

    ASSERT_TRUE(unzipFile(dir.file("tree.zip"), dir.file("out"), false));
    EXPECT_EQ(dir.read("out/a.log"), "aaa");
    EXPECT_EQ(dir.read("out/sub/b.log"), "bb");

    // An existing archive is never overwritten; colliding names fail whole.
    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(zipFile(dir.file("one.zip"), dir.file("tree")));
    EXPECT_TRUE(log.contains("Failed to open create zip file"));
    dir.write("b1/x.log", "1");
    dir.write("b2/x.log", "2");
    std::string error;
    EXPECT_FALSE(zipFiles(dir.file("two.zip"), {dir.file("b1/x.log"), dir.file("b2/x.log")}, error));
    EXPECT_FALSE(exists(dir.file("two.zip")));
    EXPECT_TRUE(zipFiles(dir.file("three.zip"), {dir.file("b1/x.log"), dir.file("data/x.txt")}, error));
}

TEST(ZipUtils, HostileEntriesAreRefusedEarlierEntriesKept)
{
    struct Case {
        const char* label;
        Entry bad;
        const char* escapee; // relative to the temp root: must not exist afterwards
    } cases[] = {
        {"dot-dot", {"../evil.txt", "x"}, "evil.txt"},
        {"nested dot-dot", {"a/../../evil.txt", "x"}, "evil.txt"},
        {"prefix trap", {"../outside/x", "x"}, "outside/x"},
        {"link entry", {"link", "/etc/passwd", true}, "out/link"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Corvanta::Test::makeDirs(dir.file("outside"));
        buildZip(dir.file("a.zip"), {{"good.txt", "g"}, c.bad, {"after.txt", "a"}});
        Corvanta::Test::LogCapture log;
        EXPECT_FALSE(unzipFile(dir.file("a.zip"), dir.file("out"), false)) << c.label;
        EXPECT_EQ(dir.read("out/good.txt"), "g") << c.label;
        EXPECT_FALSE(exists(dir.file("out/after.txt"))) << c.label;
        EXPECT_FALSE(exists(dir.file(c.escapee))) << c.label;
        EXPECT_TRUE(log.contains("Incorrect path found")) << c.label;
    }
}

TEST(ZipUtils, LinkInsideDestinationIsNotAWayOut)
{
    TempDir dir;
    Corvanta::Test::makeDirs(dir.file("out"));
    Corvanta::Test::makeDirs(dir.file("elsewhere"));
    ::symlink(dir.file("elsewhere").c_str(), dir.file("out/hop").c_str());
    buildZip(dir.file("a.zip"), {{"hop/x.txt", "x"}});
    EXPECT_FALSE(unzipFile(dir.file("a.zip"), dir.file("out"), false));
    EXPECT_FALSE(exists(dir.file("elsewhere/x.txt")));
}

TEST(ZipUtils, OversizedEntryIsRefusedByTheCap)
{
    TempDir dir;
    buildZip(dir.file("bomb.zip"), {{"small.txt", "ok"}, {"big.bin", std::string(1 << 20, '\0')}});
    const auto previous = maxZipEntryBytes();
    setMaxZipEntryBytes(64 * 1024);
    EXPECT_FALSE(unzipFile(dir.file("bomb.zip"), dir.file("out"), false));
    setMaxZipEntryBytes(previous);
    EXPECT_EQ(dir.read("out/small.txt"), "ok");
    EXPECT_FALSE(exists(dir.file("out/big.bin")));
}

TEST(ZipUtils, DirectoryEntriesAndBadInputs)
{
    TempDir dir;
    buildZip(dir.file("d.zip"), {{"dir/", ""}, {"dir2/a.txt", "a"}, {"/abs.txt", "b"}});
    ASSERT_TRUE(unzipFile(dir.file("d.zip"), dir.file("out"), false));
    struct stat st;
    EXPECT_EQ(::stat(dir.file("out/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(dir.read("out/dir2/a.txt"), "a");
    EXPECT_EQ(dir.read("out/abs.txt"), "b");

    const std::string notZip = dir.write("plain.zip", "not a zip");
    std::string error;
    EXPECT_FALSE(isZipConsistent(notZip, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(isZipConsistent(dir.file("d.zip"), error));
    const std::string blocker = dir.write("blocker", "file");
    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(unzipFile(dir.file("d.zip"), blocker, false));
    EXPECT_TRUE(log.contains("Failed to uncompress zip file:"));
    ZipEntries entries;
    buildZip(dir.file("empty.zip"), {{"e.txt", ""}});
    EXPECT_TRUE(getZipEntries(dir.file("empty.zip"), entries));
    EXPECT_TRUE(entries.empty());
}

TEST(ZipUtils, PathInsideIsByComponents)
{
    EXPECT_TRUE(isPathInside("/tmp/out", "/tmp/out"));
    EXPECT_TRUE(isPathInside("/tmp/out/x", "/tmp/out"));
    EXPECT_FALSE(isPathInside("/tmp/outside/x", "/tmp/out"));
    EXPECT_FALSE(isPathInside("/tmp", "/tmp/out"));
    EXPECT_TRUE(isPathInside("/anything", "/"));
}

// Expansion into a folder held by descriptor: what the folder holds where an
// entry goes (a link, a FIFO, a file that was there) and the names that
// leave it; only new files are reported, and they can be taken back.
TEST(ZipUtils, ExpansionThroughAHeldFolderNeverFollowsWhatIsThere)
{
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        std::function<void(const TempDir&)> prepare;
        bool ok;
        std::vector<std::string> written;
        std::vector<std::string> absent; // relative to the temp root
    };
    const Case cases[] = {
        {"files and folders", {{"a.txt", "a"}, {"d/", ""}, {"d/e/f.txt", "f"}, {"/abs.txt", "b"}, {"x/../y.txt", "y"}},
         [](const TempDir&) {}, true, {"a.txt", "d/e/f.txt", "/abs.txt", "x/../y.txt"}, {}},
        {"an overwritten file is not reported", {{"old.txt", "new"}, {"fresh.txt", "f"}},
         [](const TempDir& d) { d.write("out/old.txt", "old"); }, true, {"fresh.txt"}, {}},
        {"a link where a folder goes",
         {{"first.txt", "1"}, {"hop/x.txt", "x"}},
         [](const TempDir& d) { ::symlink(d.file("elsewhere").c_str(), d.file("out/hop").c_str()); }, false,
         {"first.txt"}, {"elsewhere/x.txt"}},
        {"a link where a file goes", {{"ln.txt", "x"}},
         [](const TempDir& d) { ::symlink(d.file("elsewhere/target").c_str(), d.file("out/ln.txt").c_str()); },
         false, {}, {"elsewhere/target"}},
        {"a FIFO where a file goes", {{"pipe", "x"}},
         [](const TempDir& d) { ::mkfifo(d.file("out/pipe").c_str(), 0600); }, false, {}, {}},
        {"leaving by parent steps", {{"ok.txt", "k"}, {"a/../../evil.txt", "x"}}, [](const TempDir&) {}, false,
         {"ok.txt"}, {"evil.txt"}},
        {"a link entry", {{"link", "/etc/passwd", true}}, [](const TempDir&) {}, false, {}, {"out/link"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Corvanta::Test::makeDirs(dir.file("out"));
        Corvanta::Test::makeDirs(dir.file("elsewhere"));
        c.prepare(dir);
        buildZip(dir.file("a.zip"), c.entries);
        const int folder = ::open(dir.file("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        std::vector<std::string> written;
        // Apart, so that a blocking open fails the case instead of hanging it.
        auto run = std::async(std::launch::async, [&] { return unzipFileAt(dir.file("a.zip"), folder, true, &written); });
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ::close(::open(dir.file("out/pipe").c_str(), O_RDONLY | O_NONBLOCK));
            FAIL() << c.label << ": the expansion blocked";
        }
        EXPECT_EQ(run.get(), c.ok) << c.label;
        EXPECT_EQ(written, c.written) << c.label;
        for (const std::string& name : c.absent)
            EXPECT_FALSE(exists(dir.file(name))) << c.label << ": " << name;
        // What it created can be taken back, and only that.
        removeZipEntriesAt(folder, written);
        for (const std::string& name : written)
            EXPECT_FALSE(exists(dir.file("out/" + name))) << c.label << ": " << name;
        ::close(folder);
    }
    // The contents land where the names say.
    TempDir dir;
    buildZip(dir.file("a.zip"), {{"d/e/f.txt", "f"}, {"x/../y.txt", "y"}});
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(unzipFileAt(dir.file("a.zip"), folder, true));
    ::close(folder);
    EXPECT_EQ(dir.read("d/e/f.txt"), "f");
    EXPECT_EQ(dir.read("y.txt"), "y");
}

// An entry whose content cannot be read (damaged in the archive): its file is
// never left half written; whether the expansion stops there or goes on with
// the next entry is the caller's choice, by either way in.
TEST(ZipUtils, AnUnreadableEntryLeavesNoFileAndStopsOnlyWhenAsked)
{
    struct Case {
        const char* label;
        bool held; // through a folder held by descriptor, else by path
        bool stopOnReadError;
    };
    const Case cases[] = {
        {"by path, stopping", false, true},
        {"by path, going on", false, false},
        {"held, stopping", true, true},
        {"held, going on", true, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Corvanta::Test::makeDirs(dir.file("out"));
        buildZip(dir.file("a.zip"), {{"bad.txt", std::string(2000, 'b')}, {"good.txt", "g"}});
        // Damage the first bytes of the first entry's data (after its local header).
        std::string bytes = dir.read("a.zip");
        ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0) << c.label;
        const auto field = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        const std::size_t data = 30 + field(26) + field(28);
        ASSERT_LT(data + 8, bytes.size()) << c.label;
        for (std::size_t i = data; i < data + 8; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        dir.write("a.zip", bytes);

        bool ok = false;
        if (c.held) {
            const int folder = ::open(dir.file("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(folder, 0);
            ok = unzipFileAt(dir.file("a.zip"), folder, c.stopOnReadError);
            ::close(folder);
        } else {
            ok = unzipFile(dir.file("a.zip"), dir.file("out"), c.stopOnReadError);
        }
        EXPECT_EQ(ok, !c.stopOnReadError) << c.label;
        EXPECT_FALSE(exists(dir.file("out/bad.txt"))) << c.label;
        EXPECT_EQ(exists(dir.file("out/good.txt")), !c.stopOnReadError) << c.label;
    }
}

} // namespace
