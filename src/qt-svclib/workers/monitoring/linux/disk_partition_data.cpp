// Disk partitions ("diskPartition"): the volume listing's partitions under
// each disk, with number, offset, type and boot flag from the disk's
// partition table as parted prints it.

#include "logging/vr_log.h"
#include "qt-svclib/parsers/linuxcommands/parted_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QHash>
#include <QSet>

namespace Corvanta::Collectors {

QJsonArray diskPartitionCandidates(const QString& lsblkText)
{
    static const QSet<QString> partitionTypes{QStringLiteral("part"),  QStringLiteral("lvm"),   QStringLiteral("raid0"),
                                              QStringLiteral("raid1"), QStringLiteral("raid4"), QStringLiteral("raid5"),
                                              QStringLiteral("raid6"), QStringLiteral("raid10")};
    const QList<LsblkRow> lines = parseLsblk(lsblkText);
    QJsonArray rows;
    int diskIndex = 0;
    for (const LsblkRow& disk : lines) {
        if (disk.size() < 2 || disk.value("TYPE", 1) != QLatin1String("disk"))
            continue;
        const QString diskName = disk.value("KNAME", 2);
        for (const LsblkRow& line : lines) {
            if (line.size() < 3 || !partitionTypes.contains(line.value("TYPE", 1)))
                continue;
            const QString name = line.value("KNAME", 2);
            if (diskName.isEmpty() || !name.startsWith(diskName))
                continue;
            rows.append(QJsonObject{{QStringLiteral("name"), name},
                                    {QStringLiteral("diskIndex"), QString::number(diskIndex)},
                                    {QStringLiteral("size"), sizeText(line.value("SIZE", 3).toDouble())},
                                    {QStringLiteral("_disk"), diskName}});
        }
        ++diskIndex;
    }
    return rows;
}

QJsonObject addPartedDetails(QJsonObject row, const QString& diskName, const QString& partedOutput)
{
    QString devicePath = diskName;
    if (!devicePath.contains(QLatin1String("/dev/")))
        devicePath.prepend(QStringLiteral("/dev/"));
    const QString number = partitionNumberText(row.value(QStringLiteral("name")).toString(), diskName);
    bool isNumber = false;
    number.toInt(&isNumber);
    if (!isNumber) {
        VRLOG_ERROR("Error recognizing partition number, index detected as not a number: {}", number);
        return row;
    }
    bool diskMatched = false;
    QList<PartedColumn> columns;
    for (const QString& line : partedOutput.split(QLatin1Char('\n'))) {
        if (line.isEmpty() || line.startsWith(QLatin1String("Model:")) || line.startsWith(QLatin1String("Sector size")) ||
            line.startsWith(QLatin1String("Partition Table")) || line.startsWith(QLatin1String("Disk Flags")))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        if (fields.first() == QLatin1String("Disk")) {
            const QString device = fields.size() > 1 ? fields.at(1).section(QLatin1Char(':'), 0, 0) : QString();
            diskMatched = !device.isEmpty() && device == devicePath;
            continue;
        }
        if (PartedOutputParser::isHeaderLine(line))
            columns = PartedOutputParser::parseHeader(line);
        if (diskMatched && !columns.isEmpty() && fields.first() == number) {
            const PartedOutputParser::Row parsed = PartedOutputParser::parseRow(columns, line);
            row.insert(QStringLiteral("partitionIndex"), number);
            row.insert(QStringLiteral("startingOffset"), PartedOutputParser::getStartOffset(parsed));
            row.insert(QStringLiteral("primaryPartition"),
                       PartedOutputParser::isPrimary(parsed) ? QStringLiteral("true") : QStringLiteral("false"));
            row.insert(QStringLiteral("bootable"),
                       PartedOutputParser::isBootable(parsed) ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        }
    }
    return row;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::collectDiskPartitionData(QJsonDocument& document, const QDateTime& monTime)
{
    const std::optional<QString> listing = volumeListing();
    if (!listing)
        return;
    QJsonArray rows;
    // One parted run per disk, shared by its partitions.
    QHash<QString, QString> tables;
    const QJsonArray candidates = diskPartitionCandidates(*listing);
    // Direct source: a disk's table is read again only when its partitions
    // (names and sizes) changed.
    QHash<QString, QString> layouts;
    for (const QJsonValue& value : candidates) {
        const QJsonObject row = value.toObject();
        QString& layout = layouts[row.value(QStringLiteral("_disk")).toString()];
        layout += row.value(QStringLiteral("name")).toString() + QLatin1Char('=') +
                  row.value(QStringLiteral("size")).toString() + QLatin1Char(';');
    }
    for (const QJsonValue& value : candidates) {
        QJsonObject row = value.toObject();
        const QString diskName = row.take(QStringLiteral("_disk")).toString();
        if (partedPath.isEmpty()) {
            VRLOG_INFO("Parted not present on system.");
            continue;
        }
        QString devicePath = diskName;
        if (!devicePath.contains(QLatin1String("/dev/")))
            devicePath.prepend(QStringLiteral("/dev/"));
        if (!tables.contains(devicePath)) {
            const QString layout = layouts.value(diskName);
            const auto known = partedTables_.constFind(devicePath);
            if (directSource() && known != partedTables_.cend() && known->first == layout) {
                tables.insert(devicePath, known->second);
            } else {
                const QString table = QString::fromUtf8(executeCommand(
                    partedPath, {QStringLiteral("-s"), devicePath, QStringLiteral("unit"), QStringLiteral("B"),
                                 QStringLiteral("print")}));
                tables.insert(devicePath, table);
                if (directSource())
                    partedTables_.insert(devicePath, {layout, table});
            }
        }
        row = addPartedDetails(row, diskName, tables.value(devicePath));
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        rows.append(row);
    }
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("diskPartition"), monTime, rows);
}
