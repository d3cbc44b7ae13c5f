// The monitoring cycle, its boot data and its submissions, driven in-process.

#include "monitoring_worker_fixture.h"

#include "agent-common/globals.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"

#include <QDir>
#include <QFile>

#include <utime.h>

namespace Corvanta::Test {
namespace {

QJsonArray rows(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

class MonitoringCycle : public MonitoringWorkerFixture {};

TEST_F(MonitoringCycle, NothingHappensBeforeLogin)
{
    net->loggedOn = false;
    for (int i = 0; i < 3; ++i)
        worker->runCycle();
    EXPECT_TRUE(net->requests.empty());
    EXPECT_EQ(platform->staticRuns, 0);
}

TEST_F(MonitoringCycle, FirstCycleAsksForBootDataAndTheNextSubmitsBothDocuments)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    bootFromServer();
    EXPECT_EQ(platform->staticRuns, 0);
    EXPECT_TRUE(QFile::exists(dataFile("jsoninput/ws.agent.bootdata.json")));

    worker->runCycle();
    ASSERT_EQ(net->count("/ws/agent/submit/data", "Static"), 1u);
    ASSERT_EQ(net->count("/ws/agent/submit/data", "Transient"), 1u);
    const RecordedRequest& submitted = net->requests[net->last("/ws/agent/submit/data", "Static")];
    EXPECT_EQ(submitted.method, POST);
    EXPECT_EQ(submitted.retries, 0);
    EXPECT_EQ(namesOf(submitted.body()), QStringList{"diskDrive"});
    EXPECT_EQ(submitted.body().value("nodes").toArray().first().toObject().value("nodeId").toString(), "42");
    EXPECT_TRUE(QFile::exists(dataFile("jsonoutput/ws.agent.submit.data_diff.json")));
    EXPECT_FALSE(worker->isBusy());
}

TEST_F(MonitoringCycle, BusyGuardSkipsTwoTicksAndRunsTheThird)
{
    bootFromServer();
    worker->setBusy(true);
    worker->runCycle();
    worker->runCycle();
    EXPECT_EQ(platform->staticRuns, 0);
    worker->runCycle();
    EXPECT_EQ(platform->staticRuns, 1);
    EXPECT_FALSE(worker->isBusy());
}

TEST_F(MonitoringCycle, ASubmitTimeOtherThanTheLastAcceptedOneInvalidatesTheBase)
{
    QDir().mkpath(dataFile("jsonoutput"));
    QFile local(dataFile("jsonoutput/bootdata_local.json"));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(R"({"nodes":[{"nodeId":"42","submitTime":1700000000123,"datasets":[]}]})");
    local.close();
    settings.settings().set(SettingsType::Memory, "LastSuccessSubmitTime",
                            QDateTime::fromMSecsSinceEpoch(1700000999000, Qt::UTC));
    worker->readLocalBootData();
    ASSERT_FALSE(worker->bootData().isNull());

    worker->runCycle();
    EXPECT_EQ(platform->staticRuns, 0);
    EXPECT_EQ(net->count("/ws/agent/submit/data"), 0u);
    EXPECT_FALSE(QFile::exists(dataFile("jsonoutput/bootdata_local.json")));
    EXPECT_TRUE(worker->bootData().isNull());

    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 1u);
}

TEST_F(MonitoringCycle, ALocalCopyMatchingTheLoginIsTheBase)
{
    QDir().mkpath(dataFile("jsonoutput"));
    QFile local(dataFile("jsonoutput/bootdata_local.json"));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(R"({"nodes":[{"nodeId":"42","submitTime":1700000000123,"datasets":[
        {"dataspecName":"diskDrive","datapoints":[{"data":[{"name":"sda","size":"1","_action_":"insert"}]}]}]}]})");
    local.close();
    settings.settings().set(SettingsType::Memory, "LastSuccessSubmitTime",
                            QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
    worker->readLocalBootData();
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");

    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 0u);
    ASSERT_EQ(net->count("/ws/agent/submit/data", "Static"), 1u);
    EXPECT_TRUE(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()).isEmpty());
}

