#include "agent-common/storage/run_ledger.h"

#include "support/mount_namespace.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

std::unique_ptr<RunLedger> openLedger(const std::string& path, const RunLedger::Options& options)
{
    std::string error;
    auto ledger = RunLedger::open(path, options, &error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
}

std::unique_ptr<RunLedger> openLedger(const std::string& path, std::size_t capacity = 16)
{
    RunLedger::Options options;
    options.maxSlots = capacity;
    return openLedger(path, options);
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
    // Told again: a final taken stays taken; an end told twice keeps the
    // later result.
    EXPECT_TRUE(ledger->markFinalTaken("job-c"));
    EXPECT_TRUE(ledger->markEnded("job-e", 1));
    EXPECT_TRUE(ledger->markEnded("job-e", 6));
    ledger.reset();
    ledger = openLedger(path);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->find("job-c")->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(ledger->find("job-e")->state, RunLedger::State::Ended);
    EXPECT_EQ(ledger->find("job-e")->result, 6);
}

TEST(RunLedger, HoldsAnyUidUpToItsBoundWholeAndRefusesTheRest)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    const struct {
        const char* name;
        std::string uid;
        bool taken;
    } cases[] = {
        {"empty", "", false},
        {"longest in one slot", std::string(RunLedger::kMaxSlotUidLength, 'u'), true},
        {"one past one slot", std::string(RunLedger::kMaxSlotUidLength + 1, 'v'), true},
        {"150 bytes", std::string(150, 'w'), true},
        {"holds NUL", std::string("ab\0cd", 5), true},
        {"only NULs", std::string(3, '\0'), true},
        {"longest", std::string(RunLedger::kMaxUidLength - 1, 'x') + "y", true},
        {"one too long", std::string(RunLedger::kMaxUidLength + 1, 'z'), false},
    };
    {
        auto ledger = openLedger(path, 256);
        ASSERT_TRUE(ledger);
        for (const auto& c : cases) {
            std::string why;
            EXPECT_EQ(ledger->markStarted(c.uid, &why), c.taken) << c.name << ": " << why;
            EXPECT_EQ(ledger->markEnded(c.uid, 5, &why), c.taken) << c.name;
            EXPECT_EQ(ledger->holds(c.uid), c.taken) << c.name;
            EXPECT_EQ(RunLedger::canHold(c.uid), c.taken) << c.name;
            if (!c.taken) {
                EXPECT_FALSE(why.empty()) << c.name;
            }
        }
        // A long uid is not cut to the shorter one it shares a prefix with.
        EXPECT_FALSE(ledger->holds(std::string(RunLedger::kMaxSlotUidLength, 'v')));
        EXPECT_FALSE(ledger->holds(std::string(150, 'w') + "w"));
        EXPECT_FALSE(ledger->holds("ab"));
    }
    // Back whole after a reopen, in order: what a report names is the uid
    // exactly as it was given.
    auto ledger = openLedger(path, 256);
    ASSERT_TRUE(ledger);
    EXPECT_TRUE(ledger->openNote().empty()) << ledger->openNote();
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.taken)
            expected.push_back(c.uid);
    EXPECT_EQ(uidsOf(*ledger), expected);
    for (const auto& c : cases)
        if (c.taken) {
            EXPECT_EQ(ledger->find(c.uid)->state, RunLedger::State::Ended) << c.name;
            EXPECT_EQ(ledger->find(c.uid)->result, 5) << c.name;
            EXPECT_FALSE(ledger->markStarted(c.uid)) << c.name;
        }
}

