#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const QStringList kDiskArgs{"-nbpd", "-P", "-o", "type,kname,size,log-sec,state,serial"};
const QStringList kVolumeArgs{"-nb", "-P", "-o", "type,kname,size,log-sec,mountpoint,fstype"};
const QStringList kCdromArgs{"-nbpd", "-P", "-o", "type,kname,size,serial,log-sec,state"};

QJsonObject noInfo(const QString&)
{
    return {};
}

QJsonObject byName(const QJsonArray& rows, const char* name)
{
    for (const QJsonValue& v : rows) {
        if (v.toObject().value("name").toString() == name)
            return v.toObject();
    }
    return {};
}

} // namespace

TEST(LsblkArguments, VersionChoosesPairsOrPositionalForms)
{
    const struct {
        FakeAnswer version;
        bool current;
    } cases[] = {
        {FakeAnswer::output(fixture("lsblk_version.txt")), true},     // 2.38.1, recorded
        {FakeAnswer::output("lsblk from util-linux 2.37.2\n"), true},
        {FakeAnswer::output("lsblk from util-linux 2.17.2\n"), false},
        {FakeAnswer::output("lsblk from util-linux 3.0\n"), true},
        {FakeAnswer::output("util-linux 2.38\n"), false}, // the line does not name lsblk
        {FakeAnswer::startFailure(), false},
    };
    // The tool's own forms: the direct source runs no lsblk.
    const ScopedCollectionSource commandSource(CollectionSource::Commands);
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        fake->on("lsblk", {"--version"}, c.version);
        MonitoringWorkerPrivate platform;
        platform.seedLsblkArguments();
        platform.seedLsblkArguments();
        EXPECT_EQ(platform.knownDiskTypes.size(), 9);
        EXPECT_EQ(platform.lsblkDiskArgs == kDiskArgs, c.current) << c.version.standardOutput.constData();
        EXPECT_EQ(platform.lsblkCdromArgs == kCdromArgs, c.current);
        EXPECT_EQ(platform.lsblkVolumeArgs == kVolumeArgs, c.current);
        if (!c.current) {
            EXPECT_EQ(platform.lsblkDiskArgs, (QStringList{"-nb", "--nodeps", "-o", "type,kname,size,log-sec,state,uuid"}));
            EXPECT_EQ(platform.lsblkModelArgs, (QStringList{"-n", "--nodeps", "-o", "model"}));
            EXPECT_EQ(platform.lsblkVolumeArgs, (QStringList{"-nb", "-o", "type,kname,size,log-sec,mountpoint,fstype"}));
        } else {
            EXPECT_EQ(platform.lsblkVendorArgs, (QStringList{"-npd", "-o", "vendor"}));
        }
    }
}

TEST(LsblkArguments, HiddenVolumeTypes)
{
    MonitoringWorkerPrivate platform;
    platform.knownDiskTypes = knownDiskTypeTable();
    for (const char* shown : {"part", "disk", "lvm", "dm", "md", "tmpfs", "raid", "raid0", "raid1", "raid5", "raid10"})
        EXPECT_FALSE(platform.isHiddenVolume(shown)) << shown;
    for (const char* hidden : {"loop", "rom", "crypt", "raid4", "raid6", "Part", ""})
        EXPECT_TRUE(platform.isHiddenVolume(hidden)) << hidden;
}

TEST(LsblkOutput, PairsKeepEmptyColumnsAndDecodeEscapes)
{
    const QList<LsblkRow> rows = parseLsblk(QString::fromUtf8(fixture("lsblk_laptop_volumes.txt")));
    ASSERT_EQ(rows.size(), 15);
    EXPECT_TRUE(rows.at(0).pairs);
    EXPECT_EQ(rows.at(0).value("MOUNTPOINT", 5), "");
    EXPECT_EQ(rows.at(0).value("FSTYPE", 6), "");
    EXPECT_EQ(rows.at(5).value("MOUNTPOINT", 5), "/mnt/my disk");
    const QList<LsblkRow> old = parseLsblk(QString::fromUtf8(fixture("lsblk_2.17_volumes.txt")));
    EXPECT_FALSE(old.at(1).pairs);
    EXPECT_EQ(old.at(1).value("MOUNTPOINT", 5), "/boot");
    EXPECT_EQ(sizeText(2000398934016.0), "2.00039893402E+12");
    EXPECT_EQ(sizeText(500107862016.0), "500107862016");
}

