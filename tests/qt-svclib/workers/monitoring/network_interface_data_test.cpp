#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

InterfaceInfo iface(const char* name, int index, std::initializer_list<InterfaceAddress> addresses = {},
                    QNetworkInterface::InterfaceType type = QNetworkInterface::Ethernet, bool up = true, int mtu = 1500)
{
    InterfaceInfo info;
    info.name = QLatin1String(name);
    info.index = index;
    info.up = up;
    info.mtu = mtu;
    info.type = type;
    info.hardwareAddress = QStringLiteral("02:FC:00:00:00:%1").arg(index, 2, 10, QLatin1Char('0'));
    info.addresses = addresses;
    return info;
}

const InterfaceAddress kV4{"192.168.1.20", false, "255.255.255.0"};

class ListSource final : public INetworkInterfaceSource {
public:
    explicit ListSource(QList<InterfaceInfo> list) : list_(std::move(list)) {}
    QList<InterfaceInfo> interfaces() const override { return list_; }

private:
    QList<InterfaceInfo> list_;
};

QStringList names(const QJsonArray& rows)
{
    QStringList out;
    for (const QJsonValue& v : rows)
        out.append(v.toObject().value("interfaceName").toString());
    return out;
}

QJsonObject rowNamed(const QJsonArray& rows, const char* name)
{
    for (const QJsonValue& v : rows) {
        if (v.toObject().value("interfaceName").toString() == name)
            return v.toObject();
    }
    ADD_FAILURE() << "no row " << name;
    return {};
}

InterfaceSources laptopSources()
{
    InterfaceSources s;
    s.dnsServers = nameServers(QString::fromUtf8(fixture("resolv_conf_comment.txt")));
    s.routeLines = fixture("netstat_rn_laptop.txt").split('\n');
    s.devices = parseNmcliDevices(QString::fromUtf8(fixture("nmcli_device_show_laptop.txt")));
    s.fullConnections = parseNmcliConnections(QString::fromUtf8(fixture("nmcli_con_full_laptop.txt")));
    s.shortConnections = parseNmcliConnections(QString::fromUtf8(fixture("nmcli_con_short_laptop.txt")));
    s.netstatInterfaces = parseNetstatInterfaces(QString::fromUtf8(fixture("netstat_i_laptop.txt")));
    s.speedText = [](const QString& name) {
        return name == "eth0" ? QStringLiteral("1000\n") : name == "wlo1" ? QStringLiteral("-1\n") : QString();
    };
    return s;
}

} // namespace

TEST(NetworkInterfaces, NameFilter)
{
    const struct {
        const char* name;
        bool reported;
    } cases[] = {{"lo", false},   {"wlo1", true},  {"p2p-dev-wlan0", false}, {"pan0", false},
                 {"br0", true},   {"virbr0", true}, {"docker0", true},       {"bridge0", false},
                 {"vnic0", false}, {"awdl0", false}, {"eth0", true}};
    for (const auto& c : cases)
        EXPECT_EQ(isReportedInterfaceName(c.name), c.reported) << c.name;
}