// The entry that stands for an answered job whose uid no entry can hold: one
// key per uid (uids that differ in their last byte or only past 4,096 bytes
// are two), held in one slot, read back after a reopen, and a key no server
// uid an entry holds can be mistaken for.
TEST(RunLedger, AnOverLongUidIsStoodForByAKeyOfItsOwn)
{
    const std::string a(4097, 'a');
    std::string b = a;
    b.back() = 'b';
    const std::string c = a + std::string(10000, 'a');
    const std::string keyA = RunLedger::refusedUidKey(a);
    EXPECT_NE(keyA, RunLedger::refusedUidKey(b));
    EXPECT_NE(keyA, RunLedger::refusedUidKey(c));
    EXPECT_EQ(keyA, RunLedger::refusedUidKey(a));
    EXPECT_TRUE(RunLedger::canHold(keyA));
    EXPECT_LE(keyA.size(), RunLedger::kMaxSlotUidLength);
    EXPECT_EQ(keyA.find('\0'), std::string::npos);
    EXPECT_EQ(keyA.front(), '\x1f');

    TempDir dir;
    const std::string path = dir.file("ledger");
    {
        auto ledger = openLedger(path);
        ASSERT_TRUE(ledger->markFinalTaken(keyA));
        EXPECT_FALSE(ledger->holds(RunLedger::refusedUidKey(b)));
    }
    auto reopened = openLedger(path);
    ASSERT_TRUE(reopened->find(keyA));
    EXPECT_EQ(reopened->find(keyA)->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(uidsOf(*reopened), std::vector<std::string>{keyA});
}

// An own run's entry and a server job's entry of the same uid are two
// entries, also across a reopen: the server job starts beside the own run's
// end, and each key reads back as what it stands for.
TEST(RunLedger, AnOwnRunsKeyIsNeverAServerJobsEntry)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    const std::string uid = "tray-item-1";
    const std::string own = RunLedger::ownRunKey(uid);
    EXPECT_NE(own, uid);
    EXPECT_EQ(RunLedger::ownRunUid(own), uid);
    EXPECT_EQ(RunLedger::ownRunUid(uid), std::nullopt);
    EXPECT_EQ(RunLedger::ownRunUid(RunLedger::refusedUidKey(uid)), std::nullopt);
    EXPECT_EQ(RunLedger::ownRunUid(RunLedger::ownRunKey("")), std::nullopt) << "a key stands for a uid";
    // A uid long enough that its key is past the bound: no entry holds it.
    EXPECT_TRUE(RunLedger::canHold(std::string(RunLedger::kMaxUidLength, 'a')));
    EXPECT_FALSE(RunLedger::canHold(RunLedger::ownRunKey(std::string(RunLedger::kMaxUidLength, 'a'))));
    {
        auto ledger = openLedger(path);
        ASSERT_TRUE(ledger->markEnded(own, 1));
        ASSERT_TRUE(ledger->markFinalTaken(own));
        EXPECT_FALSE(ledger->holds(uid));
        ASSERT_TRUE(ledger->markStarted(uid)) << "the server's job of that uid is another job";
    }
    auto reopened = openLedger(path);
    ASSERT_TRUE(reopened->find(own));
    EXPECT_EQ(reopened->find(own)->state, RunLedger::State::FinalTaken);
    ASSERT_TRUE(reopened->find(uid));
    EXPECT_EQ(reopened->find(uid)->state, RunLedger::State::Started);
}

// A refused listed job is answered once: the first word says "queue its
// final" and notes the answer under the key of its own; every later list,
// also of a reopened ledger, hears "answered". Each list that names the job
// keeps the key listed, so that the forgetting rule spares it.
TEST(RunLedger, ARefusedJobIsAnsweredOnceAlsoAcrossAReopen)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    const std::string overLong(4097, 'o');
    const std::string lone = "lone-\xed\xa0\x80";
    for (const std::string* uid : {&overLong, &lone}) {
        SCOPED_TRACE(uid->size());
        const std::string key = RunLedger::refusedUidKey(*uid);
        {
            auto ledger = openLedger(path);
            std::set<std::string> listed;
            std::string error;
            EXPECT_TRUE(ledger->answerRefusedOnce(*uid, listed, &error));
            EXPECT_EQ(error, "");
            EXPECT_EQ(listed, std::set<std::string>{key});
            EXPECT_EQ(ledger->find(key)->state, RunLedger::State::FinalTaken);
            std::set<std::string> again;
            EXPECT_FALSE(ledger->answerRefusedOnce(*uid, again));
            EXPECT_EQ(again, std::set<std::string>{key});
            EXPECT_FALSE(ledger->holds(*uid)) << "the key, not the uid, stands for the answer";
        }
        auto reopened = openLedger(path);
        std::set<std::string> listed;
        EXPECT_FALSE(reopened->answerRefusedOnce(*uid, listed)) << "answered again after a reopen";
        for (int i = 0; i < 10; ++i)
            reopened->forgetUnlisted(listed);
        EXPECT_TRUE(reopened->holds(key));
    }
    auto ledger = openLedger(path);
    std::set<std::string> listed;
    EXPECT_TRUE(ledger->answerRefusedOnce("lone-\xed\xa0\x81", listed)) << "another uid is another job";
}

