#include "agent-common/monitoring/distresscodes.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/storage/i_agent_setting.h"
#include "base/clock.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Common;
using Corvanta::Test::TempDir;

namespace {

const Clock::SystemTime kStart{std::chrono::seconds(1700000000)}; // 2023-11-14T22:13:20Z

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct Notified {
    std::string code;
    std::string path;
    long long time;
    unsigned long count;
};

// Resets the process-wide prototype around every test and records what the
// notifier receives.
class DistressSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPrototype();
        DistressSignal::setDirectory(dir.file("jsonoutput"));
        Corvanta::Test::makeDirs(dir.file("jsonoutput"));
        DistressSignal::setNotifier([this](const std::string& code, const DistressSignal& s, unsigned long count,
                                           DistressSignal::Done done) {
            notified.push_back({code, s.path_, s.time_, count});
            if (accept && done)
                done(); // the post completed
            return accept;
        });
    }
    void TearDown() override { resetPrototype(); }

    static void resetPrototype()
    {
        DistressSignal::updateCommonFields([](DistressSignal& p) {
            p.tree_ = DistressSignal::Tree();
            p.path_.clear();
            p.at_save_ = [](const std::string&, const DistressSignal&, unsigned long, DistressSignal::Done) {
                return false;
            };
        });
    }

    std::string out(const std::string& name = "") const { return dir.file("jsonoutput") + (name.empty() ? "" : "/" + name); }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    ScopedClock scopedClock{clock};
    Corvanta::Test::ScopedTz tz{"UTC"};
    std::vector<Notified> notified;
    bool accept = true;
};

// ---------------------------------------------------------------------------
// Rate limit

struct RateStep {
    long long at; // seconds after kStart
    const char* code;
    bool send;
    unsigned long count;
};

void runTimeline(const std::vector<RateStep>& steps, IAgentSetting& store, ManualClock& clock)
{
    for (const auto& step : steps) {
        clock.setWall(kStart + std::chrono::seconds(step.at));
        const auto [send, count] = DistressSignal::shouldSend(&store, step.code);
        EXPECT_EQ(send, step.send) << step.code << " at +" << step.at;
        EXPECT_EQ(count, step.count) << step.code << " at +" << step.at;
    }
}

TEST_F(DistressSignalTest, RateLimitTimelineKeepsTimesAndCounts)
{
    InMemoryAgentSetting store;
    std::string v;

    clock->setWall(kStart);
    auto first = DistressSignal::shouldSend(&store, "AGENT_UNHEALTHY");
    EXPECT_EQ(first, std::make_pair(true, 1UL));
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY", v));
    EXPECT_EQ(v, "1700000000");
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY_count", v));
    EXPECT_EQ(v, "1");

    clock->setWall(kStart + std::chrono::seconds(100));
    EXPECT_EQ(DistressSignal::shouldSend(&store, "AGENT_UNHEALTHY"), std::make_pair(false, 2UL));
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY_count", v));
    EXPECT_EQ(v, "2");
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY", v));
    EXPECT_EQ(v, "1700000000") << "a held-back capture keeps the last sent time";

    clock->setWall(kStart + std::chrono::seconds(100 + 86400));
    EXPECT_EQ(DistressSignal::shouldSend(&store, "AGENT_UNHEALTHY"), std::make_pair(true, 2UL));
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY_count", v));
    EXPECT_EQ(v, "1");
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY", v));
    EXPECT_EQ(v, std::to_string(1700000000 + 100 + 86400));
}

