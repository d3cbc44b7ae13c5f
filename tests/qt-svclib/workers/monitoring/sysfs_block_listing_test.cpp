// The block-device listing read from /sys in place of lsblk: the recorded
// Debian 12 machine gives lsblk's own listing byte for byte, and a fixture
// machine with partitions, device mapper, RAID, optical, NVMe and loop devices
// gives the listing lsblk prints for such a machine.

#include "monitoring_test_support.h"

#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/sysfs_block_listing.h"
#include "support/fake_command_runner.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const char* const kRecorded = CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/direct_debian12";

// One block device of the fixture machine: its sysfs folder and attributes.
void device(HostTree& tree, const std::string& folder, const std::string& number, const std::string& sectors,
            const std::vector<std::pair<std::string, std::string>>& attributes = {})
{
    tree.write(folder + "/dev", number + "\n");
    tree.write(folder + "/size", sectors + "\n");
    for (const auto& [name, value] : attributes)
        tree.write(folder + "/" + name, value + "\n");
}

// A machine as lsblk would see it, with what lsblk prints for it.
void writeMachine(HostTree& tree)
{
    // A SATA disk: a boot partition (also bind-mounted elsewhere later), an
    // LVM volume holding the root file system, and a swap partition.
    device(tree, "/sys/block/sda", "8:0", "3907029168",
           {{"queue/logical_block_size", "512"}, {"device/type", "0"}, {"device/state", "running"},
            {"device/vendor", "ATA     "}, {"device/model", "sysfs model"}});
    tree.write("/run/udev/data/b8:0", "S:disk/by-id/ata-x\nE:ID_MODEL=WDC_WD20EZRZ\nE:ID_MODEL_ENC=WDC\\x20WD20EZRZ\\x20\\x20\n"
                                      "E:ID_SERIAL=WDC_WD20EZRZ_WD-1\nE:ID_SERIAL_SHORT=WD-WCC4M0123456\n");
    device(tree, "/sys/block/sda/sda1", "8:1", "1048576", {{"partition", "1"}});
    tree.write("/run/udev/data/b8:1", "E:ID_FS_TYPE=ext4\n");
    device(tree, "/sys/block/sda/sda2", "8:2", "2000000000", {{"partition", "2"}});
    tree.write("/sys/block/sda/sda2/holders/dm-0", "");
    device(tree, "/sys/block/sda/sda3", "8:3", "8388608", {{"partition", "3"}});
    device(tree, "/sys/block/dm-0", "253:0", "2000000000",
           {{"queue/logical_block_size", "512"}, {"dm/name", "vg-root"}, {"dm/uuid", "LVM-abcdef"},
            {"dm/suspended", "0"}});
    tree.write("/sys/block/dm-0/slaves/sda2", "");
    tree.write("/dev/mapper/vg-root", "");
    tree.write("/run/udev/data/b253:0", "E:ID_FS_TYPE=ext4\n");
    // A mapping whose node is missing is left out, as lsblk leaves it out.
    device(tree, "/sys/block/dm-1", "253:1", "2048", {{"dm/name", "gone"}});
    // A mirror over partitions of two disks: listed once, under the first.
    for (const auto& [disk, minor] : {std::pair<std::string, int>{"sdb", 16}, {"sdc", 32}}) {
        device(tree, "/sys/block/" + disk, "8:" + std::to_string(minor), "1000000",
               {{"queue/logical_block_size", "4096"}, {"device/type", "0"}});
        device(tree, "/sys/block/" + disk + "/" + disk + "1", "8:" + std::to_string(minor + 1), "999000",
               {{"partition", "1"}});
        tree.write("/sys/block/" + disk + "/" + disk + "1/holders/md0", "");
    }
    tree.write("/run/udev/data/b8:32", "E:ID_MODEL=Disk $1 \"q\"\n");
    device(tree, "/sys/block/md0", "9:0", "998000", {{"queue/logical_block_size", "4096"}, {"md/level", "raid1"}});
    tree.write("/sys/block/md0/slaves/sdb1", "");
    tree.write("/sys/block/md0/slaves/sdc1", "");
    // An optical drive without a disc.
    device(tree, "/sys/block/sr0", "11:0", "0",
           {{"queue/logical_block_size", "2048"}, {"device/type", "5"}, {"device/state", "running"},
            {"device/vendor", "HL-DT-ST"}, {"device/model", "DVDRAM GH24NSD1 "}});
    // NVMe: a partition mounted on a path with a blank; the multipath node is hidden.
    device(tree, "/sys/block/nvme0n1", "259:0", "1000215216",
           {{"queue/logical_block_size", "512"}, {"device/state", "live"}, {"device/serial", "S4EWNX0R123456"},
            {"device/model", "Samsung SSD 970 EVO Plus 500GB"}});
    device(tree, "/sys/block/nvme0n1/nvme0n1p1", "259:1", "1000000000", {{"partition", "1"}});
    device(tree, "/sys/block/nvme0c0n1", "259:5", "1000215216", {{"hidden", "1"}});
    // Loop devices: one with a backing file, one empty; a RAM disk.
    device(tree, "/sys/block/loop0", "7:0", "0");
    device(tree, "/sys/block/loop1", "7:1", "131072",
           {{"queue/logical_block_size", "512"}, {"loop/backing_file", "/var/lib/snapd/snaps/core.snap"}});
    device(tree, "/sys/block/ram0", "1:0", "8192");

    tree.write("/proc/self/mountinfo",
               "21 1 253:0 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n"
               "22 21 8:1 / /boot rw,relatime - ext4 /dev/sda1 rw\n"
               "23 21 259:1 / /mnt/my\\040disk rw,relatime - xfs /dev/nvme0n1p1 rw\n"
               "24 21 7:1 / /snap/core/1 ro,relatime - squashfs /dev/loop1 ro\n"
               "25 21 8:1 /srv /srv/data rw,relatime - ext4 /dev/sda1 rw\n");
    tree.write("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                              "/dev/sda3                               partition\t4194300\t\t0\t\t-2\n");
}

const char* const kMachineListing =
    "TYPE=\"loop\" KNAME=\"loop1\" PKNAME=\"\" SIZE=\"67108864\" LOG-SEC=\"512\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"/snap/core/1\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"disk\" KNAME=\"sda\" PKNAME=\"\" SIZE=\"2000398934016\" LOG-SEC=\"512\" STATE=\"running\" "
    "SERIAL=\"WD-WCC4M0123456\" MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"WDC WD20EZRZ\" VENDOR=\"ATA     \"\n"
    "TYPE=\"part\" KNAME=\"sda1\" PKNAME=\"sda\" SIZE=\"536870912\" LOG-SEC=\"512\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"/boot\" FSTYPE=\"ext4\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"part\" KNAME=\"sda2\" PKNAME=\"sda\" SIZE=\"1024000000000\" LOG-SEC=\"512\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"lvm\" KNAME=\"dm-0\" PKNAME=\"sda2\" SIZE=\"1024000000000\" LOG-SEC=\"512\" STATE=\"running\" SERIAL=\"\" "
    "MOUNTPOINT=\"/\" FSTYPE=\"ext4\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"part\" KNAME=\"sda3\" PKNAME=\"sda\" SIZE=\"4294967296\" LOG-SEC=\"512\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"[SWAP]\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"disk\" KNAME=\"sdb\" PKNAME=\"\" SIZE=\"512000000\" LOG-SEC=\"4096\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"part\" KNAME=\"sdb1\" PKNAME=\"sdb\" SIZE=\"511488000\" LOG-SEC=\"4096\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"raid1\" KNAME=\"md0\" PKNAME=\"sdb1\" SIZE=\"510976000\" LOG-SEC=\"4096\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"disk\" KNAME=\"sdc\" PKNAME=\"\" SIZE=\"512000000\" LOG-SEC=\"4096\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"Disk \\x241 \\x22q\\x22\" VENDOR=\"\"\n"
    "TYPE=\"part\" KNAME=\"sdc1\" PKNAME=\"sdc\" SIZE=\"511488000\" LOG-SEC=\"4096\" STATE=\"\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n"
    "TYPE=\"rom\" KNAME=\"sr0\" PKNAME=\"\" SIZE=\"0\" LOG-SEC=\"2048\" STATE=\"running\" SERIAL=\"\" "
    "MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"DVDRAM GH24NSD1 \" VENDOR=\"HL-DT-ST\"\n"
    "TYPE=\"disk\" KNAME=\"nvme0n1\" PKNAME=\"\" SIZE=\"512110190592\" LOG-SEC=\"512\" STATE=\"live\" "
    "SERIAL=\"S4EWNX0R123456\" MOUNTPOINT=\"\" FSTYPE=\"\" MODEL=\"Samsung SSD 970 EVO Plus 500GB\" VENDOR=\"\"\n"
    "TYPE=\"part\" KNAME=\"nvme0n1p1\" PKNAME=\"nvme0n1\" SIZE=\"512000000000\" LOG-SEC=\"512\" STATE=\"\" "
    "SERIAL=\"\" MOUNTPOINT=\"/mnt/my disk\" FSTYPE=\"\" MODEL=\"\" VENDOR=\"\"\n";

} // namespace

