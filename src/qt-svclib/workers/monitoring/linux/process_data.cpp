#include "qt-svclib/workers/monitoring/linux/process_data.h"

#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtGlobal>

#include <cmath>

namespace Corvanta::Collectors {

namespace {

// Kibibytes of a figure, exact for whole numbers.
std::optional<long double> kibibytes(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+)(?:[.,]([0-9]+))?([kKmMgGtTpPeE]?)$"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    long double value = m.captured(1).toLongLong();
    if (!m.captured(2).isEmpty())
        value += QStringLiteral("0.%1").arg(m.captured(2)).toDouble();
    const QString unit = m.captured(3).toLower();
    const int steps = unit.isEmpty() || unit == QLatin1String("k") ? 0 : QStringLiteral("mgtpe").indexOf(unit) + 1;
    for (int i = 0; i < steps; ++i)
        value *= 1024.0L;
    return value;
}

QString wholeText(double value)
{
    return QString::number(value, 'f', 0);
}

QStringList columns(const QString& line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void addConstantFields(QJsonObject& row)
{
    for (const char* zero : {"commitBytes", "elapsedTime", "handleCount", "ioReadBytesPerSec", "ioReadOperationsPerSec",
                             "ioWriteBytesPerSec", "ioWriteOperationsPerSec", "pageFaultsPerSec"})
        row.insert(QLatin1String(zero), QStringLiteral("0"));
    row.insert(QStringLiteral("creationDate"), QString());
    row.insert(QStringLiteral("description"), QString());
}

} // namespace

QString kibToBytesText(const QString& value, const QString& subtrahend)
{
    const auto kib = kibibytes(value);
    if (!kib)
        return QStringLiteral("0");
    long double result = *kib;
    if (!subtrahend.isEmpty()) {
        if (const auto less = kibibytes(subtrahend))
            result -= *less;
    }
    if (result < 0)
        result = 0;
    return QString::number(static_cast<qint64>(std::llround(static_cast<double>(result * 1024.0L))));
}

std::pair<QString, QString> processNameAndPath(const QString& word)
{
    if (word.startsWith(QLatin1Char('[')) && word.endsWith(QLatin1Char(']')))
        return {QString(word).remove(QLatin1Char('[')).remove(QLatin1Char(']')), QStringLiteral("[*]")};
    if (word.startsWith(QLatin1Char('(')) && word.endsWith(QLatin1Char(')')))
        return {QString(word).remove(QLatin1Char('(')).remove(QLatin1Char(')')), QStringLiteral("(*)")};
    if (!word.contains(QLatin1Char('/')))
        return {word, QStringLiteral("-")};
    return {word.split(QLatin1Char('/')).last().trimmed(), word};
}

RunningProcessList parseRunningProcesses(const QString& psText, const QString& topText, bool withPriority)
{
    // RES and SHR by process id; a process that ended between the two runs
    // simply has no pair.
    QHash<QString, std::pair<QString, QString>> topSizes;
    for (const QString& line : trimmedLines(topText)) {
        const QStringList cols = columns(line);
        if (cols.size() >= 7 && !cols.first().isEmpty() && cols.first().at(0).isDigit())
            topSizes.insert(cols.first(), {cols.at(5), cols.at(6)});
    }

    RunningProcessList list;
    for (const QString& line : trimmedLines(psText)) {
        ++list.processCount;
        // pid nlwp %cpu %mem rss user ni args...: the command line comes last,
        // so blanks in it shift no column.
        const QStringList cols = columns(line);
        if (cols.size() < 8) {
            qCritical("Wrong cols count for collectMemoryPerfStatsData %d %s", static_cast<int>(cols.size()),
                      qUtf8Printable(cols.join(QLatin1Char(','))));
            continue;
        }
        const auto [name, path] = processNameAndPath(cols.at(7));
        QJsonObject row;
        row.insert(QStringLiteral("processName"), name);
        row.insert(QStringLiteral("executablePath"), path);
        row.insert(QStringLiteral("processId"), cols.at(0));
        row.insert(QStringLiteral("threadCount"), cols.at(1));
        row.insert(QStringLiteral("percentProcessorTime"), wholeText(cols.at(2).toDouble()));
        const QString workingSet = kibToBytesText(cols.at(4), QString());
        row.insert(QStringLiteral("workingSetSize"), workingSet);
        const auto pair = topSizes.constFind(cols.at(0));
        row.insert(QStringLiteral("privateBytes"),
                   pair == topSizes.cend() ? workingSet : kibToBytesText(pair->first, pair->second));
        row.insert(QStringLiteral("userName"), cols.at(5));
        if (withPriority)
            row.insert(QStringLiteral("priority"), cols.at(6).toInt());
        row.insert(QStringLiteral("percentUserTime"), QString());
        addConstantFields(row);
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        list.threadCount += cols.at(1).toLongLong();
        list.rows.append(row);
    }
    return list;
}

QJsonArray parsePsProcessList(const QString& text, double logicalCores)
{
    QJsonArray rows;
    QSet<QString> seen;
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool started = false;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        if (line.contains(QLatin1String("COMMAND"))) {
            if (i + 1 >= lines.size())
                break;
            line = lines.at(++i).trimmed();
        } else if (!started) {
            continue;
        }
        started = true;

        // The name column is padded to 16 characters and may hold blanks.
        const int lastBlank = line.left(17).lastIndexOf(QLatin1Char(' '));
        const int cut = lastBlank + 1;
        QJsonObject row;
        row.insert(QStringLiteral("processName"), line.left(cut).trimmed());
        QString rest = line.mid(cut).trimmed();
        QString fields[5];
        for (QString& field : fields) {
            const int cutAt = rest.indexOf(QLatin1Char(' ')) + 1;
            field = rest.left(cutAt).trimmed();
            rest = rest.mid(cutAt).trimmed();
        }
        row.insert(QStringLiteral("processId"), fields[0]);
        row.insert(QStringLiteral("parentPID"), fields[1]);
        row.insert(QStringLiteral("percentProcessorTime"), fields[2].toDouble() / logicalCores);
        const QString bytes = QString::number(fields[3].toLongLong() * 1024);
        row.insert(QStringLiteral("workingSetSize"), bytes);
        row.insert(QStringLiteral("privateBytes"), bytes);
        row.insert(QStringLiteral("userName"), fields[4]);
        row.insert(QStringLiteral("executablePath"), rest);
        addConstantFields(row);
        row.insert(QStringLiteral("shareableBytes"), QStringLiteral("0"));

        const QString name = row.value(QStringLiteral("processName")).toString();
        if (seen.contains(name))
            continue;
        seen.insert(name);
        rows.append(row);
    }
    return rows;
}