TEST_F(DistressSignalTest, RateLimitIntervalsPerCode)
{
    InMemoryAgentSetting store;
    runTimeline(
        {
            // The interval itself still holds back; one second more sends.
            {0, "BAD_SCHEDULE_CONFIG", true, 1},
            {86400, "BAD_SCHEDULE_CONFIG", false, 2},
            {86401, "BAD_SCHEDULE_CONFIG", true, 2},
            // Every component download failure code gets 300 s.
            {0, "COMPONENT_FAILED_TO_DOWNLOAD_tz_1.2", true, 1},
            {300, "COMPONENT_FAILED_TO_DOWNLOAD_tz_1.2", false, 2},
            {301, "COMPONENT_FAILED_TO_DOWNLOAD_tz_1.2", true, 2},
            {0, "VEMRAPM_ENABLEMENT", true, 1},
            {10, "VEMRAPM_ENABLEMENT", false, 2},
            {11, "VEMRAPM_ENABLEMENT", true, 2},
            {0, "AGENT_START_BLOCKED_BY_PROCESS", true, 1},
            {21600, "AGENT_START_BLOCKED_BY_PROCESS", false, 2},
            {21601, "AGENT_START_BLOCKED_BY_PROCESS", true, 2},
            // Each filled-in code is a code of its own.
            {0, "FAILED_HTTP_GET_A", true, 1},
            {1, "FAILED_HTTP_GET_B", true, 1},
            {2, "FAILED_HTTP_GET_A", false, 2},
        },
        store, *clock);
    EXPECT_EQ(DistressSignal::distressSignalInterval("AGENT_LOGS_UPLOAD"), 300u);
    EXPECT_EQ(DistressSignal::distressSignalInterval(""), 86400u);
}

TEST_F(DistressSignalTest, MinidumpIsHeldBackAfterThePatcherKilledTheAgent)
{
    InMemoryAgentSetting store;
    store.WriteSetting("AGENT_PROCESS_KILLED_BY_PATCHER", std::to_string(1700000000 - 100));
    runTimeline(
        {
            {0, "AGENT_MINIDUMP", false, 2}, // never sent, yet its count starts at 2
            {200, "AGENT_MINIDUMP", false, 3}, // 300 s after the kill: still held
            {201, "AGENT_MINIDUMP", true, 3},
            // A longer code looks at the kill within its own 86400 s.
            {1000, "AGENT_MINIDUMP_X", false, 2},
            {86300, "AGENT_MINIDUMP_X", false, 3},
            {86301, "AGENT_MINIDUMP_X", true, 3},
        },
        store, *clock);
}

TEST_F(DistressSignalTest, BrokenStoredTimeAndClockSetBackDoNotBlockACode)
{
    InMemoryAgentSetting store;
    std::string v;
    for (const char* broken : {"", "abc", "12x", "1e9"}) {
        store.WriteSetting("WAMP_FAIL_HANDLER", broken);
        EXPECT_EQ(DistressSignal::lastSentTime(&store, "WAMP_FAIL_HANDLER"), 0) << broken;
        EXPECT_TRUE(DistressSignal::shouldSend(&store, "WAMP_FAIL_HANDLER").first) << broken;
        ASSERT_TRUE(store.ReadSetting("WAMP_FAIL_HANDLER", v));
        EXPECT_EQ(v, "1700000000") << "the broken value is overwritten";
    }

    // The wall clock goes back a day: the stored time lies in the future.
    clock->setWall(kStart);
    ASSERT_TRUE(DistressSignal::shouldSend(&store, "NWNG_ERROR_STALL").first);
    clock->setWall(kStart - std::chrono::hours(24));
    EXPECT_EQ(DistressSignal::shouldSend(&store, "NWNG_ERROR_STALL"), std::make_pair(true, 1UL));
    ASSERT_TRUE(store.ReadSetting("NWNG_ERROR_STALL", v));
    EXPECT_EQ(v, std::to_string(1700000000 - 86400));
}

TEST_F(DistressSignalTest, WithoutStoreEverySignalIsSentOnce)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DistressSignal::shouldSend(nullptr, "AGENT_UNHEALTHY"), std::make_pair(true, 1UL));
    EXPECT_EQ(DistressSignal::lastSentTime(nullptr, "AGENT_UNHEALTHY"), 0);
}

// A store as slow as a database, so that unguarded read-modify-writes overlap.
class SlowStore : public IAgentSetting {
public:
    bool WriteSetting(const std::string& n, const std::string& v) override { return inner.WriteSetting(n, v); }
    bool ReadSetting(const std::string& n, std::string& v) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return inner.ReadSetting(n, v);
    }
    bool ContainsSetting(const std::string& n) override { return inner.ContainsSetting(n); }
    bool DeleteSetting(const std::string& n) override { return inner.DeleteSetting(n); }
    InMemoryAgentSetting inner;
};