TEST(DiskDrives, RowsFromPairsWithDiskInformation)
{
    const auto info = [](const QString& name) {
        return QJsonObject{{"model", name == "/dev/sda" ? "WDC WD20EZRZ" : "Samsung 970"},
                           {"manufacturer", name == "/dev/sda" ? "ATA\n" : ""},
                           {"partitionCount", "2"}};
    };
    QStringList skipped;
    const QJsonArray rows = diskDriveRows(QString::fromUtf8(fixture("lsblk_laptop_disks.txt")), info, &skipped);
    ASSERT_EQ(rows.size(), 2); // the empty card reader is skipped, the rom is no disk
    EXPECT_EQ(skipped, QStringList{"/dev/sdc"});
    const QJsonObject nvme = rows.at(0).toObject();
    EXPECT_EQ(nvme.value("index").toString(), "0");
    EXPECT_EQ(nvme.value("name").toString(), "/dev/nvme0n1");
    EXPECT_EQ(nvme.value("size").toString(), "512110190592");
    EXPECT_EQ(nvme.value("status").toString(), "live");
    EXPECT_EQ(nvme.value("serialNumber").toString(), "S4EWNX0R123456");
    EXPECT_EQ(nvme.value("description").toString(), " disk");
    EXPECT_EQ(nvme.value("mediaType").toString(), "disk");
    EXPECT_EQ(nvme.value("bytesPerSector").toString(), "512");
    const QJsonObject sda = rows.at(1).toObject();
    EXPECT_EQ(sda.value("index").toString(), "1");
    EXPECT_EQ(sda.value("size").toString(), "2.00039893402E+12");
    EXPECT_EQ(sda.value("status").toString(), ""); // no state: the serial stays the serial
    EXPECT_EQ(sda.value("serialNumber").toString(), "WD-WCC4M0123456");
    EXPECT_EQ(sda.value("description").toString(), "ATA disk");
    EXPECT_EQ(sda.value("partitionCount").toString(), "2");
    EXPECT_EQ(sda.value("_action_").toString(), "insert");

    const QJsonArray recorded = diskDriveRows(QString::fromUtf8(fixture("lsblk_disks_debian12.txt")), noInfo);
    ASSERT_EQ(recorded.size(), 1); // zram0 has no size
    EXPECT_TRUE(recorded.first().toObject().value("serialNumber").isNull());
}

TEST(DiskDrives, AnEmptyDriveIsReportedOncePerProcess)
{
    const ScopedCollectionSource commandSource(CollectionSource::Commands);
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
    fake->on("lsblk", kDiskArgs, FakeAnswer::output(fixture("lsblk_laptop_disks.txt")));
    fake->onProgram("lsblk", FakeAnswer::output(""));
    MonitoringWorkerPrivate platform;
    platform.seedLsblkArguments();
    LogCapture log;
    for (int cycle = 0; cycle < 3; ++cycle) {
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
        EXPECT_EQ(datasetData(document, "diskDrive").toArray().size(), 2);
    }
    const std::string text = log.text();
    const std::string line = "Skipping DiskDrive /dev/sdc: no size (no medium)";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(severityOf(text, line), 'I');
    EXPECT_EQ(text.find("ERROR Skipping"), std::string::npos) << text;
}

