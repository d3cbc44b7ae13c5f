#pragma once
// A worker for the tests of the processing step's passes: no HTTP worker, a
// temporary data directory, a manual clock for both the process and the
// worker, and an optional manager holding a scripting worker that records the
// action sets queued on it.

#include "qt-svclib/application_context.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include "base/clock.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

class RecordingScriptingWorker : public BaseWorker, public IScriptingJobs {
    Q_OBJECT

public:
    explicit RecordingScriptingWorker(ManagerPtr manager) : BaseWorker(QStringLiteral("SCRWRK"), std::move(manager)) {}
    std::vector<QJsonObject> queued;

    void addQueuedJob(QJsonObject job) override { queued.push_back(std::move(job)); }
    // The alerting worker never waits for a job's end.
    void addWatchedJob(QJsonObject job, std::function<void()>) override { queued.push_back(std::move(job)); }
    bool isJobCompleted(const QString&) override { return false; }
};

namespace Corvanta::Test {

// An HTTP worker that takes every request and never answers.
class SilentNet : public INetWorker {
public:
    std::vector<QString> paths;
    int Iservice(const Common::Monitoring::Tracer&, HttpMethod, QObject*, QByteArray, const QString& path,
                 NetJobCallback, NetRequestSetup, qint64, NetStopCallback) override
    {
        paths.push_back(path);
        return static_cast<int>(paths.size());
    }
    bool isLoggedOn() override { return true; }
};

constexpr qint64 kStartMs = 1700000000123LL; // not a multiple of 10000

inline QJsonObject parseObject(const char* text)
{
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(QByteArray(text), &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return object;
}

inline std::string compact(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

class AlertingPassTest : public ::testing::Test {
protected:
    AlertingPassTest()
        : clock(std::make_shared<Common::ManualClock>(
              Common::Clock::SystemTime(std::chrono::milliseconds(kStartMs)))),
          scopedClock(clock)
    {
        options.dataPath = QString::fromStdString(data.path());
        options.nodeId = [] { return QStringLiteral("77"); };
        options.clock = clock;
        options.net = net;
    }
    // The manager and its workers hold each other: the pair is let go as the
    // daemon lets go of its own at the end.
    ~AlertingPassTest() override
    {
        worker_.reset();
        scripting.reset();
        if (manager)
            manager->releaseWorkers();
    }

    AlertingWorker& worker()
    {
        if (!worker_) {
            worker_ = std::make_unique<AlertingWorker>(manager, options);
            if (scripting) {
                AlertingWorker::Needs needs;
                needs.scriptingJobs = Services::Need<IScriptingJobs>::bound(scripting, QStringLiteral("WORKER_SCR"));
                worker_->setNeeds(needs);
            }
        }
        return *worker_;
    }
    // A manager with a recording scripting worker; call before worker().
    RecordingScriptingWorker& withScripting()
    {
        manager = std::make_shared<BaseWorker::Manager>(std::make_shared<ApplicationContext>());
        scripting = manager->add<RecordingScriptingWorker>(QStringLiteral("WORKER_SCR"), manager);
        return *scripting;
    }
    // Delivers the queued calls made into this thread.
    void deliverQueued() { QCoreApplication::sendPostedEvents(); }

    // Moves both clocks and the worker's tick time to kStartMs + offset.
    void at(qint64 offsetMs)
    {
        const qint64 target = kStartMs + offsetMs;
        clock->advance(std::chrono::milliseconds(target - clock->nowMs()));
        worker().setTickTime(QDateTime::fromMSecsSinceEpoch(target, Qt::UTC));
    }
    void setEntries(const QJsonObject& entries)
    {
        worker().setConditionsConfig(QJsonObject{{"updateTime", "1"}, {"config", entries}});
    }
    QJsonObject entry(const QString& key)
    {
        return worker().conditionsConfig().value("config").toObject().value(key).toObject();
    }

    // The tick that follows a configuration asks for the server's condition
    // jobs; only then are their replies read.
    void askForConditionJobs()
    {
        worker().tick();
        ASSERT_TRUE(worker().conditionJobsRequested());
    }

    ScopedCoreApplication app;
    std::shared_ptr<SilentNet> net = std::make_shared<SilentNet>();
    ScopedSettings settings;
    TempDir data;
    std::shared_ptr<Common::ManualClock> clock;
    Common::ScopedClock scopedClock;
    AlertingWorker::Options options;
    BaseWorker::ManagerPtr manager;
    std::shared_ptr<RecordingScriptingWorker> scripting;
    std::unique_ptr<AlertingWorker> worker_;
};

} // namespace Corvanta::Test