TEST_F(DistressSignalTest, ConcurrentCapturesOfOneCodeSendOnceAndCountAll)
{
    SlowStore store;
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (DistressSignal::shouldSend(&store, "NULL_REPLY_FINISHED").first)
                    ++sent;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sent.load(), 1);
    std::string v;
    ASSERT_TRUE(store.ReadSetting("NULL_REPLY_FINISHED_count", v));
    EXPECT_EQ(v, "80") << "no increment is lost";
}

// ---------------------------------------------------------------------------
// Files

TEST_F(DistressSignalTest, FileNameReplacesUnsafeCharacters)
{
    struct Case {
        const char* code;
        bool brief;
        const char* name;
    } cases[] = {
        {"AGENT_UNHEALTHY", false, "_ws_agent_signal1700000000000-AGENT_UNHEALTHY.json"},
        {"WATCHDOG_NOTIFICATION/x", false, "_ws_agent_signal1700000000000-WATCHDOG_NOTIFICATION_x.json"},
        {"A*B/C:D<E>F?G\\H|I", false, "_ws_agent_signal1700000000000-A_B_C_D_E_F_G_H_I.json"},
        {"../../etc/passwd", true, "_ws_agent_signal1700000000000-.._.._etc_passwd.brief.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DistressSignal::signalFileName(1700000000000LL, c.code, c.brief), c.name);
}

// A code from outside (a procedure a server called) of any length: a code
// at the bound keeps its name whole, one past it and a long one are cut and
// end in a hash of the whole code (two long codes that share their start
// stay apart); every signal's file is written and posted, brief or not.
TEST_F(DistressSignalTest, ALongCodeStillGetsItsFileWithABoundedName)
{
    const std::size_t bound = DistressSignal::kMaxCodeInFileName;
    const std::string atBound(bound, 'A');
    const std::string past = atBound + "B";
    const std::string other = atBound + "C";
    EXPECT_EQ(DistressSignal::signalFileName(1, atBound, false), "_ws_agent_signal1-" + atBound + ".json");
    const std::string pastName = DistressSignal::signalFileName(1, past, false);
    EXPECT_LE(pastName.size(), std::string("_ws_agent_signal1-.json").size() + bound);
    EXPECT_NE(pastName, DistressSignal::signalFileName(1, other, false));
    EXPECT_EQ(pastName, DistressSignal::signalFileName(1, past, false)) << "the same code, the same name";
    std::vector<std::string> posted;
    DistressSignal::setNotifier([&](const std::string& code, const DistressSignal&, unsigned long, DistressSignal::Done) {
        posted.push_back(code);
        return true;
    });
    for (const std::string& code :
         {std::string("WAMP_ERROR_NO_SUCH_PROCEDURE/_") + std::string(300, 'P'), std::string(100000, 'X')})
        EXPECT_TRUE(DistressSignal::send(code, "message", 1, [] {})) << code.size();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].size(), 330u) << "the code itself is the module's";
}

TEST_F(DistressSignalTest, SignalTimeIsLocalTimeCountedAsUtc)
{
    EXPECT_EQ(DistressSignal::currentSignalTime(), 1700000000000LL);
    Corvanta::Test::ScopedTz east("UTC-2"); // two hours ahead of UTC
    EXPECT_EQ(DistressSignal::currentSignalTime(), 1700000000000LL + 2 * 3600 * 1000);
}

TEST_F(DistressSignalTest, FileHoldsMembersInOrderAsStrings)
{
    DistressSignal::updateCommonFields([](DistressSignal& p) {
        DistressSignal::setVersions(p.tree_, "0.9", "", "V5;M", "42");
        DistressSignal::setOrganization(p.tree_, "D", "C", "");
        DistressSignal::setVersions(p.tree_, "1.2.3", "", "V5;M", "42"); // a refresh keeps the positions
    });
    ASSERT_TRUE(DistressSignal::send("WATCHDOG_NOTIFICATION/x:y", "say \"hi\"\n\xC3\xA9", 3, [] {}));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].code, "WATCHDOG_NOTIFICATION/x:y");
    EXPECT_EQ(notified[0].count, 3u);
    EXPECT_EQ(notified[0].time, 1700000000000LL);
    EXPECT_EQ(notified[0].path, out("_ws_agent_signal1700000000000-WATCHDOG_NOTIFICATION_x_y.json"));
    EXPECT_EQ(Corvanta::Test::readFile(notified[0].path),
              "{\n"
              "    \"agentVersion\": \"1.2.3\",\n"
              "    \"patcherVersion\": \"\",\n"
              "    \"machineId\": \"V5;M\",\n"
              "    \"nodeId\": \"42\",\n"
              "    \"divisionUid\": \"D\",\n"
              "    \"clientUid\": \"C\",\n"
              "    \"locationId\": \"\",\n"
              "    \"signalTime\": \"2023-11-14T22:13:20Z\",\n"
              "    \"code\": \"WATCHDOG_NOTIFICATION/x:y\",\n"
              "    \"count\": \"3\",\n"
              "    \"message\": \"say \\\"hi\\\"\\n\xC3\xA9\"\n"
              "}\n");
}

