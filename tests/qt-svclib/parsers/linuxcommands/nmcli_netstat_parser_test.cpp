#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/parsers/linuxcommands/nmcli_output_parser.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QString fixture(const char* name)
{
    QFile file(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

} // namespace

TEST(NmcliDevices, BlocksKeysAndShortValues)
{
    const QList<NmcliDeviceRecord> devices = parseNmcliDevices(fixture("nmcli_device_show_laptop.txt"));
    ASSERT_EQ(devices.size(), 4); // three devices and the record after the trailing blank line
    EXPECT_EQ(devices.at(0).value("GENERAL.TYPE"), "wifi");
    EXPECT_EQ(devices.at(0).value("GENERAL.STATE"), "100 (connected)");
    EXPECT_EQ(devices.at(0).keyCount, 7);
    // A key this parser does not know is passed over; the device goes on.
    EXPECT_EQ(devices.at(1).value("GENERAL.IP-IFACE"), "docker0");
    EXPECT_EQ(devices.at(1).keyCount, 6);
    // A one-character value is a value.
    EXPECT_EQ(devices.at(2).value("GENERAL.MTU"), "0");
    EXPECT_EQ(devices.at(2).value("GENERAL.IP-IFACE"), "veth0ab");
    EXPECT_EQ(devices.at(3).keyCount, 0);
    EXPECT_EQ(parseNmcliDevices("Error: NetworkManager is not running.\n").first().keyCount, 0);
}

TEST(NmcliConnections, ColumnsByHeaderPosition)
{
    const QList<NmcliConnectionRecord> full = parseNmcliConnections(fixture("nmcli_con_full_laptop.txt"));
    ASSERT_EQ(full.size(), 3);
    EXPECT_EQ(full.at(0).name, "HomeNet");
    EXPECT_EQ(full.at(0).type, "wifi");
    EXPECT_EQ(full.at(0).active, "yes");
    EXPECT_EQ(full.at(0).device, "wlo1");
    // A name with blanks shifts its columns.
    EXPECT_EQ(full.at(2).name, "Wired");
    EXPECT_EQ(full.at(2).uuid, "connection");
    EXPECT_EQ(full.at(2).type, "1");
    const QList<NmcliConnectionRecord> shortTable = parseNmcliConnections(fixture("nmcli_con_short_laptop.txt"));
    ASSERT_EQ(shortTable.size(), 2);
    EXPECT_EQ(shortTable.at(1).active, ""); // no such column
    EXPECT_TRUE(parseNmcliConnections("Error: NetworkManager is not running.\n").isEmpty());
}

TEST(NetstatInterfaces, TableAfterTheTitleLine)
{
    const QList<NetstatInterfaceRecord> recorded = parseNetstatInterfaces(fixture("netstat_i_debian12.txt"));
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(recorded.at(0).iface, "eth0");
    EXPECT_EQ(recorded.at(0).mtu, "1400");
    EXPECT_EQ(recorded.at(0).flags, "BMRU");
    EXPECT_EQ(recorded.at(1).flags, "LRU");
    const QList<NetstatInterfaceRecord> trailing = parseNetstatInterfaces("Iface MTU Flg\neth0 1500 BMRU\n   \n\n");
    EXPECT_EQ(trailing.size(), 1);
}
