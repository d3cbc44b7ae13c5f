// The remote file browser's handlers against recorded calls and a server
// whose access answers the test decides: argument checks before any
// request, answers, paging of listings with their cursors, what the access
// cache remembers, the purge, and links that point at refused folders.

#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "qt-svclib/workers/wamp/recording_authorizer.h"

#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "base/clock.h"
#include "support/qt_message_capture.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::Test::makeInvocation;
using Corvanta::Test::RecordingAuthorizer;
using Corvanta::Test::TempDir;
using Corvanta::Test::WireRecorder;
using nlohmann::json;

struct Call {
    Call(const std::string& procedure, json args, json kwargs = nullptr, const std::string& caller = "a.b.c.user1",
         bool progress = false)
        : wire(std::make_shared<WireRecorder>()),
          raw(makeInvocation({{"procedure", "node.1" + procedure},
                              {"caller", 5},
                              {"caller_authid", caller},
                              {"receive_progress", progress}},
                             args, kwargs, wire))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Corvanta::WAMP::Invocation>(raw); }
    // The final answer's positional and keyword arguments.
    json args() const
    {
        const auto sent = wire->sent();
        return sent.empty() ? json() : sent.back().at(3);
    }
    json kwargs() const
    {
        const auto sent = wire->sent();
        return sent.empty() || sent.back().size() < 5 ? json() : sent.back().at(4);
    }
    // Waits for the final answer of a call answered from another thread.
    bool answered(int timeoutMs = 10000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (wire->sent().empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::shared_ptr<WireRecorder> wire;
    autobahn::wamp_invocation raw;
};

class PosixCollation {
public:
    PosixCollation() : saved_(std::setlocale(LC_COLLATE, nullptr)) { std::setlocale(LC_COLLATE, "C"); }
    ~PosixCollation() { std::setlocale(LC_COLLATE, saved_.c_str()); }

private:
    std::string saved_;
};

class RemoteFileBrowserTest : public ::testing::Test {
protected:
    RemoteFileBrowserTest()
    {
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        wamp = manager->add<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG"), manager, nullptr, 0);
        authorizer = std::make_shared<RecordingAuthorizer>();
        wamp->setAccessAuthorizer(authorizer);
        worker = std::make_shared<RemoteFileBrowserWorker>(manager, wamp, 0);
        for (const char* name : {"e1", "e2", "e3", "e4", "e5"})
            dir.write(std::string("five/") + name, "x");
    }
    ~RemoteFileBrowserTest() override
    {
        worker.reset();
        manager->releaseWorkers();
    }

    // One dirlist call; returns the call for its answer.
    Call list(const std::string& path, unsigned offset, unsigned count, const std::string& cursor,
              json kwargs = nullptr, const std::string& caller = "a.b.c.user1")
    {
        Call call(".rmm.os.filesystem.dirlist", json::array({path, offset, count, cursor}), kwargs, caller);
        worker->handleGetDirList(call.answer());
        return call;
    }
    static std::vector<std::string> entryNames(const json& kwargs)
    {
        std::vector<std::string> out;
        for (const char* group : {"folders", "files"})
            for (const auto& e : kwargs.value(group, json::array()))
                out.push_back(e.at("name"));
        std::sort(out.begin(), out.end());
        return out;
    }

    PosixCollation collation;
    Corvanta::Test::ScopedCoreApplication app;
    TempDir dir;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<WampWorkerNG> wamp;
    std::shared_ptr<RecordingAuthorizer> authorizer;
    std::shared_ptr<RemoteFileBrowserWorker> worker;
};

TEST_F(RemoteFileBrowserTest, CopyAndMoveCheckTheCountBeforeAskingAndAreNotImplemented)
{
    struct Case {
        const char* procedure;
        json args;
        bool refused;
        json answer;
        std::size_t requests;
        const char* action;
    };
    const Case cases[] = {
        {".rmm.os.filesystem.copyobject", json::array({"/a", "/b"}), false, {"ERROR", "invalid_num_arguments"}, 0, ""},
        {".rmm.os.filesystem.copyobject", json::array({"/a", "/b", "x"}), false, {"ERROR", "not_implemented"}, 1, "COPY"},
        {".rmm.os.filesystem.copyobject", json::array({"/a", "/b", "x"}), true, {"ERROR", "action_not_authorized"}, 1,
         "COPY"},
        {".rmm.os.filesystem.moveobject", json::array({"/a", "/b"}), false, {"ERROR", "invalid_num_arguments"}, 0, ""},
        {".rmm.os.filesystem.moveobject", json::array({"/a", "/b", "x"}), false, {"ERROR", "not_implemented"}, 1, "MOVE"},
        {".rmm.os.filesystem.moveobject", json::array({"/a", "/b", "x"}), true, {"ERROR", "action_not_authorized"}, 1,
         "MOVE"},
        {".rmm.os.filesystem.moveobject", json::object({{"a", 1}}), false, {"ERROR", "invalid_num_arguments"}, 0, ""},
    };
    for (const Case& c : cases) {
        authorizer->requests.clear();
        authorizer->refused = c.refused ? std::set<std::string>{"/a"} : std::set<std::string>{};
        Call call(c.procedure, c.args);
        if (std::string(c.procedure).find("copy") != std::string::npos)
            worker->handleCopyObject(call.answer());
        else
            worker->handleMoveObject(call.answer());
        EXPECT_EQ(call.args(), c.answer) << c.procedure << " " << c.args;
        ASSERT_EQ(authorizer->requests.size(), c.requests) << c.procedure << " " << c.args;
        if (c.requests) {
            EXPECT_EQ(authorizer->requests[0].value("action", ""), c.action);
            EXPECT_EQ(authorizer->requests[0].value("resource", ""), "/a");
            EXPECT_EQ(authorizer->requests[0].value("uri", ""),
                      std::string("rmm.os.filesystem.") + (std::string(c.action) == "COPY" ? "copyobject" : "moveobject"));
        }
    }
    // Second and third arguments must be text once allowed.
    Call wrongType(".rmm.os.filesystem.copyobject", json::array({"/a", 2, "x"}));
    authorizer->refused.clear();
    EXPECT_THROW(worker->handleCopyObject(wrongType.answer()), msgpack::type_error);
}

TEST_F(RemoteFileBrowserTest, ListingPagesFollowTheCursorToTheEnd)
{
    const std::string five = dir.file("five");
    Call first = list(five, 0, 2, "");
    EXPECT_EQ(first.args(), json({"OK"}));
    const json page1 = first.kwargs();
    EXPECT_EQ(page1.value("count", ""), "5");
    EXPECT_EQ(page1.value("offset", ""), "0");
    EXPECT_EQ(page1.value("limit", ""), "2");
    EXPECT_EQ(page1.value("path", ""), five);
    EXPECT_EQ(entryNames(page1), (std::vector<std::string>{"e1", "e2"}));
    const std::string cursor = page1.value("cursor", "");
    ASSERT_EQ(cursor.size(), 32u);
    EXPECT_EQ(cursor.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(QString::fromStdString(cursor),
              QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(five), QCryptographicHash::Md5).toHex()))
        << "the cursor must not be derivable from the path";

    // Entries added after the first page do not show: later pages come from the stored listing.
    dir.write("five/e0", "new");
    Call second = list(five, 2, 2, cursor);
    EXPECT_EQ(entryNames(second.kwargs()), (std::vector<std::string>{"e3", "e4"}));
    EXPECT_EQ(second.kwargs().value("cursor", ""), cursor);
    Call last = list(five, 4, 2, cursor);
    EXPECT_EQ(entryNames(last.kwargs()), (std::vector<std::string>{"e5"}));
    EXPECT_FALSE(last.kwargs().contains("cursor"));
    EXPECT_EQ(last.kwargs().value("count", ""), "5");
    EXPECT_EQ(worker->storedListingCount(), 0);
    ::unlink(dir.file("five/e0").c_str());

    // A page that ends exactly at the last entry keeps the cursor; one past the end fails.
    Call again = list(five, 0, 4, "");
    const std::string c2 = again.kwargs().value("cursor", "");
    Call exact = list(five, 4, 1, c2);
    EXPECT_EQ(entryNames(exact.kwargs()), (std::vector<std::string>{"e5"}));
    EXPECT_EQ(exact.kwargs().value("cursor", ""), c2);
    Call beyond = list(five, 5, 1, c2);
    EXPECT_EQ(beyond.args(), json({"ERROR", "failed_get_dirlist"}));

    // Count 0: everything from the offset, no cursor.
    Call rest = list(five, 1, 0, "");
    EXPECT_EQ(entryNames(rest.kwargs()), (std::vector<std::string>{"e2", "e3", "e4", "e5"}));
    EXPECT_EQ(rest.kwargs().value("limit", ""), "0");
    EXPECT_FALSE(rest.kwargs().contains("cursor"));
}

