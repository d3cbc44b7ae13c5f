#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/computer_system_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

TEST(FirmwareDate, LayoutsInOrder)
{
    const struct {
        const char* text;
        const char* iso; // "" : invalid
    } cases[] = {
        {"03/14/2019", "2019-03-14T00:00:00Z"}, {"14/03/2019", "2019-03-14T00:00:00Z"},
        {"01/02/2019", "2019-01-02T00:00:00Z"}, // month first wins
        {"14.03.2019", "2019-03-14T00:00:00Z"}, {"03 14 2019", "2019-03-14T00:00:00Z"},
        {"14 03 2019", "2019-03-14T00:00:00Z"}, {"03-14-2019", "2019-03-14T00:00:00Z"},
        {"14-03-2019", "2019-03-14T00:00:00Z"}, {"Mar, 14 2019", "2019-03-14T00:00:00Z"},
        {"4 Apr 2020", "2020-04-04T00:00:00Z"}, {"2019-03-14", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const QDateTime parsed = MonitoringWorkerPrivate::parseDateText(c.text);
        EXPECT_EQ(parsed.isValid() ? parsed.toString(Qt::ISODate) : QString(), c.iso) << c.text;
        if (parsed.isValid())
            EXPECT_EQ(parsed.timeSpec(), Qt::UTC);
    }
}

TEST(ComputerSystem, HelpersForMemoryAndFirmwareVersion)
{
    EXPECT_EQ(memTotalBytes(QString::fromUtf8(fixture("proc_meminfo.txt"))).value_or(-1) % 1024, 0);
    EXPECT_EQ(memTotalBytes("MemFree: 5 kB\nMemTotal:       16336152 kB\n"), 16336152LL * 1024);
    EXPECT_FALSE(memTotalBytes("MemTotal: kB\n"));
    EXPECT_FALSE(memTotalBytes("MemFree: 5 kB\n"));
    EXPECT_EQ(biosVersionText(QString::fromLatin1(fixture("dmidecode_bios_version_crlf.txt"))), "1");
    EXPECT_EQ(biosVersionText(" 1.16.2-debian-1.16.2-1\n"), "1.16.2-debian-1.16.2-1");
    EXPECT_EQ(biosVersionText(""), "1");
}

TEST(ComputerSystem, RootRowFromDmidecode)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    ScopedTz tz("Europe/Berlin");
    ScopedGlobals globals(true);
    HostTree host;
    host.write("/proc/meminfo", "MemTotal:       16336152 kB\nMemFree: 1 kB\n");
    host.write("/proc/sys/kernel/hostname", "build-host\n");
    ScopedFakeCommands fake;
    fake->on("dmidecode", {"-s", "bios-vendor"}, FakeAnswer::output("SeaBIOS\n"));
    fake->on("dmidecode", {"-s", "bios-release-date"}, FakeAnswer::output("04/01/2014\n"));
    fake->on("dmidecode", {"-s", "system-serial-number"}, FakeAnswer::output(" SN-42 \n"));
    fake->on("dmidecode", {"-s", "system-product-name"}, FakeAnswer::output("Standard PC (Q35 + ICH9, 2009)\n"));
    fake->on("dmidecode", {"-s", "bios-version"}, FakeAnswer::output(fixture("dmidecode_bios_version_crlf.txt")));
    fake->on("dmidecode", {"-s", "system-sku-number"}, FakeAnswer::output("Not Specified\n"));
    fake->on("dmidecode", {"--string", "chassis-type"}, FakeAnswer::output("Notebook\n"));
    fake->on("which", {"dmidecode"}, FakeAnswer::output("/usr/sbin/dmidecode\n"));

    MonitoringWorkerPrivate platform;
    platform.dmidecodeAvailable = true;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectComputerSystemData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    const QJsonObject row = datasetData(document, "computerSystem").toObject();
    EXPECT_EQ(row.value("currentTimeZone").toString(), "Europe/Berlin");
    EXPECT_EQ(row.value("dnsHostName").toString(), "build-host");
    EXPECT_EQ(row.value("biosManufacturer").toString(), "SeaBIOS");
    EXPECT_EQ(row.value("manufacturer").toString(), "SeaBIOS");
    EXPECT_EQ(row.value("biosReleaseDate").toString(), "2014-04-01T00:00:00Z");
    EXPECT_EQ(row.value("serialNumber").toString(), "SN-42");
    EXPECT_EQ(row.value("model").toString(), "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(row.value("chassisType").toString(), "LAPTOP");
    EXPECT_EQ(row.value("smbiosBIOSVersion").toString(), "1"); // two lines
    EXPECT_EQ(row.value("productNumber").toString(), "Not Specified");
    EXPECT_EQ(row.value("totalPhysicalMemory").toString(), QString::number(16336152LL * 1024));
    EXPECT_EQ(row.value("roles").toString(), "Linux Server");
    EXPECT_EQ(row.value("_action_").toString(), "insert");
    EXPECT_TRUE(datasetData(document, "computerSystem").isObject()) << "a single row, not an array";
}

TEST(ComputerSystem, NonRootRunsNoDmidecode)
{
    ScopedGlobals globals(false);
    HostTree host; // no meminfo, no kernel host name
    ScopedFakeCommands fake;
    fake->on("hostname", {}, FakeAnswer::output("box \n"));
    QtMessageCapture qt;
    MonitoringWorkerPrivate platform;
    platform.dmidecodeAvailable = true;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectComputerSystemData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    const QJsonObject row = datasetData(document, "computerSystem").toObject();
    EXPECT_TRUE(fake->callsOf("dmidecode").empty());
    EXPECT_TRUE(fake->callsOf("which").empty());
    EXPECT_EQ(row.value("dnsHostName").toString(), "box "); // only the line feed goes
    EXPECT_EQ(row.value("serialNumber").toString(), "0");
    EXPECT_EQ(row.value("chassisType").toString(), "UNKNOWN");
    EXPECT_EQ(row.value("smbiosBIOSVersion").toString(), "1");
    EXPECT_EQ(row.value("biosReleaseDate").toString(), "");
    EXPECT_FALSE(row.contains("manufacturer"));
    EXPECT_EQ(row.value("totalPhysicalMemory").toString(), "0");
    EXPECT_TRUE(qt.contains("MemTotal"));
}