TEST(RunLedger, ALongUidWithADamagedPartIsDroppedWholeAndItsForgettingClearsEveryPart)
{
    const std::string longUid(3 * 104 + 7, 'L');
    const off_t slot = static_cast<off_t>(RunLedger::kSlotSize);
    for (const bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "a part damaged" : "forgotten");
        TempDir dir;
        const std::string path = dir.file("ledger");
        {
            auto ledger = openLedger(path, 16);
            ASSERT_TRUE(ledger);
            ASSERT_TRUE(ledger->markStarted("first"));
            ASSERT_TRUE(ledger->markStarted(longUid));
            ASSERT_TRUE(ledger->markStarted("last"));
            if (!damage) {
                ASSERT_TRUE(ledger->forget(longUid));
            }
        }
        if (damage)
            patchFile(path, 3 * slot + 40, "X"); // the long uid's second slot
        auto ledger = openLedger(path, 16);
        ASSERT_TRUE(ledger);
        EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"first", "last"}));
        EXPECT_EQ(ledger->openNote().empty(), !damage) << ledger->openNote();
        // Its slots are free again: as many entries as the rest leaves fit.
        for (int i = 0; i < 14; ++i)
            EXPECT_TRUE(ledger->markStarted("more-" + std::to_string(i))) << i;
        EXPECT_FALSE(ledger->markStarted("one-too-many"));
    }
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
    // Forgotten at the first list that leaves it out (the rule's counts are
    // tested on their own).
    RunLedger::Options at4;
    at4.maxSlots = 4;
    at4.forgetAfterAnswers = 1;
    at4.forgetAfter = std::chrono::milliseconds(0);
    auto ledger = openLedger(path, at4);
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
    ledger = openLedger(path, at4);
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

TEST(RunLedger, AWriteThatFailsRefusesTheStartAndKeepsEveryOtherNoteUntilStorageTakesWrites)
{
    // An immutable file refuses writes through a descriptor already open.
    TempDir dir;
    const std::string path = dir.file("ledger");
    RunLedger::Options options;
    options.maxSlots = 8;
    options.forgetAfterAnswers = 1;
    options.forgetAfter = std::chrono::milliseconds(0);
    auto ledger = openLedger(path, options);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->markStarted("before"));
    ASSERT_TRUE(ledger->markStarted("taken"));
    ASSERT_TRUE(ledger->markEnded("taken", 1));
    ASSERT_TRUE(ledger->markStarted("gone"));
    ASSERT_TRUE(ledger->markFinalTaken("gone"));
    Corvanta::Test::ImmutableUntilScopeEnd immutable(path);
    if (!immutable.error().empty())
        GTEST_SKIP() << "no immutable flag here: " << immutable.error();
    std::string why;
    const bool started = ledger->markStarted("during", &why);
    const std::string startWhy = why;
    const bool ended = ledger->markEnded("before", 2, &why);
    const std::string endWhy = why;
    const bool taken = ledger->markFinalTaken("taken");
    const bool told = ledger->markEnded("told-late", 4); // a job started before the ledger knew it
    const std::size_t forgotten = ledger->forgetUnlisted({"before", "taken", "told-late"});
    const std::size_t owed = ledger->pendingNotes();
    const bool flushedWhileRefused = ledger->flushPending();
    ASSERT_EQ(Corvanta::Test::setImmutable(path, false), "");

    EXPECT_FALSE(started);
    EXPECT_NE(startWhy.find("write"), std::string::npos) << startWhy;
    EXPECT_FALSE(ledger->holds("during"));
    // Not on the disk yet, but not lost: what the worker reads is the note.
    EXPECT_FALSE(ended);
    EXPECT_NE(endWhy.find("write"), std::string::npos) << endWhy;
    EXPECT_FALSE(taken);
    EXPECT_FALSE(told);
    EXPECT_EQ(forgotten, 1u);
    EXPECT_EQ(owed, 4u) << "three entries and one slot to clear";
    EXPECT_FALSE(flushedWhileRefused);
    EXPECT_EQ(ledger->find("before")->state, RunLedger::State::Ended);
    EXPECT_EQ(ledger->find("before")->result, 2);
    EXPECT_EQ(ledger->find("taken")->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(ledger->find("told-late")->result, 4);
    EXPECT_FALSE(ledger->holds("gone"));

    // Once writes land again, the owed notes go first with the next change.
    EXPECT_TRUE(ledger->markStarted("during"));
    EXPECT_EQ(ledger->pendingNotes(), 0u);
    ledger.reset();
    ledger = openLedger(path, options);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"before", "taken", "told-late", "during"}));
    EXPECT_EQ(ledger->find("before")->state, RunLedger::State::Ended);
    EXPECT_EQ(ledger->find("before")->result, 2);
    EXPECT_EQ(ledger->find("taken")->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(ledger->find("told-late")->state, RunLedger::State::Ended);
}

