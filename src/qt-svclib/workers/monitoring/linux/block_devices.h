#pragma once
// Block devices as lsblk lists them, shared by the disk, partition, volume
// and optical-drive data sets. lsblk is asked for KEY="value" pairs where it
// can print them, so that an empty column (no state, no serial, no file
// system) cannot shift the next one; the oldest lsblk (2.17 and before) is
// read by position.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

struct KnownDiskType {
    QString m_known_disktype_name;
    QStringList m_subtypes;
    bool m_is_monitored = true;
};

namespace Corvanta::Collectors {

// One line of lsblk output.
struct LsblkRow {
    QStringList fields;              // the line split at blanks (positional output)
    QMap<QString, QString> named;    // KEY -> value (pairs output)
    bool pairs = false;
    // The column's value: by name in pairs output, else field `position`
    // (from 1); empty when absent.
    QString value(const char* column, int position) const;
    int size() const { return pairs ? named.size() : fields.size(); }
};

// Non-blank lines of lsblk output, trimmed; pairs lines are recognised by
// their KEY="value" form and their \xHH escapes decoded.
QList<LsblkRow> parseLsblk(const QString& text);

// %.12G: "274877906944", "2.00039893402E+12".
QString sizeText(double bytes);

// The argument lists for an lsblk of this version (major, minor).
struct LsblkArguments {
    QStringList disk, volume, cdrom, model, vendor;
};
LsblkArguments lsblkArgumentsFor(const QStringList& version);

// The nine known device types, in search order.
QList<KnownDiskType> knownDiskTypeTable();

// Partition number text of a partition under a disk: sda1 -> 1, nvme0n1p2 -> 2.
QString partitionNumberText(const QString& partitionName, const QString& diskName);

// --- Pure row builders (lsblk/df text in, rows out) -------------------------

// "diskDrive" rows; diskInfo answers {"model", "manufacturer", "partitionCount"}
// for a disk name. Disks of no size (a card reader without a card, an empty
// virtual drive) give no row; their names go to `skipped`.
QJsonArray diskDriveRows(const QString& lsblkText, const std::function<QJsonObject(const QString&)>& diskInfo,
                         QStringList* skipped = nullptr);

// "cdrom" rows; model and vendor answer the texts for a drive.
QJsonArray cdromRows(const QString& lsblkText, const std::function<QString(const QString&)>& model,
                     const std::function<QString(const QString&)>& vendor);

// Static "diskVolume" rows; names receives every volume name built (also of
// rows dropped as removable media).
QJsonArray diskVolumeRows(const QString& lsblkText, const std::function<bool(const QString&)>& isHidden,
                          QStringList& names);
// Performance "diskVolume" rows from `df -lkT` for the volumes named.
QJsonArray diskVolumePerfRows(const QString& dfText, const QStringList& names);

// True for mount points of removable media (/media/..., /run/media/...).
bool isRemovableMount(const QString& mountPoint);

// "diskPartition" rows before the partition-table details: name, diskIndex,
// size, and the disk each belongs to (in "_disk", removed by the collector).
QJsonArray diskPartitionCandidates(const QString& lsblkText);

// Adds partitionIndex, startingOffset, primaryPartition and bootable from
// `parted -s DEV unit B print` output; the row unchanged when its number is
// not in the table.
QJsonObject addPartedDetails(QJsonObject row, const QString& diskName, const QString& partedOutput);

// --- One listing for every block-device data set ------------------------------

// The arguments of the one `lsblk -P` of a pass (lsblk 2.23 and later): every
// column the disk, partition, volume and optical-drive data sets read, with
// each device's parent.
QStringList sharedLsblkArguments();
// The pairs lines those data sets would get from their own lsblk runs, cut
// from the shared listing: the columns named (values as lsblk escaped them),
// only whole devices (no parent) when topLevel, "/dev/" before KNAME when
// fullPaths.
QString lsblkView(const QString& sharedListing, const QStringList& columns, bool topLevel, bool fullPaths);
// What `lsblk DEV -npd -o model|vendor` and `lsblk DEV -no type` tell of the
// device (a "/dev/" path): {"model", "manufacturer", "partitionCount"}.
QJsonObject deviceInfoFromListing(const QString& sharedListing, const QString& devicePath);

} // namespace Corvanta::Collectors