TEST_F(DistressSignalTest, SignalBeforeCommonFieldsStartsWithSignalTime)
{
    ASSERT_TRUE(DistressSignal::send("AGENT_UNHEALTHY", "m", 1, [] {}));
    ASSERT_EQ(notified.size(), 1u);
    const auto doc = nlohmann::ordered_json::parse(Corvanta::Test::readFile(notified[0].path));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"signalTime", "code", "count", "message"}));
}

TEST_F(DistressSignalTest, TwoSignalsInOneMillisecondKeepBothFiles)
{
    ASSERT_TRUE(DistressSignal::send("AGENT_UNHEALTHY", "first", 1, [] {}));
    ASSERT_TRUE(DistressSignal::send("AGENT_UNHEALTHY", "second", 2, [] {}));
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_NE(notified[0].path, notified[1].path);
    EXPECT_EQ(notified[1].time, notified[0].time + 1);
    EXPECT_NE(Corvanta::Test::readFile(notified[0].path).find("\"first\""), std::string::npos);
    EXPECT_NE(Corvanta::Test::readFile(notified[1].path).find("\"second\""), std::string::npos);
}

TEST_F(DistressSignalTest, UnwritableSignalIsNotPosted)
{
    for (const std::string& directory : {dir.file("missing"), std::string()}) {
        DistressSignal::setDirectory(directory);
        EXPECT_FALSE(DistressSignal::send("AGENT_UNHEALTHY", "m", 1, [] {})) << directory;
    }
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"jsonoutput"});
    EXPECT_TRUE(listDir(out()).empty());
}

TEST_F(DistressSignalTest, RefusedSignalIsPendingAndSentAtTheNextStart)
{
    accept = false;
    EXPECT_FALSE(DistressSignal::send("AGENT_UNHEALTHY", "m", 4, [] {}));
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(DistressSignal::send("WAMP_BAD_AUTH_ID", "n", 1, [] {}));
    ASSERT_EQ(notified.size(), 2u);
    const std::string firstName = notified[0].path.substr(out().size() + 1);
    EXPECT_TRUE(exists(notified[0].path + ".pending"));

    // The next start: the server link is there now.
    notified.clear();
    accept = true;
    EXPECT_EQ(DistressSignal::sendPending(), 2);
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].code, "AGENT_UNHEALTHY"); // oldest first, code and count from the file
    EXPECT_EQ(notified[0].count, 4u);
    EXPECT_EQ(notified[0].path, out(firstName));
    EXPECT_EQ(notified[0].time, 1700000000000LL);
    EXPECT_EQ(notified[1].code, "WAMP_BAD_AUTH_ID");
    EXPECT_FALSE(exists(notified[0].path + ".pending"));
    EXPECT_TRUE(exists(notified[0].path)) << "posted files stay for the log manager to trim";

    notified.clear();
    EXPECT_EQ(DistressSignal::sendPending(), 0);
    EXPECT_TRUE(notified.empty());
}

TEST_F(DistressSignalTest, PendingWalkStopsWhenTheLinkRefuses)
{
    accept = false;
    DistressSignal::send("AGENT_UNHEALTHY", "m", 1, [] {});
    clock->advance(std::chrono::seconds(1));
    DistressSignal::send("WAMP_BAD_AUTH_ID", "n", 1, [] {});
    notified.clear();
    EXPECT_EQ(DistressSignal::sendPending(), 0);
    EXPECT_EQ(notified.size(), 1u) << "the walk stops at the first refusal";
}

