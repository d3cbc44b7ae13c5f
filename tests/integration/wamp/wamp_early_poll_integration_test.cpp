// The WAMP worker between heartbeats, against the development router: answers
// leave as soon as a handler gives them, an idle connection costs one poll
// per heartbeat, and the reconnect line tells the truth.
//
// The worker lives on the test's thread and gets a heartbeat only when the
// test calls processHeartbeat; between those the test serves the thread's
// events, which is all an early poll needs.

#include "logging/vr_log.h"

#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "base/clock.h"
#include "devserver.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace {

using Corvanta::Test::LogCapture;
using Corvanta::Test::processEventsFor;
using Corvanta::WAMP::InMemoryWampSessionStore;
using Corvanta::WAMP::WampSessionInputs;
using nlohmann::json;
using StrList = std::vector<std::string>;

// Real time, plus whatever the test or a long wait (the reconnect back-off)
// adds: waits of a second or more pass at once.
class JumpClock : public Corvanta::Common::Clock {
public:
    SystemTime now() const override
    {
        return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_.load());
    }
    SteadyTime steadyNow() const override
    {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
    }
    void sleepFor(Millis duration) override
    {
        if (duration < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(duration);
            return;
        }
        advance(duration);
    }
    void advance(Millis duration)
    {
        offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    }

private:
    std::atomic<long long> offset_{0};
};

json control(const std::string& method, const std::string& path, const json& body = json::object())
{
    const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(body.dump())).object();
    const QJsonValue answer = Corvanta::Test::DevServer::instance().control(
        QString::fromStdString(method), QString::fromStdString(path), request);
    const QJsonDocument doc = answer.isObject() ? QJsonDocument(answer.toObject()) : QJsonDocument(answer.toArray());
    return json::parse(doc.toJson(QJsonDocument::Compact).toStdString());
}

class WampEarlyPoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Corvanta::Test::DevServer::instance().running()) << "the development server did not start";
        WampWorkerNG::clearShutdownRequest();
        control("POST", "/control/router", {{"reset", true}});
        const QJsonObject created = Corvanta::Test::DevServer::instance().createNode();
        const json node = json::parse(QJsonDocument(created).toJson(QJsonDocument::Compact).toStdString());
        nodeId = node["nodeId"].get<int>();
        authId = node["wampAuthId"].get<std::string>();
        const QJsonObject info = Corvanta::Test::DevServer::instance().info();
        auto store = std::make_shared<InMemoryWampSessionStore>(WampSessionInputs{
            node["nodeUid"].get<std::string>(), info.value("wamp_url").toString().toStdString(),
            info.value("realm").toString().toStdString(), node["sessionKey"].get<std::string>() + "@agent.127.0.0.1",
            node["sessionKey"].get<std::string>()});
        worker = std::make_unique<WampWorkerNG>(nullptr, nullptr, 0);
        worker->setSessionStore(store);
        Corvanta::WAMP::WampConnectionOptions options;
        options.caBundle = Corvanta::Test::DevServer::instance().caFile().toStdString();
        worker->setConnectionOptions(options);
        Corvanta::WAMP::WampWorkerTiming timing;
        timing.connection.pongWaitMs = 500;
        worker->setTiming(timing);
    }

    void TearDown() override
    {
        worker.reset();
        control("POST", "/control/router", {{"reset", true}, {"close", true}});
        WampWorkerNG::clearShutdownRequest();
    }

    void beat()
    {
        worker->processHeartbeat();
        ++beats;
    }

    int registrations() const
    {
        int n = 0;
        const json view = control("GET", "/control/router");
        for (const auto& r : view["registrations"])
            if (r["procedure"] == authId + "." && r["match"] == "prefix")
                ++n;
        return n;
    }

    // Heartbeats, with the thread's events served between them, until the
    // router holds the agent's prefix registration.
    bool beatUntilRegistered()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            beat();
            processEventsFor(20);
            if (registrations() == 1)
                return true;
        }
        return false;
    }

    // A call from the server's backend, answered while this thread serves
    // its events and gives no heartbeat.
    json callWithoutHeartbeat(const std::string& procedure)
    {
        auto answer = std::async(std::launch::async, [this, procedure] {
            return control("POST", "/control/call",
                           {{"node", nodeId}, {"procedure", procedure}, {"args", json::array()}, {"timeout", 5}});
        });
        Corvanta::Test::spinUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000);
        return answer.get();
    }

    Corvanta::Test::ScopedCoreApplication app;
    std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
    int nodeId = 0;
    std::string authId;
    std::unique_ptr<WampWorkerNG> worker;
    int beats = 0;
};

