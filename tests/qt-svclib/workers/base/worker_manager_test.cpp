// Start protocol, barrier, readiness, stop order and shut-down of workers
// under the worker manager, with real threads and event loops.

#include "probe_workers.h"

#include "agent-common/monitoring/i_watchdog.h"

#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Manager = WorkerManager<QString, BaseWorker>;
using Corvanta::Test::spinUntil;

// Enough ready-wait tries that a slow, loaded machine still sees its workers
// come up; waits that must fail use their own shorter timing.
Manager::Timing fastTiming(int tries = 500)
{
    Manager::Timing t;
    t.pollMs = 1;
    t.tries = tries;
    t.stopWaitMs = 2000;
    t.upgradeStopWaitMs = 200;
    return t;
}

class WorkerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager = std::make_shared<Manager>(context, fastTiming()); }
    void TearDown() override
    {
        manager->stopAll();
        manager->releaseWorkers();
    }

    std::shared_ptr<TestProbeWorker> probe(const QString& key, int heartBeat = 0)
    {
        return manager->add<TestProbeWorker>(key, key.right(6), manager, heartBeat);
    }

    // init, start, and wait until every thread runs.
    void startWorkers()
    {
        manager->initAll();
        ASSERT_TRUE(manager->startAll());
        ASSERT_TRUE(manager->waitAllRunning());
    }

    // True once a call queued into the worker's thread has run there.
    static bool loopRuns(TestProbeWorker& worker, int timeoutMs = 2000)
    {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(&worker, [ran] { ran->store(true); }, Qt::QueuedConnection);
        return spinUntil([&] { return ran->load(); }, timeoutMs);
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::QtMessageCapture qt;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<Manager> manager;
};

TEST_F(WorkerManagerTest, WorkersRunOnlyAfterTheBarrierIsReleased)
{
    auto a = probe("WORKER_A", 2);
    auto b = probe("WORKER_B", 2);
    startWorkers();

    ASSERT_TRUE(spinUntil([&] { return a->isReady() && b->isReady(); }, 2000));
    // At the barrier: ready, but no heartbeat and no event loop yet.
    auto queued = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(a.get(), [queued] { queued->store(true); }, Qt::QueuedConnection);
    Corvanta::Test::processEventsFor(40);
    EXPECT_FALSE(a->isTimerStarted());
    EXPECT_FALSE(b->isTimerStarted());
    EXPECT_EQ(a->tickCount(), 0u);
    EXPECT_FALSE(queued->load());
    EXPECT_FALSE(manager->isAllReady());

    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    EXPECT_TRUE(qt.contains("All workers ready to go"));
    EXPECT_TRUE(spinUntil([&] { return queued->load(); }, 2000));
    ASSERT_TRUE(spinUntil([&] { return a->tickCount() >= 3 && b->tickCount() >= 3; }, 2000));
    for (auto* w : {a.get(), b.get()}) {
        const auto checks = w->checks();
        EXPECT_TRUE(std::all_of(checks.begin(), checks.end(), [](bool c) { return c; })) << w->name().toStdString();
        EXPECT_TRUE(w->isTimerStarted());
    }
}

TEST_F(WorkerManagerTest, BarrierReleasedBeforeOrDuringTheWaitNeverHangs)
{
    for (int round = 0; round < 200; ++round) {
        auto local = std::make_shared<Manager>(context, [] {
            auto t = fastTiming();
            t.pollMs = 1;
            t.tries = 2000;
            return t;
        }());
        auto w = local->add<TestProbeWorker>("WORKER_R", "RACEWK", local, 0);
        local->initAll();
        ASSERT_TRUE(local->startAll());

        // A late arrival at the barrier: after the release on even rounds, racing
        // with it on odd rounds.
        std::promise<void> passed;
        auto passedFuture = passed.get_future();
        std::thread late;
        const auto arrive = [&] {
            late = std::thread([&, round] {
                if (round % 4 == 1)
                    std::this_thread::yield();
                local->waitAtStartBarrier();
                passed.set_value();
            });
        };
        if (round % 2 == 1)
            arrive();
        const bool released = local->waitAllReadyAndSyncronize();
        if (round % 2 == 0)
            arrive();

        const bool lateOk = passedFuture.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        const bool workerOk = loopRuns(*w);
        if (!lateOk || !workerOk)
            local->markDying(); // let everything out before failing
        late.join();
        local->stopAll();
        local->releaseWorkers();
        ASSERT_TRUE(released) << "round " << round;
        ASSERT_TRUE(lateOk) << "late arrival stuck at the barrier, round " << round;
        ASSERT_TRUE(workerOk) << "worker stuck at the barrier, round " << round;
        ASSERT_TRUE(w->workerThread()->isFinished()) << "round " << round;
    }
}

