#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/linux/os_data.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/scoped_root.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

TEST(OsRelease, VersionFieldsFromOsReleaseAndKernel)
{
    const struct {
        const char* osRelease;
        const char* kernel;
        const char* major;
        const char* minor; // nullptr: absent
        const char* shortName; // nullptr: absent
        const char* release;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION_CODENAME=bookworm\n",
         "6.1.0-18-amd64", "12", nullptr, "Debian GNU/Linux 12", "bookworm"},
        {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", "5.15.0-91-generic", "22", "04",
         "Ubuntu 22.04", "jammy"},
        {"NAME=Arch\n", "6.6.7-arch1-1", "6", nullptr, nullptr, "Unknown"},  // no VERSION_ID
        {"NAME=Arch\nVERSION_ID=\"\"\n", "6.6.7", "6", nullptr, nullptr, "Unknown"}, // empty counts as absent
        {"VERSION_ID=9.3\n", "4.18.0", "4", nullptr, nullptr, "Unknown"},           // no NAME
        {"\r\nNAME=\"Rocky Linux\"\r\nVERSION_ID=\"9.3.1\"\r\n", "5.14.0", "9", "3", "Rocky Linux 9.3", "Unknown"},
    };
    for (const auto& c : cases) {
        QJsonObject row;
        applyVersionFields(row, QString::fromLatin1(c.kernel) + "\n", parseOsReleaseMap(QString::fromUtf8(c.osRelease)));
        EXPECT_EQ(row.value("buildNumber").toString(), c.kernel);
        EXPECT_EQ(row.value("majorVersion").toString(), c.major) << c.osRelease;
        EXPECT_EQ(row.contains("minorVersion"), c.minor != nullptr) << c.osRelease;
        if (c.minor)
            EXPECT_EQ(row.value("minorVersion").toString(), c.minor);
        EXPECT_EQ(row.contains("shortName"), c.shortName != nullptr) << c.osRelease;
        if (c.shortName)
            EXPECT_EQ(row.value("shortName").toString(), c.shortName);
        EXPECT_EQ(row.value("release").toString(), c.release);
    }
}

TEST(OsRelease, ReaderKeepsValuesWithEqualsSignsAndQuotedIds)
{
    QJsonObject row{{"name", "linux"}};
    applyOsRelease(row,
                   "PRETTY_NAME=\"Vendor OS a=b (x)\"\nVERSION_ID=\"1.2\"\nID=\"ubuntu\"\nID_LIKE=debian\n"
                   "BROKEN\nEMPTY=\n",
                   true);
    EXPECT_EQ(row.value("name").toString(), "Vendor OS a=b (x)");
    EXPECT_EQ(row.value("description").toString(), "Vendor OS a=b (x)");
    EXPECT_EQ(row.value("buildNumber").toString(), "1.2");
    EXPECT_EQ(row.value("id").toString(), "\"ubuntu\""); // ids keep their quotes
    EXPECT_EQ(row.value("idLike").toString(), "debian");

    QJsonObject bare{{"id", "old"}};
    applyOsRelease(bare, "NAME=x\n", true);
    EXPECT_EQ(bare.value("id").toString(), "");
    EXPECT_EQ(bare.value("idLike").toString(), "");
    EXPECT_FALSE(bare.contains("name"));

    QJsonObject noIds;
    applyOsRelease(noIds, "ID=debian\n", false);
    EXPECT_FALSE(noIds.contains("id"));

    EXPECT_EQ(parseOsReleaseMap("A=x=y\nB=\"q\"\n").value("A"), "x=y");
}