TEST_F(RemoteFileBrowserTest, EmptyFoldersAndFlagsOfTheFirstPage)
{
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
    for (unsigned offset : {0u, 3u})
        EXPECT_EQ(list(dir.file("empty"), offset, 2, "").args(), json({"ERROR", "failed_get_dirlist"})) << offset;
    EXPECT_EQ(list(dir.file("missing"), 0, 2, "").args(), json({"ERROR", "failed_get_dirlist"}));

    // Hidden entries chosen by the first page stay in the later pages whatever those ask.
    dir.write("mixed/.h1", "");
    dir.write("mixed/b", "");
    ASSERT_EQ(::mkdir(dir.file("mixed/sub").c_str(), 0755), 0);
    Call first = list(dir.file("mixed"), 0, 1, "", {{"showHidden", true}, {"showDirs", false}});
    EXPECT_EQ(entryNames(first.kwargs()), (std::vector<std::string>{".h1"}));
    Call second = list(dir.file("mixed"), 1, 5, first.kwargs().value("cursor", ""),
                       {{"showHidden", false}, {"showDirs", true}});
    EXPECT_EQ(entryNames(second.kwargs()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(second.kwargs().value("count", ""), "2");

    // A flag that is not a boolean ends the call with the runtime error.
    Call bad(".rmm.os.filesystem.dirlist", json::array({dir.path(), 0, 1, ""}), {{"showFiles", "yes"}});
    EXPECT_THROW(worker->handleGetDirList(bad.answer()), msgpack::type_error);
    Call negative(".rmm.os.filesystem.dirlist", json::array({dir.path(), -1, 1, ""}));
    EXPECT_THROW(worker->handleGetDirList(negative.answer()), msgpack::type_error);
}

TEST_F(RemoteFileBrowserTest, ListingsAreBoundedPerFolderAndTogether)
{
    const std::string five = dir.file("five");
    for (const char* name : {"f1", "f2", "f3"})
        dir.write(std::string("three/") + name, "x");
    worker->setListingLimits(4, 6);

    // A folder with more entries than a listing may hold: the first four, marked as cut, paged as usual.
    Call first = list(five, 0, 2, "");
    ASSERT_EQ(first.args(), json({"OK"}));
    EXPECT_EQ(first.kwargs().value("count", ""), "4");
    EXPECT_TRUE(first.kwargs().value("truncated", false));
    EXPECT_NE(first.kwargs().value("note", "").find("only the first 4"), std::string::npos);
    Call second = list(five, 2, 2, first.kwargs().value("cursor", ""));
    EXPECT_EQ(entryNames(second.kwargs()).size(), 2u);
    EXPECT_TRUE(second.kwargs().value("truncated", false));

    // A folder within the limit is not marked.
    Call small = list(dir.file("three"), 0, 1, "");
    EXPECT_EQ(small.kwargs().value("count", ""), "3");
    EXPECT_FALSE(small.kwargs().contains("truncated"));
    EXPECT_EQ(worker->storedListingCount(), 1);

    // Two more stored listings (4 + 3 entries) do not fit in 6 together: the older one goes.
    Call big = list(five, 0, 1, "", nullptr, "a.b.c.user2");
    ASSERT_EQ(big.args(), json({"OK"}));
    EXPECT_EQ(worker->storedListingCount(), 1);
    const std::string evicted = small.kwargs().value("cursor", "");
    ASSERT_FALSE(evicted.empty());
    Call fresh = list(dir.file("three"), 1, 1, evicted);
    ASSERT_EQ(fresh.args(), json({"OK"}));
    EXPECT_NE(fresh.kwargs().value("cursor", ""), evicted) << "an evicted cursor starts a fresh listing";
}

TEST_F(RemoteFileBrowserTest, EntriesCarryHashSizeAndSubfolders)
{
    dir.write("home/a.txt", "hello");
    dir.write("home/d/inner/x", "");
    dir.write("home/e/file", "");
    const std::string home = dir.file("home");
    for (const std::string& path : {home, home + "/"}) {
        Call call = list(path, 0, 0, "");
        const json kw = call.kwargs();
        ASSERT_EQ(kw.at("files").size(), 1u) << path;
        const json file = kw.at("files")[0];
        EXPECT_EQ(file.value("size", ""), "5");
        EXPECT_EQ(file.value("hash", ""),
                  QCryptographicHash::hash(QByteArray::fromStdString(path + "a.txt"), QCryptographicHash::Sha1)
                      .toHex()
                      .toStdString())
            << path;
        EXPECT_EQ(file.at("modified").get<double>(),
                  static_cast<double>(QFileInfo(QString::fromStdString(home + "/a.txt")).lastModified().toMSecsSinceEpoch()));
        ASSERT_EQ(kw.at("folders").size(), 2u);
        EXPECT_EQ(kw.at("folders")[0].value("name", ""), "d");
        EXPECT_TRUE(kw.at("folders")[0].value("hasSubDirs", false));
        EXPECT_FALSE(kw.at("folders")[1].value("hasSubDirs", true));
    }
}

TEST_F(RemoteFileBrowserTest, ACursorServesOnlyItsOwnCallerAndFolder)
{
    const std::string five = dir.file("five");
    Call mine = list(five, 0, 2, "", nullptr, "a.b.c.owner");
    const std::string cursor = mine.kwargs().value("cursor", "");
    ASSERT_FALSE(cursor.empty());
    // Another caller showing the cursor gets a fresh listing from its offset, not the stored one.
    dir.write("five/e6", "");
    Call other = list(five, 4, 2, cursor, nullptr, "a.b.c.other");
    EXPECT_EQ(entryNames(other.kwargs()), (std::vector<std::string>{"e5", "e6"}));
    EXPECT_EQ(other.kwargs().value("count", ""), "6");
    // The owner's stored listing is untouched by that.
    Call owner = list(five, 2, 2, cursor, nullptr, "a.b.c.owner");
    EXPECT_EQ(owner.kwargs().value("count", ""), "5");
    EXPECT_EQ(owner.kwargs().value("cursor", ""), cursor);
    // An unknown cursor lists afresh and hands out a new one.
    Call unknown = list(five, 0, 1, std::string(32, 'a'));
    EXPECT_EQ(unknown.kwargs().value("count", ""), "6");
    EXPECT_NE(unknown.kwargs().value("cursor", ""), std::string(32, 'a'));
}

TEST_F(RemoteFileBrowserTest, StoredListingsAreBounded)
{
    std::string firstCursor;
    for (int i = 0; i < RemoteFileBrowserWorker::kMaxStoredListings + 5; ++i) {
        Call call = list(dir.file("five"), 0, 1, "", nullptr, "a.b.c.caller" + std::to_string(i));
        if (i == 0)
            firstCursor = call.kwargs().value("cursor", "");
    }
    EXPECT_EQ(worker->storedListingCount(), RemoteFileBrowserWorker::kMaxStoredListings);
    // The oldest went: its cursor now starts afresh (offset 1 of a fresh listing, a new cursor).
    Call old = list(dir.file("five"), 1, 1, firstCursor, nullptr, "a.b.c.caller0");
    EXPECT_NE(old.kwargs().value("cursor", ""), firstCursor);
    // A fresh listing of the same folder by the same caller replaces its earlier one.
    const int before = worker->storedListingCount();
    list(dir.file("five"), 0, 1, "", nullptr, "a.b.c.caller3");
    EXPECT_EQ(worker->storedListingCount(), before);
}

TEST_F(RemoteFileBrowserTest, AccessIsRememberedPerCallerActionAndFolder)
{
    ASSERT_EQ(::mkdir(dir.file("other").c_str(), 0755), 0);
    list(dir.file("five"), 0, 0, "");
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0].value("uri", ""), "rmm.os.filesystem.read");
    EXPECT_EQ(authorizer->requests[0].value("action", ""), "DIRLIST");
    list(dir.file("five"), 0, 0, "");
    EXPECT_EQ(authorizer->requests.size(), 1u) << "the same folder is remembered";
    list(dir.file("five") + "/.", 0, 0, "");
    EXPECT_EQ(authorizer->requests.size(), 1u) << "the same folder by another spelling";
    list(dir.file("other"), 0, 0, "");
    EXPECT_EQ(authorizer->requests.size(), 2u) << "another folder is asked about";
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.user2");
    EXPECT_EQ(authorizer->requests.size(), 3u) << "another caller is asked about";

    // Volumes are asked about on every call; a refusal is the only answer.
    for (int i = 0; i < 2; ++i) {
        Call volumes(".rmm.os.filesystem.volumes", json::array());
        worker->handleGetVolumes(volumes.answer());
        EXPECT_EQ(volumes.args(), json({"OK"}));
        EXPECT_TRUE(volumes.kwargs().at("volumes").is_array());
    }
    EXPECT_EQ(authorizer->requests.size(), 5u);
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), "computer_volumes");
    EXPECT_EQ(authorizer->requests.back().value("action", ""), "VOLUMELIST");
    authorizer->refused = {"computer_volumes"};
    Call refused(".rmm.os.filesystem.volumes", json::array());
    worker->handleGetVolumes(refused.answer());
    EXPECT_EQ(refused.args(), json({"ERROR", "action_not_authorized"}));
    EXPECT_EQ(refused.wire->sent().size(), 1u);

    // With the debug switch every listing asks.
    worker->setDebug(true);
    list(dir.file("five"), 0, 0, "");
    EXPECT_EQ(authorizer->requests.size(), 7u);
}

