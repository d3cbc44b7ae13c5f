// Agent health, security-product status and the data-set queries of other
// workers.

#include "monitoring_worker_fixture.h"

#include "qt-shared/utils.h"
#include "qt-svclib/daemon/daemon_procedures.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "security_product_probe.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

namespace Corvanta::Test {
namespace {

QJsonArray rows(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

class AgentHealth : public MonitoringWorkerFixture {
protected:
    bool tick(std::uint64_t cpu, std::chrono::seconds step = std::chrono::seconds(60))
    {
        platform->stats = {{"cpu_usage", cpu}, {"physical_size", 1000}, {"handles", 10}};
        const bool healthy = worker->checkAgentHealth(Utils::currentDateTimeUtc());
        advance(step);
        return healthy;
    }
};

TEST_F(AgentHealth, AStatisticMustStayOverItsThresholdForMoreThan599Seconds)
{
    LogCapture log;
    // Ticks at 0, 60, ..., 600 s: the eleventh tick is 600 s after the first over.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(tick(25)) << i;
    EXPECT_FALSE(tick(25));
    EXPECT_TRUE(log.contains("Threshold reached: AGENT_STATS: CPU Usage over 25 percent->25"));
    // Counting starts afresh: the first tick after the report only starts it.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(tick(25)) << i;
    EXPECT_FALSE(tick(25));
}

TEST_F(AgentHealth, OneTickBelowRestartsTheCount)
{
    for (int i = 0; i < 9; ++i)
        tick(30);
    EXPECT_TRUE(tick(24));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(tick(30)) << i;
    EXPECT_FALSE(tick(30));
}

TEST_F(AgentHealth, ThresholdsAtAndJustBelowAndMissingStatistics)
{
    struct Case {
        const char* statistic;
        std::uint64_t value;
        bool reported;
    };
    const std::vector<Case> cases{{"physical_size", 1000000000ULL, true},
                                  {"physical_size", 999999999ULL, false},
                                  {"handles", 10000, true},
                                  {"handles", 9999, false}};
    for (const Case& c : cases) {
        MonitoringWorker fresh(nullptr, nullptr, nullptr, nullptr, 0);
        auto part = std::make_unique<ScriptedPlatform>();
        part->stats = {{QString::fromLatin1(c.statistic), c.value}}; // the others are missing: 0
        fresh.setPlatformPart(std::move(part));
        bool healthy = fresh.checkAgentHealth(Utils::currentDateTimeUtc());
        EXPECT_TRUE(healthy) << "first check never reports";
        advance(std::chrono::seconds(600));
        healthy = fresh.checkAgentHealth(Utils::currentDateTimeUtc());
        EXPECT_EQ(healthy, !c.reported) << c.statistic << " " << c.value;
    }
}

TEST_F(AgentHealth, StatisticsAreLoggedEveryFiveMinutesButNotAtTheFirstCheck)
{
    for (int i = 0; i < 7; ++i)
        tick(0);
    // 0, 60, ..., 360 s: only the check past 300 s asks for the log.
    EXPECT_EQ(platform->statLogRequests, (std::vector<bool>{false, false, false, false, false, false, true}));
}

TEST_F(AgentHealth, TheCycleSignalsAtMostOncePer1800Seconds)
{
    ScopedDistress distress;
    platform->stats = {{"cpu_usage", 90}};
    bootFromServer();
    int cycles = 0;
    // 45 minutes of cycles, a minute apart.
    for (; cycles < 45; ++cycles) {
        worker->runCycle();
        for (std::size_t i = 0; i < net->requests.size(); ++i)
            if (!net->requests[i].answered && net->requests[i].path == "/ws/agent/submit/data")
                net->answer(i, true, 200);
        advance(std::chrono::seconds(60));
    }
    const auto codes = distress->codes();
    // Unhealthy at cycles 10, 21, 32 and 43; signalled at 10 and, 1800 s
    // later at the earliest, at 43.
    ASSERT_EQ(std::count(codes.begin(), codes.end(), "AGENT_UNHEALTHY"), 2);
    EXPECT_EQ(distress->captures().front().message, "Agent resource level exceeded");
}

class DatasetQueries : public MonitoringWorkerFixture {};

TEST_F(DatasetQueries, BothSpellingsOfEachNameRunTheSameCollector)
{
    const char* pairs[][2] = {{"macRunningProcess", "linuxRunningProcess"},
                              {"macDaemons", "linuxDaemons"},
                              {"macRunningProcessFromPs", "linuxRunningProcessFromPs"},
                              {"macLoggedOnUser", "linuxLoggedOnUser"}};
    for (const auto& pair : pairs) {
        const QJsonObject a = worker->collectDataspec(QLatin1String(pair[0]), 0);
        const QJsonObject b = worker->collectDataspec(QLatin1String(pair[1]), 0);
        EXPECT_TRUE(a.contains("items")) << pair[0];
        EXPECT_EQ(a, b) << pair[0];
    }
    const int calls = platform->liveCalls;
    EXPECT_TRUE(worker->collectDataspec("LinuxLoggedOnUser", 0).isEmpty());
    EXPECT_TRUE(worker->collectDataspec("os", 0).isEmpty());
    EXPECT_EQ(platform->liveCalls, calls);
    // Only the running-process collector gets the caller's number, with priorities.
    EXPECT_EQ(worker->collectDataspec("linuxRunningProcess", 7).value("items").toArray().first().toObject(),
              (QJsonObject{{"processId", "7"}, {"withPriority", true}}));
}

TEST_F(DatasetQueries, OtherWorkersAskThroughTheMonitoringService)
{
    auto manager = std::make_shared<BaseWorker::Manager>(nullptr);
    auto monitoring = manager->add<MonitoringWorker>("WORKER_MON", manager, nullptr, nullptr, nullptr, 0);
    monitoring->setPlatformPart(std::make_unique<ScriptedPlatform>());
    IMonitoringData& service = *monitoring;
    EXPECT_EQ(service.collectDataspec("linuxLoggedOnUser", 0).value("items").toArray(),
              (QJsonArray{QJsonObject{{"userName", "ann"}}}));
    EXPECT_EQ(service.collectDataspec("linuxRunningProcess", 3).value("items").toArray().first().toObject()
                  .value("processId").toString(), "3");
    EXPECT_TRUE(service.collectDataspec("os", 0).isEmpty());
    EXPECT_FALSE(service.installedSoftwareNames()) << "no inventory before the first scan";
    manager->releaseWorkers();
}

TEST_F(DatasetQueries, GettersFromAnotherThreadSeeWholeDocuments)
{
    QJsonArray many;
    for (int i = 0; i < 300; ++i)
        many.append(QJsonObject{{"name", QStringLiteral("d%1").arg(i)}, {"_action_", "insert"}});
    staticData["linuxDaemon"] = many;
    staticData["diskDrive"] = rows(R"([{"name":"sda","_action_":"insert"}])");
    bootFromServer();

    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const QJsonObject last = worker->getLastDocument();
            worker->getRunningProcesses();
            worker->getDataSemanticMap();
            if (last.isEmpty())
                continue;
            const QJsonValue daemons = worker->findDataspecRows(last, "linuxDaemon", "");
            const QJsonValue drives = worker->findDataspecRows(last, "diskDrive", "");
            if (daemons.toArray().size() != 300 || drives.toArray().size() != 1)
                ++partial;
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        worker->setRunningProcesses(QJsonArray{QJsonObject{{"processId", QString::number(i)}}});
        worker->runCycle();
        for (std::size_t r = 0; r < net->requests.size(); ++r)
            if (!net->requests[r].answered && net->requests[r].path == "/ws/agent/submit/data")
                net->answer(r, true, 200);
    }
    QElapsedTimer wait;
    wait.start();
    while (reads.load() == 0 && wait.elapsed() < 5000)
        QThread::msleep(1);
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(worker->getRunningProcesses(), (QJsonArray{QJsonObject{{"processId", "19"}}}));
}

TEST_F(DatasetQueries, IdleTimeCountsTheLoggedOnUsersOfTheLatestSnapshot)
{
    auto manager = std::make_shared<BaseWorker::Manager>(nullptr);
    EXPECT_EQ(Daemon::loggedOnUserCount(nullptr), "0") << "no monitoring worker";
    auto monitoring = manager->add<MonitoringWorker>("WORKER_MON", manager, nullptr, nullptr, nullptr, 0);
    monitoring->netWorkerLookup = [this] { return net; };
    monitoring->readinessCheck = [] { return true; };
    auto part = std::make_unique<ScriptedPlatform>();
    part->onStatic = [](QJsonDocument& d, const QDateTime& t) {
        MonitoringWorker::addDataspecData(d, "loggedOnUser", t,
                                          rows(R"([{"userName":"ann","_action_":"insert"},{"userName":"bob","_action_":"insert"}])"));
    };
    monitoring->setPlatformPart(std::move(part));
    monitoring->readDataSemanticMap();
    EXPECT_EQ(Daemon::loggedOnUserCount(monitoring), "0"); // no cycle yet
    monitoring->runCycle();
    net->answer(0, true, 200, serverBootData());
    monitoring->runCycle();
    EXPECT_EQ(Daemon::loggedOnUserCount(monitoring), "2");
    manager->releaseWorkers();
}

class SecurityProducts : public MonitoringWorkerFixture {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        monitoring = std::make_unique<MonitoringWorker>(manager, nullptr, nullptr, nullptr, 0);
        monitoring->setSecurityProductDeadline(std::chrono::milliseconds(300));
        productThread.start();
    }
    void TearDown() override
    {
        productThread.quit();
        productThread.wait();
        manager->releaseWorkers();
    }
    // The product worker under `key`, and the monitoring worker's need of it.
    std::shared_ptr<SecurityProductProbe> addProduct(const char* key, bool hang = false)
    {
        auto probe = manager->add<SecurityProductProbe>(QLatin1String(key), manager, QLatin1String(key), hang);
        probe->moveToThread(&productThread);
        auto need = Services::Need<ISecurityProductStatus>::bound(probe, QLatin1String(key));
        const std::string k = key;
        (k == "WORKER_WBR" ? needs.webroot : k == "WORKER_SENTINELONE" ? needs.sentinelOne : needs.crowdStrike) = need;
        monitoring->setNeeds(needs);
        return probe;
    }