struct StaticReplyCase {
    const char* what;
    bool success;
    int code;
    bool accepted;
};

class StaticReplies : public MonitoringWorkerFixture, public ::testing::WithParamInterface<StaticReplyCase> {};

TEST_P(StaticReplies, Only200AcceptsTheSnapshot)
{
    const StaticReplyCase& c = GetParam();
    settings.settings().set(SettingsType::Memory, "SuppressInitialActivity", true);
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    bootFromServer();
    worker->runCycle();
    const QJsonObject last = worker->getLastDocument();
    net->answer(net->last("/ws/agent/submit/data", "Static"), c.success, c.code, R"({"resultCode":"OK"})");

    EXPECT_EQ(worker->previousDocument().object() == last, c.accepted) << c.what;
    EXPECT_EQ(QFile::exists(dataFile("jsonoutput/bootdata_local.json")), c.accepted) << c.what;
    const QDateTime lastSuccess = settings.settings().get(SettingsType::Memory, "LastSuccessSubmitTime").toDateTime();
    EXPECT_EQ(lastSuccess == QDateTime::fromMSecsSinceEpoch(clock->nowMs(), Qt::UTC), c.accepted) << c.what;
    EXPECT_EQ(settings.settings().get(SettingsType::Memory, "SuppressInitialActivity", false).toBool(), !c.accepted)
        << c.what;
    EXPECT_FALSE(worker->isBusy()) << c.what;

    // The next cycle resends the differences unless they were accepted.
    worker->runCycle();
    EXPECT_EQ(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()).size(), c.accepted ? 0 : 1)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(Codes, StaticReplies,
                         ::testing::Values(StaticReplyCase{"200", true, 200, true},
                                           StaticReplyCase{"201", true, 201, false},
                                           StaticReplyCase{"204", true, 204, false},
                                           StaticReplyCase{"503", true, 503, false},
                                           StaticReplyCase{"403", true, 403, false},
                                           StaticReplyCase{"job failure", false, -1, false}));

// The transient side takes the same rule: only 200 advances the performance
// base, and any other answer leaves the stored base as it was.
class PerformanceReplies : public MonitoringWorkerFixture, public ::testing::WithParamInterface<StaticReplyCase> {};

TEST_P(PerformanceReplies, Only200AdvancesThePerformanceBase)
{
    const StaticReplyCase& c = GetParam();
    int tick = 0;
    platform->onPerformance = [&tick](QJsonDocument& d, const QDateTime& t) {
        MonitoringWorker::addDataspecData(
            d, "memory", t,
            rows(QStringLiteral(R"([{"tag":"_average_","utilizationPercentage":"%1"}])").arg(++tick).toUtf8().constData()));
    };
    bootFromServer();
    worker->runCycle();
    const QJsonObject firstPerformance = worker->getLastPerformanceDocument();
    net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    const QString stored = dataFile("jsonoutput/bootdata_perf.json");
    QFile before(stored);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray firstText = before.readAll();
    before.close();

    advance(std::chrono::seconds(60));
    worker->runCycle();
    const QJsonObject secondPerformance = worker->getLastPerformanceDocument();
    ASSERT_NE(secondPerformance, firstPerformance);
    net->answer(net->last("/ws/agent/submit/data", "Transient"), c.success, c.code, R"({"resultCode":"OK"})");

    EXPECT_EQ(worker->perfBootData().object(), c.accepted ? secondPerformance : firstPerformance) << c.what;
    QFile after(stored);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly)) << c.what;
    EXPECT_EQ(after.readAll() == firstText, !c.accepted) << c.what;
    EXPECT_FALSE(worker->isBusy()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Codes, PerformanceReplies,
                         ::testing::Values(StaticReplyCase{"200", true, 200, true},
                                           StaticReplyCase{"201", true, 201, false},
                                           StaticReplyCase{"204", true, 204, false},
                                           StaticReplyCase{"503", true, 503, false},
                                           StaticReplyCase{"job failure", false, -1, false}));