TEST(NetworkInterfaces, StatusMtuAndTypePrecedence)
{
    QList<InterfaceInfo> list{
        iface("eth0", 2, {kV4}),                                                           // framework answers all
        iface("br0", 3, {kV4}, QNetworkInterface::Unknown, false, 0),                      // netstat BMU, no type
        iface("virbr0", 4, {kV4}, QNetworkInterface::Unknown, false, 0),                   // netstat BMR
        iface("docker0", 5, {kV4}, QNetworkInterface::Unknown, false, 0),                  // nmcli device
        iface("ETH0", 6, {kV4}, QNetworkInterface::Unknown, false, 0),                     // connection ETH0
        iface("wlo1", 7, {kV4}, QNetworkInterface::Wifi),                                  // onboard wireless
        iface("veth0ab", 8, {kV4}, QNetworkInterface::Unknown, false, 0),                  // nothing knows its status
        iface("lo", 1, {{"127.0.0.1", false, "255.0.0.0"}}, QNetworkInterface::Loopback), // filtered
        iface("eth1", 9, {}),                                                              // no address
    };
    list[2].valid = true;
    InterfaceInfo invalid = iface("eth2", 10, {kV4});
    invalid.valid = false;
    list.append(invalid);

    const QJsonArray rows = networkInterfaceRows(list, laptopSources());
    EXPECT_EQ(names(rows), (QStringList{"eth0", "br0", "virbr0", "docker0", "ETH0", "wlo1", "veth0ab"}));

    const QJsonObject eth0 = rowNamed(rows, "eth0");
    EXPECT_EQ(eth0.value("status").toString(), "Up");
    EXPECT_EQ(eth0.value("mtu").toString(), "1500");
    EXPECT_EQ(eth0.value("interfaceType").toString(), "Ethernet 802.3");
    EXPECT_EQ(eth0.value("interfaceIndex").toString(), "2");
    EXPECT_EQ(eth0.value("macAddress").toString(), "02:FC:00:00:00:02");
    EXPECT_EQ(eth0.value("defaultGateway").toString(), "192.168.1.1"); // first of two, not veth0ab's
    EXPECT_EQ(eth0.value("linkSpeed").toString(), "1000000000");
    EXPECT_EQ(eth0.value("dnsServers").toString(), "9.9.9.9, 192.168.1.1");
    EXPECT_EQ(eth0.value("_action_").toString(), "insert");
    EXPECT_EQ(eth0.value("dnsHostName").toString(), "");

    EXPECT_EQ(rowNamed(rows, "br0").value("status").toString(), "Up");
    EXPECT_EQ(rowNamed(rows, "br0").value("interfaceType").toString(), "Unknown");
    EXPECT_EQ(rowNamed(rows, "virbr0").value("status").toString(), "Down");
    EXPECT_EQ(rowNamed(rows, "virbr0").value("mtu").toString(), "1500");
    EXPECT_EQ(rowNamed(rows, "docker0").value("interfaceType").toString(), "bridge");
    EXPECT_EQ(rowNamed(rows, "docker0").value("mtu").toString(), "1500");
    const QJsonObject upperEth0 = rowNamed(rows, "ETH0");
    EXPECT_EQ(upperEth0.value("interfaceType").toString(), "ethernet"); // connection ETH0 matches by name
    EXPECT_EQ(upperEth0.value("status").toString(), "Up"); // netstat's eth0 comes before the connection
    const QJsonObject wlo1 = rowNamed(rows, "wlo1");
    EXPECT_EQ(wlo1.value("interfaceType").toString(), "Wireless");
    EXPECT_EQ(wlo1.value("defaultGateway").toString(), "192.168.178.1");
    EXPECT_EQ(wlo1.value("linkSpeed").toString(), "0"); // -1: link down
    const QJsonObject veth = rowNamed(rows, "veth0ab");
    EXPECT_FALSE(veth.contains("status"));
    EXPECT_EQ(veth.value("mtu").toString(), "0"); // nmcli's one-character MTU
    EXPECT_EQ(veth.value("interfaceType").toString(), "ethernet");
    EXPECT_EQ(veth.value("defaultGateway").toString(), "172.17.0.254");
    EXPECT_EQ(veth.value("linkSpeed").toString(), "0"); // unreadable
}

