#include "qt-svclib/workers/monitoring/linux/computer_system_data.h"

#include "agent-common/globals.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QLocale>
#include <QTimeZone>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>

namespace Corvanta::Collectors {

std::optional<std::int64_t> memTotalBytes(const QString& meminfoText)
{
    for (const QString& line : meminfoText.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("MemTotal:")))
            continue;
        const QStringList parts = line.mid(9).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            return std::nullopt;
        bool ok = false;
        const qint64 kib = parts.first().toLongLong(&ok);
        if (!ok || kib < 0 || kib > (std::numeric_limits<std::int64_t>::max() / 1024))
            return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

QString biosVersionText(const QString& dmidecodeOutput)
{
    const QString version = dmidecodeOutput.trimmed();
    return version.isEmpty() || version.contains(QLatin1Char('\r')) ? QStringLiteral("1") : version;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

QDateTime MonitoringWorkerPrivate::parseDateText(const QString& text)
{
    static const char* const layouts[] = {"MM/dd/yyyy", "dd/MM/yyyy", "dd.MM.yyyy",   "MM dd yyyy", "dd MM yyyy",
                                          "MM-dd-yyyy", "dd-MM-yyyy", "MMM, dd yyyy", "d MMM yyyy"};
    for (const char* layout : layouts) {
        const QString format = QLatin1String(layout);
        QDateTime parsed = QLocale().toDateTime(text, format);
        if (!parsed.isValid() && format.contains(QLatin1String("MMM")))
            parsed = QLocale::c().toDateTime(text, format);
        if (parsed.isValid()) {
            parsed.setTimeSpec(Qt::UTC);
            return parsed;
        }
    }
    return {};
}

std::int64_t MonitoringWorkerPrivate::collectTotalSystemMemory()
{
    const auto bytes = memTotalBytes(readHostFile("/proc/meminfo").value_or(QString()));
    if (!bytes) {
        qCritical("ERROR reading MemTotal of /proc/meminfo");
        return 0;
    }
    return *bytes;
}

void MonitoringWorkerPrivate::collectComputerSystemData(QJsonDocument& document, const QDateTime& monTime)
{
    QJsonObject row;
    row.insert(QStringLiteral("currentTimeZone"), QString::fromLatin1(QTimeZone::systemTimeZoneId()));

    // The kernel's host name is what `hostname` prints.
    QString hostName = readHostFile("/proc/sys/kernel/hostname", 4096).value_or(QString());
    if (hostName.isEmpty())
        hostName = QString::fromUtf8(Utils::runCommand(QStringLiteral("hostname"), {}));
    row.insert(QStringLiteral("dnsHostName"), hostName.remove(QLatin1Char('\n')));

    const Globals* globals = Globals::GetInstance();
    if (globals != nullptr && globals->isRunningAsRoot()) {
        const QString vendor = dmidecodeValue(QStringLiteral("bios-vendor")).trimmed();
        row.insert(QStringLiteral("biosManufacturer"), vendor);
        row.insert(QStringLiteral("manufacturer"), vendor);
        const QDateTime biosDate = parseDateText(readBiosDate());
        row.insert(QStringLiteral("biosReleaseDate"),
                   biosDate.isValid() ? biosDate.toString(Qt::ISODate) : QString());
        row.insert(QStringLiteral("serialNumber"), dmidecodeValue(QStringLiteral("system-serial-number")).trimmed());
        row.insert(QStringLiteral("model"), dmidecodeValue(QStringLiteral("system-product-name")).trimmed());
        // The chassis does not change under a running process (direct source: asked once).
        if (!directSource() || !chassisType_)
            chassisType_ = Utils::getChassisType();
        row.insert(QStringLiteral("chassisType"), *chassisType_);
        row.insert(QStringLiteral("smbiosBIOSVersion"), biosVersionText(dmidecodeValue(QStringLiteral("bios-version"))));
        row.insert(QStringLiteral("productNumber"), dmidecodeValue(QStringLiteral("system-sku-number")).trimmed());
    } else {
        row.insert(QStringLiteral("biosManufacturer"), QString());
        row.insert(QStringLiteral("biosReleaseDate"), QString());
        row.insert(QStringLiteral("serialNumber"), QStringLiteral("0"));
        row.insert(QStringLiteral("model"), QString());
        row.insert(QStringLiteral("chassisType"), QStringLiteral("UNKNOWN"));
        row.insert(QStringLiteral("smbiosBIOSVersion"), QStringLiteral("1"));
        row.insert(QStringLiteral("productNumber"), QString());
    }

    for (const char* empty : {"description", "biosDescription", "biosSerialNumber", "systemType", "domain", "domainRole"})
        row.insert(QLatin1String(empty), QString());
    row.insert(QStringLiteral("totalPhysicalMemory"), QString::number(collectTotalSystemMemory()));
    row.insert(QStringLiteral("biosName"), QStringLiteral("BIOS"));
    row.insert(QStringLiteral("numberOfProcessors"), QStringLiteral("1"));
    row.insert(QStringLiteral("partOfDomain"), QStringLiteral("false"));
    row.insert(QStringLiteral("primaryOwnerName"), QStringLiteral("root"));
    row.insert(QStringLiteral("roles"), QStringLiteral("Linux Server"));
    row.insert(QStringLiteral("virtualMachine"), QStringLiteral("false"));
    row.insert(QStringLiteral("daylightInEffect"), QStringLiteral("false"));
    row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));

    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("computerSystem"), monTime, row);
}