TEST_F(WampEarlyPoll, AnswersLeaveWithoutWaitingForTheHeartbeat)
{
    QObject owner; // a worker of this thread
    worker->registerWorkerHandler(".own", &owner, [](vemra_wamp_invocation i) { i->result(StrList{"own"}); });
    worker->registerQtAsyncHandler(".pool", [](vemra_wamp_invocation i) { i->result(StrList{"pool"}); });
    worker->registerAsyncHandler(".detached", [](vemra_wamp_invocation i) { i->result(StrList{"detached"}); });
    // Answered by a helper thread the handler waits for.
    worker->registerAsyncHandler(".helper", [](vemra_wamp_invocation i) {
        std::thread([i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            i->result(StrList{"helper"});
        }).join();
    });
    worker->registerAsyncHandler(".boom", [](vemra_wamp_invocation) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(beatUntilRegistered());
    processEventsFor(50); // the set-up's last polls

    struct Case {
        const char* procedure;
        json args;         // of the result
        const char* error; // or this error
    };
    const std::vector<Case> cases = {
        {".own", {"own"}, nullptr},
        {".pool", {"pool"}, nullptr},
        {".detached", {"detached"}, nullptr},
        {".helper", {"helper"}, nullptr},
        {".boom", nullptr, "wamp.error.runtime_error"},
        {".nobody", nullptr, "wamp.error.no_such_procedure"},
    };
    for (const auto& c : cases) {
        const int beatsBefore = beats;
        const auto before = worker->pollCounts();
        const auto started = std::chrono::steady_clock::now();
        const json out = callWithoutHeartbeat(c.procedure);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.error) {
            ASSERT_TRUE(out["error"].is_object()) << c.procedure << " " << out.dump();
            EXPECT_EQ(out["error"]["error"], c.error) << c.procedure;
        } else {
            EXPECT_TRUE(out["error"].is_null()) << c.procedure << " " << out.dump();
            EXPECT_EQ(out["result"]["args"], c.args) << c.procedure;
        }
        EXPECT_EQ(beats, beatsBefore) << c.procedure;
        EXPECT_EQ(worker->pollCounts().heartbeat, before.heartbeat) << c.procedure;
        EXPECT_GT(worker->pollCounts().early, before.early) << c.procedure;
        EXPECT_LT(took, std::chrono::seconds(2)) << c.procedure;
    }
}

TEST_F(WampEarlyPoll, AnIdleConnectionPollsOncePerHeartbeat)
{
    control("POST", "/control/router", {{"send_pings", false}});
    ASSERT_TRUE(beatUntilRegistered()) << control("GET", "/control/router").dump() << " " << authId;
    processEventsFor(100);

    constexpr int kBeats = 20;
    const auto before = worker->pollCounts();
    for (int n = 0; n < kBeats; ++n) {
        beat();
        processEventsFor(25);
    }
    const auto after = worker->pollCounts();
    EXPECT_EQ(after.heartbeat - before.heartbeat, static_cast<std::uint64_t>(kBeats));
    EXPECT_EQ(after.early, before.early);

    // Traffic wakes it: one call between two heartbeats.
    worker->registerAsyncHandler(".ping", [](vemra_wamp_invocation i) { i->result(StrList{"OK"}); });
    EXPECT_EQ(callWithoutHeartbeat(".ping")["result"]["args"], json({"OK"}));
    EXPECT_GT(worker->pollCounts().early, after.early);
}

