#include "agent-common/storage/run_ledger.h"

#include "support/mount_namespace.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Common::RunLedger;
using Corvanta::Test::TempDir;

namespace {

std::unique_ptr<RunLedger> openLedger(const std::string& path, std::size_t capacity = 16)
{
    std::string error;
    auto ledger = RunLedger::open(path, capacity, &error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
}

std::vector<std::string> uidsOf(const RunLedger& ledger)
{
    std::vector<std::string> uids;
    for (const auto& entry : ledger.entries())
        uids.push_back(entry.uid);
    return uids;
}

void patchFile(const std::string& path, off_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

} // namespace

TEST(RunLedger, EntriesAndTheirStatesSurviveAReopenInOrder)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    {
        auto ledger = openLedger(path);
        ASSERT_TRUE(ledger);
        EXPECT_TRUE(ledger->openNote().empty()) << ledger->openNote();
        EXPECT_TRUE(ledger->markStarted("job-b"));
        EXPECT_TRUE(ledger->markStarted("job-a"));
        EXPECT_TRUE(ledger->markStarted("job-c"));
        EXPECT_TRUE(ledger->markEnded("job-a", 3));
        EXPECT_TRUE(ledger->markEnded("job-c", -7));
        EXPECT_TRUE(ledger->markFinalTaken("job-c"));
        // A job not started through the ledger is still remembered once its
        // end or final is told.
        EXPECT_TRUE(ledger->markFinalTaken("job-d"));
    }
    auto ledger = openLedger(path);
    ASSERT_TRUE(ledger);
    EXPECT_TRUE(ledger->openNote().empty()) << ledger->openNote();
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"job-b", "job-a", "job-c", "job-d"}));
    EXPECT_EQ(ledger->find("job-b")->state, RunLedger::State::Started);
    EXPECT_EQ(ledger->find("job-a")->state, RunLedger::State::Ended);
    EXPECT_EQ(ledger->find("job-a")->result, 3);
    EXPECT_EQ(ledger->find("job-c")->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(ledger->find("job-c")->result, -7);
    EXPECT_FALSE(ledger->find("job-x"));
    EXPECT_FALSE(ledger->holds("job-x"));

    // A held uid never starts again, whatever its state; a state never goes
    // back; new entries come after the reopened ones.
    std::string why;
    for (const char* uid : {"job-a", "job-b", "job-c", "job-d"}) {
        EXPECT_FALSE(ledger->markStarted(uid, &why)) << uid;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_TRUE(ledger->markEnded("job-c", 1));
    EXPECT_EQ(ledger->find("job-c")->state, RunLedger::State::FinalTaken);
    EXPECT_TRUE(ledger->markStarted("job-e"));
    EXPECT_EQ(uidsOf(*ledger).back(), "job-e");
}

TEST(RunLedger, RefusesUidsAnEntryCannotHoldWhole)
{
    TempDir dir;
    auto ledger = openLedger(dir.file("ledger"));
    ASSERT_TRUE(ledger);
    const struct {
        const char* name;
        std::string uid;
        bool taken;
    } cases[] = {
        {"empty", "", false},
        {"longest", std::string(RunLedger::kMaxUidLength, 'u'), true},
        {"one too long", std::string(RunLedger::kMaxUidLength + 1, 'v'), false},
        {"holds NUL", std::string("ab\0cd", 5), false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(ledger->markStarted(c.uid, &why), c.taken) << c.name;
        EXPECT_EQ(ledger->markEnded(c.uid, 0, &why), c.taken) << c.name;
        EXPECT_EQ(ledger->holds(c.uid), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    // The too long uid was not cut to the longest one it shares a prefix with.
    EXPECT_FALSE(ledger->holds(std::string(RunLedger::kMaxUidLength, 'v')));
}

TEST(RunLedger, TheFileIsPrivateFullyReservedAndNeverReachedThroughALink)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    auto ledger = openLedger(path, 1000);
    ASSERT_TRUE(ledger);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), (1000 + 1) * RunLedger::kSlotSize);
    // Reserved, not sparse: the blocks are there before any entry.
    EXPECT_GE(static_cast<std::size_t>(st.st_blocks) * 512, static_cast<std::size_t>(st.st_size));

    const std::string target = dir.write("target", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("linked").c_str()), 0);
    std::string why;
    EXPECT_FALSE(RunLedger::open(dir.file("linked"), 16, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(dir.read("target"), "keep");
    EXPECT_FALSE(RunLedger::open(dir.path(), 16, &why)) << "a folder is no ledger";
    EXPECT_FALSE(RunLedger::open(dir.file("missing/ledger"), 16, &why));
}

TEST(RunLedger, WhenFullOnlyEntriesWhoseFinalWasTakenAndThatAreNoLongerListedMakeRoom)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    auto ledger = openLedger(path, 4);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->markStarted("started"));
    ASSERT_TRUE(ledger->markStarted("ended"));
    ASSERT_TRUE(ledger->markEnded("ended", 0));
    ASSERT_TRUE(ledger->markStarted("taken-listed"));
    ASSERT_TRUE(ledger->markFinalTaken("taken-listed"));
    ASSERT_TRUE(ledger->markStarted("taken-gone"));
    ASSERT_TRUE(ledger->markFinalTaken("taken-gone"));

    std::string why;
    EXPECT_FALSE(ledger->markStarted("new", &why));
    EXPECT_NE(why.find("slots"), std::string::npos) << why;
    EXPECT_FALSE(ledger->markEnded("new", 0));
    EXPECT_FALSE(ledger->holds("new"));

    // Nothing the server lists goes, and an entry whose final was not taken
    // stays even when the server no longer lists it.
    EXPECT_EQ(ledger->forgetUnlisted({"taken-listed", "taken-gone"}), 0u);
    EXPECT_EQ(ledger->forgetUnlisted({"taken-listed"}), 1u);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"started", "ended", "taken-listed"}));
    EXPECT_TRUE(ledger->markStarted("new"));
    EXPECT_FALSE(ledger->markStarted("newer"));

    // What was forgotten stays forgotten after a reopen; the rest stays.
    ledger.reset();
    ledger = openLedger(path, 4);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"started", "ended", "taken-listed", "new"}));
    EXPECT_EQ(ledger->forgetUnlisted({}), 1u);
    EXPECT_TRUE(ledger->markStarted("taken-gone")) << "a forgotten uid may be listed as a new job";
}