TEST(NetworkInterfaces, Addresses)
{
    const struct {
        InterfaceInfo info;
        const char* ip; // nullptr: absent
        const char* mask;
    } cases[] = {
        {iface("eth0", 2, {kV4, {"fe80::1%eth0", true, ""}}), "192.168.1.20;fe80::1", "255.255.255.0"},
        {iface("eth0", 2, {{"fd00::2", true, ""}, kV4, {"fe80::1%eth0", true, ""}}), "192.168.1.20;fe80::1",
         "255.255.255.0"},
        {iface("eth0", 2, {kV4, {"10.0.0.5", false, "255.0.0.0"}}), "192.168.1.20", "255.255.255.0"},
        {iface("eth0", 2, {{"fe80::1%eth0", true, ""}}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const QJsonArray rows = networkInterfaceRows({c.info}, {});
        ASSERT_EQ(rows.size(), 1);
        const QJsonObject row = rows.first().toObject();
        EXPECT_EQ(row.contains("ipAddress"), c.ip != nullptr);
        if (c.ip) {
            EXPECT_EQ(row.value("ipAddress").toString(), c.ip);
            EXPECT_EQ(row.value("subnetMask").toString(), c.mask);
        }
        EXPECT_EQ(row.value("dnsServers").toString(), "");
        EXPECT_EQ(row.value("linkSpeed").toString(), "0");
    }
}

TEST(NetworkInterfaces, CollectorReadsHostFilesAndCommands)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    HostTree host;
    host.write("/etc/resolv.conf", fixture("resolv_conf_comment.txt"));
    host.write("/sys/class/net/eth0/speed", "-1\n");
    ScopedFakeCommands fake;
    fake->on("netstat", {"-rn"}, FakeAnswer::output(fixture("netstat_rn_debian12.txt")));
    fake->on("netstat", {"-i"}, FakeAnswer::output(fixture("netstat_i_debian12.txt")));
    fake->onProgram("nmcli", FakeAnswer::startFailure());
    MonitoringWorkerPrivate platform;
    platform.networkInterfaceSource = std::make_shared<ListSource>(
        QList<InterfaceInfo>{iface("eth0", 4, {{"192.0.2.2", false, "255.255.255.0"}}, QNetworkInterface::Ethernet,
                                   false, 0)});
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectNetworkInterfaceData(document, QDateTime::currentDateTimeUtc());
    const QJsonObject row = datasetData(document, "networkInterface").toArray().first().toObject();
    EXPECT_EQ(row.value("defaultGateway").toString(), "192.0.2.1");
    EXPECT_EQ(row.value("status").toString(), "Up");  // netstat BMRU
    EXPECT_EQ(row.value("mtu").toString(), "1400");   // netstat MTU
    EXPECT_EQ(row.value("linkSpeed").toString(), "0");
    EXPECT_EQ(row.value("dnsServers").toString(), "9.9.9.9, 192.168.1.1");

    // resolv.conf that is there but cannot be read: no data set this cycle.
    std::filesystem::remove(host.root() + "/etc/resolv.conf");
    std::filesystem::create_directories(host.root() + "/etc/resolv.conf");
    QJsonDocument unreadable = MonitoringDocumentHelpers::emptyDocument();
    platform.collectNetworkInterfaceData(unreadable, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetNames(unreadable).isEmpty());
}

TEST(NetworkTraffic, RatesOverTheRealInterval)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    QJsonDocument inventory = MonitoringDocumentHelpers::emptyDocument();
    MonitoringDocumentHelpers::addDataspecData(
        inventory, "networkInterface", now,
        QJsonArray{QJsonObject{{"interfaceIndex", "2"}, {"interfaceName", "eth0"}},
                   QJsonObject{{"interfaceIndex", "3"}, {"interfaceName", "eth0.100"}},
                   QJsonObject{{"interfaceIndex", "4"}, {"interfaceName", "eth1"}},
                   QJsonObject{{"interfaceIndex", "5"}, {"interfaceName", "wlan9"}},
                   QJsonObject{{"interfaceIndex", "2"}, {"interfaceName", "eth0"}}});
    const QString procNetDev = QString::fromUtf8(fixture("proc_net_dev_vlan.txt"));

    const auto previousAt = [](const QDateTime& when, const QJsonArray& rows) {
        QJsonDocument doc = MonitoringDocumentHelpers::emptyDocument();
        MonitoringDocumentHelpers::addDataspecData(doc, "networkInterface", when, rows);
        return doc;
    };
    const auto prior = [](const char* index, const char* rx, const char* tx) {
        return QJsonObject{{"interfaceIndex", index}, {"sendBps", "7"}, {"receiveBps", "7"}, {"rxBytes", rx}, {"txBytes", tx}};
    };

    QtMessageCapture qt;
    // First cycle: counters, no rates.
    const QJsonArray first = networkTrafficRows(inventory, QJsonDocument(), procNetDev, now);
    ASSERT_EQ(first.size(), 5); // one row per inventory row, also for a repeated index
    EXPECT_EQ(first.at(0).toObject(), (QJsonObject{{"interfaceIndex", "2"}, {"receiveBps", "0"}, {"sendBps", "0"},
                                                   {"rxBytes", "66000"}, {"txBytes", "159"}}));
    // eth0.100 keeps its own counters; eth0's row never takes them.
    EXPECT_EQ(first.at(1).toObject().value("rxBytes").toString(), "999999");
    EXPECT_EQ(first.at(2).toObject(), (QJsonObject{{"interfaceIndex", "4"}})); // 16 parts
    EXPECT_TRUE(qt.contains("Error on get perf stats for network interfaces 16"));
    EXPECT_EQ(first.at(3).toObject(), (QJsonObject{{"interfaceIndex", "5"}})); // no counter line
    EXPECT_EQ(first.at(4).toObject(), first.at(0).toObject());

    const struct {
        int secondsBefore; // 0: the previous datapoint has no time (60 s then)
        const char* rxPrev;
        const char* txPrev;
        const char* receiveBps;
        const char* sendBps;
    } cases[] = {
        {60, "6000", "100", "1000", "0"},  // 60000 bytes over 60 s; 59 bytes truncate to 0
        {120, "6000", "100", "500", "0"}, // a 120 s interval halves the rate
        {20, "6000", "99", "3000", "3"},
        {60, "0", "200", "0", "0"},        // previous 0; a counter that went down
        {0, "6000", "100", "1000", "0"},
        {-30, "6000", "100", "0", "0"},    // a previous time after this cycle
    };
    for (const auto& c : cases) {
        QJsonDocument previous = previousAt(now.addSecs(-c.secondsBefore), QJsonArray{prior("2", c.rxPrev, c.txPrev)});
        if (c.secondsBefore == 0) {
            QJsonObject root = previous.object();
            QJsonArray nodes = root["nodes"].toArray();
            QJsonObject node = nodes[0].toObject();
            QJsonArray datasets = node["datasets"].toArray();
            QJsonObject dataset = datasets[0].toObject();
            QJsonArray points = dataset["datapoints"].toArray();
            QJsonObject point = points[0].toObject();
            point.remove("monTime");
            points[0] = point;
            dataset["datapoints"] = points;
            datasets[0] = dataset;
            node["datasets"] = datasets;
            nodes[0] = node;
            root["nodes"] = nodes;
            previous.setObject(root);
        }
        const QJsonObject row = networkTrafficRows(inventory, previous, procNetDev, now).first().toObject();
        EXPECT_EQ(row.value("receiveBps").toString(), c.receiveBps) << c.secondsBefore << " " << c.rxPrev;
        EXPECT_EQ(row.value("sendBps").toString(), c.sendBps) << c.secondsBefore << " " << c.txPrev;
    }
}

