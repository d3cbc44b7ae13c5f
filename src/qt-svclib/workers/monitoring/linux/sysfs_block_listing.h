#pragma once
// The block-device listing of the direct source: what
//   lsblk -nb -P -o type,kname,pkname,size,log-sec,state,serial,mountpoint,fstype,model,vendor
// prints, read in this process from /sys/block, /proc/self/mountinfo,
// /proc/swaps and udev's device database (/run/udev/data), the places lsblk
// itself reads. The disk, partition, volume and optical-drive data sets take
// it in place of that lsblk run, so both sources go through one row builder.
//
// As lsblk lists them: whole devices in device-number order, each followed by
// its partitions and the devices stacked on it (device mapper, RAID), each
// device once; RAM disks (major 1) and loop devices without a backing file
// are left out; zero-size devices stay (a card reader without a card).

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace Corvanta::Collectors {

// One mounted file system of /proc/self/mountinfo (fields unescaped).
struct MountEntry {
    std::uint64_t device = 0; // makedev(major, minor)
    QString root;
    QString target;
    QString source;
};
QList<MountEntry> parseMountinfo(const QString& mountinfo);
// Sources of the active swap areas of /proc/swaps (escapes decoded).
QStringList parseSwaps(const QString& swaps);

// The mount point lsblk shows for a device: the last mount of its device
// number or device path, preferring one of the file system's root; "[SWAP]"
// for an active swap area; empty when not mounted.
QString mountPointOf(std::uint64_t device, const QString& devicePath, const QList<MountEntry>& mounts,
                     const QStringList& swaps);

// A value as lsblk -P quotes it: '"', '\\', '`', '$' and every byte that is
// not printable ASCII as \xHH.
QString lsblkQuoted(const QString& value);

// The listing of the machine's block devices (through the host-file reader).
QString blockListingFromSys();

} // namespace Corvanta::Collectors