TEST_F(MonitoringCycle, ALateReplyPromotesTheSnapshotItCarried)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    bootFromServer();
    worker->runCycle();
    const std::size_t first = net->last("/ws/agent/submit/data", "Static");
    const QJsonObject firstSnapshot = worker->getLastDocument();
    const qint64 firstTime = clock->nowMs();

    advance(std::chrono::seconds(60));
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"2","_action_":"insert"}])");
    worker->runCycle();
    // One submission of each kind at a time.
    EXPECT_EQ(net->count("/ws/agent/submit/data", "Static"), 1u);
    ASSERT_NE(worker->getLastDocument(), firstSnapshot);

    net->answer(first, true, 200);
    EXPECT_EQ(worker->previousDocument().object(), firstSnapshot);
    EXPECT_EQ(settings.settings().get(SettingsType::Memory, "LastSuccessSubmitTime").toDateTime(),
              QDateTime::fromMSecsSinceEpoch(firstTime, Qt::UTC));

    // The next cycle sends the change against what the server holds.
    worker->runCycle();
    const QJsonObject body = net->requests[net->last("/ws/agent/submit/data", "Static")].body();
    ASSERT_EQ(namesOf(body), QStringList{"diskDrive"});
    EXPECT_EQ(datasetsOf(body).first().toObject().value("datapoints").toArray().first().toObject().value("data"),
              QJsonValue(rows(R"([{"name":"sda","size":"2","_action_":"update"}])")));
}

TEST_F(MonitoringCycle, PerformanceBaseIsTheDocumentTheAcceptedSubmissionCarried)
{
    platform->onPerformance = [this](QJsonDocument& d, const QDateTime& t) {
        MonitoringWorker::addDataspecData(d, "memory", t, rows(R"([{"tag":"_average_","utilizationPercentage":"1"}])"));
    };
    bootFromServer();
    worker->runCycle();
    const std::size_t first = net->last("/ws/agent/submit/data", "Transient");
    const QJsonObject firstPerformance = worker->getLastPerformanceDocument();
    advance(std::chrono::seconds(60));
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    worker->runCycle();
    ASSERT_NE(worker->getLastPerformanceDocument(), firstPerformance);

    net->answer(first, true, 200);
    EXPECT_EQ(worker->perfBootData().object(), firstPerformance);
    EXPECT_TRUE(QFile::exists(dataFile("jsonoutput/bootdata_perf.json")));
}

TEST_F(MonitoringCycle, ServerBootDataSeedsTheBaseSoOnlyChangesGoOut)
{
    // The server holds port 22 as a number and a port the machine closed.
    const QJsonArray bootDatasets = QJsonDocument::fromJson(R"([
        {"dataspecName":"portStatus","datapoints":[{"data":[{"portNo":22,"protocol":"tcp"},{"portNo":"23","protocol":"tcp"}]}]},
        {"dataspecName":"networkInterface","datapoints":[{"data":[{"interfaceName":"eth0","receiveBps":"5"}]}]}])")
                                        .array();
    settings.settings().set(SettingsType::Memory, "LastSuccessSubmitTime",
                            QDateTime::fromMSecsSinceEpoch(1699999999000, Qt::UTC));
    staticData["portStatus"] = rows(R"([{"portNo":"22","protocol":"tcp","_action_":"insert"}])");
    bootFromServer(bootDatasets);
    worker->runCycle();

    const QJsonObject body = net->requests[net->last("/ws/agent/submit/data", "Static")].body();
    ASSERT_EQ(namesOf(body), QStringList{"portStatus"});
    EXPECT_EQ(datasetsOf(body).first().toObject().value("datapoints").toArray().first().toObject().value("data"),
              QJsonValue(rows(R"([{"portNo":"23","protocol":"tcp","_action_":"delete"}])")));
    const QJsonObject baseNode = worker->previousDocument().object().value("nodes").toArray().first().toObject();
    EXPECT_EQ(baseNode.value("submitTime").toDouble(), 1699999999000.0);
}

