// The blocking downloader when the agent's stop cuts a wait: the caller's
// thread has its event loops told to exit while its request waits for the
// server, and the main thread serves no events (as while the agent stops).

#include "net_fixture.h"

#include "qt-svclib/workers/net/http_downloader.h"
#include "support/temp_dir.h"

#include <QThread>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Corvanta::Test::NetFixture;
using Corvanta::Test::TempDir;

// Polls without serving this thread's events.
bool sleepUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class DownloaderStop : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        downloader = std::make_shared<HttpDownloader>(manager);
        caller.start();
        anchor.moveToThread(&caller);
    }
    void TearDown() override
    {
        caller.quit();
        caller.wait(10000);
        NetFixture::TearDown();
    }
    // Runs `call` in the caller's thread, inside its event loop (as a
    // worker's code runs).
    template <typename Result>
    std::future<Result> inCaller(std::function<Result()> call)
    {
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        QMetaObject::invokeMethod(&anchor, [promise, call] { promise->set_value(call()); }, Qt::QueuedConnection);
        return future;
    }
    // The request held by `gate` reached the server: the agent's stop
    // begins, the caller's loops are told to exit, then the answer goes.
    void stopWhileHeld(const QString& path, const QString& gate, int since)
    {
        ASSERT_TRUE(sleepUntil([&] { return server.requests(path, since).size() >= 1; }, 8000));
        manager->beginStop();
        caller.quit();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});
    }

    std::shared_ptr<HttpDownloader> downloader;
    QThread caller;
    QObject anchor;
};

// A POST's answer decides whether the caller sends it again: it is waited
// for, and seen, although the stop cut the wait and no other thread serves
// its events.
TEST_F(DownloaderStop, APostOnItsWayIsAnsweredAfterTheStopCutItsWait)
{
    const QString gate = "stop-post-" + nodeId;
    server.script({{"path", "/ws/agent/stop-post"}, {"method", "POST"}, {"hold", gate}, {"status", 200},
                   {"body_text", "taken"}});
    const int since = server.lastRequestId();
    auto answer = inCaller<std::string>([this] {
        std::string response;
        return downloader->Post("T", "agent/stop-post", "{}", response) ? response : std::string("failed");
    });
    stopWhileHeld("/ws/agent/stop-post", gate, since);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(8)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "taken");
}

// A download cut by the stop fails as cut by the stop (not as a missing
// file), at once, and is not tried again.
TEST_F(DownloaderStop, ADownloadCutByTheStopSaysSoAndIsNotRetried)
{
    TempDir dir;
    storeFile("held.bin", randomBytes(1000, 7));
    const QString gate = "stop-get-" + nodeId;
    server.script({{"path", "/files/held.bin"}, {"hold", gate}});
    const int since = server.lastRequestId();
    struct Outcome {
        bool stored = true;
        bool agentStops = false;
        int httpCode = 0;
    };
    auto outcome = inCaller<Outcome>([&] {
        Corvanta::Common::Interfaces::HttpResponse response;
        Outcome o;
        o.stored = downloader->DownloadFile(server.baseUrl().toStdString() + "/files/held.bin", dir.path(), "held.bin",
                                            response, false);
        o.agentStops = response.agentStops;
        o.httpCode = response.httpCode;
        return o;
    });
    stopWhileHeld("/files/held.bin", gate, since);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(8)), std::future_status::ready);
    const Outcome o = outcome.get();
    EXPECT_FALSE(o.stored);
    EXPECT_TRUE(o.agentStops);
    EXPECT_NE(o.httpCode, 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.requests("/files/held.bin", since).size(), 1);
}

} // namespace