TEST_F(RemoteFileBrowserTest, PurgeDropsCallersPastThreeHours)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.early");
    clock->advance(std::chrono::seconds(2));
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.late");
    ASSERT_EQ(authorizer->requests.size(), 2u);
    clock->advance(std::chrono::seconds(10799)); // early: 10801 s back, late: 10799 s back

    // Until the purge runs both are still served from memory.
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.early");
    EXPECT_EQ(authorizer->requests.size(), 2u);
    // That listing refreshed early; let it age again.
    clock->advance(std::chrono::seconds(10801));
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.late");
    EXPECT_EQ(authorizer->requests.size(), 2u);
    // Now early is 10801 s back, late 0 s back.
    {
        Corvanta::Test::QtMessageCapture qt;
        worker->purgeCheck();
        EXPECT_EQ(qt.count("Removing authId since it has expired.."), 1);
    }
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.late");
    EXPECT_EQ(authorizer->requests.size(), 2u) << "a recent caller survives";
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.early");
    EXPECT_EQ(authorizer->requests.size(), 3u) << "the expired caller is asked about again";

    // Exactly at the edge: 10799 s back survives, 10801 s back goes.
    clock->advance(std::chrono::seconds(10799));
    worker->purgeCheck();
    list(dir.file("five"), 0, 0, "", nullptr, "a.b.c.early");
    EXPECT_EQ(authorizer->requests.size(), 3u);
}