TEST(RunLedger, OwedNotesAreWrittenByTheNextFlushOnce)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    auto ledger = openLedger(path, 8);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->markStarted("job"));
    Corvanta::Test::ImmutableUntilScopeEnd immutable(path);
    if (!immutable.error().empty())
        GTEST_SKIP() << "no immutable flag here: " << immutable.error();
    EXPECT_FALSE(ledger->markEnded("job", 1));
    EXPECT_FALSE(ledger->markEnded("job", 3)); // the latest note is what lands
    EXPECT_FALSE(ledger->markFinalTaken("job"));
    EXPECT_EQ(ledger->pendingNotes(), 1u) << "one slot owed, whatever the number of notes";
    ASSERT_EQ(Corvanta::Test::setImmutable(path, false), "");
    std::string why;
    EXPECT_TRUE(ledger->flushPending(&why)) << why;
    EXPECT_EQ(ledger->pendingNotes(), 0u);
    EXPECT_TRUE(ledger->flushPending()) << "nothing owed is nothing to write";
    auto reopened = openLedger(path, 8);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->find("job")->state, RunLedger::State::FinalTaken);
    EXPECT_EQ(reopened->find("job")->result, 3);
}

namespace {

std::size_t fileSize(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::size_t>(st.st_size);
}

std::size_t reservedBytes(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::size_t>(st.st_blocks) * 512;
}

} // namespace

TEST(RunLedger, StartsSmallAndGrowsAheadOfNeedUpToItsBound)
{
    TempDir dir;
    const std::string path = dir.file("ledger");
    RunLedger::Options options;
    options.maxSlots = 300;
    options.startSlots = 64;
    options.marginSlots = 16;
    auto ledger = openLedger(path, options);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->capacity(), 64u);
    EXPECT_EQ(fileSize(path), 65 * RunLedger::kSlotSize);
    int recorded = 0;
    std::size_t lowestFree = options.maxSlots;
    std::string why;
    while (ledger->markStarted("job-" + std::to_string(recorded), &why)) {
        ++recorded;
        const std::size_t capacity = ledger->capacity();
        // Always reserved before it is needed: the margin stays free until
        // the bound is reached.
        if (capacity < options.maxSlots)
            lowestFree = std::min(lowestFree, capacity - ledger->size());
        EXPECT_EQ(fileSize(path), (capacity + 1) * RunLedger::kSlotSize) << recorded;
        EXPECT_GE(reservedBytes(path), fileSize(path)) << "reserved, not sparse, at " << recorded;
        ASSERT_LE(recorded, 1000);
    }
    EXPECT_EQ(recorded, 300);
    EXPECT_GE(lowestFree, options.marginSlots);
    EXPECT_EQ(ledger->capacity(), 300u);
    EXPECT_NE(why.find("300 slots"), std::string::npos) << why;
    ledger.reset();

    // Reopened: every entry, the size it grew to, still bounded.
    ledger = openLedger(path, options);
    ASSERT_TRUE(ledger);
    EXPECT_TRUE(ledger->openNote().empty()) << ledger->openNote();
    EXPECT_EQ(ledger->size(), 300u);
    EXPECT_EQ(ledger->capacity(), 300u);
    EXPECT_FALSE(ledger->markStarted("one-more"));
}

TEST(RunLedger, AFileOfTheFullSizeLayoutOpensWithEveryEntryAndStaysItsSize)
{
    // A ledger made whole at its largest size (how files were made before
    // it grew on demand) is read as it is.
    TempDir dir;
    const std::string path = dir.file("ledger");
    RunLedger::Options whole;
    whole.maxSlots = 4096;
    whole.startSlots = 4096;
    {
        auto ledger = openLedger(path, whole);
        ASSERT_TRUE(ledger);
        EXPECT_EQ(fileSize(path), 4097 * RunLedger::kSlotSize);
        ASSERT_TRUE(ledger->markStarted("old-a"));
        ASSERT_TRUE(ledger->markEnded("old-a", 1));
        ASSERT_TRUE(ledger->markStarted("old-b"));
    }
    auto ledger = openLedger(path, 4096);
    ASSERT_TRUE(ledger);
    EXPECT_TRUE(ledger->openNote().empty()) << ledger->openNote();
    EXPECT_EQ(ledger->capacity(), 4096u);
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"old-a", "old-b"}));
    EXPECT_EQ(ledger->find("old-a")->result, 1);
    EXPECT_EQ(fileSize(path), 4097 * RunLedger::kSlotSize);
}