// ---------------------------------------------------------------------------
// Signals that carry a file

std::string base64Of(const std::string& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST_F(DistressSignalTest, CreateFromFileEmbedsBase64)
{
    struct Case {
        std::string content;
        std::string base64;
    } cases[] = {
        {"abc", "YWJj"}, // a multiple of 3: no padding
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {std::string("\0\xff\x10", 3) + "\"@@@\"", base64Of(std::string("\0\xff\x10", 3) + "\"@@@\"")},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string src = dir.write("src" + std::to_string(i), c.content);
        notified.clear();
        ASSERT_TRUE(DistressSignal::CreateFromFile(1000 + i, "AGENT_LOGS_UPLOAD", src)) << i;
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0].count, 0u);
        const auto doc = nlohmann::json::parse(Corvanta::Test::readFile(notified[0].path));
        EXPECT_EQ(doc.at("data"), c.base64) << i;
        EXPECT_EQ(doc.at("count"), "0");
        ++i;
    }
}

TEST_F(DistressSignalTest, CreateFromFileSaveOnlyAndUnreadableSource)
{
    const std::string src = dir.write("logs.tgz", "abc");
    EXPECT_TRUE(DistressSignal::CreateFromFile(5, "AGENT_LOGS_UPLOAD", src, DistressSignal::SAVE_ONLY));
    EXPECT_TRUE(notified.empty());
    const std::string saved = out(DistressSignal::signalFileName(5, "AGENT_LOGS_UPLOAD", false));
    EXPECT_EQ(nlohmann::json::parse(Corvanta::Test::readFile(saved)).at("data"), "YWJj");
    EXPECT_FALSE(exists(saved + ".pending"));

    EXPECT_TRUE(DistressSignal::CreateFromFile(6, "AGENT_LOGS_UPLOAD", src, DistressSignal::BRIEF));
    EXPECT_TRUE(exists(out(DistressSignal::signalFileName(6, "AGENT_LOGS_UPLOAD", true))));

    notified.clear();
    EXPECT_FALSE(DistressSignal::CreateFromFile(7, "AGENT_LOGS_UPLOAD", dir.file("no-such.tgz")));
    EXPECT_TRUE(notified.empty());
    EXPECT_FALSE(exists(out(DistressSignal::signalFileName(7, "AGENT_LOGS_UPLOAD", false))))
        << "no half-made signal is left behind";
}

long maxRssKb()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST_F(DistressSignalTest, LargeFileIsStreamedWithBoundedMemory)
{
    constexpr std::size_t kSize = 50u * 1024 * 1024;
    const std::string src = dir.file("ship.tgz");
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(1 << 20, '\0');
        for (std::size_t off = 0; off < kSize; off += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<char>(((off + i) * 131) >> 7);
            ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        ::close(fd);
    }
    const long before = maxRssKb();
    ASSERT_TRUE(DistressSignal::CreateFromFile(42, "AGENT_LOGS_UPLOAD", src));
    const long grown = maxRssKb() - before;
    EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";

    // The data member decodes back to the file, byte for byte.
    ASSERT_EQ(notified.size(), 1u);
    const int fd = ::open(notified[0].path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(512, '\0');
    ASSERT_EQ(::read(fd, head.data(), head.size()), 512);
    const std::string marker = "\"data\": \"";
    const auto at = head.find(marker);
    ASSERT_NE(at, std::string::npos);
    ::lseek(fd, static_cast<off_t>(at + marker.size()), SEEK_SET);
    const std::size_t encodedSize = 4 * ((kSize + 2) / 3);
    std::string encoded(4 * 65536, '\0');
    std::string decoded(3 * 65536, '\0');
    std::string expected(3 * 65536, '\0');
    std::size_t done = 0, offset = 0;
    bool same = true;
    while (done < encodedSize && same) {
        const std::size_t want = std::min(encoded.size(), encodedSize - done);
        ASSERT_EQ(::read(fd, encoded.data(), want), static_cast<ssize_t>(want));
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(want));
        ASSERT_GT(n, 0);
        if (done + want == encodedSize) // padding decodes to zero bytes that are not data
            n -= static_cast<int>(std::count(encoded.begin() + static_cast<long>(want) - 2,
                                             encoded.begin() + static_cast<long>(want), '='));
        for (int i = 0; i < n; ++i)
            same = same && decoded[static_cast<std::size_t>(i)] ==
                               static_cast<char>(((offset + static_cast<std::size_t>(i)) * 131) >> 7);
        offset += static_cast<std::size_t>(n);
        done += want;
    }
    EXPECT_TRUE(same) << "content differs near byte " << offset;
    EXPECT_EQ(offset, kSize);
    std::string tail(16, '\0');
    const ssize_t tailLen = ::read(fd, tail.data(), tail.size());
    ::close(fd);
    EXPECT_EQ(tail.substr(0, static_cast<std::size_t>(std::max<ssize_t>(tailLen, 0))), "\"\n}\n");
}