TEST(OsBootTime, SourcesReadInTheProcessZone)
{
    ScopedTz tz("Asia/Tokyo");
    // /proc/stat: seconds since the epoch, zone-free.
    EXPECT_EQ(bootTimeFromProcStat(QString::fromUtf8(fixture("proc_stat.txt"))).toSecsSinceEpoch(), 1797466976);
    EXPECT_FALSE(bootTimeFromProcStat("cpu 1 2 3\nintr 5\n").isValid());

    // stat: local time, fraction rounded to the millisecond, offset ignored.
    const QDateTime fromStat = bootTimeFromStat("2024-01-15 08:30:12.123456789 +0100\n");
    EXPECT_EQ(fromStat.toMSecsSinceEpoch(), QDateTime(QDate(2024, 1, 14), QTime(23, 30, 12, 123), Qt::UTC)
                                                .toMSecsSinceEpoch());
    EXPECT_EQ(bootTimeFromStat("2024-01-15 08:30:12.9996 +0900").time(), QTime(8, 30, 13));
    EXPECT_FALSE(bootTimeFromStat("garbage words").isValid());
    EXPECT_FALSE(statHasDateWords("\n"));
    EXPECT_TRUE(statHasDateWords("garbage words"));

    const QDateTime jan1 = QDateTime(QDate(2025, 1, 1), QTime(0, 10), Qt::LocalTime);
    const struct {
        const char* who;
        QDateTime expected;
    } cases[] = {
        {"         system boot  2024-06-30 07:05\n", QDateTime(QDate(2024, 6, 30), QTime(7, 5), Qt::LocalTime)},
        {"system boot Dec 31 23:50\n", QDateTime(QDate(2024, 12, 31), QTime(23, 50), Qt::LocalTime)},
        {"system boot Jan  1 00:05\n", QDateTime(QDate(2025, 1, 1), QTime(0, 5), Qt::LocalTime)},
        {"system boot\n", QDateTime()},
        {"", QDateTime()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootTimeFromWho(c.who, jan1), c.expected) << c.who;

    EXPECT_EQ(bootTimeFromUptime("2024-01-15 08:30:12\n"), QDateTime(QDate(2024, 1, 15), QTime(8, 30, 12), Qt::LocalTime));
}

TEST(OsData, DebianRowFromRecordedFiles)
{
    ScopedTz tz("Asia/Tokyo");
    ScopedGlobals globals(true);
    ScopedRoot installRoot; // no reboot flag file
    HostTree host;
    host.write("/etc/os-release", fixture("os-release_debian12"));
    host.write("/proc/stat", fixture("proc_stat.txt"));
    host.write("/proc/sys/kernel/osrelease", fixture("uname_r.txt"));
    host.write("/sys/class/dmi/id/product_serial", "VM-1234\n");
    ScopedFakeCommands fake;
    fake->on("uname", {"-m"}, FakeAnswer::output(fixture("uname_m.txt")));
    LogCapture log;

    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectOsData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    const QJsonObject row = datasetData(document, "os").toObject();
    EXPECT_EQ(row.value("name").toString(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(row.value("description").toString(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(row.value("buildNumber").toString(), QString::fromUtf8(fixture("uname_r.txt")).trimmed());
    EXPECT_EQ(row.value("majorVersion").toString(), "12");
    EXPECT_FALSE(row.contains("minorVersion"));
    EXPECT_EQ(row.value("shortName").toString(), "Debian GNU/Linux 12");
    EXPECT_EQ(row.value("release").toString(), "bookworm");
    EXPECT_EQ(row.value("osArchitecture").toString(), "64-bit");
    EXPECT_EQ(row.value("serialNumber").toString(), "VM-1234"); // no dmidecode: the DMI file
    EXPECT_EQ(row.value("lastBootTime").toDouble(), 1797466976000.0);
    EXPECT_EQ(row.value("servicePackMajorVersion").toInt(-1), 0);
    EXPECT_EQ(row.value("systemDevice").toString(), "");
    EXPECT_EQ(row.value("pendingRebootReasons").toString(), "");
    EXPECT_FALSE(row.contains("_action_"));
    EXPECT_EQ(severityOf(log.text(), "Last Boot Time is: 1797466976"), 'I') << log.text();
    EXPECT_TRUE(fake->callsOf("stat").empty()) << "btime found: no fall-back";
    EXPECT_TRUE(fake->callsOf("dmidecode").empty());
}

TEST(OsData, FallsBackToWhoAndKernelWhenFilesAreMissing)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    ScopedTz tz("Asia/Tokyo");
    ScopedGlobals globals(false);
    HostTree host; // no os-release, no /proc
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(
            QDateTime(QDate(2025, 1, 1), QTime(0, 10), Qt::LocalTime).toSecsSinceEpoch())));
    Corvanta::Common::ScopedClock scopedClock(clock);
    ScopedFakeCommands fake;
    fake->on("uname", {"-m"}, FakeAnswer::output("armv7l\n"));
    fake->on("uname", {"-r"}, FakeAnswer::output("\"5.10.103-v7l+\"\n"));
    fake->on("stat", {"-c", "%z", "/proc/"}, FakeAnswer::exit(1));
    fake->on("who", {"-b"}, FakeAnswer::output("         system boot  Dec 31 23:50\n"));
    LogCapture log;

    MonitoringWorkerPrivate platform;
    platform.dmidecodeAvailable = true;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectOsData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    const QJsonObject row = datasetData(document, "os").toObject();
    EXPECT_EQ(row.value("name").toString(), "linux");
    EXPECT_EQ(row.value("description").toString(), "generic linux");
    EXPECT_EQ(row.value("buildNumber").toString(), "5.10.103-v7l+");
    EXPECT_EQ(row.value("majorVersion").toString(), "5");
    EXPECT_FALSE(row.contains("minorVersion"));
    EXPECT_FALSE(row.contains("shortName"));
    EXPECT_EQ(row.value("release").toString(), "Unknown");
    EXPECT_EQ(row.value("osArchitecture").toString(), "32-bit");
    EXPECT_EQ(row.value("serialNumber").toString(), ""); // not root: nothing run
    EXPECT_TRUE(fake->callsOf("dmidecode").empty());
    const qint64 expected = QDateTime(QDate(2024, 12, 31), QTime(23, 50), Qt::LocalTime).toMSecsSinceEpoch();
    ASSERT_EQ(expected % 10000, 0);
    EXPECT_EQ(static_cast<qint64>(row.value("lastBootTime").toDouble()), expected + 1); // multiples of 10000 get 1 more
    EXPECT_TRUE(log.contains("uptime dateStr: 2024 Dec 31 23:50"));
}

TEST(OsData, UnreadableBootTimeIsNull)
{
    ScopedGlobals globals(false);
    HostTree host;
    ScopedFakeCommands fake;
    fake->on("stat", {"-c", "%z", "/proc/"}, FakeAnswer::output("not a-date\n"));
    LogCapture log;
    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectOsData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    EXPECT_TRUE(datasetData(document, "os").toObject().value("lastBootTime").isNull());
    EXPECT_TRUE(fake->callsOf("who").empty()) << "stat printed two words: who is not asked";
    EXPECT_EQ(severityOf(log.text(), "Last Boot Time is: 4294967295"), 'I') << log.text();
}

TEST(DmiReader, DmidecodeFirstThenTheKernelFile)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    HostTree host;
    host.write("/sys/class/dmi/id/product_serial", "FILE-SERIAL\n");
    const struct {
        bool root;
        bool dmidecode;
        FakeAnswer answer;
        const char* expected;
        bool ranDmidecode;
    } cases[] = {
        {true, true, FakeAnswer::output("  ABC123 \n"), "ABC123", true},
        {true, true, FakeAnswer::output("bash: dmidecode: command not found\n"), "FILE-SERIAL", true},
        {true, true, FakeAnswer::output(""), "FILE-SERIAL", true},
        {true, false, FakeAnswer::output("ABC123\n"), "FILE-SERIAL", false},
        {false, true, FakeAnswer::output("ABC123\n"), "", false},
    };
    for (const auto& c : cases) {
        ScopedGlobals globals(c.root);
        ScopedFakeCommands fake;
        fake->on("dmidecode", {"-s", "system-serial-number"}, c.answer);
        MonitoringWorkerPrivate platform;
        platform.dmidecodeAvailable = c.dmidecode;
        EXPECT_EQ(platform.readProductSerial(), c.expected);
        EXPECT_EQ(!fake->callsOf("dmidecode").empty(), c.ranDmidecode);
    }

    // dmidecode's error text never becomes the value, also when the file cannot be read.
    HostTree unreadable;
    std::filesystem::create_directories(unreadable.root() + "/sys/class/dmi/id/product_serial");
    ScopedGlobals globals(true);
    ScopedFakeCommands fake;
    fake->on("dmidecode", {"-s", "system-serial-number"}, FakeAnswer::output("sh: 1: dmidecode: command not found\n"));
    MonitoringWorkerPrivate platform;
    platform.dmidecodeAvailable = true;
    EXPECT_EQ(platform.readProductSerial(), "");
}