TEST(DiskDrives, OldestLsblkIsReadByPositionWithDevQueries)
{
    const ScopedCollectionSource commandSource(CollectionSource::Commands);
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output("lsblk from util-linux 2.17.2\n"));
    fake->on("lsblk", {"-nb", "--nodeps", "-o", "type,kname,size,log-sec,state,uuid"},
             FakeAnswer::output(fixture("lsblk_2.17_disks.txt")));
    fake->on("lsblk", {"/dev/sda", "-nd", "-o", "model"}, FakeAnswer::output(QByteArray("ST500DM002\0junk", 15)));
    fake->on("lsblk", {"sda", "-no", "type"}, FakeAnswer::output("disk\npart\npart\n"));
    MonitoringWorkerPrivate platform;
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
    const QJsonArray rows = datasetData(document, "diskDrive").toArray();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject sda = rows.first().toObject();
    EXPECT_EQ(sda.value("name").toString(), "sda");
    EXPECT_EQ(sda.value("model").toString(), "ST500DM002");
    EXPECT_EQ(sda.value("manufacturer").toString(), "");
    EXPECT_EQ(sda.value("description").toString(), " disk");
    EXPECT_EQ(sda.value("partitionCount").toString(), "2");
    EXPECT_EQ(sda.value("status").toString(), "running");
    EXPECT_EQ(sda.value("serialNumber").toString(), "6f1d-4e2a");
    for (const FakeCall& call : fake->callsOf("lsblk"))
        EXPECT_FALSE(call.arguments.contains("vendor")) << call.arguments.join(' ').toStdString();
}

TEST(DiskDrives, CurrentLsblkQueriesAndFailedListing)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    {
        ScopedFakeCommands fake;
        fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
        fake->on("lsblk", kDiskArgs, FakeAnswer::output(fixture("lsblk_laptop_disks.txt")));
        fake->on("lsblk", {"/dev/sda", "-npd", "-o", "model"}, FakeAnswer::output("WDC WD20EZRZ-00Z\n"));
        fake->on("lsblk", {"/dev/sda", "-npd", "-o", "vendor"}, FakeAnswer::output("ATA     \n"));
        fake->on("lsblk", {"/dev/sda", "-no", "type"}, FakeAnswer::output("disk\npart\npart\npart\n"));
        MonitoringWorkerPrivate platform;
        platform.seedLsblkArguments();
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
        const QJsonObject sda = datasetData(document, "diskDrive").toArray().at(1).toObject();
        EXPECT_EQ(sda.value("model").toString(), "WDC WD20EZRZ-00Z");
        EXPECT_EQ(sda.value("manufacturer").toString(), "ATA");
        EXPECT_EQ(sda.value("partitionCount").toString(), "3");
        EXPECT_EQ(sda.value("description").toString(), "ATA disk");
    }
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
    fake->on("lsblk", kDiskArgs, FakeAnswer::exit(1, "lsblk: cannot open /sys/dev/block\n"));
    fake->on("lsblk", kVolumeArgs, FakeAnswer::timeout());
    fake->on("lsblk", kCdromArgs, FakeAnswer::startFailure());
    fake->on("df", {"-lkT"}, FakeAnswer::exit(1));
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskDriveData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskPartitionData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskVolumeData(document, QDateTime::currentDateTimeUtc());
    platform.collectCdromData(document, QDateTime::currentDateTimeUtc());
    platform.collectDiskVolumePerfStatsData(document, QDateTime::currentDateTimeUtc());
    // A non-zero exit that still printed a line is read: that line is no disk.
    EXPECT_EQ(datasetNames(document), QStringList{"diskDrive"});
    EXPECT_TRUE(datasetData(document, "diskDrive").toArray().isEmpty());
}

