// The alerting worker in the test's thread with a recording HTTP worker: which
// requests each tick sends, how answers change the worker, what it posts and
// what it writes under a temporary data directory.

#include "qt-svclib/workers/alerting/alerting_worker.h"

#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using Corvanta::Test::ScopedSettings;
using Corvanta::Test::TempDir;

namespace {

class RecordingNet : public INetWorker {
public:
    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        qint64 timestamp;
        int retries;
        NetJobCallback callback;
    };
    std::vector<Request> requests;
    bool loggedOn = true;

    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64 timestamp,
                 NetStopCallback) override
    {
        QNetworkRequest request;
        if (setup)
            setup(request);
        requests.push_back({method, path, payload, timestamp, request.attribute(NetRequestAttribute::Retries).toInt(),
                            std::move(callback)});
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return loggedOn; }

    void answer(std::size_t index, bool success, int status = 200, const QByteArray& body = QByteArray())
    {
        auto job = std::make_shared<NetJob>(static_cast<int>(index) + 1, requests.at(index).method, nullptr,
                                            requests.at(index).payload, QDateTime(), false);
        job->success = success;
        job->httpCode = status;
        job->response = body;
        requests.at(index).callback(job);
    }
    // "path/timestamp" of each request from `from` on ("path" alone for a negative time).
    std::vector<QString> sent(std::size_t from = 0) const
    {
        std::vector<QString> out;
        for (std::size_t i = from; i < requests.size(); ++i)
            out.push_back(requests[i].timestamp < 0 ? requests[i].path
                                                    : requests[i].path + "/" + QString::number(requests[i].timestamp));
        return out;
    }
};

const QByteArray Config = R"({"updateTime":"1700000000","config":{"k1":{"conditionUid":"t","conditionName":"n","enabled":false}}})";
const QString ConfigPath = "/ws/agent/config/conditions";
const QString JobsPath = "/ws/agent/job/condition";
const QString SubmitPath = "/ws/agent/submit/job";

class AlertingWorkerTest : public ::testing::Test {
protected:
    AlertingWorkerTest()
    {
        net = std::make_shared<RecordingNet>();
        clock = std::make_shared<Corvanta::Common::ManualClock>();
        options.net = net;
        options.dataPath = QString::fromStdString(data.path());
        options.nodeId = [] { return QStringLiteral("77"); };
        options.testConfigEnabled = [this] { return testConfigOn; };
        options.testConfigPath = QString::fromStdString(data.file("policy/test/policyagent.config.conditions.json"));
        options.testConfigOwner = ::getuid();
        options.alertsDisabled = [this] { return maintenance; };
        options.clock = clock;
    }

    void make() { worker = std::make_unique<AlertingWorker>(nullptr, options); }
    // Configuration applied and condition jobs requested: the next tick evaluates.
    void bringToEvaluating()
    {
        make();
        worker->tick();
        net->answer(0, true, 200, Config);
        worker->tick();
        net->answer(1, true, 200, R"({"jobs":[]})");
        net->requests.clear();
    }

    Corvanta::Test::ScopedCoreApplication app;
    ScopedSettings settings;
    TempDir data;
    std::shared_ptr<RecordingNet> net;
    std::shared_ptr<Corvanta::Common::ManualClock> clock;
    AlertingWorker::Options options;
    bool testConfigOn = false;
    bool maintenance = false;
    std::unique_ptr<AlertingWorker> worker;
};

} // namespace

TEST_F(AlertingWorkerTest, TickGatesRequests)
{
    make();
    net->loggedOn = false;
    worker->tick();
    EXPECT_TRUE(net->requests.empty()); // no session: idle

    net->loggedOn = true;
    worker->tick();
    worker->tick(); // the first request is still open: no second one
    ASSERT_EQ(net->sent(), (std::vector<QString>{ConfigPath + "/0"}));
    // An answer that never comes does not block the worker for good.
    clock->advance(std::chrono::minutes(10));
    worker->tick();
    ASSERT_EQ(net->sent(), (std::vector<QString>{ConfigPath + "/0", ConfigPath + "/0"}));
    net->requests.erase(net->requests.begin());
    EXPECT_EQ(net->requests[0].retries, 3);

    net->answer(0, true, 200, Config);
    // A successful configuration asks for the condition jobs at once.
    EXPECT_EQ(net->sent(1), (std::vector<QString>{JobsPath + "/0"}));
    EXPECT_EQ(net->requests[1].retries, 0);
    EXPECT_EQ(worker->conditions().size(), 1u);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data.file("policy/ws.agent.config.conditions.json"))));

    worker->tick(); // jobs not requested by the tick yet: flag set, the open request is not doubled
    EXPECT_TRUE(worker->conditionJobsRequested());
    EXPECT_EQ(net->requests.size(), 2u);

    int passes = 0;
    worker->setEvaluationPass([&] { ++passes; });
    worker->tick();
    EXPECT_EQ(passes, 1);
    worker->setSkipNextEvaluation();
    worker->tick();
    EXPECT_EQ(passes, 1); // skipped once
    worker->tick();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(net->requests.size(), 2u); // evaluating ticks with no jobs post nothing
}