TEST(RunLedger, MemoryFollowsTheEntriesHeldNotTheRoomReserved)
{
    TempDir dir;
    // An empty ledger of the largest size costs about as little as an empty
    // small one, also when the file was reserved whole.
    RunLedger::Options whole;
    whole.startSlots = RunLedger::kDefaultCapacity;
    auto big = openLedger(dir.file("big"), whole);
    auto small = openLedger(dir.file("small"), 64);
    ASSERT_TRUE(big);
    ASSERT_TRUE(small);
    EXPECT_EQ(big->capacity(), RunLedger::kDefaultCapacity);
    EXPECT_LE(big->memoryBytes(), 16 * 1024u) << "room reserved is no memory held";
    const std::size_t empty = big->memoryBytes();

    auto grown = openLedger(dir.file("grown"), RunLedger::kDefaultCapacity);
    ASSERT_TRUE(grown);
    std::vector<std::size_t> held;
    for (int n = 0; n < 2000; ++n) {
        ASSERT_TRUE(grown->markStarted("0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + n)));
        if (n + 1 == 1000 || n + 1 == 2000)
            held.push_back(grown->memoryBytes());
    }
    // Each entry costs a bounded few hundred bytes, and twice the entries
    // about twice the memory.
    EXPECT_LE(held[0], empty + 1000 * 300u);
    EXPECT_GE(held[1], held[0] + 1000 * 60u);
    EXPECT_LE(held[1], held[0] + 1000 * 300u);
    grown.reset();
    grown = openLedger(dir.file("grown"), RunLedger::kDefaultCapacity);
    ASSERT_TRUE(grown);
    EXPECT_LE(grown->memoryBytes(), held[1] + 64 * 1024u);
}

TEST(RunLedger, OneShortOrEmptyListForgetsNothingOnlyARunOfListsSpanningTheTimeDoes)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    using std::chrono::seconds;
    TempDir dir;
    RunLedger::Options options;
    options.maxSlots = 64;
    options.forgetAfterAnswers = 3;
    options.forgetAfter = seconds(60);
    auto ledger = openLedger(dir.file("ledger"), options);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->markStarted("running"));
    ASSERT_TRUE(ledger->markStarted("ended"));
    ASSERT_TRUE(ledger->markEnded("ended", 1));
    ASSERT_TRUE(ledger->markStarted("taken"));
    ASSERT_TRUE(ledger->markFinalTaken("taken"));
    const std::vector<std::string> all{"running", "ended", "taken"};

    // Many empty answers in a short time: nothing is gone.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ledger->forgetUnlisted({}), 0u) << i;
        clock->advance(seconds(1));
    }
    EXPECT_FALSE(ledger->goneFromServer("ended"));
    EXPECT_EQ(uidsOf(*ledger), all);
    // Listed again: the count begins anew, so the time already passed no
    // longer counts.
    ledger->forgetUnlisted({"running", "ended", "taken"});
    clock->advance(seconds(120));
    EXPECT_EQ(ledger->forgetUnlisted({}), 0u);
    EXPECT_FALSE(ledger->goneFromServer("ended"));
    // Long enough but too few answers, then the third.
    clock->advance(seconds(61));
    EXPECT_EQ(ledger->forgetUnlisted({}), 0u) << "two answers span the time, three are needed";
    EXPECT_FALSE(ledger->goneFromServer("taken"));
    EXPECT_EQ(ledger->forgetUnlisted({}), 1u);
    EXPECT_FALSE(ledger->holds("taken"));
    // An ended job is gone for the worker to give up its report; it is not
    // forgotten by the list alone, and a job that may still run never is.
    EXPECT_TRUE(ledger->goneFromServer("ended"));
    EXPECT_TRUE(ledger->holds("ended"));
    EXPECT_TRUE(ledger->holds("running"));
    EXPECT_FALSE(ledger->goneFromServer("never-held"));
    EXPECT_TRUE(ledger->forget("ended"));
    EXPECT_EQ(uidsOf(*ledger), (std::vector<std::string>{"running"}));
    for (int i = 0; i < 5; ++i) {
        clock->advance(seconds(3600));
        ledger->forgetUnlisted({});
    }
    EXPECT_TRUE(ledger->holds("running"));
}

