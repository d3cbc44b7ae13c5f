#include "qt-svclib/workers/monitoring/linux/process_data.h"

#include "agent-common/scaled_numbers.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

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
    QList<QStringList> psLines;
    for (const QString& line : trimmedLines(psText))
        psLines.append(columns(line));
    return runningProcessRows(psLines, topSizes, withPriority);
}

RunningProcessList runningProcessRows(const QList<QStringList>& psLines,
                                      const QHash<QString, std::pair<QString, QString>>& topSizes, bool withPriority)
{
    RunningProcessList list;
    for (const QStringList& cols : psLines) {
        ++list.processCount;
        // pid nlwp %cpu %mem rss user ni args...: the command line comes last,
        // so blanks in it shift no column.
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
        QString rest = line.mid(cut).trimmed();
        QString fields[5];
        for (QString& field : fields) {
            const int cutAt = rest.indexOf(QLatin1Char(' ')) + 1;
            field = rest.left(cutAt).trimmed();
            rest = rest.mid(cutAt).trimmed();
        }
        const QString name = line.left(cut).trimmed();
        if (seen.contains(name))
            continue;
        seen.insert(name);
        rows.append(psListRow(name, fields, rest, logicalCores));
    }
    return rows;
}

QJsonObject psListRow(const QString& name, const QString (&fields)[5], const QString& command, double logicalCores)
{
    QJsonObject row;
    row.insert(QStringLiteral("processName"), name);
    row.insert(QStringLiteral("processId"), fields[0]);
    row.insert(QStringLiteral("parentPID"), fields[1]);
    row.insert(QStringLiteral("percentProcessorTime"), fields[2].toDouble() / logicalCores);
    const QString bytes = QString::number(Corvanta::Common::scaledNumber(fields[3], 1024).value_or(0));
    row.insert(QStringLiteral("workingSetSize"), bytes);
    row.insert(QStringLiteral("privateBytes"), bytes);
    row.insert(QStringLiteral("userName"), fields[4]);
    row.insert(QStringLiteral("executablePath"), command);
    addConstantFields(row);
    row.insert(QStringLiteral("shareableBytes"), QStringLiteral("0"));
    return row;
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

// The processor ticks of every process at the last direct top reading: top's
// %CPU is the share over the interval since its previous screen.
struct TopSample {
    std::mutex mutex;
    QHash<qint64, std::pair<std::uint64_t, std::uint64_t>> ticks; // pid -> (start ticks, cpu ticks)
    std::chrono::steady_clock::time_point time;
    bool valid = false;
};

TopSample& topSample()
{
    static TopSample sample;
    return sample;
}

// `top -b -n1 -o%CPU|%MEM` from /proc: processor share since the previous
// reading (over the life of the process at the first), resident size.
QJsonArray directTopProcesses(const QString& sortKey, int count)
{
    const ProcessTable table = readProcessTable();
    const auto now = std::chrono::steady_clock::now();
    QHash<qint64, std::pair<std::uint64_t, std::uint64_t>> ticks;
    ticks.reserve(table.processes.size());
    for (const ProcessFacts& p : table.processes)
        ticks.insert(p.pid, {p.startTicks, p.cpuTicks});

    QHash<qint64, std::pair<std::uint64_t, std::uint64_t>> previous;
    double interval = 0;
    {
        TopSample& sample = topSample();
        std::lock_guard<std::mutex> lock(sample.mutex);
        if (sample.valid) {
            previous = sample.ticks;
            interval = std::chrono::duration<double>(now - sample.time).count();
        }
        sample.ticks = ticks;
        sample.time = now;
        sample.valid = true;
    }

    struct Entry {
        const ProcessFacts* process;
        double cpu;
        std::uint64_t resident;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(table.processes.size()));
    for (const ProcessFacts& p : table.processes) {
        double cpu = table.percentCpuText(p).toDouble();
        const auto before = previous.constFind(p.pid);
        if (interval >= 0.1 && before != previous.cend() && before->first == p.startTicks &&
            p.cpuTicks >= before->second)
            cpu = static_cast<double>(p.cpuTicks - before->second) * 100.0 /
                  (static_cast<double>(table.ticksPerSecond) * interval);
        entries.push_back({&p, cpu, p.residentPages});
    }
    const bool byMemory = sortKey.compare(QLatin1String("mem"), Qt::CaseInsensitive) == 0;
    std::stable_sort(entries.begin(), entries.end(), [byMemory](const Entry& a, const Entry& b) {
        return byMemory ? a.resident > b.resident : a.cpu > b.cpu;
    });
    QJsonArray rows;
    for (const Entry& e : entries) {
        const QStringList commWords = e.process->comm.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const auto [name, path] = processNameAndPath(commWords.isEmpty() ? QString() : commWords.first());
        QJsonObject row;
        row.insert(QStringLiteral("processName"), name);
        row.insert(QStringLiteral("executablePath"), path);
        row.insert(QStringLiteral("processId"), QString::number(e.process->pid));
        row.insert(QStringLiteral("percentProcessorTime"), wholeText(e.cpu));
        row.insert(QStringLiteral("workingSetSize"),
                   QString::number(Corvanta::Common::scaledWithin(e.resident, static_cast<std::uint64_t>(table.pageKib) * 1024)
                                       .value_or(0)));
        rows.append(row);
        if (rows.size() == count)
            break;
    }
    return rows;
}

// `ps ax -o ucomm,pid,ppid,pcpu,rss,user,comm` from /proc: the first process of each name.
QJsonArray directPsProcessList(double logicalCores)
{
    const ProcessTable table = readProcessTable();
    QJsonArray rows;
    QSet<QString> seen;
    for (const ProcessFacts& p : table.processes) {
        if (seen.contains(p.comm))
            continue;
        seen.insert(p.comm);
        const QString fields[5] = {QString::number(p.pid), QString::number(p.ppid), table.percentCpuText(p),
                                   QString::number(p.residentPages * static_cast<std::uint64_t>(table.pageKib)),
                                   table.userText(p)};
        rows.append(psListRow(p.comm, fields, p.comm, logicalCores));
    }
    return rows;
}

} // namespace