TEST_F(AlertingWorkerTest, FailedConfigurationIsRequestedAgainAndNotApprovedStopsRetries)
{
    make();
    worker->tick();
    net->answer(0, false, 500, "oops");
    worker->tick();
    EXPECT_EQ(net->sent(), (std::vector<QString>{ConfigPath + "/0", ConfigPath + "/0"}));

    net->answer(1, false, 403, R"({"errorMessage":"Node is not approved."})");
    EXPECT_TRUE(worker->nodeNotApproved());
    worker->tick();
    worker->tick();
    EXPECT_EQ(net->requests.size(), 2u);

    // From the router with role "agent": refused, nothing fetched.
    EXPECT_FALSE(worker->handleFetch(".fetch:CONDITIONS_CONFIG", false));
    EXPECT_EQ(net->requests.size(), 2u);
    EXPECT_TRUE(worker->handleFetch(".fetch:CONDITIONS_CONFIG", true));
    EXPECT_FALSE(worker->nodeNotApproved());
    EXPECT_EQ(net->sent(2), (std::vector<QString>{ConfigPath + "/0"}));
}

TEST_F(AlertingWorkerTest, PushRequestsWithStoredUpdateTimeAndKeepsConfigOnGarbage)
{
    bringToEvaluating();
    EXPECT_TRUE(worker->handleFetch(".fetch:ALL_CONFIG", true));
    EXPECT_EQ(net->sent(), (std::vector<QString>{ConfigPath + "/1700000000"}));
    net->answer(0, true, 200, "<html>not json</html>");
    EXPECT_EQ(worker->conditionsConfig()["updateTime"].toString(), "1700000000");
    EXPECT_EQ(worker->conditions().size(), 1u);

    EXPECT_TRUE(worker->handleFetch(".fetch:CONDITION_JOB", true));
    EXPECT_EQ(net->requests.back().path, JobsPath);
}

TEST_F(AlertingWorkerTest, SubmitsOneBatchPerTickAndRetriesEveryTwoMinutes)
{
    bringToEvaluating();
    worker->jobsToReset() = QJsonArray{QJsonObject{{"jobUid", "a"}}, QJsonObject{{"jobUid", "b"}},
                                      QJsonObject{{"jobUid", "c"}}};
    worker->completedPendingJobs() = QJsonArray{QJsonObject{{"jobUid", "p1"}}, QJsonObject{{"jobUid", "p2"}}};
    worker->tick();
    ASSERT_EQ(net->sent(), (std::vector<QString>{SubmitPath}));
    EXPECT_EQ(net->requests[0].method, POST);
    EXPECT_EQ(net->requests[0].retries, 2);
    const QJsonObject node = QJsonDocument::fromJson(net->requests[0].payload).object()["nodes"].toArray()[0].toObject();
    EXPECT_EQ(node["nodeId"].toString(), "77");
    QStringList order;
    for (const QJsonValue& j : node["jobs"].toArray())
        order << j.toObject()["jobUid"].toString();
    EXPECT_EQ(order, (QStringList{"c", "b", "a", "p2", "p1"}));
    EXPECT_TRUE(worker->jobsToReset().isEmpty());
    const QStringList copies = QDir(QString::fromStdString(data.file("jsonoutput"))).entryList({"ws.agent.submit.job_*.json"});
    EXPECT_EQ(copies.size(), 1);

    // A failed post waits 2 minutes, and 2 again after each refusal; the
    // same body each time.
    const QByteArray body = net->requests[0].payload;
    net->answer(0, false, 502);
    EXPECT_EQ(worker->queuedRetries(), 1u);
    clock->advance(std::chrono::seconds(119));
    worker->tick();
    EXPECT_EQ(net->requests.size(), 1u);
    clock->advance(std::chrono::seconds(1));
    worker->tick();
    ASSERT_EQ(net->requests.size(), 2u);
    EXPECT_EQ(net->requests[1].payload, body);
    net->answer(1, false, 502);
    clock->advance(std::chrono::seconds(119));
    worker->tick();
    EXPECT_EQ(net->requests.size(), 2u);
    clock->advance(std::chrono::seconds(1));
    worker->tick();
    ASSERT_EQ(net->requests.size(), 3u);
    EXPECT_EQ(net->requests[2].payload, body);
    net->answer(2, true, 200, "anything");
    EXPECT_EQ(worker->queuedRetries(), 0u);
    // Resubmissions write no copy.
    EXPECT_EQ(QDir(QString::fromStdString(data.file("jsonoutput"))).entryList({"ws.agent.submit.job_*.json"}).size(), 1);
}

