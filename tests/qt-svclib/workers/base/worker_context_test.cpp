// The lookups of the worker-creation context: workers are found through the
// manager by key and class, and an absent worker is an empty answer.

#include "qt-svclib/workers/base/worker_context.h"

#include "agent-common/monitoring/i_watchdog.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"
#include "support/qt_app.h"
#include "probe_workers.h"

#include <gtest/gtest.h>

namespace {

// Answers like the HTTP worker's interface, without a network.
class StandInNetWorker : public BaseWorker, public INetWorker {
public:
    explicit StandInNetWorker(ManagerPtr manager) : BaseWorker(QStringLiteral("NETNG"), std::move(manager)) {}
    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod, QObject*, QByteArray, const QString&,
                 NetJobCallback, NetRequestSetup, qint64, NetStopCallback) override
    {
        return 7;
    }
    bool isLoggedOn() override { return true; }
};

class NamedWatchdog : public Corvanta::Common::Monitoring::IWatchdog {
public:
    NamedWatchdog(QString name, int period) : name_(std::move(name)), period(period) {}
    void start() override {}
    void notify() override {}
    void end() override {}
    QString name() const override { return name_; }
    QString name_;
    int period;
};

TEST(WorkerContext, WorkersAreFoundByKeyAndClassThroughTheManager)
{
    Corvanta::Test::ScopedCoreApplication app;
    WorkerContext context;
    EXPECT_FALSE(context.netWorker()) << "no manager: nothing to find";
    EXPECT_FALSE(context.wampRegistrator());

    context.manager = std::make_shared<WorkerContext::Manager>(nullptr);
    EXPECT_FALSE(context.netWorker());
    EXPECT_FALSE(context.wampWorker());

    // A worker of another class under the key is not the HTTP worker.
    context.manager->add<TestProbeWorker>(QStringLiteral("WORKER_NETNG"), QStringLiteral("PROBE"), context.manager);
    EXPECT_FALSE(context.netWorker());
    auto net = context.manager->add<StandInNetWorker>(QStringLiteral("WORKER_NETNG"), context.manager);
    ASSERT_TRUE(context.netWorker());
    EXPECT_EQ(context.netWorker().get(), static_cast<INetWorker*>(net.get()));
    EXPECT_TRUE(context.netWorker()->isLoggedOn());

    auto wamp = context.manager->add<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG"), context.manager, nullptr, 0);
    EXPECT_EQ(context.wampWorker(), wamp);
    EXPECT_EQ(context.wampRegistrator().get(), static_cast<Corvanta::Common::Interfaces::IWampRegistrator*>(wamp.get()));
    // Under another key it is not found.
    EXPECT_FALSE(context.manager->get<StandInNetWorker>(QStringLiteral("WORKER_WAMPNG")));
    context.manager->releaseWorkers();
}

TEST(WorkerContext, WatchdogsComeFromTheFactory)
{
    WorkerContext context;
    EXPECT_FALSE(context.watchdog(QStringLiteral("WORKER_MON"), 7200));
    context.makeWatchdog = [](const QString& name, int period) { return std::make_shared<NamedWatchdog>(name, period); };
    const auto w = std::dynamic_pointer_cast<NamedWatchdog>(context.watchdog(QStringLiteral("WORKER_MON"), 7200));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name(), "WORKER_MON");
    EXPECT_EQ(w->period, 7200);
}

} // namespace
