#pragma once
// Network interfaces ("networkInterface"): the inventory rows (interface
// enumeration completed by nmcli, netstat, /etc/resolv.conf and sysfs) and
// the traffic rows (counters of /proc/net/dev and rates since the last
// accepted performance snapshot). Collectors in network_interface_data.cpp.

#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/parsers/linuxcommands/nmcli_output_parser.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Corvanta::Collectors {

struct InterfaceAddress {
    QString ip;      // as the enumeration writes it (IPv6 may carry "%scope")
    bool ipv6 = false;
    QString netmask; // dotted, IPv4 only
};

struct InterfaceInfo {
    QString name;
    int index = 0;
    bool valid = true;
    bool up = false;
    int mtu = 0;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QString hardwareAddress;
    QList<InterfaceAddress> addresses;
};

// Where the interfaces come from: the framework's enumeration in production,
// tables in tests.
class INetworkInterfaceSource {
public:
    virtual ~INetworkInterfaceSource() = default;
    virtual QList<InterfaceInfo> interfaces() const = 0;
};

class QtNetworkInterfaceSource final : public INetworkInterfaceSource {
public:
    QList<InterfaceInfo> interfaces() const override;
};

// Everything besides the enumeration that the rows are completed from.
struct InterfaceSources {
    QStringList dnsServers;
    QList<QByteArray> routeLines; // `netstat -rn`
    QList<NmcliDeviceRecord> devices;
    QList<NmcliConnectionRecord> fullConnections;
    QList<NmcliConnectionRecord> shortConnections;
    QList<NetstatInterfaceRecord> netstatInterfaces;
    // Text of /sys/class/net/<name>/speed, empty when unreadable.
    std::function<QString(const QString&)> speedText;
};

// Name servers of resolv.conf text.
QStringList nameServers(const QString& resolvConf);

// False for interfaces that are not reported (loopback "lo" and names with
// bridge, p2p, vnic, awdl or pan in them).
bool isReportedInterfaceName(const QString& name);

QJsonArray networkInterfaceRows(const QList<InterfaceInfo>& interfaces, const InterfaceSources& sources);

// Traffic rows for the interfaces of the inventory document, with rates
// against the previous accepted performance document.
QJsonArray networkTrafficRows(const QJsonDocument& inventory, const QJsonDocument& previousPerformance,
                              const QString& procNetDev, const QDateTime& monTime);

} // namespace Corvanta::Collectors