// The jobs of each posted body, as "jobUid:jobStatus".
QStringList postedJobs(const QByteArray& body)
{
    QStringList out;
    const QJsonObject node = QJsonDocument::fromJson(body).object()["nodes"].toArray()[0].toObject();
    for (const QJsonValue& j : node["jobs"].toArray())
        out << j.toObject()["jobUid"].toString() + ":" + j.toObject()["jobStatus"].toString();
    return out;
}

TEST_F(AlertingWorkerTest, AResetNeverOvertakesItsRefusedTrigger)
{
    bringToEvaluating();
    const auto job = [](const char* uid, const char* key, const char* status) {
        return QJsonObject{{"jobUid", uid}, {"sourceConfigUid", key}, {"jobStatus", status}};
    };
    worker->jobsToReset() = QJsonArray{job("1", "x", "TRIGGERED")};
    worker->tick();
    ASSERT_EQ(net->requests.size(), 1u);
    net->answer(0, false, 500);

    // The next tick resets that alert and raises another condition's: only
    // the other condition's job goes now.
    worker->jobsToReset() = QJsonArray{job("2", "y", "TRIGGERED"), job("1", "x", "RESET")};
    worker->tick();
    ASSERT_EQ(net->requests.size(), 2u);
    EXPECT_EQ(postedJobs(net->requests[1].payload), QStringList{"2:TRIGGERED"});
    net->answer(1, true);
    // The tick's copy holds all its jobs. Copies are named by the second of
    // the wall clock, so the first tick's copy may or may not have been
    // replaced: the newest one is this tick's.
    {
        const QDir folder(QString::fromStdString(data.file("jsonoutput")));
        QDateTime newest;
        QString newestName;
        for (const QString& name : folder.entryList({"ws.agent.submit.job_*.json"})) {
            const QDateTime when = QDateTime::fromString(name.mid(20, name.size() - 25), "ddMMyyyy_HH.mm.ss");
            ASSERT_TRUE(when.isValid()) << name.toStdString();
            if (!newest.isValid() || when > newest) {
                newest = when;
                newestName = name;
            }
        }
        ASSERT_FALSE(newestName.isEmpty());
        QFile copy(folder.filePath(newestName));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        QStringList copied = postedJobs(copy.readAll());
        copied.sort();
        EXPECT_EQ(copied, (QStringList{"1:RESET", "2:TRIGGERED"}));
    }

    // A job of the same condition made later waits too.
    worker->jobsToReset() = QJsonArray{job("3", "x", "TRIGGERED")};
    worker->tick();
    EXPECT_EQ(net->requests.size(), 2u);
    EXPECT_EQ(worker->queuedRetries(), 3u);

    // Two minutes after the refusal the trigger goes again, alone; each
    // later batch follows once the one before it was taken.
    clock->advance(std::chrono::minutes(2));
    worker->tick();
    ASSERT_EQ(net->requests.size(), 3u);
    EXPECT_EQ(postedJobs(net->requests[2].payload), QStringList{"1:TRIGGERED"});
    net->answer(2, true);
    ASSERT_EQ(net->requests.size(), 4u);
    EXPECT_EQ(postedJobs(net->requests[3].payload), QStringList{"1:RESET"});
    net->answer(3, true);
    ASSERT_EQ(net->requests.size(), 5u);
    EXPECT_EQ(postedJobs(net->requests[4].payload), QStringList{"3:TRIGGERED"});
    net->answer(4, true);
    EXPECT_EQ(worker->queuedRetries(), 0u);
    worker->tick();
    EXPECT_EQ(net->requests.size(), 5u);
}

