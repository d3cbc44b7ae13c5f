// The partition table as `parted -s DEV unit B print` prints it, read the way
// the disk-partition data set reads it: the partitions of the block-device
// listing, each completed from its disk's table (column positions taken from
// the header line, values cut at them).
//
// Input: the parted output; optionally the lsblk listing first, separated by a
// line "--8<--". Without a listing, every "Disk /dev/X:" line names a disk and
// every row number of the table a partition of it.

#include "fuzz_support.h"

#include "qt-svclib/parsers/linuxcommands/parted_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

using namespace Corvanta::Collectors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const std::vector<std::string> parts = Corvanta::Fuzz::splitParts(Corvanta::Fuzz::bytesText(data, size));
    const QString parted = QString::fromStdString(parts.back());

    if (parts.size() > 1) {
        const QJsonArray candidates = diskPartitionCandidates(QString::fromStdString(parts.front()));
        for (const QJsonValue& value : candidates) {
            QJsonObject row = value.toObject();
            const QString disk = row.take(QStringLiteral("_disk")).toString();
            (void)addPartedDetails(row, disk, parted);
        }
        return 0;
    }

    // The parser on its own, and one lookup per disk and row number.
    QList<PartedColumn> columns;
    QStringList disks;
    QSet<QString> numbers;
    for (const QString& line : parted.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() > 1 && fields.first() == QLatin1String("Disk"))
            disks << fields.at(1).section(QLatin1Char(':'), 0, 0).remove(QStringLiteral("/dev/"));
        if (PartedOutputParser::isHeaderLine(line)) {
            columns = PartedOutputParser::parseHeader(line);
            continue;
        }
        const PartedOutputParser::Row row = PartedOutputParser::parseRow(columns, line);
        (void)PartedOutputParser::getStartOffset(row);
        (void)PartedOutputParser::isPrimary(row);
        (void)PartedOutputParser::isBootable(row);
        if (!fields.isEmpty() && numbers.size() < 64)
            numbers.insert(fields.first());
    }
    for (const QString& disk : disks.mid(0, 8)) {
        for (const QString& number : numbers)
            (void)addPartedDetails(QJsonObject{{QStringLiteral("name"), disk + number}}, disk, parted);
    }
    return 0;
}