TEST(DiskVolumes, StaticRowsFromTheLaptopListing)
{
    MonitoringWorkerPrivate platform;
    platform.knownDiskTypes = knownDiskTypeTable();
    QtMessageCapture qt;
    LogCapture log;
    QStringList names;
    const QJsonArray rows = diskVolumeRows(
        QString::fromUtf8(fixture("lsblk_laptop_volumes.txt")),
        [&](const QString& type) { return platform.isHiddenVolume(type); }, names);
    QStringList rowNames;
    for (const QJsonValue& v : rows)
        rowNames.append(v.toObject().value("name").toString());
    // Unmounted ext4 partitions and the one without a file system are no
    // volumes; the stick under /media is dropped; loop and rom are hidden.
    EXPECT_EQ(rowNames, (QStringList{"/boot/efi", "/", "/boot", "/mnt/my disk", "[SWAP]", "/srv/mediaserver"}));
    EXPECT_EQ(names, rowNames + QStringList{"/media/user/STICK"});
    // Each hidden volume is told on the Qt channel at info.
    for (const char* hidden : {"isHiddenVolume loop", "isHiddenVolume rom"}) {
        const int at = qt.indexOf(hidden);
        ASSERT_GE(at, 0) << hidden << "\n" << qt.text();
        EXPECT_EQ(qt.messages().at(static_cast<std::size_t>(at)).type, QtInfoMsg) << hidden;
    }
    const QJsonObject boot = byName(rows, "/boot");
    EXPECT_EQ(boot.value("fileSystem").toString(), "ext4");
    EXPECT_EQ(boot.value("capacity").toString(), "1048576");
    EXPECT_EQ(boot.value("driveType").toString(), "part");
    EXPECT_EQ(boot.value("_action_").toString(), "insert");
    EXPECT_EQ(byName(rows, "/mnt/my disk").value("fileSystem").toString(), "xfs");
    EXPECT_EQ(byName(rows, "[SWAP]").value("fileSystem").toString(), "swap");
    EXPECT_EQ(byName(rows, "/srv/mediaserver").value("driveType").toString(), "lvm");

    // Performance: only recorded volumes, never removable media.
    const QJsonArray perf = diskVolumePerfRows(QString::fromUtf8(fixture("df_laptop.txt")), names);
    QStringList perfNames;
    for (const QJsonValue& v : perf)
        perfNames.append(v.toObject().value("name").toString());
    EXPECT_EQ(perfNames, (QStringList{"/", "/boot", "/mnt/my disk", "/srv/mediaserver", "/boot/efi"}));
    EXPECT_TRUE(qt.contains("ERROR cant find: /run"));
    const QJsonObject bootPerf = byName(perf, "/boot");
    EXPECT_EQ(bootPerf.value("capacity").toString(), "1024000");
    EXPECT_EQ(bootPerf.value("freeSpace").toString(), "593920");
    EXPECT_EQ(bootPerf.value("volumeFullPercentage").toString(), "42");
    EXPECT_EQ(bootPerf.value("fileSystem").toString(), "ext4");
    EXPECT_EQ(bootPerf.value("serialNumber").toString(), "Unknown");
    EXPECT_FALSE(bootPerf.contains("_action_"));
}

TEST(DiskVolumes, OldestLsblkByPositionAndRemovableMounts)
{
    QStringList names;
    const QJsonArray rows = diskVolumeRows(
        QString::fromUtf8(fixture("lsblk_2.17_volumes.txt")), [](const QString& type) { return type == "loop"; },
        names);
    // The disk line has no mount words; the second unmounted ext4 ("EXT4")
    // repeats the first by name.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).toObject().value("name").toString(), "/boot");
    EXPECT_EQ(rows.at(1).toObject().value("name").toString(), "/mnt/my disk");
    EXPECT_EQ(rows.at(1).toObject().value("fileSystem").toString(), "xfs");
    EXPECT_EQ(rows.at(2).toObject().value("name").toString(), "ext4");

    const struct {
        const char* mount;
        bool removable;
    } mounts[] = {{"/media/user/stick", true}, {"/run/media/bob/USB", true}, {"/srv/mediaserver", false},
                  {"/mnt/media", false},       {"/media", false}};
    for (const auto& m : mounts)
        EXPECT_EQ(isRemovableMount(m.mount), m.removable) << m.mount;
}

