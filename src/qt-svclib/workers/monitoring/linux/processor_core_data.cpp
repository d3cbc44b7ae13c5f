// Processor load ("processorCore"): one row with the utilisation of all
// processors over one refresh interval of top.

#include "qt-svclib/parsers/linuxcommands/top_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::sampleProcessorTimes()
{
    const CpuTimes now = parseProcStatCpu(readHostFile("/proc/stat").value_or(QString()));
    if (!now.valid)
        return;
    cpuIdleTicks_ = now.idle;
    cpuTotalTicks_ = now.total;
    cpuSampled_ = true;
}

void MonitoringWorkerPrivate::collectProcessorCorePerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    if (directSource()) {
        // The load since the previous reading (the previous pass, or the
        // worker's start): no wait in this thread. Without a previous reading
        // or a tick in between there is no row.
        const CpuTimes before{cpuIdleTicks_, cpuTotalTicks_, cpuSampled_};
        const CpuTimes now = parseProcStatCpu(readHostFile("/proc/stat").value_or(QString()));
        if (now.valid) {
            cpuIdleTicks_ = now.idle;
            cpuTotalTicks_ = now.total;
            cpuSampled_ = true;
        }
        const std::optional<double> busy = busyPercentBetween(before, now);
        if (!busy)
            return;
        const QJsonObject row{{QStringLiteral("utilizationPercentage"), QString::number(*busy, 'f', 0)},
                              {QStringLiteral("deviceId"), QStringLiteral("_average_")}};
        MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("processorCore"), monTime, QJsonArray{row});
        return;
    }
    const QByteArray output = executeCommand(QStringLiteral("top"), {QStringLiteral("-b"), QStringLiteral("-n2")});
    const auto [ok, idle] = TopOutputParser::parseCpuLines(output.split('\n'), 2);
    // Without a reading there is no row: an idle "0" would be a measurement.
    if (!ok)
        return;
    const QJsonObject row{{QStringLiteral("utilizationPercentage"), QString::number(100.0 - idle, 'f', 0)},
                          {QStringLiteral("deviceId"), QStringLiteral("_average_")}};
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("processorCore"), monTime, QJsonArray{row});
}