TEST_F(WorkerManagerTest, NeverReadyWorkerFailsTheWaitAndEverythingStillStops)
{
    auto ready = probe("WORKER_A", 2);
    auto stuck = probe("WORKER_B", 2);
    stuck->neverReady = true;
    startWorkers();
    ASSERT_TRUE(spinUntil([&] { return ready->isReady(); }, 2000));

    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(manager->waitAllReadyAndSyncronize());
    EXPECT_TRUE(qt.contains("All workers NOT Ready"));
    EXPECT_TRUE(manager->isDying());
    EXPECT_FALSE(manager->isAllReady());

    // The ready worker left the barrier; its heartbeat answers "dying".
    ASSERT_TRUE(loopRuns(*ready));
    ASSERT_TRUE(spinUntil([&] { return ready->tickCount() >= 2; }, 2000));
    const auto checks = ready->checks();
    EXPECT_TRUE(std::none_of(checks.begin(), checks.end(), [](bool c) { return c; }));
    EXPECT_TRUE(qt.contains("All workers are dying now"));

    EXPECT_TRUE(manager->stopAll());
    EXPECT_TRUE(ready->workerThread()->isFinished());
    EXPECT_TRUE(stuck->workerThread()->isFinished());
    EXPECT_FALSE(qt.contains("Not terminating")) << qt.text();
    EXPECT_LT(elapsed.elapsed(), 1500); // no stop wait ran out
}

struct StopOrderCase {
    const char* stopLast; // empty: none
    std::vector<std::string> expected;
};

class StopOrderTest : public WorkerManagerTest, public ::testing::WithParamInterface<StopOrderCase> {};

TEST_P(StopOrderTest, DescendingKeysWithTheStopLastWorkerAtTheEnd)
{
    std::mutex m;
    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<TestProbeWorker>> workers;
    for (const char* key : {"WORKER_ALR", "WORKER_NETNG", "WORKER_WAMPNG", "WORKER_SCR"}) {
        auto w = probe(key, 5);
        w->onStop = [&m, &order, key] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(key);
        };
        workers[key] = w;
    }
    if (*GetParam().stopLast)
        manager->setStopLast(GetParam().stopLast);

    // The alerting worker's last submission goes to the HTTP worker's thread.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    auto net = workers["WORKER_NETNG"];
    workers["WORKER_ALR"]->onStop = [&m, &order, net, delivered] {
        {
            std::lock_guard<std::mutex> lock(m);
            order.push_back("WORKER_ALR");
        }
        QMetaObject::invokeMethod(net.get(), [delivered] { delivered->store(true); }, Qt::QueuedConnection);
    };

    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    EXPECT_TRUE(manager->stopAll());

    EXPECT_EQ(order, GetParam().expected);
    EXPECT_EQ(delivered->load(), GetParam().expected.back() == "WORKER_NETNG");
    for (const auto& [key, w] : workers)
        EXPECT_TRUE(w->workerThread()->isFinished()) << key;
    // Each stop ran in its own thread: no wait there, one warning each.
    EXPECT_EQ(qt.count("Thread still running for: "), 4) << qt.text();
    EXPECT_GT(qt.indexOf("All workers scheduled to stop"), qt.indexOf("Now stopping: "));
}

INSTANTIATE_TEST_SUITE_P(
    Order, StopOrderTest,
    ::testing::Values(StopOrderCase{"", {"WORKER_WAMPNG", "WORKER_SCR", "WORKER_NETNG", "WORKER_ALR"}},
                      StopOrderCase{"WORKER_NETNG", {"WORKER_WAMPNG", "WORKER_SCR", "WORKER_ALR", "WORKER_NETNG"}}));

