#include "qt-svclib/workers/monitoring/linux/memory_data.h"

#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QtGlobal>

#include <initializer_list>

namespace Corvanta::Collectors {

namespace {

QStringList columns(const QString& line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A byte count as the decimal integer it is (never an exponent or a fraction).
QString bytes(double value)
{
    return QString::asprintf("%.0f", value);
}

// 0-based column in a "Mem:" line of the first of `words` in the header; -1
// without such a header word.
int headerColumn(const QStringList& lines, std::initializer_list<const char*> words)
{
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("Mem:")) || line.startsWith(QLatin1String("Swap:")))
            continue;
        const QStringList header = columns(line);
        if (!header.contains(QLatin1String("total")))
            continue;
        // The header has no label column: "Mem:" comes in front of its first word.
        for (const char* word : words) {
            const int index = header.indexOf(QLatin1String(word));
            if (index >= 0)
                return index + 1;
        }
    }
    return -1;
}

// 0-based column of the cached figure: "buff/cache" (procps 3.3 and later)
// or "cached" (older layouts); column 7 without either.
int cachedColumn(const QStringList& lines)
{
    const int column = headerColumn(lines, {"buff/cache", "cached"});
    return column >= 0 ? column : 6;
}

// 0-based column of the memory available to programs without swapping (the
// kernel's MemAvailable, "available"); layouts without it have only "free".
int availableColumn(const QStringList& lines)
{
    const int column = headerColumn(lines, {"available"});
    return column >= 0 ? column : 3;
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
                                {QStringLiteral("capacity"), bytes(cols.at(1).toDouble())},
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
    const int available = availableColumn(lines);
    QJsonObject row{{QStringLiteral("tag"), QStringLiteral("_average_")}};
    for (const QString& line : lines) {
        const QStringList cols = columns(line);
        if (line.startsWith(QLatin1String("Mem:"))) {
            if (cols.size() < 7 || cached >= cols.size() || available >= cols.size()) {
                qCritical("Wrong cols count for memory collectMemoryPerfStatsData %d %s", static_cast<int>(cols.size()),
                          qUtf8Printable(cols.join(QLatin1Char(','))));
                continue;
            }
            const double total = cols.at(1).toDouble();
            const double used = cols.at(2).toDouble();
            const double cachedBytes = cols.at(cached).toDouble();
            row.insert(QStringLiteral("usedBytes"), cols.at(2));
            row.insert(QStringLiteral("availableBytes"), cols.at(available));
            row.insert(QStringLiteral("utilizationPercentage"),
                       QString::asprintf("%.0f", total > 0 ? used * 100.0 / total : 0.0));
            row.insert(QStringLiteral("cachedBytes"), bytes(cachedBytes));
            row.insert(QStringLiteral("capacity"), bytes(total));
            // These two are read by the server in fixed notation with twelve
            // decimals.
            row.insert(QStringLiteral("commitLimitBytes"), QString::asprintf("%.12f", total));
            row.insert(QStringLiteral("committedBytes"), QString::asprintf("%.12f", cachedBytes + used));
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