TEST(NetworkTraffic, CollectorUsesTheOwnersDocuments)
{
    HostTree host;
    host.write("/proc/net/dev", fixture("proc_net_dev_debian12.txt"));
    FakeMonitoringHost owner;
    owner.staticDocument = MonitoringDocumentHelpers::emptyDocument();
    MonitoringDocumentHelpers::addDataspecData(owner.staticDocument, "networkInterface", QDateTime::currentDateTimeUtc(),
                                               QJsonArray{QJsonObject{{"interfaceIndex", "4"}, {"interfaceName", "eth0"}}});
    MonitoringWorkerPrivate platform(&owner);
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectNetworkInterfacePerfStatsData(document, QDateTime::currentDateTimeUtc());
    const QJsonObject row = datasetData(document, "networkInterface").toArray().first().toObject();
    EXPECT_EQ(row.value("rxBytes").toString(), "79780315");
    EXPECT_EQ(row.value("txBytes").toString(), "108588");

    HostTree empty; // no /proc/net/dev: no data set
    QJsonDocument without = MonitoringDocumentHelpers::emptyDocument();
    platform.collectNetworkInterfacePerfStatsData(without, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetNames(without).isEmpty());
}

TEST(NetworkInterfaces, ConnectionsMatchByNameInAnyLetterCase)
{
    InterfaceSources sources;
    sources.fullConnections = parseNmcliConnections(QString::fromUtf8(fixture("nmcli_con_full_laptop.txt")));
    const QJsonArray rows =
        networkInterfaceRows({iface("eth0", 2, {kV4}, QNetworkInterface::Unknown, false, 0),
                              iface("Wired", 3, {kV4}, QNetworkInterface::Unknown, false, 0)},
                             sources);
    EXPECT_EQ(rowNamed(rows, "eth0").value("interfaceType").toString(), "ethernet");
    EXPECT_EQ(rowNamed(rows, "eth0").value("status").toString(), "Down"); // ACTIVE "no"
    EXPECT_FALSE(rowNamed(rows, "eth0").contains("mtu"));
    // "Wired connection 1" is cut at its blanks: its columns no longer line up.
    EXPECT_EQ(rowNamed(rows, "Wired").value("interfaceType").toString(), "1");
}