TEST_F(RemoteFileBrowserTest, ALinkCannotLendAnAllowedNameToARefusedFolder)
{
    ASSERT_EQ(::mkdir(dir.file("secret").c_str(), 0755), 0);
    dir.write("secret/key.txt", "k");
    ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("open/door").c_str()), 0);
    const std::string secret = QFileInfo(QString::fromStdString(dir.file("secret"))).canonicalFilePath().toStdString();
    authorizer->refused = {secret};

    for (const std::string& path : {dir.file("secret"), dir.file("open/door"), dir.file("open/../secret")}) {
        authorizer->requests.clear();
        Call call = list(path, 0, 0, "", {{"nodeEndpoint", dir.file("open")}});
        EXPECT_EQ(call.args(), json({"ERROR", "action_not_authorized"})) << path;
        ASSERT_EQ(authorizer->requests.size(), 1u);
        EXPECT_EQ(authorizer->requests[0].value("resource", ""), secret) << path;

        Call search(".rmm.os.filesystem.search", json::array({path, "key"}), {{"nodeEndpoint", dir.file("open")}});
        worker->handleSearchObjects(search.answer());
        EXPECT_EQ(search.args(), json({"ERROR", "action_not_authorized"})) << path;
        EXPECT_EQ(search.wire->sent().size(), 1u);
    }
    // An allowed folder still lists the link's target by the link's name.
    Call open = list(dir.file("open"), 0, 0, "", {{"showLinks", true}});
    EXPECT_EQ(entryNames(open.kwargs()), (std::vector<std::string>{"door"}));
}