// ---------------------------------------------------------------------------
// Walking a directory of signal files

TEST_F(DistressSignalTest, SignalFileOrder)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"_ws_agent_signal9-A.json", "_ws_agent_signal10-A.json", true},
        {"_ws_agent_signal10-A.json", "_ws_agent_signal9-A.json", false},
        {"_ws_agent_signal10-A.json", "_ws_agent_signal10-A.brief.json", true}, // equal numbers: shorter first
        {"_ws_agent_signal10-A.brief.json", "_ws_agent_signal10-A.json", false},
        {"_ws_agent_signal15-A.json", "_ws_agent_signal0x10-A.json", true}, // automatic base: 0x10 is 16
        {"_ws_agent_signal-A.json", "_ws_agent_signal1-A.json", true},      // no number: answers true
        {"other.json", "_ws_agent_signal1-A.json", false},
        {"_ws_agent_signal1-A.json", "", false},
        {"_ws_agent_signal1-A.txt", "_ws_agent_signal2-A.json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DistressSignal::signalFileLess(c.a, c.b), c.less) << c.a << " < " << c.b;

    EXPECT_TRUE(DistressSignal::isBriefPartnerOf("_ws_agent_signal1-A.brief.json", "_ws_agent_signal1-A.json"));
    EXPECT_FALSE(DistressSignal::isBriefPartnerOf("_ws_agent_signal1-B.brief.json", "_ws_agent_signal1-A.json"));
    EXPECT_FALSE(DistressSignal::isBriefPartnerOf("_ws_agent_signal1-A.json", "_ws_agent_signal1-A.brief.json"));
    const SignalFileName brief("_ws_agent_signal1-A.brief.json");
    EXPECT_TRUE(brief.isSignal_);
    EXPECT_TRUE(brief.isBrief_);
    EXPECT_FALSE(SignalFileName("_ws_agent_signal1-A.json.pending").isSignal_);
}

TEST_F(DistressSignalTest, PairSignalFilesHandsPairsInOrder)
{
    const std::vector<std::string> names = {
        "_ws_agent_signal30-C.json",       "_ws_agent_signal20-B.brief.json", "_ws_agent_signal20-B.json",
        "_ws_agent_signal10-A.brief.json", "_ws_agent_signal40-D.json",
    };
    std::vector<std::pair<std::string, std::string>> handled;
    const auto rest = DistressSignal::pairSignalFiles(names, [&](const std::string& full, const std::string& brief) {
        handled.emplace_back(full, brief);
        return full != "_ws_agent_signal30-C.json"; // the walk stops here
    });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"_ws_agent_signal20-B.json", "_ws_agent_signal20-B.brief.json"},
        {"_ws_agent_signal30-C.json", ""},
    };
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(rest, std::vector<std::string>{"_ws_agent_signal10-A.brief.json"});
}

TEST(DistressCodes, EveryRaisedCodeIsWellFormedAndUnique)
{
    const std::regex form("[0-9A-Z]+(_[0-9A-Z]+|_\\{\\})*(/\\{\\})?");
    std::set<std::string> seen;
    for (const char* code : DistressCodes::kRaisedCodes) {
        EXPECT_TRUE(std::regex_match(code, form)) << code;
        EXPECT_TRUE(seen.insert(code).second) << "listed twice: " << code;
    }
}

} // namespace
