#include "agent-common/utcwatchmanager.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using Corvanta::Common::ManualClock;
using Corvanta::Common::UtcWatch;
using Corvanta::Common::UtcWatchHandle;
using Corvanta::Common::UtcWatchManager;
using namespace std::chrono_literals;

namespace {

// Clock source double: answers GET "clock" from a script, counts requests.
class FakeClockSource : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&,
                      Corvanta::Common::Interfaces::HttpResponse&, bool) override
    {
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string& tag, const std::string& url, std::string& response) override
    {
        ++requests;
        lastTag = tag;
        lastUrl = url;
        if (beforeAnswer)
            beforeAnswer();
        if (!ok)
            return false;
        response = body();
        return true;
    }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 0; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool& success) override
    {
        success = false;
        return 0;
    }

    std::atomic<int> requests{0};
    std::string lastTag, lastUrl;
    bool ok = true;
    std::function<std::string()> body = [] { return std::string(); };
    std::function<void()> beforeAnswer;
};

// The machine's clock starts at kMachineStart; the server is kServerAhead
// seconds ahead of it and keeps true (monotonic) time.
constexpr std::int64_t kMachineStart = 1700000000;
constexpr std::int64_t kServerAhead = 5000;

struct UtcWatchManagerTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeClockSource> server = std::make_shared<FakeClockSource>();
    UtcWatchManager manager{clock};
    const Corvanta::Common::Clock::SteadyTime steadyStart = clock->steadyNow();

    UtcWatchManagerTest()
    {
        server->body = [this] { return "{\"utc\": " + std::to_string(trueServerSeconds() * 1000) + "}"; };
    }
    std::int64_t trueServerSeconds() const
    {
        return kMachineStart + kServerAhead +
               std::chrono::duration_cast<std::chrono::seconds>(clock->steadyNow() - steadyStart).count();
    }
    std::int64_t wallSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    }
    void moveWall(std::chrono::seconds by) { clock->setWall(clock->now() + by); }
};

