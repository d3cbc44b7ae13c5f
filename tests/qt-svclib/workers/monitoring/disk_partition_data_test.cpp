#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const QStringList kVolumeArgs{"-nb", "-P", "-o", "type,kname,size,log-sec,mountpoint,fstype"};

QStringList field(const QJsonArray& rows, const char* name)
{
    QStringList values;
    for (const QJsonValue& v : rows)
        values.append(v.toObject().value(name).toString(QStringLiteral("<none>")));
    return values;
}

} // namespace

TEST(DiskPartitions, CandidatesUnderEachDisk)
{
    const char* listing =
        "TYPE=\"disk\" KNAME=\"sda\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"part\" KNAME=\"sda1\" SIZE=\"60\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"lvm\" KNAME=\"dm-0\" SIZE=\"50\" LOG-SEC=\"512\" MOUNTPOINT=\"/\" FSTYPE=\"ext4\"\n"
        "TYPE=\"raid1\" KNAME=\"md0\" SIZE=\"50\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"disk\" KNAME=\"sdaa\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"part\" KNAME=\"sdaa1\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"disk\" KNAME=\"mmcblk0\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"part\" KNAME=\"mmcblk0p1\" SIZE=\"2000398934016\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n";
    const QJsonArray rows = diskPartitionCandidates(listing);
    // dm-0 and md0 do not extend a disk's name; sdaa1 also begins with sda.
    EXPECT_EQ(field(rows, "name"), (QStringList{"sda1", "sdaa1", "sdaa1", "mmcblk0p1"}));
    EXPECT_EQ(field(rows, "diskIndex"), (QStringList{"0", "0", "1", "2"}));
    EXPECT_EQ(field(rows, "_disk"), (QStringList{"sda", "sda", "sdaa", "mmcblk0"}));
    EXPECT_EQ(rows.at(3).toObject().value("size").toString(), "2.00039893402E+12");

    const struct {
        const char* partition;
        const char* disk;
        const char* number;
    } numbers[] = {{"sda1", "sda", "1"},           {"nvme0n1p2", "nvme0n1", "2"}, {"mmcblk0p1", "mmcblk0", "1"},
                   {"sdaa1", "sda", "a1"},         {"sda1", "/dev/sda", "1"},     {"SDA3", "sda", "3"}};
    for (const auto& n : numbers)
        EXPECT_EQ(partitionNumberText(n.partition, n.disk), n.number) << n.partition;
}

TEST(DiskPartitions, PartedDetailsForMsdosAndGptTables)
{
    LogCapture log;
    const QString msdos = QString::fromUtf8(fixture("parted_sda_msdos.txt"));
    const QJsonObject sda1 = addPartedDetails(QJsonObject{{"name", "sda1"}}, "sda", msdos);
    EXPECT_EQ(sda1.value("partitionIndex").toString(), "1");
    EXPECT_EQ(sda1.value("startingOffset").toString(), "1048576");
    EXPECT_EQ(sda1.value("primaryPartition").toString(), "true");
    EXPECT_EQ(sda1.value("bootable").toString(), "true");
    const QJsonObject sda2 = addPartedDetails(QJsonObject{{"name", "sda2"}}, "sda", msdos);
    EXPECT_EQ(sda2.value("bootable").toString(), "false");
    EXPECT_EQ(sda2.value("primaryPartition").toString(), "true");
    const QJsonObject sda5 = addPartedDetails(QJsonObject{{"name", "sda5"}}, "sda", msdos);
    EXPECT_EQ(sda5.value("primaryPartition").toString(), "false"); // logical
    // The table belongs to another device: no details.
    EXPECT_FALSE(addPartedDetails(QJsonObject{{"name", "sdb1"}}, "sdb", msdos).contains("partitionIndex"));
    // Not in the table.
    EXPECT_FALSE(addPartedDetails(QJsonObject{{"name", "sda7"}}, "sda", msdos).contains("partitionIndex"));
    // No number: the row as it was, with an error line.
    const QJsonObject odd = addPartedDetails(QJsonObject{{"name", "sdaa1"}}, "sda", msdos);
    EXPECT_EQ(odd, (QJsonObject{{"name", "sdaa1"}}));
    EXPECT_TRUE(log.contains("Error recognizing partition number, index detected as not a number: a1"));

    const QString gpt = QString::fromUtf8(fixture("parted_nvme0n1_gpt.txt"));
    const QJsonObject p1 = addPartedDetails(QJsonObject{{"name", "nvme0n1p1"}}, "nvme0n1", gpt);
    EXPECT_EQ(p1.value("partitionIndex").toString(), "1");
    EXPECT_EQ(p1.value("primaryPartition").toString(), "false"); // gpt has no Type column
    EXPECT_EQ(p1.value("bootable").toString(), "true");
    EXPECT_EQ(addPartedDetails(QJsonObject{{"name", "nvme0n1p2"}}, "nvme0n1", gpt).value("startingOffset").toString(),
              "537919488");
    EXPECT_TRUE(log.contains("Expected field Type not found in parted output"));
}