    std::shared_ptr<BaseWorker::Manager> manager;
    MonitoringWorker::Needs needs;
    std::unique_ptr<MonitoringWorker> monitoring;
    QThread productThread;
};

TEST_F(SecurityProducts, EachRegisteredProductAddsItsDataSets)
{
    auto webroot = addProduct("WORKER_WBR");
    auto crowdstrike = addProduct("WORKER_CROWDSTRIKE");
    QJsonDocument document = MonitoringWorker::emptyDocument("42");
    const QDateTime now = Utils::currentDateTimeUtc();
    monitoring->collectSecurityProductStatus(document, now);

    EXPECT_EQ(webroot->calls(), (QStringList{"collectStatusData", "collectActiveThreatData"}));
    EXPECT_EQ(crowdstrike->calls(), QStringList{"collectStatusData"});
    const QJsonArray status = MonitoringWorker::firstDatapointData(document, "antivirusStatus").toArray();
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status.first().toObject().value("productCode").toString(), "WORKER_CROWDSTRIKE");
    EXPECT_FALSE(MonitoringWorker::findDataset(document, "antivirusThreat").isEmpty());
    EXPECT_EQ(MonitoringWorker::findDataset(document, "antivirusStatus").value("datapoints").toArray().size(), 1);
}

TEST_F(SecurityProducts, AWorkerThatNeverAnswersCostsAtMostTheDeadline)
{
    addProduct("WORKER_SENTINELONE", true);
    auto crowdstrike = addProduct("WORKER_CROWDSTRIKE");
    QJsonDocument document = MonitoringWorker::emptyDocument("42");
    QElapsedTimer timer;
    timer.start();
    monitoring->collectSecurityProductStatus(document, Utils::currentDateTimeUtc());
    // The hung worker holds its thread, so the next one times out as well.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(MonitoringWorker::findDataset(document, "antivirusStatus").isEmpty());
    SecurityProductProbe::release();
}

TEST_F(SecurityProducts, NoProductWorkerAddsNothing)
{
    QJsonDocument document = MonitoringWorker::emptyDocument("42");
    const QJsonDocument before = document;
    QElapsedTimer timer;
    timer.start();
    monitoring->collectSecurityProductStatus(document, Utils::currentDateTimeUtc());
    EXPECT_LT(timer.elapsed(), 100);
    EXPECT_EQ(document, before);
}

} // namespace
} // namespace Corvanta::Test