TEST(SysfsBlockListing, RecordedMachineGivesLsblksOwnListing)
{
    Corvanta::Common::ScopedHostRoot root(std::string(kRecorded) + "/tree");
    QFile recorded(QStringLiteral("%1/commands/lsblk_shared.txt").arg(QLatin1String(kRecorded)));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_EQ(blockListingFromSys().toStdString(), recorded.readAll().toStdString());
}

TEST(SysfsBlockListing, DevicesInNumberOrderWithTheirTrees)
{
    HostTree tree;
    writeMachine(tree);
    EXPECT_EQ(blockListingFromSys().toStdString(), kMachineListing);
}

TEST(SysfsBlockListing, DataSetsOfTheFixtureMachine)
{
    HostTree tree;
    writeMachine(tree);
    const ScopedCollectionSource source(CollectionSource::Direct);
    ScopedFakeCommands fake; // nothing may run
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskVolumeData(document, QDateTime::currentDateTimeUtc());
    platform.collectCdromData(document, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(fake->calls().empty());

    const QJsonArray disks = datasetData(document, "diskDrive").toArray();
    ASSERT_EQ(disks.size(), 4);
    const QJsonObject sda = disks.at(0).toObject();
    EXPECT_EQ(sda.value("name").toString(), "/dev/sda");
    EXPECT_EQ(sda.value("model").toString(), "WDC WD20EZRZ");
    EXPECT_EQ(sda.value("manufacturer").toString(), "ATA");
    EXPECT_EQ(sda.value("partitionCount").toString(), "3");
    EXPECT_EQ(sda.value("serialNumber").toString(), "WD-WCC4M0123456");
    EXPECT_EQ(sda.value("status").toString(), "running");
    EXPECT_EQ(disks.at(2).toObject().value("model").toString(), "Disk $1 \"q\"");
    const QJsonObject nvme = disks.at(3).toObject();
    EXPECT_EQ(nvme.value("index").toString(), "3");
    EXPECT_EQ(nvme.value("partitionCount").toString(), "1");

    QStringList volumes;
    for (const QJsonValue& row : datasetData(document, "diskVolume").toArray())
        volumes.append(row.toObject().value("name").toString() + "=" + row.toObject().value("fileSystem").toString());
    // Loop devices are hidden; the swap area has no known file system name here.
    EXPECT_EQ(volumes, (QStringList{"/boot=ext4", "/=ext4", "[SWAP]=unknown", "/mnt/my disk=unknown"}));

    const QJsonArray drives = datasetData(document, "cdrom").toArray();
    ASSERT_EQ(drives.size(), 1);
    EXPECT_EQ(drives.first().toObject().value("name").toString(), "DVDRAM GH24NSD1");
    EXPECT_EQ(drives.first().toObject().value("manufacturer").toString(), "HL-DT-ST");
}

TEST(SysfsBlockListing, NoSysBlockLeavesTheDataSetsOut)
{
    HostTree tree;
    tree.write("/proc/self/mountinfo", "");
    const ScopedCollectionSource source(CollectionSource::Direct);
    ScopedFakeCommands fake;
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskPartitionData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskVolumeData(document, QDateTime::currentDateTimeUtc());
    platform.collectCdromData(document, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetNames(document).isEmpty());
    EXPECT_TRUE(fake->calls().empty());
}

struct MountCase {
    const char* name;
    const char* mountinfo;
    const char* swaps;
    const char* expected;
};

TEST(SysfsBlockListing, MountPointChoice)
{
    const std::vector<MountCase> cases = {
        {"not mounted", "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n", "", ""},
        {"mounted twice: the later mount", "21 1 8:1 / /a rw - ext4 /dev/sda1 rw\n22 1 8:1 / /b rw - ext4 /dev/sda1 rw\n",
         "", "/b"},
        {"bind mount last: the file system's root",
         "21 1 8:1 / /a rw - ext4 /dev/sda1 rw\n22 1 8:1 /sub /b rw - ext4 /dev/sda1 rw\n", "", "/a"},
        {"only a subdirectory mounted", "22 1 8:1 /sub /b rw - ext4 /dev/sda1 rw\n", "", "/b"},
        {"anonymous device number (btrfs): by source path",
         "21 1 0:33 / /data rw - btrfs /dev/sda1 rw\n", "", "/data"},
        {"escaped blanks", "21 1 8:1 / /mnt/a\\040b rw - ext4 /dev/sda1 rw\n", "", "/mnt/a b"},
        {"swap area", "", "Filename\tType\tSize\tUsed\tPriority\n/dev/sda1 partition\t10\t0\t-2\n", "[SWAP]"},
        {"a broken line is passed over", "21 1 8:1 / /a rw ext4 /dev/sda1\n", "", ""},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mountPointOf(makedev(8, 1), "/dev/sda1", parseMountinfo(c.mountinfo), parseSwaps(c.swaps)).toStdString(),
                  c.expected);
    }
}

TEST(SysfsBlockListing, ValuesQuotedAsLsblkQuotesThem)
{
    EXPECT_EQ(lsblkQuoted("plain text 1-2_3").toStdString(), "plain text 1-2_3");
    EXPECT_EQ(lsblkQuoted("a\"b\\c`d$e").toStdString(), "a\\x22b\\x5Cc\\x60d\\x24e");
    EXPECT_EQ(lsblkQuoted(QString::fromUtf8("\xC3\xA9\t")).toStdString(), "\\xC3\\xA9\\x09");
    // What the listing's reader decodes again.
    const QList<LsblkRow> rows = parseLsblk("TYPE=\"disk\" MODEL=\"" + lsblkQuoted(QString::fromUtf8("Disk \"\xC3\xA9\" $1")) + "\"\n");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().named.value("MODEL"), QString::fromUtf8("Disk \"\xC3\xA9\" $1"));
}
