// Cost of one live tick's own work with a busy machine's lists: 1,000
// processes and 300 services read from data-set items, compared with the
// previous reading (a tenth of the processes changed, a few started and
// ended) and the live message packed as MessagePack. The data-set collection
// itself is the monitoring worker's and not counted.
//
// Usage: build/bench/live_tick_bench [--ticks 200] [--full-items]
// Prints the median and the worst tick in milliseconds of processor time; exits 1 when the
// median exceeds 5 ms.

#include "agent-common/msgpack/qt_msgpack.h"
#include "qt-svclib/workers/livetaskmanager/live_data_compare.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The thread's own processor time in nanoseconds: other load on the machine
// does not count.
double cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// With fullItems, each item also carries the fields of the monitoring
// worker's process rows that the live view does not read.
QJsonObject processItems(int tick, bool fullItems)
{
    QJsonArray items;
    for (int i = 0; i < 1000; ++i) {
        const int pid = 100 + i + (i < 5 ? tick * 1000 : 0); // five processes replaced every tick
        const bool busy = (i + tick) % 10 == 0;
        QJsonObject item{{"processId", QString::number(pid)},
                                 {"processName", QStringLiteral("process-%1").arg(i)},
                                 {"executablePath", QStringLiteral("/usr/lib/app/bin/process-%1").arg(i)},
                                 {"userName", "root"},
                                 {"description", "a process of the benchmark"},
                                 {"threadCount", QString::number(1 + i % 8)},
                                 {"percentProcessorTime", QString::number(busy ? 0.5 * tick : 0.0)},
                                 {"workingSetSize", QString::number(4096 * (i + (busy ? tick : 0)))},
                                 {"privateBytes", QString::number(8192 * i)},
                                 {"priority", i % 20}};
        if (fullItems) {
            for (const char* zero : {"commitBytes", "elapsedTime", "handleCount", "ioReadBytesPerSec",
                                     "ioReadOperationsPerSec", "ioWriteBytesPerSec", "ioWriteOperationsPerSec",
                                     "pageFaultsPerSec"})
                item.insert(QLatin1String(zero), QStringLiteral("0"));
            item.insert(QStringLiteral("creationDate"), QString());
            item.insert(QStringLiteral("percentUserTime"), QString());
            item.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        }
        items.append(item);
    }
    return {{"items", items}};
}

QJsonObject serviceItems(int tick)
{
    QJsonArray items;
    for (int i = 0; i < 300; ++i)
        items.append(QJsonObject{{"name", QStringLiteral("unit-%1.service").arg(i)},
                                 {"displayName", QStringLiteral("Unit %1").arg(i)},
                                 {"state", (i == tick % 300) ? "stopped" : "running"},
                                 {"startMode", "enabled"},
                                 {"startUserName", "root"},
                                 {"description", "a unit of the benchmark"}});
    return {{"items", items}};
}

} // namespace

int main(int argc, char** argv)
{
    int ticks = 200;
    bool fullItems = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ticks") == 0 && i + 1 < argc)
            ticks = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--full-items") == 0)
            fullItems = true;
    }

    // The items as the monitoring worker would hand them over, made up front.
    std::vector<QJsonObject> processes, services;
    for (int t = 0; t <= ticks; ++t) {
        processes.push_back(processItems(t, fullItems));
        services.push_back(serviceItems(t));
    }

    LiveProcessMap previousProcesses;
    LiveServiceMap previousServices;
    std::vector<double> costs, reads, compares;
    std::size_t bytes = 0;
    for (int t = 0; t <= ticks; ++t) {
        const auto start = cpuNow();
        LiveProcessMap freshProcesses;
        readProcessItems(processes[t].value("items").toArray(), freshProcesses);
        LiveServiceMap freshServices;
        readServiceItems(services[t].value("items").toArray(), freshServices);
        const auto read = cpuNow();
        QJsonObject process, service;
        compare_process_data(freshProcesses, previousProcesses, process);
        compare_service_data(freshServices, previousServices, service);
        const auto compared = cpuNow();
        const QJsonObject message{
            {"metadata", QJsonObject{{"sequence", QString::number(t + 1)}, {"timeLeft", "117"},
                                     {"timestamp", "2026-12-17T01:02:03Z"}}},
            {"data", QJsonObject{{"cpu", QJsonObject()}, {"memory", QJsonObject()}, {"network", QJsonObject()},
                                 {"disk", QJsonObject()}, {"process", process}, {"service", service}}}};
        const QByteArray packed = Corvanta::Common::QtMsgPack::pack(message);
        const auto end = cpuNow();
        bytes = static_cast<std::size_t>(packed.size());
        if (t > 0) { // the first tick sends everything: the enable reply's share
            costs.push_back((end - start) / 1e6);
            reads.push_back((read - start) / 1e6);
            compares.push_back((compared - read) / 1e6);
        }
    }
    std::sort(costs.begin(), costs.end());
    std::sort(reads.begin(), reads.end());
    std::sort(compares.begin(), compares.end());
    const double median = costs[costs.size() / 2];
    std::printf("medians: reading items %.3f ms, comparing %.3f ms, the rest (message and packing)\n",
                reads[reads.size() / 2], compares[compares.size() / 2]);
    std::printf("live tick, 1000 processes + 300 services: median %.3f ms, worst %.3f ms over %zu ticks, "
                "last message %zu bytes\n",
                median, costs.back(), costs.size(), bytes);
    return median <= 5.0 ? 0 : 1;
}