TEST(RunLedger, IsMadeOnANearlyFullDiskAndKeepsItsMarginWhenTheDiskFillsLater)
{
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            out = std::string("tmpfs: ") + std::strerror(errno);
            return 1;
        }
        RunLedger::Options options;
        options.maxSlots = 65536;
        options.startSlots = 1024;
        options.marginSlots = 256;
        std::string why;
        auto ledger = RunLedger::open(mnt + "/ledger", options, &why);
        if (!ledger || ledger->capacity() != 1024) {
            out = "not made small: " + why;
            return 2;
        }
        // The disk fills after it was made: the margin still takes jobs.
        auto fill = [&](const std::string& name) {
            std::ofstream filler(mnt + "/" + name, std::ios::binary);
            const std::string block(4096, 'f');
            for (int i = 0; i < 1024 && filler; ++i)
                filler.write(block.data(), block.size());
        };
        fill("filler");
        std::size_t taken = 0;
        while (ledger->markStarted("job-" + std::to_string(taken), &why))
            if (++taken > 70000)
                break;
        if (taken < 1024 - 256 || ledger->size() != taken) {
            out = "only " + std::to_string(taken) + " jobs on a disk filled after the ledger was made: " + why;
            return 3;
        }
        if (why.find("could not grow") == std::string::npos) {
            out = "the refusal does not say the file could not grow: " + why;
            return 4;
        }
        // A ledger made on a disk with room for little more than a few
        // slots: made all the same, smaller.
        ::unlink((mnt + "/filler").c_str());
        {
            std::ofstream gap(mnt + "/gap", std::ios::binary);
            gap << std::string(16 * 1024, 'g');
        }
        fill("filler2");
        ::unlink((mnt + "/gap").c_str());
        auto second = RunLedger::open(mnt + "/second", options, &why);
        if (!second) {
            out = "not made on a nearly full disk: " + why;
            return 5;
        }
        if (second->capacity() >= options.startSlots) {
            out = "the disk had room for the whole start: the fill did not fill";
            return 7;
        }
        if (!second->markStarted("cleanup-job", &why) || !second->markEnded("cleanup-job", 0, &why)) {
            out = "the small ledger takes no job: " + why;
            return 6;
        }
        return 0;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
}

// How far a started job got is kept with its entry, over a reopen, and gives
// way to its end; an entry another record still names is counted by the
// forgetting rule but not forgotten by it.
TEST(RunLedger, AStartedJobsProgressOutlivesAReopenAndAKeptEntryIsCountedNotForgotten)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    TempDir dir;
    RunLedger::Options options;
    options.maxSlots = 64;
    options.forgetAfterAnswers = 1;
    options.forgetAfter = std::chrono::seconds(10);
    {
        auto ledger = openLedger(dir.file("ledger"), options);
        ASSERT_TRUE(ledger);
        ASSERT_TRUE(ledger->markStarted("running"));
        ASSERT_TRUE(ledger->markProgress("running", 3));
        ASSERT_TRUE(ledger->markStarted("ended"));
        ASSERT_TRUE(ledger->markEnded("ended", 1));
        EXPECT_TRUE(ledger->markProgress("ended", 5)) << "nothing to note";
        EXPECT_TRUE(ledger->markProgress("unknown", 5)) << "nothing to note";
        EXPECT_FALSE(ledger->holds("unknown"));
    }
    auto ledger = openLedger(dir.file("ledger"), options);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->find("running")->state, RunLedger::State::Started);
    EXPECT_EQ(ledger->find("running")->result, 3);
    EXPECT_EQ(ledger->find("ended")->result, 1);
    ASSERT_TRUE(ledger->markEnded("running", 2));
    EXPECT_EQ(ledger->find("running")->result, 2);

    ASSERT_TRUE(ledger->markFinalTaken("ended"));
    const std::set<std::string> kept{"ended"};
    ledger->forgetUnlisted({}, &kept);
    clock->advance(std::chrono::seconds(11));
    EXPECT_EQ(ledger->forgetUnlisted({}, &kept), 0u);
    EXPECT_TRUE(ledger->goneFromServer("ended")) << "counted all the same";
    EXPECT_TRUE(ledger->holds("ended"));
    EXPECT_EQ(ledger->forgetUnlisted({}), 1u);
    EXPECT_FALSE(ledger->holds("ended"));
}