TEST_F(WorkerManagerTest, StopAllLeavesAHungThreadRunningInsteadOfTerminatingIt)
{
    auto t = fastTiming();
    t.stopWaitMs = 100;
    manager = std::make_shared<Manager>(context, t);
    auto hung = probe("WORKER_H", 5);
    auto other = probe("WORKER_A", 5);
    // Sleeping is a cancellation point: a terminated thread would die here.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    hung->onStop = [gate, resumed] {
        while (!gate->load())
            QThread::msleep(2);
        resumed->store(true);
    };
    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());

    EXPECT_TRUE(manager->stopAll());
    EXPECT_TRUE(qt.contains("Not terminating, still running: ")) << qt.text();
    EXPECT_TRUE(hung->workerThread()->isRunning());
    EXPECT_TRUE(other->workerThread()->isFinished());

    // The thread was not killed: it goes on and ends by itself.
    gate->store(true);
    EXPECT_TRUE(hung->workerThread()->wait(2000));
    EXPECT_TRUE(resumed->load());
}

TEST_F(WorkerManagerTest, UpgradeFlagShortensTheWaitsButStillEndsTheThreads)
{
    auto a = probe("WORKER_A", 5);
    auto hung = probe("WORKER_B", 5);
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    hung->onStop = [gateFuture] { gateFuture.wait(); };
    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());

    manager->setExitWithoutStopping(true);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(manager->stopAll());
    EXPECT_LT(elapsed.elapsed(), 1000); // one short wait, not the 2000 ms stop wait
    EXPECT_TRUE(manager->isDying());
    EXPECT_TRUE(a->workerThread()->isFinished());
    EXPECT_TRUE(hung->workerThread()->isRunning());
    gate.set_value();
    EXPECT_TRUE(hung->workerThread()->wait(2000));
}

TEST_F(WorkerManagerTest, UpgradeFlagEndsTheReadyWaitAtOnce)
{
    auto t = fastTiming();
    t.pollMs = 100;
    manager = std::make_shared<Manager>(context, t);
    auto stuck = probe("WORKER_A", 0);
    stuck->neverReady = true;
    startWorkers();
    manager->setExitWithoutStopping(true);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(manager->waitAllReadyAndSyncronize());
    EXPECT_LT(elapsed.elapsed(), 500); // 11 scans would take about 1 s
}

TEST_F(WorkerManagerTest, InterruptionGivesOneTrueTickThenEveryWorkerIsDying)
{
    auto a = probe("WORKER_A", 2);
    auto b = probe("WORKER_B", 2);
    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    ASSERT_TRUE(spinUntil([&] { return a->tickCount() >= 2 && b->tickCount() >= 2; }, 2000));

    qt.clear();
    a->workerThread()->requestInterruption();
    ASSERT_TRUE(a->workerThread()->wait(2000)); // the termination tick quit the loop
    EXPECT_EQ(qt.count("TERMINATION HAPPENED"), 1);
    EXPECT_TRUE(a->checks().back());
    EXPECT_FALSE(a->isReady());
    EXPECT_TRUE(manager->isDying());

    const std::size_t seen = b->tickCount();
    ASSERT_TRUE(spinUntil([&] { return b->tickCount() >= seen + 2; }, 2000));
    const auto later = b->checks();
    EXPECT_TRUE(std::none_of(later.begin() + static_cast<long>(seen), later.end(), [](bool c) { return c; }));
    EXPECT_TRUE(qt.contains("All workers are dying now"));
    EXPECT_EQ(qt.count("TERMINATION HAPPENED"), 1);
}

