#include "qt-svclib/workers/monitoring/linux/memory_data.h"

#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QtGlobal>

namespace Corvanta::Collectors {

namespace {

QStringList columns(const QString& line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString general12(double value)
{
    return QString::asprintf("%.12G", value);
}

QString fixed12(double value)
{
    return QString::asprintf("%.12f", value);
}

// 0-based column of the cached figure in a "Mem:" line.
int cachedColumn(const QStringList& lines)
{
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("Mem:")) || line.startsWith(QLatin1String("Swap:")))
            continue;
        const QStringList header = columns(line);
        if (!header.contains(QLatin1String("total")))
            continue;
        // The header has no label column: "Mem:" comes in front of its first word.
        int index = header.indexOf(QLatin1String("buff/cache"));
        if (index < 0)
            index = header.indexOf(QLatin1String("cached"));
        if (index >= 0)
            return index + 1;
    }
    return 6;
}

} // namespace

QJsonArray parseFreeStatic(const QString& text)
{
    QJsonArray rows;
    for (const QString& line : trimmedLines(text)) {
        if (!line.startsWith(QLatin1String("Mem:")))
            continue;
        const QStringList cols = columns(line);
        if (cols.size() < 7)
            continue;
        rows.append(QJsonObject{{QStringLiteral("tag"), QStringLiteral("System")},
                                {QStringLiteral("capacity"), general12(cols.at(1).toDouble())},
                                {QStringLiteral("deviceLocator"), QStringLiteral("system")},
                                {QStringLiteral("manufacturer"), QString()},
                                {QStringLiteral("model"), QString()},
                                {QStringLiteral("partNumber"), QString()},
                                {QStringLiteral("serialNumber"), QString()},
                                {QStringLiteral("speedMHz"), QStringLiteral("0")},
                                {QStringLiteral("_action_"), QStringLiteral("insert")}});
    }
    return rows;
}

QJsonObject parseFreePerformance(const QString& text)
{
    const QStringList lines = trimmedLines(text);
    const int cached = cachedColumn(lines);
    QJsonObject row{{QStringLiteral("tag"), QStringLiteral("_average_")}};
    for (const QString& line : lines) {
        const QStringList cols = columns(line);
        if (line.startsWith(QLatin1String("Mem:"))) {
            if (cols.size() < 7 || cached >= cols.size()) {
                qCritical("Wrong cols count for memory collectMemoryPerfStatsData %d %s", static_cast<int>(cols.size()),
                          qUtf8Printable(cols.join(QLatin1Char(','))));
                continue;
            }
            const double total = cols.at(1).toDouble();
            const double used = cols.at(2).toDouble();
            const double cachedBytes = cols.at(cached).toDouble();
            row.insert(QStringLiteral("usedBytes"), cols.at(2));
            row.insert(QStringLiteral("availableBytes"), cols.at(3));
            row.insert(QStringLiteral("utilizationPercentage"),
                       QString::asprintf("%.0f", total > 0 ? used * 100.0 / total : 0.0));
            row.insert(QStringLiteral("cachedBytes"), QString::asprintf("%.6g", cachedBytes));
            row.insert(QStringLiteral("capacity"), general12(total));
            row.insert(QStringLiteral("commitLimitBytes"), fixed12(total));
            row.insert(QStringLiteral("committedBytes"), fixed12(cachedBytes + used));
            row.insert(QStringLiteral("hardwareReservedBytes"), QStringLiteral("0"));
        } else if (line.startsWith(QLatin1String("Swap:"))) {
            if (cols.size() < 4) {
                qCritical("Wrong cols count for swap collectMemoryPerfStatsData %d %s", static_cast<int>(cols.size()),
                          qUtf8Printable(cols.join(QLatin1Char(','))));
                continue;
            }
            row.insert(QStringLiteral("pagedPoolBytes"), cols.at(2));
            row.insert(QStringLiteral("nonpagedPoolBytes"), cols.at(3));
        }
    }
    return row;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

namespace {

// free -b, or its figures from /proc/meminfo.
CommandOutput freeOutput()
{
    if (!directSource())
        return runTool(QStringLiteral("free"), {QStringLiteral("-b")});
    CommandOutput out;
    const QString text = freeTextFromMeminfo(readHostFile("/proc/meminfo").value_or(QString()));
    out.text = text.toUtf8();
    out.usable = out.succeeded = !text.isEmpty();
    return out;
}

} // namespace

void MonitoringWorkerPrivate::collectMemoryData(QJsonDocument& document, const QDateTime& monTime)
{
    const CommandOutput free = freeOutput();
    if (!free.usable)
        return;
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("memory"), monTime,
                                               parseFreeStatic(QString::fromUtf8(free.text)));
}

void MonitoringWorkerPrivate::collectMemoryPerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    const CommandOutput free = freeOutput();
    if (!free.usable)
        return;
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("memory"), monTime,
                                               QJsonArray{parseFreePerformance(QString::fromUtf8(free.text))});
}