TEST_F(MonitoringCycle, ADataSetTheCollectorsLeftOutIsCarriedOver)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    staticData["linuxDaemon"] = rows(R"([{"name":"cron","state":"running","_action_":"insert"}])");
    bootFromServer();
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);

    staticData.remove("linuxDaemon"); // its command failed this time
    worker->runCycle();
    EXPECT_TRUE(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()).isEmpty());
    EXPECT_FALSE(MonitoringWorker::findDataset(QJsonDocument(worker->getLastDocument()), "linuxDaemon").isEmpty());
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);

    // Back again with one change: only that change goes out.
    staticData["linuxDaemon"] = rows(R"([{"name":"cron","state":"stopped","_action_":"insert"}])");
    worker->runCycle();
    const QJsonObject body = net->requests[net->last("/ws/agent/submit/data", "Static")].body();
    ASSERT_EQ(namesOf(body), QStringList{"linuxDaemon"});
    EXPECT_EQ(datasetsOf(body).first().toObject().value("datapoints").toArray().first().toObject().value("data"),
              QJsonValue(rows(R"([{"name":"cron","state":"stopped","_action_":"update"}])")));
}

TEST_F(MonitoringCycle, BootDataThatIsNotJsonIsAskedForAgainAtTheNextTick)
{
    worker->runCycle();
    net->answer(0, true, 200, "<html>maintenance</html>");
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 1u);
    EXPECT_TRUE(worker->bootData().isNull());
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

TEST_F(MonitoringCycle, OneBootDataRequestAtATime)
{
    worker->runCycle();
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 1u);
    net->answer(0, false, -1);
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

TEST_F(MonitoringCycle, ANodeNotApprovedAsksAgainAfterHalfAnHour)
{
    worker->runCycle();
    net->answer(0, false, 403, R"({"errorMessage":"Node is not approved."})");
    EXPECT_TRUE(worker->nodeNotApproved());
    advance(std::chrono::seconds(1799));
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 1u);
    advance(std::chrono::seconds(1));
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

// A boot data request the agent's stop cut, after a try the server had
// answered "not approved", leaves the node approved: asked again at the
// next tick, with no error line.
TEST_F(MonitoringCycle, ABootDataRequestCutByTheStopLeavesTheNodeApproved)
{
    const bool verbose = AgentLogger::instance().verbose();
    AgentLogger::instance().setVerbose(true);
    worker->runCycle();
    LogCapture log;
    net->answer(0, false, 403, R"({"errorMessage":"Node is not approved."})", false, true);
    AgentLogger::instance().setVerbose(verbose);
    EXPECT_FALSE(worker->nodeNotApproved());
    EXPECT_TRUE(log.contains("The agent stops: the boot data is not fetched now")) << log.text();
    EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

TEST_F(MonitoringCycle, AnyOtherBootDataFailureIsAskedAgainNextTick)
{
    worker->runCycle();
    net->answer(0, false, 403, R"({"errorMessage":"Forbidden"})");
    EXPECT_FALSE(worker->nodeNotApproved());
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

TEST_F(MonitoringCycle, InvalidateDataspecOnlyForTheBackend)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    bootFromServer();
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);

    auto wire = std::make_shared<WireRecorder>();
    worker->handleInvalidateDataspec(std::make_shared<WAMP::Invocation>(
        makeInvocation({{"caller_authrole", "agent"}}, nullptr, nullptr, wire, 1)));
    worker->handleInvalidateDataspec(std::make_shared<WAMP::Invocation>(
        makeInvocation(nlohmann::json::object(), nullptr, nullptr, wire, 2)));
    EXPECT_FALSE(worker->resubmitPending());
    worker->handleInvalidateDataspec(std::make_shared<WAMP::Invocation>(
        makeInvocation({{"caller_authrole", "backend"}}, nullptr, nullptr, wire, 3)));
    EXPECT_TRUE(worker->resubmitPending());
    const auto sent = wire->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][3], nlohmann::json::array({"ERROR"}));
    EXPECT_EQ(sent[1][3], nlohmann::json::array({"ERROR"}));
    EXPECT_EQ(sent[2][3], nlohmann::json::array({"OK"}));

    // The next cycle sends the whole snapshot and asks for the boot data again.
    worker->runCycle();
    EXPECT_EQ(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()), QStringList{"diskDrive"});
    EXPECT_TRUE(worker->bootData().isNull());
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 2u);
}