std::atomic<int>& MonitoringWorkerPrivate::psTimeoutMs()
{
    return g_psTimeoutMs;
}

QJsonObject MonitoringWorkerPrivate::collectRunningProcessPerfStatsData(QJsonDocument& document,
                                                                         const QDateTime& monTime, int, bool,
                                                                         bool withPriority)
{
    RunningProcessList list;
    if (directSource()) {
        const ProcessTable table = readProcessTable();
        // No process at all means /proc could not be read, not that nothing runs.
        if (table.processes.isEmpty())
            return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
        list = runningProcessRows(psRunningColumns(table), topSizes(table), withPriority);
    } else {
        const CommandOutput ps = runTool(QStringLiteral("ps"), {QStringLiteral("-eo"),
                                                                QStringLiteral("pid,nlwp,%cpu,%mem,rss,user,ni,args"),
                                                                QStringLiteral("--no-header")});
        if (!ps.usable) {
            // Keep the last known list: an empty one would read as "nothing runs".
            return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
        }
        const CommandOutput top =
            runTool(QStringLiteral("top"), {QStringLiteral("-b"), QStringLiteral("-n1"), QStringLiteral("-oPID")});
        list = parseRunningProcesses(QString::fromUtf8(ps.text), QString::fromUtf8(top.text), withPriority);
    }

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
    if (directSource()) {
        double cores = numLogicalCores.load();
        if (cores < 1.0) {
            cores = 1.0;
            numLogicalCores.store(cores);
        }
        return QJsonObject{{QStringLiteral("items"), directPsProcessList(cores)}};
    }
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
    if (directSource())
        return QJsonObject{{QStringLiteral("items"), directTopProcesses(sortKey, count)}};
    const QStringList arguments{QStringLiteral("-b"), QStringLiteral("-n1"), QStringLiteral("-o%") + sortKey.toUpper()};
    VRLOG_DEBUG("PROCESS: {}", arguments.join(QLatin1Char('\n')));
    const QByteArray output = Utils::runCommand(QStringLiteral("top"), arguments);
    return QJsonObject{{QStringLiteral("items"), parseTopProcesses(QString::fromUtf8(output), count)}};
}
