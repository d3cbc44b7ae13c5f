#pragma once
// The alerting worker's evaluation pass on a manual clock against a fake
// monitoring worker: snapshots are built row by row, data sets are picked
// from them by the monitoring worker's own lookup, and live collections
// answer from lists the test sets.

#include "qt-svclib/workers/alerting/alerting_evaluation.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/monitoring_diff.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace Corvanta::Test {

// A monitoring document of one node whose data sets each hold one datapoint.
class Snapshot {
public:
    Snapshot& set(const QString& dataset, const QJsonValue& data)
    {
        m_data.insert(dataset, data);
        return *this;
    }
    Snapshot& remove(const QString& dataset)
    {
        m_data.remove(dataset);
        return *this;
    }
    QJsonObject document() const
    {
        if (m_data.isEmpty())
            return {};
        QJsonArray datasets;
        for (auto it = m_data.begin(); it != m_data.end(); ++it)
            datasets.append(QJsonObject{{"dataspecName", it.key()},
                                        {"datapoints", QJsonArray{QJsonObject{{"data", it.value()}}}}});
        return QJsonObject{{"nodes", QJsonArray{QJsonObject{{"datasets", datasets}}}}};
    }

private:
    QJsonObject m_data;
};

class FakeMonitoring final : public Alerting::IMonitoringInputs {
public:
    Snapshot info;
    Snapshot perf;
    QJsonArray processes;
    QJsonArray liveProcesses; // what a live collection of processes finds
    QJsonArray top;           // top-process rows, cut to the count asked for
    std::vector<std::pair<QString, int>> topCalls;
    std::set<QString> failingDatasets; // looking these up throws

    QJsonObject semantic{
        {"datasets",
         QJsonObject{{"memory", QJsonObject{{"perfDataFilter", "utilizationPercentage="}}},
                     {"linuxRunningProcess", QJsonObject{{"perfDataFilter", "tag=_average_,capacity="}}},
                     {"networkInterface",
                      QJsonObject{{"perfDataFilter", "receiveBps="}, {"infoDataFilter", "interfaceName="}}},
                     {"diskVolume", QJsonObject{{"perfDataFilter", "volumeFullPercentage="}}},
                     {"battery", QJsonObject{{"perfDataFilter", "currentCapacity="}}}}}};

    QJsonObject lastDocument() override { return info.document(); }
    QJsonObject lastPerformanceDocument() override { return perf.document(); }
    QJsonObject dataSemanticMap() override { return semantic; }
    QJsonArray runningProcesses() override { return processes; }
    QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataset, const QString& filter) override
    {
        ++rowLookups[dataset];
        if (failingDatasets.count(dataset))
            throw std::runtime_error("broken data set " + dataset.toStdString());
        return Monitoring::findRows(document, dataset, filter);
    }
    QJsonObject collectDataspec(const QString& dataset, int) override
    {
        liveCalls.push_back(dataset);
        return liveProcesses.isEmpty() ? QJsonObject() : QJsonObject{{"items", liveProcesses}};
    }
    std::vector<QString> liveCalls;
    std::map<QString, int> rowLookups; // data set -> lookups
    QJsonObject collectTopProcesses(const QString& selector, int count) override
    {
        topCalls.emplace_back(selector, count);
        QJsonArray items;
        for (int i = 0; i < top.size() && i < count; ++i)
            items.append(top[i]);
        return QJsonObject{{"items", items}};
    }
};

class EvaluationTest : public ::testing::Test {
protected:
    static constexpr const char* Memory = "223bbcc1-83d4-48a0-8ae5-546573b61fea";
    static constexpr const char* Cpu = "61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579";
    static constexpr const char* NotEvaluated = "b979707b-b370-40bc-b3bf-d498953ed8a2";

    EvaluationTest()
    {
        clock = std::make_shared<Common::ManualClock>();
        options.clock = clock;
        options.dataPath = QString::fromStdString(data.path());
        monitoring = std::make_shared<FakeMonitoring>();
        sources.monitoring = [this]() -> std::shared_ptr<Alerting::IMonitoringInputs> {
            return monitoringRuns ? monitoring : nullptr;
        };
    }

    // A new worker holding `entries` as its configuration.
    void configure(const QJsonObject& entries)
    {
        worker = std::make_unique<AlertingWorker>(nullptr, options);
        worker->setEvaluationSources(sources);
        worker->applyConditionConfig(QJsonDocument(QJsonObject{{"config", entries}}).toJson());
    }
    void pass() { worker->runEvaluationPassNow(); }
    QJsonObject entry(const QString& key) const
    {
        return worker->conditionsConfig().value("config").toObject().value(key).toObject();
    }
    QJsonArray triggers(const QString& key) const { return entry(key).value("triggerInfo").toArray(); }
    // The tick time as the pass writes it.
    qint64 nowMs() const
    {
        const qint64 ms = clock->nowMs();
        return ms % 10000 == 0 ? ms + 1 : ms;
    }
    void advance(qint64 ms) { clock->advance(std::chrono::milliseconds(ms)); }

    ScopedCoreApplication app;
    TempDir data;
    std::shared_ptr<Common::ManualClock> clock;
    AlertingWorker::Options options;
    std::shared_ptr<FakeMonitoring> monitoring;
    bool monitoringRuns = true;
    Alerting::EvaluationSources sources;
    std::unique_ptr<AlertingWorker> worker;
};

inline QJsonObject params(const char* op, double threshold, const char* unit)
{
    return QJsonObject{{"operator", op}, {"threshold", threshold}, {"unit", unit}};
}

inline QJsonObject condition(const char* uid, const QJsonObject& parameters = {}, const QJsonObject& extra = {})
{
    QJsonObject c{{"conditionUid", uid}, {"conditionName", "cond"}, {"enabled", true}, {"parameters", parameters}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

} // namespace Corvanta::Test
