// Cost of one alerting evaluation pass over a large policy: 1,000 each of CPU,
// memory, process memory, service (daemon) and compound conditions, all met,
// so that every one of them asks for what its trigger needs (top processes,
// the process list, the service list, the package names). The live
// collections are the monitoring worker's own Linux collectors on this
// machine (/proc); the snapshots are built here. Prints the time of each pass
// (the evaluation and the condition processing of one tick) against the
// 15-second tick, and the process's memory. Writes only into a temporary
// folder.
//
// Usage: alerting_pass_bench [passes=5] [per kind=1000] 2>/dev/null
// (the conditions' own log lines go to standard error).

#include "qt-shared/utils.h"
#include "base/clock.h"
#include "qt-svclib/policy/conditions/daemon_state_condition_handler.h"
#include "qt-svclib/workers/alerting/alerting_evaluation.h"
#include "qt-svclib/workers/monitoring/monitoring_diff.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kCpu = "61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579";
constexpr const char* kMemory = "223bbcc1-83d4-48a0-8ae5-546573b61fea";
constexpr const char* kProcessMemory = "1c535cc5-1230-4858-9da4-42e34e3a6962";
constexpr const char* kDaemon = "43149a01-8f9f-4ffe-a652-12328002ef15";
constexpr const char* kCompound = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";
constexpr const char* kSoftware = "e3745938-a9c2-472c-a5a5-afa229624120";
constexpr int kTickMs = 15000;

long rssKb() { return static_cast<long>(Utils::residentMemoryBytes() / 1024); }

QJsonObject document(const QJsonObject& datasets)
{
    QJsonArray list;
    for (auto it = datasets.begin(); it != datasets.end(); ++it)
        list.append(QJsonObject{{"dataspecName", it.key()},
                                {"datapoints", QJsonArray{QJsonObject{{"data", it.value()}}}}});
    return QJsonObject{{"nodes", QJsonArray{QJsonObject{{"nodeId", "1"}, {"datasets", list}}}}};
}

// The monitoring worker's inputs: its lookups and live collectors, with
// snapshots made here.
class Inputs final : public Corvanta::Alerting::IMonitoringInputs {
public:
    explicit Inputs(MonitoringWorker& worker) : m_worker(worker)
    {
        QJsonArray daemons;
        for (int i = 0; i < 200; ++i)
            daemons.append(QJsonObject{{"name", QStringLiteral("service%1").arg(i)},
                                       {"state", i % 3 ? "running" : "stopped"},
                                       {"startMode", "enabled"}});
        m_last = document({{"linuxDaemon", daemons},
                           {"os", QJsonObject{{"name", "Debian GNU/Linux 12"}, {"lastBootTime", 1700000000000.0}}}});
        m_perf = document({{"processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}}},
                           {"memory", QJsonArray{QJsonObject{{"tag", "_average_"},
                                                             {"utilizationPercentage", "95"},
                                                             {"usedBytes", "15000000000"},
                                                             {"capacity", "16000000000"}}}}});
        for (int i = 0; i < 2000; ++i)
            m_packages.push_back("package" + std::to_string(i));
        m_packages.push_back("bash");
    }

    QJsonObject lastDocument() override { return m_last; }
    QJsonObject lastPerformanceDocument() override { return m_perf; }
    QJsonObject dataSemanticMap() override { return m_worker.getDataSemanticMap(); }
    // No list in the snapshot: the process conditions collect one live.
    QJsonArray runningProcesses() override { return {}; }
    QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataset, const QString& filter) override
    {
        return m_worker.findDataspecRows(document, dataset, filter);
    }
    QJsonObject collectDataspec(const QString& dataset, int value) override
    {
        ++liveCollections;
        return m_worker.collectDataspec(dataset, value);
    }
    QJsonObject collectTopProcesses(const QString& selector, int count) override
    {
        ++topCollections;
        return m_worker.collectTopProcesses(selector, count);
    }
    std::optional<std::vector<std::string>> installedSoftwareNames() override { return m_packages; }