TEST(DiskVolumes, PerformanceRowsFollowTheLastStaticPass)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
    fake->on("lsblk", kVolumeArgs, FakeAnswer::output(fixture("lsblk_volumes_debian12.txt")));
    fake->on("df", {"-lkT"}, FakeAnswer::output(fixture("df_lkT_debian12.txt")));
    MonitoringWorkerPrivate platform;
    platform.seedLsblkArguments();
    QJsonDocument before = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskVolumePerfStatsData(before, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetData(before, "diskVolume").toArray().isEmpty()); // no static pass yet

    QJsonDocument staticDocument = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskVolumeData(staticDocument, QDateTime::currentDateTimeUtc());
    const QJsonArray rows = datasetData(staticDocument, "diskVolume").toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toObject().value("name").toString(), "/");
    EXPECT_EQ(rows.first().toObject().value("fileSystem").toString(), "unknown");
    QJsonDocument perfDocument = MonitoringDocumentHelpers::emptyDocument();
    platform.collectDiskVolumePerfStatsData(perfDocument, QDateTime::currentDateTimeUtc());
    const QJsonArray perf = datasetData(perfDocument, "diskVolume").toArray();
    ASSERT_EQ(perf.size(), 1);
    EXPECT_EQ(perf.first().toObject().value("capacity").toString(), QString::number(264212084LL * 1024));
}

TEST(OpticalDrives, ModelsVendorsAndRepeats)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const auto model = [](const QString&) { return QStringLiteral("DVD-ROM"); };
    const auto vendor = [](const QString&) { return QStringLiteral("VBOX"); };
    const QJsonArray one = cdromRows(QString::fromUtf8(fixture("lsblk_laptop_disks.txt")), model, vendor);
    ASSERT_EQ(one.size(), 1);
    const QJsonObject sr0 = one.first().toObject();
    EXPECT_EQ(sr0.value("mediaType").toString(), "rom");
    EXPECT_EQ(sr0.value("drive").toString(), "/dev/sr0");
    EXPECT_EQ(sr0.value("status").toString(), "running");
    EXPECT_EQ(sr0.value("name").toString(), "DVD-ROM");
    EXPECT_EQ(sr0.value("manufacturer").toString(), "VBOX");

    const char* two = "TYPE=\"rom\" KNAME=\"/dev/sr0\" SIZE=\"1\" SERIAL=\"A\" LOG-SEC=\"2048\" STATE=\"running\"\n"
                      "TYPE=\"rom\" KNAME=\"/dev/sr1\" SIZE=\"1\" SERIAL=\"\" LOG-SEC=\"2048\" STATE=\"running\"\n";
    const QJsonArray both = cdromRows(two, model, vendor);
    ASSERT_EQ(both.size(), 2); // a drive without a serial is listed too
    EXPECT_EQ(both.at(1).toObject().value("name").toString(), "DVD-ROM #2");
    EXPECT_TRUE(cdromRows(QString::fromUtf8(fixture("lsblk_cdrom_debian12.txt")), model, vendor).isEmpty());

    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output(fixture("lsblk_version.txt")));
    fake->on("lsblk", kCdromArgs, FakeAnswer::output(fixture("lsblk_laptop_disks.txt")));
    fake->on("lsblk", {"/dev/sr0", "-npd", "-o", "model"}, FakeAnswer::output("CD-ROM\n"));
    fake->on("lsblk", {"/dev/sr0", "-npd", "-o", "vendor"}, FakeAnswer::output("VBOX    \n"));
    MonitoringWorkerPrivate platform;
    platform.seedLsblkArguments();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectCdromData(document, QDateTime::currentDateTimeUtc());
    const QJsonObject row = datasetData(document, "cdrom").toArray().first().toObject();
    EXPECT_EQ(row.value("name").toString(), "CD-ROM");
    EXPECT_EQ(row.value("manufacturer").toString(), "VBOX");
}
