// Processor load ("processorCore"): one row with the utilisation of all
// processors over one refresh interval of top.

#include "qt-svclib/parsers/linuxcommands/top_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

void MonitoringWorkerPrivate::collectProcessorCorePerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    const QByteArray output = executeCommand(QStringLiteral("top"), {QStringLiteral("-b"), QStringLiteral("-n2")});
    const auto [ok, idle] = TopOutputParser::parseCpuLines(output.split('\n'), 2);
    // Without a reading there is no row: an idle "0" would be a measurement.
    if (!ok)
        return;
    const QJsonObject row{{QStringLiteral("utilizationPercentage"), QString::number(100.0 - idle, 'f', 0)},
                          {QStringLiteral("deviceId"), QStringLiteral("_average_")}};
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("processorCore"), monTime, QJsonArray{row});
}