TEST(RunLedger, ReopenedWithMoreRoomGrowsAndWithLessKeepsEveryEntry)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    {
        auto ledger = openLedger(path, 2);
        ASSERT_TRUE(ledger);
        ASSERT_TRUE(ledger->markStarted("a"));
        ASSERT_TRUE(ledger->markStarted("b"));
        ASSERT_FALSE(ledger->markStarted("c"));
    }
    {
        auto ledger = openLedger(path, 8);
        ASSERT_TRUE(ledger);
        EXPECT_EQ(ledger->capacity(), 8u);
        EXPECT_TRUE(ledger->markStarted("c"));
    }
    auto ledger = openLedger(path, 1);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->capacity(), 8u);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RunLedger, ADamagedFileOpensWithWhatCanStillBeRead)
{
    const off_t slot = static_cast<off_t>(RunLedger::kSlotSize);
    const struct {
        const char* name;
        std::function<void(const std::string& path)> damage;
        std::vector<std::string> kept;
        bool noted;
    } cases[] = {
        {"a slot's byte flipped", [&](const std::string& p) { patchFile(p, 2 * slot + 30, "X"); }, {"one", "three"}, true},
        {"header overwritten", [&](const std::string& p) { patchFile(p, 0, std::string(24, '\xff')); },
         {"one", "two", "three"}, true},
        {"cut inside the third entry", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3 * slot + 10), 0); },
         {"one", "two"}, true},
        {"cut inside the header", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 7), 0); }, {}, true},
        {"a slot's state out of range", [&](const std::string& p) { patchFile(p, 1 * slot + 4, "\x09"); },
         {"two", "three"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("ledger");
        {
            auto ledger = openLedger(path, 8);
            ASSERT_TRUE(ledger);
            for (const char* uid : {"one", "two", "three"})
                ASSERT_TRUE(ledger->markStarted(uid));
        }
        c.damage(path);
        auto ledger = openLedger(path, 8);
        ASSERT_TRUE(ledger);
        EXPECT_EQ(uidsOf(*ledger), c.kept);
        EXPECT_EQ(!ledger->openNote().empty(), c.noted) << ledger->openNote();
        // Mended: usable at full size, and the next open finds it whole.
        EXPECT_EQ(ledger->capacity(), 8u);
        EXPECT_TRUE(ledger->markStarted("four"));
        ledger.reset();
        ledger = openLedger(path, 8);
        ASSERT_TRUE(ledger);
        EXPECT_TRUE(ledger->holds("four"));
    }
}

