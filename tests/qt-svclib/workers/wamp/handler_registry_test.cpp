// The handler registry: order of entries under a key and the thread each
// execution mode runs its handler in.

#include "qt-svclib/workers/wamp/wamp_handler_registry.h"

#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Corvanta::WAMP::WampHandlerEntry;
using Corvanta::WAMP::WampHandlerRegistry;

WampHandlerEntry entryCalling(std::function<void()> f)
{
    WampHandlerEntry e;
    e.handler = [f](vemra_wamp_invocation) { f(); };
    return e;
}

TEST(WampHandlerRegistry, EntriesOfAKeyComeNewestFirstAndDuplicatesStay)
{
    WampHandlerRegistry registry;
    std::vector<int> order;
    EXPECT_EQ(registry.add(".fetch:ALL_CONFIG", entryCalling([&] { order.push_back(1); })), 1);
    EXPECT_EQ(registry.add(".fetch:ALL_CONFIG", entryCalling([&] { order.push_back(2); })), 2);
    auto same = entryCalling([&] { order.push_back(3); });
    registry.add(".fetch:ALL_CONFIG", same);
    EXPECT_EQ(registry.add(".fetch:ALL_CONFIG", same), 4);
    registry.add(".ping", entryCalling([&] { order.push_back(9); }));

    for (const auto& e : registry.entries(".fetch:ALL_CONFIG"))
        e.handler(nullptr);
    EXPECT_EQ(order, (std::vector<int>{3, 3, 2, 1}));
    EXPECT_TRUE(registry.entries(".fetch").empty()); // keys compare exactly
    EXPECT_EQ(registry.count(".ping"), 1);
    registry.clear();
    EXPECT_EQ(registry.count(".ping"), 0);
}

TEST(WampHandlerRegistry, EachModeRunsWhereItSays)
{
    Corvanta::Test::ScopedCoreApplication app;
    QThread ownerThread;
    ownerThread.start();
    auto* owner = new QObject;
    owner->moveToThread(&ownerThread);

    struct Case {
        const char* name;
        bool hasOwner;
        bool pool;
    };
    for (const Case c : {Case{"owner", true, false}, Case{"pool", false, true}, Case{"detached", false, false}}) {
        WampHandlerEntry e;
        e.hasOwner = c.hasOwner;
        e.owner = c.hasOwner ? owner : nullptr;
        e.useThreadPool = c.pool;
        std::promise<QThread*> ran;
        ASSERT_TRUE(WampHandlerRegistry::start(e, [&] { ran.set_value(QThread::currentThread()); })) << c.name;
        auto result = ran.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        QThread* where = result.get();
        EXPECT_NE(where, QThread::currentThread()) << c.name;
        if (c.hasOwner)
            EXPECT_EQ(where, &ownerThread);
        else
            EXPECT_NE(where, &ownerThread) << c.name;
    }

    // An owner that is gone takes its calls with it.
    WampHandlerEntry orphan;
    orphan.hasOwner = true;
    {
        auto* shortLived = new QObject;
        orphan.owner = shortLived;
        delete shortLived;
    }
    EXPECT_FALSE(WampHandlerRegistry::start(orphan, [] { FAIL() << "ran without owner"; }));

    QMetaObject::invokeMethod(owner, [owner] { delete owner; }, Qt::BlockingQueuedConnection);
    ownerThread.quit();
    ownerThread.wait();
}

TEST(WampHandlerRegistry, DetachedCallsRunConcurrently)
{
    // Two calls in quick succession: each waits for the other, which only
    // works when they run at the same time.
    WampHandlerEntry e;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::promise<void> bothDone;
    std::atomic<int> done{0};
    auto task = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        const bool met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; });
        lock.unlock();
        if (met && ++done == 2)
            bothDone.set_value();
    };
    WampHandlerRegistry::start(e, task);
    WampHandlerRegistry::start(e, task);
    EXPECT_EQ(bothDone.get_future().wait_for(std::chrono::seconds(6)), std::future_status::ready);
}

} // namespace