TEST(DiskPartitions, OnePartedRunPerDiskAndNoneWithoutParted)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const char* listing =
        "TYPE=\"disk\" KNAME=\"sda\" SIZE=\"2000398934016\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"part\" KNAME=\"sda1\" SIZE=\"1048576\" LOG-SEC=\"512\" MOUNTPOINT=\"/boot\" FSTYPE=\"ext4\"\n"
        "TYPE=\"part\" KNAME=\"sda2\" SIZE=\"1999397404672\" LOG-SEC=\"512\" MOUNTPOINT=\"/\" FSTYPE=\"xfs\"\n"
        "TYPE=\"disk\" KNAME=\"sdb\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n"
        "TYPE=\"part\" KNAME=\"sdb1\" SIZE=\"100\" LOG-SEC=\"512\" MOUNTPOINT=\"\" FSTYPE=\"\"\n";
    {
        ScopedFakeCommands fake;
        fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
        fake->on("lsblk", kVolumeArgs, FakeAnswer::output(listing));
        fake->on("/usr/sbin/parted", {"-s", "/dev/sda", "unit", "B", "print"},
                 FakeAnswer::output(fixture("parted_sda_msdos.txt")));
        fake->on("/usr/sbin/parted", {"-s", "/dev/sdb", "unit", "B", "print"},
                 FakeAnswer::exit(1, "Error: /dev/sdb: unrecognised disk label\n"));
        MonitoringWorkerPrivate platform;
        platform.seedLsblkArguments();
        platform.partedPath = "/usr/sbin/parted";
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectDiskPartitionData(document, QDateTime::currentDateTimeUtc());
        const QJsonArray rows = datasetData(document, "diskPartition").toArray();
        EXPECT_EQ(field(rows, "name"), (QStringList{"sda1", "sda2", "sdb1"}));
        EXPECT_EQ(field(rows, "partitionIndex"), (QStringList{"1", "2", "<none>"}));
        EXPECT_EQ(field(rows, "diskIndex"), (QStringList{"0", "0", "1"}));
        EXPECT_EQ(field(rows, "_action_"), (QStringList{"insert", "insert", "insert"}));
        EXPECT_FALSE(rows.at(0).toObject().contains("_disk"));
        EXPECT_EQ(fake->callsOf("/usr/sbin/parted").size(), 2u);
    }
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
    fake->on("lsblk", kVolumeArgs, FakeAnswer::output(listing));
    LogCapture log;
    MonitoringWorkerPrivate platform;
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskPartitionData(document, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetNames(document).contains("diskPartition"));
    EXPECT_TRUE(datasetData(document, "diskPartition").toArray().isEmpty());
    // One info line per candidate partition, every pass.
    EXPECT_EQ(severityOf(log.text(), "Parted not present on system."), 'I') << log.text();
    const std::string first = log.text();
    platform.collectDiskPartitionData(document, QDateTime::currentDateTimeUtc());
    const std::string both = log.text();
    auto count = [](const std::string& text) {
        int n = 0;
        for (std::size_t at = text.find("Parted not present"); at != std::string::npos;
             at = text.find("Parted not present", at + 1))
            ++n;
        return n;
    };
    EXPECT_GT(count(first), 0);
    EXPECT_EQ(count(both), 2 * count(first)) << both;
}