TEST_F(AlertingWorkerTest, AShorterRetryPauseIsHonoured)
{
    options.retryPause = std::chrono::milliseconds(1500);
    bringToEvaluating();
    worker->jobsToReset() = QJsonArray{QJsonObject{{"jobUid", "a"}}};
    worker->tick();
    net->answer(0, false, 500);
    clock->advance(std::chrono::milliseconds(1499));
    worker->tick();
    EXPECT_EQ(net->requests.size(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    worker->tick();
    EXPECT_EQ(net->requests.size(), 2u);
}

TEST_F(AlertingWorkerTest, PolicyCopyStaysNearTheSizeOfTheAnswer)
{
    // Entries carrying arrays nested `depth` deep.
    const auto policy = [](int depth) {
        QByteArray text = R"({"updateTime":"1700000000","config":{)";
        for (int i = 0; i < 20; ++i)
            text += QByteArray(i ? "," : "") + "\"k" + QByteArray::number(i) +
                    R"(":{"conditionUid":"t","conditionName":"n","enabled":false,"x":)" + QByteArray(depth, '[') +
                    QByteArray(depth, ']') + "}";
        return text + "}}";
    };
    const QString copy = QString::fromStdString(data.file("policy/ws.agent.config.conditions.json"));
    make();
    worker->tick();
    const QByteArray deep = policy(800);
    net->answer(0, true, 200, deep);
    EXPECT_EQ(worker->conditionsConfig()["config"].toObject().size(), 20);
    ASSERT_TRUE(QFile::exists(copy));
    const QByteArray written = Utils::readFile(copy);
    EXPECT_LE(written.size(), 4 * deep.size() + 4096);
    EXPECT_EQ(QJsonDocument::fromJson(written).object()["config"].toObject().size(), 20);

    // Nested past what JSON is read to: refused, nothing written.
    const QJsonObject before = worker->conditionsConfig();
    ASSERT_TRUE(worker->handleFetch(".fetch:CONDITIONS_CONFIG", true));
    net->answer(net->requests.size() - 1, true, 200, policy(1100));
    EXPECT_EQ(worker->conditionsConfig(), before);
    EXPECT_EQ(Utils::readFile(copy), written);
}

TEST_F(AlertingWorkerTest, MaintenanceKeepsResetJobsForLater)
{
    bringToEvaluating();
    worker->jobsToReset() = QJsonArray{QJsonObject{{"jobUid", "a"}}};
    maintenance = true;
    worker->tick();
    EXPECT_TRUE(net->requests.empty());
    EXPECT_EQ(worker->jobsToReset().size(), 1);
    maintenance = false;
    worker->tick();
    EXPECT_EQ(net->sent(), (std::vector<QString>{SubmitPath}));
}

TEST_F(AlertingWorkerTest, CarriesStateAndReplacesConditionsInOrder)
{
    bringToEvaluating();
    worker->applyConditionConfig(R"({"updateTime":"1","config":{
        "a":{"conditionUid":"t","conditionName":"a","start_ts":5,"end_ts":6},
        "b":{"conditionUid":"t","conditionName":"b"},"c":{"conditionUid":"t","conditionName":"c"}}})");
    worker->applyConditionConfig(R"({"updateTime":"2","config":{
        "c":{"conditionUid":"t","conditionName":"c"},"d":{"conditionUid":"t","conditionName":"d"},
        "a":{"conditionUid":"t","conditionName":"a"}}})");
    std::vector<std::string> keys;
    for (const auto& c : worker->conditions())
        keys.push_back(c->m_data.uid);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
    const QJsonObject a = worker->conditionsConfig()["config"].toObject()["a"].toObject();
    EXPECT_EQ(a["start_ts"].toInt(), 5);
    EXPECT_FALSE(a.contains("end_ts"));
}