TEST_F(WorkerManagerTest, WorkerWithoutHeartbeatRunsWithoutATimer)
{
    auto quiet = probe("WORKER_Q", 0);
    auto late = probe("WORKER_L", 0);
    late->setHeartBeatInterval(3); // before the start: takes effect
    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    ASSERT_TRUE(loopRuns(*quiet));
    ASSERT_TRUE(spinUntil([&] { return late->tickCount() >= 2; }, 2000));

    EXPECT_FALSE(quiet->isTimerStarted());
    EXPECT_TRUE(quiet->info().endsWith(", started: 0"));
    EXPECT_TRUE(quiet->checkInThread()); // ready and released
    EXPECT_TRUE(late->isTimerStarted());
    EXPECT_TRUE(late->info().endsWith(", started: 1"));

    late->setHeartBeatInterval(500); // after the start: no effect
    EXPECT_EQ(late->heartBeatIntervalMs(), 3);
    late->runInThread([&] { late->stopTimer(); });
    late->setHeartBeatInterval(500);
    EXPECT_EQ(late->heartBeatIntervalMs(), 3);
    const std::size_t ticks = late->tickCount();
    Corvanta::Test::processEventsFor(30);
    EXPECT_EQ(late->tickCount(), ticks); // the killed timer stays quiet
}

TEST_F(WorkerManagerTest, IdentityStringsBeforeAndAfterStart)
{
    auto w = probe("WORKER_NETNGW", 0);
    const QString hex16 = QStringLiteral("0x[0-9a-f]{16}");
    const auto mainThread = QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(QThread::currentThread()), 16, 16,
                                                       QLatin1Char('0'));
    const QString before = w->name();
    EXPECT_TRUE(QRegularExpression("^NETNGW__TestProbeWorker__" + hex16 + "__TH:" + hex16 + "$").match(before).hasMatch())
        << before.toStdString();
    EXPECT_TRUE(before.endsWith(mainThread));
    EXPECT_EQ(w->logIdentity(), "NETNGW");
    EXPECT_EQ(w->objectName(), "NETNGW");

    startWorkers();
    ASSERT_TRUE(spinUntil([&] { return w->isReady(); }, 2000));
    const QString after = w->name();
    EXPECT_TRUE(QRegularExpression("^TestProbeWorker__" + hex16 + "__TH:" + hex16 + "$").match(after).hasMatch())
        << after.toStdString();
    const auto workerThread = QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(w->workerThread()), 16, 16,
                                                         QLatin1Char('0'));
    EXPECT_TRUE(after.endsWith(workerThread));
    EXPECT_EQ(w->workerThread()->objectName(), "NETNGW");

    // Logged from the main thread: names the worker and the current thread.
    const QString ctx = BaseWorker::describeThreadContext(w.get());
    EXPECT_EQ(ctx, QStringLiteral("NETNGW , this=%1, thread=%2")
                       .arg(QString::number(reinterpret_cast<quintptr>(w.get()), 16),
                            QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16)));
}