// A boot-data answer past its bound: no base, but the reports go on (the
// whole snapshot first), and it is not asked for again.
TEST_F(MonitoringCycle, ABootDataAnswerPastItsBoundLeavesNoBaseButTheReportsGoOn)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    worker->runCycle();
    ASSERT_EQ(net->count("/ws/agent/bootdata"), 1u);
    net->answer(0, false, 200, QByteArray(), true);
    EXPECT_FALSE(worker->bootData().isNull());
    worker->runCycle();
    ASSERT_EQ(net->count("/ws/agent/submit/data", "Static"), 1u);
    EXPECT_EQ(net->count("/ws/agent/submit/data", "Transient"), 1u);
    EXPECT_EQ(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()), QStringList{"diskDrive"});
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/submit/data", "Static"), 2u);
    EXPECT_TRUE(namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()).isEmpty());
    EXPECT_EQ(net->count("/ws/agent/bootdata"), 1u);
}

// The boot data asked for after an invalidation is let go once a base
// stands, as the first one is.
TEST_F(MonitoringCycle, TheBootDataFetchedAfterAnInvalidationIsReleased)
{
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    bootFromServer();
    worker->runCycle();
    EXPECT_TRUE(worker->bootData().object().isEmpty()) << "the first copy is let go";
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    worker->handleInvalidateDataspec(std::make_shared<WAMP::Invocation>(makeInvocation(
        {{"caller_authrole", "backend"}}, nullptr, nullptr, std::make_shared<WireRecorder>(), 1)));
    worker->runCycle(); // the whole snapshot, then the invalidation
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    worker->runCycle(); // asks for the boot data again
    ASSERT_EQ(net->count("/ws/agent/bootdata"), 2u);
    const QJsonArray held = QJsonDocument::fromJson(R"([{"dataspecName":"diskDrive","datapoints":[{"data":[{"name":"sda","size":"1"}]}]}])").array();
    net->answer(net->last("/ws/agent/bootdata"), true, 200, serverBootData(held));
    EXPECT_FALSE(worker->bootData().object().isEmpty());
    worker->runCycle();
    EXPECT_TRUE(worker->bootData().object().isEmpty()) << "the second copy is let go too";
    EXPECT_FALSE(worker->previousDocument().object().isEmpty());
}

TEST_F(MonitoringCycle, ResubmitDataSettingIsTakenOnceAtInit)
{
    settings.settings().set(SettingsType::Agent, "ResubmitData", true);
    worker->init();
    EXPECT_TRUE(worker->resubmitPending());
    EXPECT_FALSE(settings.settings().get(SettingsType::Agent, "ResubmitData", false).toBool());
}

TEST_F(MonitoringCycle, AStoppingWorkerEndsTheCycleAndSendsNothing)
{
    bootFromServer();
    running = false;
    worker->runCycle();
    EXPECT_EQ(net->count("/ws/agent/submit/data"), 0u);
    EXPECT_TRUE(worker->isBusy());
}

