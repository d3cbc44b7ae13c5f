#pragma once
// The monitoring worker driven in-process: a private installation root and
// settings store, a manual clock, an HTTP worker double that records requests
// and lets the test answer them, and a platform part whose collectors the
// test scripts.

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

#include <functional>
#include <memory>
#include <vector>

namespace Corvanta::Test {

struct RecordedRequest {
    HttpMethod method;
    QString path;
    QByteArray payload;
    QByteArray dataClass;
    int retries;
    NetJobCallback callback;
    bool answered = false;

    QJsonObject body() const { return QJsonDocument::fromJson(payload).object(); }
};

class FakeNetWorker final : public INetWorker {
public:
    int Iservice(const Common::Monitoring::Tracer&, HttpMethod method, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64, NetStopCallback) override
    {
        QNetworkRequest request;
        if (setup)
            setup(request);
        requests.push_back({method, path, payload, request.rawHeader("X-VR-DATA-CLASS"),
                            request.attribute(NetRequestAttribute::Retries).toInt(), std::move(callback)});
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return loggedOn; }

    // Answers request i as the HTTP worker would deliver the finished job.
    // tooLarge: the body passed the bound the request asked for (the HTTP
    // worker's failure then). cutByStop: ended by the agent's stop after a
    // try that got httpCode and body.
    void answer(std::size_t i, bool success, int httpCode, const QByteArray& body = QByteArray(), bool tooLarge = false,
                bool cutByStop = false)
    {
        ASSERT_LT(i, requests.size());
        RecordedRequest& r = requests[i];
        auto job = std::make_shared<NetJob>(static_cast<int>(i + 1), r.method, nullptr, r.payload, QDateTime(), false);
        job->success = success;
        job->httpCode = httpCode;
        job->response = body;
        job->answerTooLarge = tooLarge;
        job->cutByStop = cutByStop;
        r.answered = true;
        if (r.callback)
            r.callback(job);
    }
    std::vector<std::size_t> indexesOf(const char* path, const char* dataClass = nullptr) const
    {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].path == QLatin1String(path) &&
                (!dataClass || requests[i].dataClass == QByteArray(dataClass)))
                out.push_back(i);
        return out;
    }
    std::size_t count(const char* path, const char* dataClass = nullptr) const
    {
        return indexesOf(path, dataClass).size();
    }
    std::size_t last(const char* path, const char* dataClass = nullptr) const
    {
        const auto all = indexesOf(path, dataClass);
        EXPECT_FALSE(all.empty()) << path;
        return all.empty() ? 0 : all.back();
    }

    bool loggedOn = true;
    std::vector<RecordedRequest> requests;
};

// Collectors scripted by the test.
class ScriptedPlatform final : public MonitoringWorkerPrivate {
public:
    void collectStaticData(QJsonDocument& document, const QDateTime& monTime) override
    {
        ++staticRuns;
        if (onStatic)
            onStatic(document, monTime);
    }
    void collectPerformanceData(QJsonDocument& document, const QDateTime& monTime) override
    {
        ++performanceRuns;
        if (onPerformance)
            onPerformance(document, monTime);
    }
    void checkLocalUserChanges() override {}
    void checkRequiredUtilities() override {}
    void collectAgentStats(QMap<QString, std::uint64_t>& out, bool logToInfo) override
    {
        out = stats;
        statLogRequests.push_back(logToInfo);
    }
    QJsonObject collectLoggedOnUserData(QJsonDocument&, const QDateTime&, bool) override
    {
        ++liveCalls;
        return QJsonObject{{"items", QJsonArray{QJsonObject{{"userName", "ann"}}}}};
    }
    QJsonObject collectServiceData(QJsonDocument&, const QDateTime&, bool, bool) override
    {
        ++liveCalls;
        return QJsonObject{{"items", QJsonArray{QJsonObject{{"name", "cron"}}}}};
    }
    QJsonObject collectRunningProcessFromPs() override
    {
        ++liveCalls;
        return QJsonObject{{"items", QJsonArray{QJsonObject{{"name", "init"}}}}};
    }
    QJsonObject collectRunningProcessPerfStatsData(QJsonDocument&, const QDateTime&, int value, bool,
                                                   bool withPriority) override
    {
        ++liveCalls;
        return QJsonObject{{"items", QJsonArray{QJsonObject{{"processId", QString::number(value)},
                                                            {"withPriority", withPriority}}}}};
    }

    int staticRuns = 0;
    int performanceRuns = 0;
    int liveCalls = 0;
    std::function<void(QJsonDocument&, const QDateTime&)> onStatic;
    std::function<void(QJsonDocument&, const QDateTime&)> onPerformance;
    QMap<QString, std::uint64_t> stats;
    std::vector<bool> statLogRequests;
};

class MonitoringWorkerFixture : public ::testing::Test {
protected:
    MonitoringWorkerFixture()
    {
        settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("42"));
        // Off a multiple of 10000 ms, so that times are written as they are.
        clock->advance(std::chrono::milliseconds(1234));
        worker = std::make_unique<MonitoringWorker>(nullptr, nullptr, nullptr, nullptr, 0);
        auto part = std::make_unique<ScriptedPlatform>();
        platform = part.get();
        worker->setPlatformPart(std::move(part));
        worker->netWorkerLookup = [this] { return net; };
        worker->readinessCheck = [this] { return running; };
        worker->nodeApproved = [] { return true; };
        worker->readDataSemanticMap();
        platform->onStatic = [this](QJsonDocument& document, const QDateTime& t) {
            for (auto it = staticData.begin(); it != staticData.end(); ++it)
                MonitoringWorker::addDataspecData(document, it.key(), t, it.value());
        };
    }

    void advance(std::chrono::seconds s) { clock->advance(s); }
    // The server's boot data for this node with the given data sets.
    QByteArray serverBootData(const QJsonArray& datasets = {}) const
    {
        QJsonObject node{{"nodeId", "42"}, {"submitTime", 1}, {"datasets", datasets}};
        return QJsonDocument(QJsonObject{{"resultCode", "OK"}, {"node", node}}).toJson();
    }
    // Runs the first cycle (boot-data request) and answers it.
    void bootFromServer(const QJsonArray& datasets = {})
    {
        worker->runCycle();
        ASSERT_EQ(net->count("/ws/agent/bootdata"), 1u);
        net->answer(net->last("/ws/agent/bootdata"), true, 200, serverBootData(datasets));
    }
    QString dataFile(const char* relative) const
    {
        return QString::fromStdString(Common::programDataDir()) + QLatin1Char('/') + QLatin1String(relative);
    }
    static QJsonArray datasetsOf(const QJsonObject& body)
    {
        return body.value("nodes").toArray().first().toObject().value("datasets").toArray();
    }
    static QStringList namesOf(const QJsonObject& body)
    {
        QStringList names;
        for (const QJsonValue& d : datasetsOf(body))
            names << d.toObject().value("dataspecName").toString();
        return names;
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    std::shared_ptr<Common::ManualClock> clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock{clock};
    std::shared_ptr<FakeNetWorker> net = std::make_shared<FakeNetWorker>();
    bool running = true;
    std::unique_ptr<MonitoringWorker> worker;
    ScriptedPlatform* platform = nullptr;
    // Static data sets the scripted collectors add each cycle.
    QMap<QString, QJsonValue> staticData;
};

} // namespace Corvanta::Test
