// Disk volumes ("diskVolume"): mounted block devices from lsblk (static) and
// their fill level from df (performance).

#include "agent-common/scaled_numbers.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QtGlobal>

namespace Corvanta::Collectors {

namespace {

bool isKnownFileSystem(const QString& field)
{
    static const QStringList known =
        QStringLiteral("ext,ext2,ext3,ext4,hpfs,iso9660,JFS,minix,msdos,ncpfs,nfs,ntfs,proc,Reiserfs,smb,sysv,umsdos,"
                       "vfat,XFS,xiafs,Btrfs,Swap,NILFS,NSS,F2FS,JFFS,JFFS2")
            .toLower()
            .split(QLatin1Char(','));
    return known.contains(field.toLower());
}

} // namespace

bool isRemovableMount(const QString& mountPoint)
{
    return mountPoint.startsWith(QLatin1String("/media/")) || mountPoint.startsWith(QLatin1String("/run/media/"));
}

QJsonArray diskVolumeRows(const QString& lsblkText, const std::function<bool(const QString&)>& isHidden,
                          QStringList& names)
{
    names.clear();
    QJsonArray rows;
    for (const LsblkRow& line : parseLsblk(lsblkText)) {
        const QString type = line.value("TYPE", 1);
        if (isHidden(type)) {
            qInfo("isHiddenVolume %s", qUtf8Printable(type));
            continue;
        }
        QString name;
        QString fileSystem;
        if (line.pairs) {
            // A device without a mount point is no volume one can report on.
            name = line.named.value(QStringLiteral("MOUNTPOINT"));
            fileSystem = line.named.value(QStringLiteral("FSTYPE"));
            if (name.isEmpty())
                continue;
        } else {
            const QStringList& f = line.fields;
            if (f.size() < 5)
                continue;
            fileSystem = f.last();
            const bool known = isKnownFileSystem(fileSystem);
            if (known && f.size() > 5)
                name = f.mid(4, f.size() - 5).join(QLatin1Char(' '));
            else
                name = f.mid(4).join(QLatin1Char(' '));
        }
        if (names.contains(name, Qt::CaseInsensitive)) {
            VRLOG_DEBUG("Already found {} so skipping", name);
            continue;
        }
        QJsonObject row;
        row.insert(QStringLiteral("name"), name);
        row.insert(QStringLiteral("capacity"), sizeText(line.value("SIZE", 3).toDouble()));
        row.insert(QStringLiteral("fileSystem"), isKnownFileSystem(fileSystem) ? fileSystem : QStringLiteral("unknown"));
        for (const char* empty : {"status", "configManagerError", "driveLetter", "volumeLabel"})
            row.insert(QLatin1String(empty), QString());
        for (const char* no : {"supportsDiskQuotas", "supportsFileBasedCompression", "autoMount", "compressed",
                               "indexingEnabled", "pageFilePresent"})
            row.insert(QLatin1String(no), QStringLiteral("false"));
        row.insert(QStringLiteral("maxFileNameLength"), QStringLiteral("0"));
        row.insert(QStringLiteral("driveType"), type);
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        names.append(name);
        VRLOG_DEBUG("Mount type: {}", name);
        if (!isRemovableMount(name))
            rows.append(row);
    }
    return rows;
}

QJsonArray diskVolumePerfRows(const QString& dfText, const QStringList& names)
{
    QJsonArray rows;
    for (const QString& line : trimmedLines(dfText)) {
        if (line.startsWith(QLatin1String("Filesystem")))
            continue;
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 7) {
            qWarning("Wrong cols count for collectDiskVolumeData %d %s", static_cast<int>(f.size()),
                     qUtf8Printable(f.join(QLatin1Char(','))));
            continue;
        }
        const QString name = f.mid(6).join(QLatin1Char(' '));
        if (!names.contains(name)) {
            qWarning("ERROR cant find: %s", qUtf8Printable(name));
            continue;
        }
        QJsonObject row;
        row.insert(QStringLiteral("name"), name);
        // A block count df cannot print in 64 bits of bytes is no size.
        row.insert(QStringLiteral("capacity"), QString::number(Corvanta::Common::scaledNumber(f.at(2), 1024).value_or(0)));
        row.insert(QStringLiteral("freeSpace"), QString::number(Corvanta::Common::scaledNumber(f.at(4), 1024).value_or(0)));
        row.insert(QStringLiteral("volumeFullPercentage"), QString(f.at(5)).remove(QLatin1Char('%')));
        for (const char* zero : {"activeTimePercentage", "averageResponseTimeMilliSeconds", "readSpeedKBps", "writeSpeedKBps"})
            row.insert(QLatin1String(zero), QStringLiteral("0"));
        row.insert(QStringLiteral("driveLetter"), QString());
        row.insert(QStringLiteral("driveType"), QString());
        row.insert(QStringLiteral("fileSystem"), f.at(1));
        row.insert(QStringLiteral("serialNumber"), QStringLiteral("Unknown"));
        row.insert(QStringLiteral("status"), QString());
        VRLOG_DEBUG("Mount type: {}", f.at(6));
        if (!isRemovableMount(name))
            rows.append(row);
    }
    return rows;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::collectDiskVolumeData(QJsonDocument& document, const QDateTime& monTime)
{
    const std::optional<QString> listing = volumeListing();
    if (!listing)
        return;
    const QJsonArray rows = diskVolumeRows(*listing,
                                           [this](const QString& type) { return isHiddenVolume(type); }, diskVolumeNames);
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("diskVolume"), monTime, rows);
}

void MonitoringWorkerPrivate::collectDiskVolumePerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    CommandOutput df;
    if (directSource()) {
        df.text = dfTextFor(diskVolumeNames).toUtf8();
        df.usable = df.succeeded = true;
    } else {
        df = runTool(QStringLiteral("df"), {QStringLiteral("-lkT")});
    }
    if (!df.usable)
        return;
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("diskVolume"), monTime,
                                               diskVolumePerfRows(QString::fromUtf8(df.text), diskVolumeNames));
}