TEST(UtcClockBody, ServerAnswerForms)
{
    struct Case {
        const char* body;
        bool ok;
        std::int64_t seconds;
        bool jsonLine;
        bool parseFailureLine;
    };
    const Case cases[] = {
        {R"({"utc": 2499})", true, 2, false, false},
        {R"({"utc": 2500})", true, 3, false, false},
        {R"({"utc": 1705320000499, "other": "x"})", true, 1705320000, false, false},
        {"1705320000500", true, 1705320001, true, false},      // a bare JSON number
        {"  1705320000000abc", true, 1705320000, true, false}, // blanks and trailing letters
        {"abc", false, 0, true, true},
        {"0", false, 0, true, false}, // zero is no answer, not a parse failure
        {"{}", false, 0, false, true},
        {R"({"utc": "1705320000000"})", false, 0, true, true},
        {"[1705320000000]", false, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Corvanta::Test::LogCapture log;
        std::int64_t seconds = -1;
        EXPECT_EQ(UtcWatchManager::parseClockBody(c.body, seconds), c.ok);
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
        EXPECT_EQ(log.contains("**CLOCK** Unable to get clock from json, try plain text"), c.jsonLine);
        EXPECT_EQ(log.contains("**CLOCK** Failed to parse retrieve result. Cannot grab proper UTC value. Error: stoll"),
                  c.parseFailureLine);
    }
}

TEST_F(UtcWatchManagerTest, OffsetIsServerMinusMachine)
{
    clock->setWall(Corvanta::Common::Clock::SystemTime(102s));
    server->body = [] { return std::string(R"({"utc": 2499})"); };
    Corvanta::Test::LogCapture log;
    manager.setClockSource(server);

    EXPECT_EQ(server->requests, 1);
    EXPECT_EQ(server->lastTag, "UtcWatchManager");
    EXPECT_EQ(server->lastUrl, "clock");
    EXPECT_TRUE(manager.utcValid());
    EXPECT_EQ(manager.offset(), -100);
    EXPECT_TRUE(log.contains("**CLOCK** Server UTC time: 2 Local Time: 102 Offset: -100"));
}

TEST_F(UtcWatchManagerTest, AsksUntilSuccessAtMostOnceAMinuteThenOnlyAfterAJump)
{
    std::string text;
    EXPECT_FALSE(manager.currentUtcString("test", text)); // no clock source: machine time
    EXPECT_EQ(text, "2023-11-14T22:13:20Z");
    EXPECT_EQ(server->requests, 0);

    server->ok = false;
    Corvanta::Test::LogCapture log;
    manager.setClockSource(server);
    EXPECT_EQ(server->requests, 1);
    EXPECT_TRUE(log.contains("**CLOCK** Unable to get clock from plain text"));
    clock->advance(59s);
    EXPECT_FALSE(manager.currentUtcString("test", text));
    EXPECT_EQ(server->requests, 1); // backing off after the failure
    EXPECT_EQ(text, "2023-11-14T22:14:19Z");

    server->ok = true;
    clock->advance(1s);
    EXPECT_TRUE(manager.currentUtcString("test", text));
    EXPECT_EQ(server->requests, 2);
    EXPECT_EQ(manager.offset(), kServerAhead);
    EXPECT_EQ(text, "2023-11-14T23:37:40Z"); // machine 22:14:20 + 5000 s

    moveWall(59s); // within the tolerance
    for (int i = 0; i < 3; ++i) {
        clock->advance(10min);
        EXPECT_TRUE(manager.currentUtcString("test", text));
    }
    EXPECT_EQ(server->requests, 2);

    moveWall(1s); // 60 s in all
    EXPECT_TRUE(manager.currentUtcString("test", text));
    EXPECT_EQ(server->requests, 3);
    EXPECT_EQ(manager.offset(), trueServerSeconds() - wallSeconds());
}

TEST_F(UtcWatchManagerTest, FailedRequestAfterAJumpIsRetriedAMinuteLater)
{
    manager.setClockSource(server);
    ASSERT_EQ(manager.offset(), kServerAhead);

    moveWall(-3600s);
    server->ok = false;
    std::string text;
    EXPECT_TRUE(manager.currentUtcString("test", text)); // still valid, old offset
    EXPECT_EQ(server->requests, 2);
    EXPECT_EQ(manager.offset(), kServerAhead);

    server->ok = true;
    clock->advance(30s);
    manager.currentUtcString("test", text);
    EXPECT_EQ(server->requests, 2);
    clock->advance(30s);
    manager.currentUtcString("test", text);
    EXPECT_EQ(server->requests, 3);
    EXPECT_EQ(manager.offset(), kServerAhead + 3600);
}

TEST_F(UtcWatchManagerTest, WatchesFollowNewOffsets)
{
    server->ok = false;
    manager.setClockSource(server);
    UtcWatchHandle registered = manager.createWatch("registered");
    auto unregistered = std::make_shared<UtcWatch>("loose", 0, clock);
    const std::int64_t heldMoment = kMachineStart;
    EXPECT_EQ(registered->offset(), 0);

    server->ok = true;
    clock->advance(60s);
    std::string text;
    ASSERT_TRUE(manager.currentUtcString("test", text));
    EXPECT_EQ(registered->offset(), kServerAhead);
    EXPECT_EQ(unregistered->offset(), 0);

    std::int64_t seconds = 0;
    EXPECT_TRUE(manager.getUtcTime(unregistered, seconds));
    EXPECT_EQ(unregistered->offset(), kServerAhead);
    EXPECT_EQ(seconds, heldMoment + kServerAhead);

    // The machine's clock goes back an hour: the held moment stays the same
    // moment in server time.
    EXPECT_TRUE(manager.getUtcTime(registered, seconds));
    const std::int64_t before = seconds;
    moveWall(-3600s);
    EXPECT_TRUE(manager.getUtcTime(registered, seconds));
    EXPECT_EQ(manager.offset(), kServerAhead + 3600);
    EXPECT_EQ(seconds, before);
    EXPECT_EQ(server->requests, 3);

    // setUtcTime moves the watch to the present moment.
    clock->advance(100s);
    EXPECT_TRUE(manager.setUtcTime(registered));
    EXPECT_TRUE(manager.getUtcTime(registered, seconds));
    EXPECT_EQ(seconds, trueServerSeconds());
    EXPECT_TRUE(manager.getUtcTimeString(registered, text));
    EXPECT_EQ(text.size(), 20u);
    EXPECT_EQ(text.back(), 'Z');

    manager.removeWatch(registered);
    moveWall(600s);
    manager.currentUtcString("test", text);
    EXPECT_EQ(server->requests, 4);
    EXPECT_EQ(registered->offset(), kServerAhead + 3600); // no longer updated
}

TEST_F(UtcWatchManagerTest, InvalidHandlesAnswerMachineTime)
{
    manager.setClockSource(server);
    Corvanta::Test::LogCapture log;
    std::int64_t seconds = 0;
    EXPECT_FALSE(manager.getUtcTime(nullptr, seconds));
    EXPECT_EQ(seconds, kMachineStart);
    EXPECT_FALSE(manager.setUtcTime(nullptr));
    std::string text;
    EXPECT_FALSE(manager.getUtcTimeString(nullptr, text));
    EXPECT_EQ(text, "2023-11-14T22:13:20Z");
    EXPECT_TRUE(log.contains("**CLOCK** Invalid watch handle! Returning current local time."));
    EXPECT_TRUE(log.contains("**CLOCK** Invalid watch handle! Cannot set UTC time!"));

    UtcWatchHandle a = manager.createWatch("LiveTaskManager:timerEvent");
    UtcWatchHandle b = manager.createWatch("LiveTaskManager:timerEvent");
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(a->name(), "LiveTaskManager:timerEvent:" + std::to_string(a->id()));
}

TEST_F(UtcWatchManagerTest, SubscribersRunAfterEachNewOffsetInKeyOrder)
{
    std::vector<std::string> calls;
    manager.subscribe("b", [&] { calls.push_back("b-old"); });
    manager.subscribe("b", [&] { calls.push_back("b"); });
    // A subscriber may ask the manager for the time while being notified.
    manager.subscribe("a", [&] {
        std::int64_t seconds = 0;
        manager.getUtcTime(nullptr, seconds);
        std::string text;
        calls.push_back(manager.currentUtcString("inner", text) ? "a" : "a-invalid");
    });

    server->ok = false;
    manager.setClockSource(server);
    EXPECT_TRUE(calls.empty());

    server->ok = true;
    clock->advance(60s);
    std::string text;
    manager.currentUtcString("test", text);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

    moveWall(120s);
    manager.currentUtcString("test", text);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(server->requests, 3);
}

TEST_F(UtcWatchManagerTest, CallersDoNotWaitBehindARequest)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    server->beforeAnswer = [&] {
        if (!first.exchange(false))
            return;
        entered.set_value();
        released.wait();
    };

    manager.setClockSource(nullptr);
    std::thread slow([&] {
        manager.setClockSource(server);
    });
    entered.get_future().wait();

    // While the first request is out, another caller answers at once from
    // what the manager has and does not send a second request.
    auto other = std::async(std::launch::async, [&] {
        std::string text;
        return manager.currentUtcString("other", text);
    });
    const bool answeredAtOnce = other.wait_for(2s) == std::future_status::ready;
    release.set_value();
    slow.join();
    ASSERT_TRUE(answeredAtOnce);
    EXPECT_FALSE(other.get());
    EXPECT_EQ(server->requests, 1);
    EXPECT_TRUE(manager.utcValid());
}

} // namespace