TEST_F(MonitoringCycle, DebugDumpsKeepTheNewestHundred)
{
    Globals globals("LINUX_AGENT", QDir::tempPath().toStdString());
    globals.setDebug(true);
    Globals::setInstance(&globals);
    // The dumps are dated by the file system's clock: the worker's agrees
    // with it here (a dump dated after the worker's now would count as the
    // oldest of all).
    clock->setWall(std::chrono::system_clock::now() + std::chrono::hours(1));
    QDir().mkpath(dataFile("jsonoutput/monitoring"));
    // A file of the folder that is no dated dump, older than all of them:
    // it is not counted and stays.
    const QString other = dataFile("jsonoutput/monitoring/index.json");
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const struct utimbuf oldest{500, 500};
    ASSERT_EQ(::utime(other.toLocal8Bit().constData(), &oldest), 0);
    for (int i = 0; i < 120; ++i) {
        const QString path =
            dataFile("jsonoutput/monitoring/") + QStringLiteral("old_%1_01012024_10.00.00_last.json").arg(i);
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.close();
        const struct utimbuf times{1000 + i, 1000 + i};
        ASSERT_EQ(::utime(path.toLocal8Bit().constData(), &times), 0);
    }
    bootFromServer();
    worker->runCycle();
    Globals::setInstance(nullptr);
    const QStringList files = QDir(dataFile("jsonoutput/monitoring")).entryList(QDir::Files);
    EXPECT_EQ(files.size(), MonitoringWorker::KeptDebugDumps + 1);
    EXPECT_TRUE(files.contains(QStringLiteral("index.json")));
    EXPECT_TRUE(files.contains(QStringLiteral("old_119_01012024_10.00.00_last.json")));
    EXPECT_FALSE(files.contains(QStringLiteral("old_0_01012024_10.00.00_last.json")));
    // This cycle's own dumps are the newest: prev, last, diff and performance.
    EXPECT_EQ(files.filter(QStringLiteral("ws.agent.submit.data_")).size(), 4);
    EXPECT_EQ(files.filter(QStringLiteral("old_")).size(), 96);
    EXPECT_TRUE(QFile::exists(dataFile("jsonoutput/ws.agent.submit.data_last.json")));
}

TEST_F(MonitoringCycle, AddDataspecDataReplacesTheSameShapeAndMovesTheDataSetLast)
{
    QJsonDocument document = MonitoringWorker::emptyDocument("42");
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    MonitoringWorker::addDataspecData(document, "a", t, rows(R"([{"x":"1"}])"));
    MonitoringWorker::addDataspecData(document, "b", t, QJsonObject{{"y", "1"}});
    MonitoringWorker::addDataspecData(document, "a", t, rows(R"([{"x":"2"}])"));
    MonitoringWorker::addDataspecData(document, "a", t, rows(R"([{"z":"3"}])"));
    const QJsonArray datasets = document.object().value("nodes").toArray().first().toObject().value("datasets").toArray();
    ASSERT_EQ(datasets.size(), 2);
    EXPECT_EQ(datasets.at(1).toObject().value("dataspecName").toString(), "a");
    const QJsonArray points = datasets.at(1).toObject().value("datapoints").toArray();
    ASSERT_EQ(points.size(), 2);
    EXPECT_EQ(points.at(0).toObject().value("data"), QJsonValue(rows(R"([{"x":"2"}])")));
    // A multiple of 10000 ms is written one higher.
    EXPECT_EQ(points.at(0).toObject().value("monTime").toDouble(), 1700000000001.0);
}

TEST_F(MonitoringCycle, TheBuiltInMapHoldsTwentyDefinitions)
{
    const QJsonObject datasets = worker->getDataSemanticMap().value("datasets").toObject();
    EXPECT_EQ(datasets.size(), 20);
    EXPECT_EQ(datasets.value("networkInterface").toObject().value("rmColumns").toArray(),
              QJsonArray({"rxBytes", "txBytes"}));
}

} // namespace
} // namespace Corvanta::Test