// A condition whose key holds an unpaired surrogate escape is left out
// alone: the conditions beside it are built, stored and kept with their
// state (the whole policy was refused before, and the one in force stayed).
TEST_F(AlertingWorkerTest, AConditionKeyThatIsNoTextLeavesOutThatConditionAlone)
{
    bringToEvaluating();
    worker->applyConditionConfig(R"({"updateTime":"1","config":{"a":{"conditionUid":"t","conditionName":"a"}}})");
    worker->applyConditionConfig(R"({"updateTime":"2","config":{
        "b":{"conditionUid":"t","conditionName":"b"},"\ud800":{"conditionUid":"t","conditionName":"x"},
        "c":{"conditionUid":"t","conditionName":"c"}}})");
    std::vector<std::string> keys;
    for (const auto& c : worker->conditions())
        keys.push_back(c->m_data.uid);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(worker->conditionsConfig()["config"].toObject().keys(), (QStringList{"b", "c"}));
    EXPECT_EQ(worker->conditionsConfig()["updateTime"].toString(), "2");
}

TEST_F(AlertingWorkerTest, TestConfigurationAppliedOnceAndRefusedWhenWritableByOthers)
{
    testConfigOn = true;
    const std::string file = data.write("policy/test/policyagent.config.conditions.json", R"({"updateTime":"5","config":{"local":{"conditionUid":"t","conditionName":"l"}}})");
    ASSERT_TRUE(QFile::exists(QString::fromStdString(file)));
    ::chmod(data.file("policy").c_str(), 0755);
    ::chmod(data.file("policy/test").c_str(), 0775); // group-writable folder
    ::chmod(file.c_str(), 0644);
    make();
    worker->tick();
    net->answer(0, true, 200, Config);
    EXPECT_TRUE(worker->conditionsConfig()["config"].toObject().contains("k1"));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(file))); // refused, left alone

    ::chmod(data.file("policy/test").c_str(), 0755);
    EXPECT_TRUE(worker->handleFetch(".fetch:CONDITIONS_CONFIG", true));
    net->answer(net->requests.size() - 1, true, 200, Config);
    const QJsonObject config = worker->conditionsConfig()["config"].toObject();
    EXPECT_TRUE(config.contains("local"));
    EXPECT_FALSE(config.contains("k1"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data.file("policy/test/processed.json"))));
}

TEST_F(AlertingWorkerTest, ActionSetsCompletedFromAnotherThread)
{
    make();
    int completed = 0;
    auto pending = [&](const char* key) {
        auto job = std::make_shared<Corvanta::AgentLib::Core::Job>(makeTracer(__FILE__, __LINE__, "t"), "");
        job->sourceConfigUid = key;
        job->remediationCompletedHandlers.push_back(
            std::make_shared<std::function<void(const Corvanta::AgentLib::Core::Job&)>>(
                [&](const Corvanta::AgentLib::Core::Job&) { ++completed; }));
        return job;
    };
    worker->jobsPendingActionSet() = {pending("s1"), pending("s2"), pending("s1")};
    std::thread other([this] {
        for (const char* key : {"s1", "s1", "zz"}) {
            JobQt record;
            record.json()["content"] = QJsonObject{{"actionsetScheduleUid", key}};
            worker->addCompletedActionSet(record);
        }
    });
    other.join();
    worker->processCompletedActionsetJobs();
    EXPECT_EQ(completed, 2); // both s1 jobs once; the second s1 record finds none
    ASSERT_EQ(worker->jobsPendingActionSet().size(), 1u);
    EXPECT_EQ(worker->jobsPendingActionSet().front()->sourceConfigUid, "s2");
    worker->processCompletedActionsetJobs();
    EXPECT_EQ(completed, 2);
}

TEST_F(AlertingWorkerTest, BatchCopiesKeepTheNewestHundred)
{
    bringToEvaluating();
    const std::string folder = data.file("jsonoutput");
    // Old copies a day apart, newest last: by the time in their names, which
    // is not the order of the names' text (the day comes first).
    QStringList planted;
    for (int i = 0; i < 105; ++i) {
        const QDateTime when(QDate(2020, 1, 1).addDays(i), QTime(10, 0));
        planted << "ws.agent.submit.job_" + when.toString("ddMMyyyy_HH.mm.ss") + ".json";
        data.write("jsonoutput/" + planted.back().toStdString(), "{}");
    }
    data.write("jsonoutput/other.json", "{}");
    worker->jobsToReset() = QJsonArray{QJsonObject{{"jobUid", "a"}}};
    worker->tick();
    const QStringList copies = QDir(QString::fromStdString(folder)).entryList({"ws.agent.submit.job_*.json"});
    EXPECT_EQ(copies.size(), 100);
    // The oldest six went (105 old + the new one); the new one and other files stay.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(copies.contains(planted[i])) << i;
    for (int i = 6; i < 105; ++i)
        EXPECT_TRUE(copies.contains(planted[i])) << i;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(data.file("jsonoutput/other.json"))));
}