TEST_F(WorkerManagerTest, ShortClassNamesAndStatusMap)
{
    struct Row {
        std::shared_ptr<BaseWorker> worker;
        const char* expected;
    };
    const Row rows[] = {
        {manager->add<TestProbeWorker>("K1", "PROBE1", manager, 0), "TestProbe"},
        {manager->add<TestCLIWorkerNG>("K2", "CLINGW", manager), "TestCLING"},
        {manager->add<WorkerPoolWorker>("K3", "POOLWK", manager), "Pool"},
        {manager->add<TestMonitor>("K4", "MONITR", manager), "TestMonitor"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.worker->shortClassName().toStdString(), row.expected);

    // Same short name twice: the higher key wins.
    auto ready = manager->add<TestProbeWorker>("K0", "PROBE0", manager, 0);
    auto stuck = std::static_pointer_cast<TestProbeWorker>(rows[0].worker);
    stuck->neverReady = true;
    startWorkers();
    ASSERT_TRUE(spinUntil([&] {
        return ready->isReady() && rows[1].worker->isReady() && rows[2].worker->isReady() && rows[3].worker->isReady();
    }, 2000));
    const QMap<QString, bool> status = manager->workersStatus();
    EXPECT_EQ(status.keys(), (QStringList{"Pool", "TestCLING", "TestMonitor", "TestProbe"}));
    EXPECT_FALSE(status.value("TestProbe")); // K1's, not K0's
    EXPECT_TRUE(status.value("Pool"));
}

TEST_F(WorkerManagerTest, LookupByKeyAndClass)
{
    auto first = probe("WORKER_A", 0);
    auto cli = manager->add<TestCLIWorkerNG>("WORKER_C", "CLINGW", manager);
    EXPECT_EQ(manager->get<TestProbeWorker>("WORKER_A"), first);
    EXPECT_EQ(manager->get<BaseWorker>("WORKER_C"), cli);
    EXPECT_EQ(manager->get<TestProbeWorker>("WORKER_C"), nullptr); // other class
    EXPECT_EQ(manager->get<TestProbeWorker>("WORKER_X"), nullptr); // absent

    auto second = probe("WORKER_A", 0);
    EXPECT_EQ(manager->get<TestProbeWorker>("WORKER_A"), second);
    EXPECT_TRUE(qt.contains("Adding worker:  \"WORKER_A\""));
    // Every worker shares the manager's application context.
    EXPECT_EQ(second->context(), context);
}

TEST_F(WorkerManagerTest, StartAllStopsAtAThreadThatAlreadyRuns)
{
    auto a = probe("A", 0);
    auto b = probe("B", 0);
    auto c = probe("C", 0);
    manager->initAll();
    b->start();
    EXPECT_FALSE(manager->startAll());
    EXPECT_TRUE(a->workerThread()->isRunning());
    EXPECT_FALSE(c->workerThread()->isRunning());
    EXPECT_FALSE(qt.contains("All workers scheduled to run"));
}

TEST_F(WorkerManagerTest, EmptyManager)
{
    manager = std::make_shared<Manager>(context, fastTiming(10));
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(manager->startAll());
    EXPECT_TRUE(manager->waitAllRunning());
    EXPECT_TRUE(manager->stopAll());
    EXPECT_FALSE(manager->isDying());
    EXPECT_FALSE(manager->waitAllReadyAndSyncronize());
    EXPECT_EQ(qt.count("Wait for ready try="), 11);
    EXPECT_TRUE(qt.contains("All workers NOT Ready"));
    EXPECT_LT(elapsed.elapsed(), 1000);
}

class RecordingWatchdog : public Corvanta::Common::Monitoring::IWatchdog {
public:
    void start() override { ++starts; }
    void notify() override { ++notifies; }
    void end() override { ++ends; }
    QString name() const override { return "WORKER_W"; }
    std::atomic<int> starts{0}, notifies{0}, ends{0};
};

TEST_F(WorkerManagerTest, ReleasedWorkerEndsItsWatchdogAndTheManagerGoes)
{
    auto watch = std::make_shared<RecordingWatchdog>();
    std::weak_ptr<Manager> weakManager = manager;
    {
        auto w = manager->add<TestProbeWorker>("WORKER_W", "WATCHW", manager, 0, watch);
        w->startWatchdog();
        w->notifyWatchdog();
        startWorkers();
        ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
        ASSERT_TRUE(manager->stopAll());
    }
    EXPECT_EQ(watch->ends.load(), 0);
    manager->releaseWorkers();
    EXPECT_EQ(watch->starts.load(), 1);
    EXPECT_EQ(watch->notifies.load(), 1);
    EXPECT_EQ(watch->ends.load(), 1);

    manager.reset();
    EXPECT_TRUE(weakManager.expired());
    EXPECT_TRUE(qt.contains("In ~WorkerManager"));
    manager = std::make_shared<Manager>(context, fastTiming()); // for TearDown
}

} // namespace

// The stop asked for before the stop proper (the signal handled, the WAMP
// shut-down still to come): every worker sees it as stopping at once, while
// the heartbeats' checks keep passing until the manager turns dying.
TEST_F(WorkerManagerTest, AStopAskedForIsSeenByEveryWorkerWhileTheHeartbeatsGoOn)
{
    auto a = probe("WORKER_A", 2);
    auto b = probe("WORKER_B");
    startWorkers();
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    EXPECT_FALSE(a->stopping());
    EXPECT_FALSE(manager->stopBegun());

    manager->beginStop();
    EXPECT_TRUE(a->stopping());
    EXPECT_TRUE(b->stopping());
    EXPECT_TRUE(manager->stopBegun());
    EXPECT_FALSE(manager->isDying());
    const std::size_t seen = a->tickCount();
    ASSERT_TRUE(spinUntil([&] { return a->tickCount() >= seen + 2; }, 2000));
    const auto later = a->checks();
    EXPECT_TRUE(std::all_of(later.begin() + static_cast<long>(seen), later.end(), [](bool c) { return c; }));
}