TEST(RunLedger, ThreadsRecordingAtOnceLoseNothingAndStartAUidOnce)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    auto ledger = openLedger(path, 512);
    ASSERT_TRUE(ledger);
    std::atomic<int> sameTaken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string uid = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(ledger->markStarted(uid));
                EXPECT_TRUE(ledger->markEnded(uid, i));
                if (ledger->markStarted("shared-" + std::to_string(i)))
                    ++sameTaken;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(sameTaken.load(), 25);
    ledger.reset();
    ledger = openLedger(path, 512);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->size(), 125u);
    EXPECT_EQ(ledger->find("t3-24")->result, 24);
}

TEST(RunLedger, AFullFileSystemStillRecordsButAFailingWriteRefusesTheStart)
{
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            out = std::string("tmpfs: ") + std::strerror(errno);
            return 1;
        }
        std::string why;
        auto ledger = RunLedger::open(mnt + "/ledger", 512, &why);
        if (!ledger) {
            out = "not created: " + why;
            return 2;
        }
        // Fill what is left of the file system.
        {
            std::ofstream filler(mnt + "/filler", std::ios::binary);
            const std::string block(64 * 1024, 'f');
            for (int i = 0; i < 64 && filler; ++i)
                filler.write(block.data(), block.size());
        }
        if (RunLedger::open(mnt + "/second", 512, &why)) {
            out = "a second ledger found room on a full file system: the fill did not fill";
            return 3;
        }
        for (int i = 0; i < 512; ++i) {
            const std::string uid = "job-" + std::to_string(i);
            if (!ledger->markStarted(uid, &why) || !ledger->markEnded(uid, 1, &why)) {
                out = "entry " + std::to_string(i) + " not recorded on a full disk: " + why;
                return 4;
            }
        }
        ledger.reset();
        if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            out = std::string("read-only remount: ") + std::strerror(errno);
            return 5;
        }
        if (RunLedger::open(mnt + "/ledger", 512, &why)) {
            out = "opened for writing on a read-only file system";
            return 6;
        }
        return 0;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST(RunLedger, AWriteThatFailsRefusesTheStartAndChangesNothing)
{
    // An immutable file refuses writes through a descriptor already open.
    TempDir dir;
    const std::string path = dir.file("ledger");
    auto ledger = openLedger(path, 8);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->markStarted("before"));
    const std::string refused = Corvanta::Test::setImmutable(path, true);
    if (!refused.empty())
        GTEST_SKIP() << "no immutable flag here: " << refused;
    std::string why;
    const bool started = ledger->markStarted("during", &why);
    const bool ended = ledger->markEnded("before", 2);
    ASSERT_EQ(Corvanta::Test::setImmutable(path, false), "");
    EXPECT_FALSE(started);
    EXPECT_NE(why.find("write"), std::string::npos) << why;
    EXPECT_FALSE(ended);
    EXPECT_FALSE(ledger->holds("during"));
    EXPECT_EQ(ledger->find("before")->state, RunLedger::State::Started);
    // Once writes land again, the same start is taken.
    EXPECT_TRUE(ledger->markStarted("during"));
    ledger.reset();
    ledger = openLedger(path, 8);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"before", "during"}));
}