TEST_F(WampEarlyPoll, AFailedConnectionStopsTheEarlyPolls)
{
    // Nothing listens on port 1 of the loopback: the connection is refused.
    worker->setSessionStore(std::make_shared<InMemoryWampSessionStore>(
        WampSessionInputs{"node-uid", "wss://127.0.0.1:1/ws", "corvanta", "key@agent.127.0.0.1", "key"}));
    LogCapture log;
    beat();
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return log.contains("Setting failed to connect time"); }, 3000))
        << log.text();
    processEventsFor(150); // a set-up poll already armed may still come
    const auto settled = worker->pollCounts();
    processEventsFor(400);
    EXPECT_EQ(worker->pollCounts().early, settled.early);
    EXPECT_EQ(worker->pollCounts().heartbeat, settled.heartbeat);
}

TEST_F(WampEarlyPoll, AStreamTheRouterEndedDoesNotSpinBetweenHeartbeats)
{
    for (const char* how : {"close", "abort"}) {
        control("POST", "/control/router", {{"send_pings", false}});
        ASSERT_TRUE(beatUntilRegistered()) << how;
        processEventsFor(50);
        const auto before = worker->pollCounts();
        control("POST", "/control/router", {{how, true}, {"node", nodeId}});
        processEventsFor(500);
        // A poll or two take the end of the stream in; a socket that nothing
        // reads any more must not wake the thread again and again.
        EXPECT_LT(worker->pollCounts().early - before.early, 20u) << how;
        EXPECT_EQ(worker->pollCounts().heartbeat, before.heartbeat) << how;
    }
}

TEST_F(WampEarlyPoll, AnUnbrokenSessionIsNeverReportedAsReconnected)
{
    LogCapture log;
    ASSERT_TRUE(beatUntilRegistered());
    // Twenty minutes of heartbeats on one session; the first join's failure
    // series ends after five of them.
    for (int n = 0; n < 12; ++n) {
        clock->advance(std::chrono::seconds(100));
        beat();
        processEventsFor(20);
    }
    EXPECT_EQ(worker->reconnectDelay(), 0) << log.text();
    EXPECT_EQ(registrations(), 1);
    EXPECT_FALSE(log.contains("Wamp reconnected successfully")) << log.text();
}

TEST_F(WampEarlyPoll, ARejoinedSessionReportsTheSecondsSinceItWasLost)
{
    ASSERT_TRUE(beatUntilRegistered());
    LogCapture log;
    control("POST", "/control/router", {{"close", true}, {"node", nodeId}});
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] {
            beat();
            return log.contains("Reinitialize wamp context");
        },
        5000));
    ASSERT_TRUE(beatUntilRegistered()) << log.text();
    // The reconnect waited a few (instant) seconds after the loss.
    std::smatch wait;
    const std::string waited = log.text();
    ASSERT_TRUE(std::regex_search(waited, wait, std::regex("Waiting (\\d+) seconds before reconnecting"))) << waited;
    const int waitSec = std::stoi(wait[1].str());

    clock->advance(std::chrono::seconds(301));
    beat();
    const std::string text = log.text();
    std::smatch line;
    ASSERT_TRUE(std::regex_search(text, line, std::regex("Wamp reconnected successfully, last disconnect (\\d+)secs ago")))
        << text;
    const int seconds = std::stoi(line[1].str());
    EXPECT_GE(seconds, 301 + waitSec);
    EXPECT_LE(seconds, 301 + waitSec + 10);

    // Said once.
    clock->advance(std::chrono::seconds(301));
    beat();
    const std::string again = log.text();
    EXPECT_EQ(again.find("Wamp reconnected successfully", again.find("Wamp reconnected successfully") + 1),
              std::string::npos);
}

} // namespace
