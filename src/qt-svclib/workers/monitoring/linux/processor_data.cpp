#include "qt-svclib/workers/monitoring/linux/processor_data.h"

#include "agent-common/scaled_numbers.h"
#include "qt-svclib/monitors/cache_size_units.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

namespace Corvanta::Collectors {

namespace {

QString hertzText(double value)
{
    return QString::number(value, 'g', 12);
}

int countValue(const QString& value)
{
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok ? n : 0;
}

} // namespace

qint64 cacheSizeBytes(const QString& value)
{
    const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return 0;
    const QStringList digits = words.first().split(Common::NonDigitRunPattern, Qt::SkipEmptyParts);
    if (digits.isEmpty())
        return 0;
    const QString unit = words.size() > 1 ? words.at(1) : QString();
    // Digits past the 64-bit range, or a product past it, are no size: the
    // value of a line that holds none.
    return Common::scaledNumber(digits.first(), Common::cacheSizeMultiplier(unit)).value_or(0);
}

LscpuSummary parseLscpu(const QString& text, int fallbackLogicalCores)
{
    QJsonObject row;
    int sockets = 1;
    int cores = 1;
    int cpus = -1;
    QString vendor, model, family, stepping;
    bool hasData = false;
    bool hasModelName = false;
    const bool hasMaxMhz = text.contains(QRegularExpression(QStringLiteral("(^|\n)\\s*CPU max MHz\\s*:")));

    for (const QString& line : trimmedLines(text)) {
        if (line.contains(QLatin1String("DESCRIPTION")) && line.startsWith(QLatin1String("UNIT")))
            continue;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString key = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (key.isEmpty() || value.isEmpty()) {
            // A section header ("Caches (sum of all):"). What follows the
            // vulnerability header is no processor data.
            if (line.contains(QLatin1String("Vulnerabilities:")))
                break;
            continue;
        }
        if (key == QLatin1String("Architecture")) {
            row.insert(QStringLiteral("architecture"), value);
            hasData = true;
        }
        if (key == QLatin1String("CPU MHz")) {
            const QString speed = hertzText(QString(value).remove(QLatin1Char('.')).toDouble() * 1000.0);
            row.insert(QStringLiteral("currentClockSpeed"), speed);
            if (!hasMaxMhz)
                row.insert(QStringLiteral("maxClockSpeed"), speed);
            hasData = true;
        }
        if (key == QLatin1String("CPU max MHz")) {
            const QString cleaned = QString(value).remove(QRegularExpression(QStringLiteral("\\.0+ ")));
            row.insert(QStringLiteral("maxClockSpeed"), hertzText(cleaned.toDouble() * 1000000.0));
            hasData = true;
        }
        if (key == QLatin1String("Model name")) {
            row.insert(QStringLiteral("name"), value);
            row.insert(QStringLiteral("deviceId"), value);
            hasModelName = true;
            hasData = true;
        }
        if (key.contains(QLatin1String("L1")) && !key.contains(QLatin1String("Vulnerability")) &&
            !key.contains(QLatin1String("tf"))) {
            row.insert(QStringLiteral("l1CacheSize"), QString::number(cacheSizeBytes(value)));
            hasData = true;
        }
        if (key.contains(QLatin1String("L2")) && !key.contains(QLatin1String("Vulnerability"))) {
            row.insert(QStringLiteral("l2CacheSize"), QString::number(cacheSizeBytes(value)));
            hasData = true;
        }
        if (key.contains(QLatin1String("L3")) && !key.contains(QLatin1String("Vulnerability"))) {
            row.insert(QStringLiteral("l3CacheSize"), QString::number(cacheSizeBytes(value)));
            hasData = true;
        }
        if (key == QLatin1String("CPU(s)"))
            cpus = countValue(value);
        if (key.contains(QLatin1String("Socket(s)")))
            sockets = countValue(value);
        if (key.contains(QLatin1String("Core(s)"))) {
            cores = countValue(value);
            hasData = true;
        }
        // Threads per core: the logical count is read whole from "CPU(s)".
        if (key.contains(QLatin1String("Thread(s)")))
            hasData = true;
        if (key.contains(QLatin1String("Vendor ID")))
            vendor = value;
        if (key.contains(QLatin1String("Model")))
            model = value;
        if (key.contains(QLatin1String("CPU family")))
            family = value;
        if (key.contains(QLatin1String("Stepping")))
            stepping = value;
    }

    LscpuSummary summary;
    if (!hasData)
        return summary;

    // All logical processors of the machine: threads per core times cores per
    // socket would count one socket only.
    const int logical = cpus > 0 ? cpus : fallbackLogicalCores;
    summary.logicalCores = logical;
    row.insert(QStringLiteral("numCores"), cores);
    row.insert(QStringLiteral("numLogicalCores"), logical);
    if (!hasModelName) {
        const QString name = QStringLiteral("vendor_id=%1/model=%2/cpu_family=%3/stepping=%4")
                                 .arg(vendor, model, family, stepping);
        row.insert(QStringLiteral("name"), name);
        row.insert(QStringLiteral("deviceId"), name);
    }
    const QString baseName = row.value(QStringLiteral("deviceId")).toString();
    row.insert(QStringLiteral("extClockFrequency"), QStringLiteral("0"));
    row.insert(QStringLiteral("processorId"), QString());
    row.insert(QStringLiteral("temperature"), QString());
    row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
    for (int socket = 0; socket == 0 || socket < sockets; ++socket) {
        const QString name = socket == 0 ? baseName : baseName + QStringLiteral("/socket=") + QString::number(socket);
        row.insert(QStringLiteral("name"), name);
        row.insert(QStringLiteral("deviceId"), name);
        summary.rows.append(row);
    }
    return summary;
}

} // namespace Corvanta::Collectors

void MonitoringWorkerPrivate::collectProcessorData(QJsonDocument& document, const QDateTime& monTime)
{
    // lscpu's summary changes only with the current clock speed; without
    // that line the first answer stands for the life of the process.
    QString output;
    if (Corvanta::Collectors::directSource() && lscpuOutput_) {
        output = *lscpuOutput_;
    } else {
        output = QString::fromUtf8(executeCommand(QStringLiteral("lscpu"), {}));
        static const QRegularExpression currentSpeed(QStringLiteral("(^|\n)\\s*CPU MHz\\s*:"));
        if (Corvanta::Collectors::directSource() && !output.trimmed().isEmpty() && !output.contains(currentSpeed))
            lscpuOutput_ = output;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const Corvanta::Collectors::LscpuSummary summary =
        Corvanta::Collectors::parseLscpu(output, online > 0 ? static_cast<int>(online) : 1);
    if (summary.rows.isEmpty())
        return;
    numLogicalCores.store(summary.logicalCores);
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("processor"), monTime, summary.rows);
}