QJsonArray parseTopProcesses(const QString& text, int count)
{
    QJsonArray rows;
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool started = false;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        if (!started) {
            if (!line.contains(QLatin1String("COMMAND")))
                continue;
            if (i + 1 >= lines.size())
                break;
            line = lines.at(++i).trimmed();
            started = true;
        }
        // PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND
        const QStringList cols = columns(line);
        if (cols.size() < 12)
            continue;
        const auto [name, path] = processNameAndPath(cols.at(11));
        QJsonObject row;
        row.insert(QStringLiteral("processName"), name);
        row.insert(QStringLiteral("executablePath"), path);
        row.insert(QStringLiteral("processId"), cols.at(0));
        row.insert(QStringLiteral("percentProcessorTime"), wholeText(QString(cols.at(8)).replace(',', '.').toDouble()));
        row.insert(QStringLiteral("workingSetSize"), kibToBytesText(cols.at(5), QString()));
        rows.append(row);
        if (rows.size() == count)
            break;
    }
    return rows;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

namespace {

std::atomic<int> g_psTimeoutMs{5000};

} // namespace

std::atomic<int>& MonitoringWorkerPrivate::psTimeoutMs()
{
    return g_psTimeoutMs;
}

QJsonObject MonitoringWorkerPrivate::collectRunningProcessPerfStatsData(QJsonDocument& document,
                                                                         const QDateTime& monTime, int, bool,
                                                                         bool withPriority)
{
    const CommandOutput ps =
        runTool(QStringLiteral("ps"),
                {QStringLiteral("-eo"), QStringLiteral("pid,nlwp,%cpu,%mem,rss,user,ni,args"), QStringLiteral("--no-header")});
    if (!ps.usable) {
        // Keep the last known list: an empty one would read as "nothing runs".
        return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
    }
    const CommandOutput top =
        runTool(QStringLiteral("top"), {QStringLiteral("-b"), QStringLiteral("-n1"), QStringLiteral("-oPID")});
    const RunningProcessList list =
        parseRunningProcesses(QString::fromUtf8(ps.text), QString::fromUtf8(top.text), withPriority);

    const QJsonObject independent{{QStringLiteral("totalHandleCount"), 0},
                                  {QStringLiteral("totalProcessCount"), list.processCount},
                                  {QStringLiteral("totalThreadCount"), QString::number(list.threadCount)}};
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("linuxRunningProcess"), monTime, list.rows,
                                               {{QStringLiteral("independentData"), independent}});
    if (worker != nullptr)
        worker->setRunningProcesses(list.rows);
    return QJsonObject{{QStringLiteral("items"), list.rows}};
}

QJsonObject MonitoringWorkerPrivate::collectRunningProcessFromPs()
{
    const int timeoutMs = psTimeoutMs().load();
    const QByteArray output = Utils::runCommand(
        QStringLiteral("ps"), {QStringLiteral("ax"), QStringLiteral("-o"), QStringLiteral("ucomm,pid,ppid,pcpu,rss,user,comm")},
        timeoutMs, nullptr, true, nullptr);
    if (output.isEmpty()) {
        int next = psTimeoutMs().load() + 2000;
        if (next >= 15000) {
            psTimeoutMs().store(15000);
            qCritical("FAILED TO RUN PS within a 15 second window. Unable to obtain process data on this machine.");
            return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
        }
        psTimeoutMs().store(next);
        return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
    }
    double cores = numLogicalCores.load();
    if (cores < 1.0) {
        cores = 1.0;
        numLogicalCores.store(cores);
    }
    return QJsonObject{{QStringLiteral("items"), parsePsProcessList(QString::fromUtf8(output), cores)}};
}

QJsonObject MonitoringWorkerPrivate::collectTopProcesses(const QString& sortKey, int count)
{
    const QStringList arguments{QStringLiteral("-b"), QStringLiteral("-n1"), QStringLiteral("-o%") + sortKey.toUpper()};
    VRLOG_DEBUG("PROCESS: {}", arguments.join(QLatin1Char('\n')));
    const QByteArray output = Utils::runCommand(QStringLiteral("top"), arguments);
    return QJsonObject{{QStringLiteral("items"), parseTopProcesses(QString::fromUtf8(output), count)}};
}