    int liveCollections = 0;
    int topCollections = 0;

private:
    MonitoringWorker& m_worker;
    QJsonObject m_last;
    QJsonObject m_perf;
    std::vector<std::string> m_packages;
};

QJsonObject entry(const char* uid, const QJsonObject& parameters)
{
    return QJsonObject{{"conditionUid", uid}, {"conditionName", "bench"}, {"enabled", true}, {"parameters", parameters}};
}

QJsonObject policy(int perKind)
{
    QJsonObject config;
    const QJsonObject over90{{"operator", "GT"}, {"threshold", 90}, {"unit", "PERCENT"}};
    for (int i = 0; i < perKind; ++i) {
        config.insert(QStringLiteral("cpu%1").arg(i), entry(kCpu, over90));
        config.insert(QStringLiteral("mem%1").arg(i), entry(kMemory, over90));
        // This program's own process: one trigger per condition.
        QJsonObject process{{"operator", "GT"}, {"threshold", 0}, {"unit", "BYTES"},
                            {"include", QJsonArray{"alerting_pass_b*"}}};
        config.insert(QStringLiteral("proc%1").arg(i), entry(kProcessMemory, process));
        config.insert(QStringLiteral("daemon%1").arg(i),
                      entry(kDaemon, QJsonObject{{"include", QJsonArray{QStringLiteral("service%1").arg(i % 200)}},
                                                 {"state", "EXIST"}}));
        const QJsonObject software = entry(kSoftware, QJsonObject{{"include", QJsonArray{"bash"}}, {"match", "ALL"}});
        config.insert(QStringLiteral("compound%1").arg(i),
                      entry(kCompound, QJsonObject{{"match", "ANY"},
                                                   {"conditions", QJsonArray{QJsonObject{{"sw", software}}}}}));
    }
    return config;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int perKind = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    QTemporaryDir data;

    MonitoringWorker monitoring(nullptr, nullptr, nullptr, nullptr, 0);
    monitoring.readDataSemanticMap();
    auto inputs = std::make_shared<Inputs>(monitoring);

    AlertingWorker::Options options;
    options.clock = std::make_shared<Corvanta::Common::SystemClock>();
    options.dataPath = data.path();
    AlertingWorker worker(nullptr, options, kTickMs);
    Corvanta::Alerting::EvaluationSources sources;
    sources.monitoring = [inputs] { return inputs; };
    worker.setEvaluationSources(sources);
    const QJsonObject config = policy(perKind);
    worker.applyConditionConfig(QJsonDocument(QJsonObject{{"updateTime", "1700000000"}, {"config", config}}).toJson());
    auto daemons = std::make_shared<Corvanta::Conditions::DaemonStateConditionHandler>([inputs](const QString& name) {
        return inputs->findDataspecRows(inputs->lastDocument(), name, QString()).toArray();
    });
    worker.setConditionHandler(kDaemon, daemons);

    std::printf("%d conditions (%d of each kind), tick %d ms\n", config.size(), perKind, kTickMs);
    const long rssBefore = rssKb();
    double slowest = 0;
    double total = 0;
    for (int i = 0; i < passes; ++i) {
        inputs->liveCollections = 0;
        inputs->topCollections = 0;
        const auto start = std::chrono::steady_clock::now();
        worker.runEvaluationPassNow();
        const int jobs = worker.processConditions().size();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, ms);
        total += ms;
        std::printf("pass %d: %8.1f ms (%5.1f %% of the tick), %d jobs, %d top-process and %d process-list "
                    "collections\n",
                    i + 1, ms, 100.0 * ms / kTickMs, jobs, inputs->topCollections, inputs->liveCollections);
    }
    std::printf("mean %.1f ms, slowest %.1f ms per pass against %d ms; RSS %ld -> %ld kB\n", total / passes, slowest,
                kTickMs, rssBefore, rssKb());
    return 0;
}