TEST_F(AlertingWorkerTest, APassLongerThanTheIntervalIsToldOnceAndNotFollowedAtOnce)
{
    bringToEvaluating();
    worker->tick(); // the one after the jobs were applied evaluates nothing
    clock->advance(std::chrono::seconds(15));
    int passes = 0;
    std::chrono::seconds takes(20); // the interval is 15 s
    worker->setEvaluationPass([&] {
        ++passes;
        clock->advance(takes);
    });
    Corvanta::Test::LogCapture log;
    const auto told = [&] {
        const std::string text = log.text();
        int n = 0;
        for (std::size_t at = text.find("longer than the 15000 ms"); at != std::string::npos;
             at = text.find("longer than the 15000 ms", at + 1))
            ++n;
        return n;
    };

    worker->tick();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(told(), 1);
    // The timer's event that fell due meanwhile comes at once: no pass.
    worker->tick();
    EXPECT_EQ(passes, 1);
    // The next one, an interval later, runs and is again too long: not told again.
    clock->advance(std::chrono::seconds(15));
    worker->tick();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(told(), 1);

    // Short passes again: told that they fit, and they follow each other as due.
    takes = std::chrono::seconds(1);
    clock->advance(std::chrono::seconds(15));
    worker->tick();
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(log.contains("Condition evaluation fits between evaluations again"));
    worker->tick();
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(told(), 1);
}

// An alert the server's condition-job list names is one the server holds:
// reported again, refused and reset during an outage that passes the bound
// of waiting batches, its RESET reaches the server afterwards. The same
// reports of an alert the server never heard of go together.
TEST_F(AlertingWorkerTest, AnAlertTheServerListsGetsItsResetPastTheBound)
{
    const auto job = [](const QString& uid, const QString& key, const char* status) {
        return QJsonObject{{"jobUid", uid}, {"sourceConfigUid", key}, {"jobStatus", status}};
    };
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed by the server" : "never heard of");
        make();
        net->requests.clear();
        worker->tick();
        net->answer(0, true, 200, Config);
        worker->tick();
        net->answer(1, true, 200,
                    listed ? R"({"resultCode":"SUCCESS","jobs":[{"jobUid":"u","jobType":"CONDITION",)"
                             R"("sourceConfigUid":"k1","jobStatus":"TRIGGERED","createTime":1700000000}]})"
                           : R"({"resultCode":"SUCCESS","jobs":[]})");
        // Every post of the outage is refused with an answer.
        const auto tickRefused = [&](const QJsonArray& jobs) {
            const std::size_t before = net->requests.size();
            worker->jobsToReset() = jobs;
            worker->tick();
            for (std::size_t i = before; i < net->requests.size(); ++i)
                net->answer(i, false, 500);
        };
        tickRefused({job("u", "x", "TRIGGERED")});
        tickRefused({job("u", "x", "RESET")});
        for (int i = 0; i < 130; ++i)
            tickRefused({job(QStringLiteral("o%1").arg(i), QStringLiteral("o%1").arg(i), "TRIGGERED")});
        EXPECT_LE(worker->queuedRetries(), 100u);

        // The outage ends: each post is taken as it comes.
        const std::size_t from = net->requests.size();
        clock->advance(std::chrono::minutes(2));
        worker->tick();
        QStringList delivered;
        for (std::size_t i = from; i < net->requests.size(); ++i) {
            if (net->requests[i].path != SubmitPath)
                continue;
            for (const QString& report : postedJobs(net->requests[i].payload))
                if (report.startsWith("u:"))
                    delivered << report;
            net->answer(i, true);
        }
        EXPECT_EQ(worker->queuedRetries(), 0u);
        if (listed) {
            ASSERT_FALSE(delivered.isEmpty());
            EXPECT_EQ(delivered.last(), "u:RESET") << delivered.join(",").toStdString();
        } else {
            EXPECT_TRUE(delivered.isEmpty()) << delivered.join(",").toStdString();
        }
    }
}