TEST_F(RemoteFileBrowserTest, SearchAnswersTheMatchesAndSendsTheUrlAsAuthorization)
{
    dir.write("tree/report.txt", "");
    dir.write("tree/sub/my.report.pdf", "");
    const std::string tree = QFileInfo(QString::fromStdString(dir.file("tree"))).canonicalFilePath().toStdString();
    Call call(".rmm.os.filesystem.search", json::array({dir.file("tree"), "REP"}), {{"url", "token-9"}});
    worker->handleSearchObjects(call.answer());
    ASSERT_TRUE(call.answered());
    EXPECT_EQ(call.args(), json({"OK"}));
    EXPECT_EQ(call.kwargs(), json({{"search_result", {tree + "/report.txt", tree + "/sub/my.report.pdf"}}}));
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0].value("authorization", ""), "token-9");
    EXPECT_EQ(authorizer->requests[0].value("uri", ""), "rmm.os.filesystem.search");
    EXPECT_EQ(authorizer->requests[0].value("action", ""), "SEARCH");

    Call none(".rmm.os.filesystem.search", json::array({dir.file("tree"), "zzz"}));
    worker->handleSearchObjects(none.answer());
    ASSERT_TRUE(none.answered());
    EXPECT_EQ(none.kwargs(), json({{"search_result", json::array()}}));
}

// A clock whose monotonic time stands still and, from its `blockAt`-th look
// on, holds every reader until opened; `jump` moves it on by that much at
// each look once open.
class GateClock : public Corvanta::Common::Clock {
public:
    explicit GateClock(int blockAt, std::chrono::seconds jump = std::chrono::seconds(0))
        : blockAt_(blockAt), jump_(jump)
    {
    }
    SystemTime now() const override { return SystemTime(std::chrono::seconds(1700000000)); }
    SteadyTime steadyNow() const override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++looks_;
        waiting_ += looks_ >= blockAt_ ? 1 : 0;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || looks_ < blockAt_; });
        now_ += open_ ? jump_ : std::chrono::seconds(0);
        return now_;
    }
    void sleepFor(Millis) override {}
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` readers have reached the gate.
    bool held(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int looks_ = 0;
    mutable int waiting_ = 0;
    mutable SteadyTime now_{};
    bool open_ = false;
    const int blockAt_;
    const std::chrono::seconds jump_;
};

TEST_F(RemoteFileBrowserTest, SearchesRunBesideTheWorkerAndAreBounded)
{
    dir.write("tree/a/report.txt", "");
    const std::string tree = QFileInfo(QString::fromStdString(dir.file("tree"))).canonicalFilePath().toStdString();
    // Every search holds at its first look at the clock.
    auto gate = std::make_shared<GateClock>(1);
    Corvanta::Common::ScopedClock scoped(gate);
    Call first(".rmm.os.filesystem.search", json::array({dir.file("tree"), "rep"}));
    Call second(".rmm.os.filesystem.search", json::array({dir.file("tree"), "rep"}));
    // Each call runs on a thread of its own, as the WAMP worker runs it.
    std::thread one([&] { worker->handleSearchObjects(first.answer()); });
    std::thread two([&] { worker->handleSearchObjects(second.answer()); });
    ASSERT_TRUE(gate->held(RemoteFileBrowserWorker::kMaxRunningSearches));

    // Past the bound a search does not start; it is answered at once.
    Call third(".rmm.os.filesystem.search", json::array({dir.file("tree"), "rep"}));
    worker->handleSearchObjects(third.answer());
    EXPECT_EQ(third.args(), json({"OK"}));
    EXPECT_EQ(third.kwargs().value("search_result", json()), json::array());
    EXPECT_EQ(third.kwargs().value("truncated", false), true);
    EXPECT_EQ(third.kwargs().value("note", ""), "2 searches are already running: this search did not run");
    // Meanwhile the other procedures answer.
    Call volumes(".rmm.os.filesystem.volumes", nullptr);
    worker->handleGetVolumes(volumes.answer());
    EXPECT_EQ(volumes.args(), json({"OK"}));
    EXPECT_EQ(list(dir.file("five"), 0, 0, "").args(), json({"OK"}));
    EXPECT_TRUE(first.wire->sent().empty());

    gate->open();
    one.join();
    two.join();
    for (const Call* call : {&first, &second}) {
        ASSERT_TRUE(call->answered());
        EXPECT_EQ(call->kwargs(), json({{"search_result", {tree + "/a/report.txt"}}}));
    }
}

TEST_F(RemoteFileBrowserTest, ACutSearchAnswersWhatItFoundWithANote)
{
    dir.write("tree/a/report.txt", "");
    dir.write("tree/b/report.txt", "");
    struct Case {
        const char* what;
        std::chrono::seconds jump; // per look at the clock
        bool stopWorker;
        const char* note;
    };
    const Case cases[] = {
        {"time budget", std::chrono::seconds(20), false, "search stopped after 30 s: the results are incomplete"},
        {"worker stop", std::chrono::seconds(0), true,
         "search stopped because the agent is stopping: the results are incomplete"},
    };
    for (const Case& c : cases) {
        // The search holds at its second look (its first folder) until opened.
        auto gate = std::make_shared<GateClock>(2, c.jump);
        Corvanta::Common::ScopedClock scoped(gate);
        Call call(".rmm.os.filesystem.search", json::array({dir.file("tree"), "rep"}));
        std::thread running([&] { worker->handleSearchObjects(call.answer()); });
        ASSERT_TRUE(gate->held(1)) << c.what;
        if (c.stopWorker) {
            // Searches are told to stop before worker_stopped goes out, and
            // the stop returns once they have answered.
            QObject::connect(worker.get(), &RemoteFileBrowserWorker::worker_stopped, [gate] { gate->open(); });
            worker->stop();
            EXPECT_FALSE(call.wire->sent().empty()) << c.what;
        } else {
            gate->open();
        }
        running.join();
        ASSERT_TRUE(call.answered()) << c.what;
        EXPECT_EQ(call.args(), json({"OK"})) << c.what;
        EXPECT_EQ(call.kwargs().value("truncated", false), true) << c.what;
        EXPECT_EQ(call.kwargs().value("note", ""), c.note) << c.what;
        EXPECT_LT(call.kwargs().value("search_result", json::array()).size(), 2u) << c.what;
    }
    // A stopped worker starts no search.
    Call late(".rmm.os.filesystem.search", json::array({dir.file("tree"), "rep"}));
    worker->handleSearchObjects(late.answer());
    EXPECT_EQ(late.kwargs().value("note", ""), "the agent is stopping: this search did not run");
}

} // namespace
