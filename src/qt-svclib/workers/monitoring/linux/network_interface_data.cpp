#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"

#include "base/host_files.h"
#include "agent-common/scaled_numbers.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QHash>
#include <QJsonObject>
#include <QtGlobal>

namespace Corvanta::Collectors {

namespace {

QString typeWord(QNetworkInterface::InterfaceType type)
{
    switch (type) {
    case QNetworkInterface::Loopback: return QStringLiteral("loopback");
    case QNetworkInterface::Virtual: return QStringLiteral("Virtual");
    case QNetworkInterface::Ethernet: return QStringLiteral("Ethernet 802.3");
    case QNetworkInterface::Slip: return QStringLiteral("Slip");
    case QNetworkInterface::CanBus: return QStringLiteral("CanBus");
    case QNetworkInterface::Ppp: return QStringLiteral("Ppp");
    case QNetworkInterface::Fddi: return QStringLiteral("Fddi");
    case QNetworkInterface::Wifi: return QStringLiteral("Wireless");
    case QNetworkInterface::Phonet: return QStringLiteral("Phonet");
    case QNetworkInterface::Ieee802154: return QStringLiteral("Ieee802154");
    case QNetworkInterface::SixLoWPAN: return QStringLiteral("SixLoWPAN");
    case QNetworkInterface::Ieee80216: return QStringLiteral("Ieee80216");
    case QNetworkInterface::Ieee1394: return QStringLiteral("Ieee1394");
    default: return QString();
    }
}

QString defaultGateway(const QString& name, const QList<QByteArray>& routeLines)
{
    // Destination Gateway Genmask Flags MSS Window irtt Iface
    for (const QByteArray& raw : routeLines) {
        const QStringList parts = QString::fromLatin1(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() < 3 || parts.last() != name)
            continue;
        if (parts.at(0) == QLatin1String("0.0.0.0") && parts.at(1) != QLatin1String("-"))
            return parts.at(1).trimmed();
    }
    return QString();
}

QString linkSpeed(const QString& speedText)
{
    bool ok = false;
    const qint64 megabits = speedText.section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong(&ok);
    // -1 is what drivers report for a link that is down: unknown, not negative.
    if (!ok || megabits < 0)
        return QStringLiteral("0");
    const auto bits = Corvanta::Common::scaledWithin(static_cast<std::int64_t>(megabits), std::int64_t{1000000});
    return bits ? QString::number(*bits) : QStringLiteral("0");
}

qint64 counter(const QJsonObject& row, const char* key)
{
    return row.value(QLatin1String(key)).toString().toLongLong();
}

} // namespace

QStringList nameServers(const QString& resolvConf)
{
    QStringList servers;
    for (const QString& raw : resolvConf.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("nameserver")))
            servers.append(QString(line).remove(QStringLiteral("nameserver")).trimmed());
    }
    return servers;
}

bool isReportedInterfaceName(const QString& name)
{
    if (name == QLatin1String("lo"))
        return false;
    for (const char* word : {"bridge", "p2p", "vnic", "awdl", "pan"}) {
        if (name.contains(QLatin1String(word)))
            return false;
    }
    return true;
}

QJsonArray networkInterfaceRows(const QList<InterfaceInfo>& interfaces, const InterfaceSources& sources)
{
    QJsonArray rows;
    for (const InterfaceInfo& iface : interfaces) {
        if (!iface.valid || !isReportedInterfaceName(iface.name) || iface.addresses.isEmpty())
            continue;
        QJsonObject row;
        row.insert(QStringLiteral("interfaceName"), iface.name);
        row.insert(QStringLiteral("macAddress"), iface.hardwareAddress);
        row.insert(QStringLiteral("interfaceIndex"), QString::number(iface.index));
        if (iface.up)
            row.insert(QStringLiteral("status"), QStringLiteral("Up"));
        if (iface.mtu > 0)
            row.insert(QStringLiteral("mtu"), QString::number(iface.mtu));
        const QString type = typeWord(iface.type);
        if (!type.isEmpty())
            row.insert(QStringLiteral("interfaceType"), type);

        for (const NmcliDeviceRecord& device : sources.devices) {
            const QString ipIface = device.value("GENERAL.IP-IFACE");
            if (ipIface.isEmpty() || ipIface.compare(iface.name, Qt::CaseInsensitive) != 0)
                continue;
            if (!row.contains(QStringLiteral("interfaceType")) && !device.value("GENERAL.TYPE").isEmpty())
                row.insert(QStringLiteral("interfaceType"), device.value("GENERAL.TYPE"));
            if (!row.contains(QStringLiteral("mtu")) && !device.value("GENERAL.MTU").isEmpty())
                row.insert(QStringLiteral("mtu"), device.value("GENERAL.MTU"));
        }
        for (const NetstatInterfaceRecord& record : sources.netstatInterfaces) {
            if (record.iface.isEmpty() || record.iface.compare(iface.name, Qt::CaseInsensitive) != 0)
                continue;
            if (!row.contains(QStringLiteral("status")) && !record.flags.isEmpty())
                row.insert(QStringLiteral("status"),
                           record.flags.contains(QLatin1Char('U')) ? QStringLiteral("Up") : QStringLiteral("Down"));
            if (!row.contains(QStringLiteral("mtu")) && !record.mtu.isEmpty())
                row.insert(QStringLiteral("mtu"), record.mtu);
        }
        for (const auto* table : {&sources.fullConnections, &sources.shortConnections}) {
            for (const NmcliConnectionRecord& connection : *table) {
                if (connection.name.isEmpty() || connection.name.compare(iface.name, Qt::CaseInsensitive) != 0)
                    continue;
                if (!row.contains(QStringLiteral("interfaceType")) && !connection.type.isEmpty())
                    row.insert(QStringLiteral("interfaceType"), connection.type);
                if (!row.contains(QStringLiteral("status")) && !connection.active.isEmpty())
                    row.insert(QStringLiteral("status"), connection.active == QLatin1String("yes")
                                                             ? QStringLiteral("Up")
                                                             : QStringLiteral("Down"));
            }
        }
        if (!row.contains(QStringLiteral("interfaceType")))
            row.insert(QStringLiteral("interfaceType"), QStringLiteral("Unknown"));
        row.insert(QStringLiteral("dnsServers"), sources.dnsServers.join(QLatin1String(", ")));
        const QString gateway = defaultGateway(iface.name, sources.routeLines);
        if (!gateway.isEmpty())
            row.insert(QStringLiteral("defaultGateway"), gateway);

        QString ipv6;
        for (const InterfaceAddress& address : iface.addresses) {
            if (address.ipv6) {
                ipv6 = address.ip.section(QLatin1Char('%'), 0, 0);
            } else if (!row.contains(QStringLiteral("ipAddress"))) {
                row.insert(QStringLiteral("ipAddress"), address.ip);
                row.insert(QStringLiteral("subnetMask"), address.netmask);
            }
        }
        if (!ipv6.isEmpty() && row.contains(QStringLiteral("ipAddress")))
            row.insert(QStringLiteral("ipAddress"), row.value(QStringLiteral("ipAddress")).toString() +
                                                        QLatin1Char(';') + ipv6);

        row.insert(QStringLiteral("linkSpeed"), linkSpeed(sources.speedText ? sources.speedText(iface.name) : QString()));
        row.insert(QStringLiteral("dnsHostName"), QString());
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        rows.append(row);
    }
    return rows;
}

QJsonArray networkTrafficRows(const QJsonDocument& inventory, const QJsonDocument& previousPerformance,
                              const QString& procNetDev, const QDateTime& monTime)
{
    QList<std::pair<QString, QString>> interfaces;
    for (const QJsonValue& point :
         MonitoringDocumentHelpers::findDataset(inventory, QStringLiteral("networkInterface"))
             .value(QStringLiteral("datapoints"))
             .toArray()) {
        for (const QJsonValue& value : point.toObject().value(QStringLiteral("data")).toArray()) {
            const QJsonObject row = value.toObject();
            if (row.contains(QStringLiteral("interfaceIndex")))
                interfaces.append({row.value(QStringLiteral("interfaceIndex")).toString(),
                                   row.value(QStringLiteral("interfaceName")).toString()});
        }
    }

    // Previous rows with the time of the datapoint that carried them: the
    // rates are over the real interval, also when submissions were refused or
    // the monitoring interval is not 60 s.
    struct Previous {
        QJsonObject row;
        QDateTime time;
    };
    QHash<QString, Previous> previous;
    for (const QJsonValue& pointValue :
         MonitoringDocumentHelpers::findDataset(previousPerformance, QStringLiteral("networkInterface"))
             .value(QStringLiteral("datapoints"))
             .toArray()) {
        const QJsonObject point = pointValue.toObject();
        const QDateTime time = point.contains(QStringLiteral("monTime"))
                                   ? Utils::dateTimeFromJson(point.value(QStringLiteral("monTime")), true)
                                   : QDateTime();
        for (const QJsonValue& value : point.value(QStringLiteral("data")).toArray()) {
            const QJsonObject row = value.toObject();
            if (row.contains(QStringLiteral("interfaceIndex")) && row.contains(QStringLiteral("sendBps")))
                previous.insert(row.value(QStringLiteral("interfaceIndex")).toString(), {row, time});
        }
    }

    // name -> (rx, tx) from lines "name: rx ... (16 counters)".
    QHash<QString, std::pair<qint64, qint64>> counters;
    for (const QString& line : trimmedLines(procNetDev)) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QString name = line.left(colon).trimmed();
        const QStringList numbers = line.mid(colon + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (numbers.size() != 16) {
            qWarning("Error on get perf stats for network interfaces %d", static_cast<int>(numbers.size() + 1));
            continue;
        }
        counters.insert(name, {numbers.at(0).toLongLong(), numbers.at(8).toLongLong()});
    }

    QJsonArray rows;
    for (const auto& [index, name] : interfaces) {
        QJsonObject row{{QStringLiteral("interfaceIndex"), index}};
        const auto found = counters.constFind(name);
        if (found != counters.cend()) {
            const auto [rx, tx] = found.value();
            const Previous prior = previous.value(index);
            const QDateTime priorTime = prior.time.isValid() ? prior.time : monTime.addSecs(-60);
            const qint64 interval = monTime.toSecsSinceEpoch() - priorTime.toSecsSinceEpoch();
            const qint64 rxPrev = counter(prior.row, "rxBytes");
            const qint64 txPrev = counter(prior.row, "txBytes");
            const auto rate = [interval](qint64 now, qint64 before) {
                return before < 1 || before > now || interval <= 0 ? QStringLiteral("0")
                                                                    : QString::number((now - before) / interval);
            };
            VRLOG_DEBUG("rxBytes {} rxBytesPrev {} monTimePrev {} monitoring_ts {} receivedBps {} receivedBpsPrev {}", rx,
                        rxPrev, priorTime.toSecsSinceEpoch(), monTime.toSecsSinceEpoch(), rate(rx, rxPrev),
                        counter(prior.row, "receiveBps"));
            VRLOG_DEBUG("txBytes {} txBytesPrev {} monTimePrev {} monitoring_ts {} sendBps {} sendBpsPrev {}", tx,
                        txPrev, priorTime.toSecsSinceEpoch(), monTime.toSecsSinceEpoch(), rate(tx, txPrev),
                        counter(prior.row, "sendBps"));
            row.insert(QStringLiteral("receiveBps"), rate(rx, rxPrev));
            row.insert(QStringLiteral("sendBps"), rate(tx, txPrev));
            row.insert(QStringLiteral("rxBytes"), QString::number(rx));
            row.insert(QStringLiteral("txBytes"), QString::number(tx));
        }
        rows.append(row);
    }
    return rows;
}

QList<InterfaceInfo> QtNetworkInterfaceSource::interfaces() const
{
    QList<InterfaceInfo> list;
    for (const QNetworkInterface& qt : QNetworkInterface::allInterfaces()) {
        InterfaceInfo info;
        info.name = qt.name();
        info.index = qt.index();
        info.valid = qt.isValid();
        info.up = qt.flags().testFlag(QNetworkInterface::IsUp);
        info.mtu = qt.maximumTransmissionUnit();
        info.type = qt.type();
        info.hardwareAddress = qt.hardwareAddress();
        for (const QNetworkAddressEntry& entry : qt.addressEntries()) {
            const bool ipv6 = entry.ip().protocol() == QAbstractSocket::IPv6Protocol;
            info.addresses.append({entry.ip().toString(), ipv6, ipv6 ? QString() : entry.netmask().toString()});
        }
        list.append(info);
    }
    return list;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::collectNetworkInterfaceData(QJsonDocument& document, const QDateTime& monTime)
{
    InterfaceSources sources;
    if (Corvanta::Common::HostFiles::exists("/etc/resolv.conf")) {
        const auto resolv = Corvanta::Common::HostFiles::read("/etc/resolv.conf", 1024 * 1024);
        if (!resolv)
            return;
        sources.dnsServers = nameServers(QString::fromLatin1(resolv->data(), static_cast<int>(resolv->size())));
    }
    const bool direct = directSource();
    if (direct)
        sources.routeLines = routeLinesFromProc(readHostFile("/proc/net/route").value_or(QString()));
    else
        sources.routeLines = Utils::runCommand(QStringLiteral("netstat"), {QStringLiteral("-rn")}).split('\n');
    // Without NetworkManager nmcli could only fail to start.
    const bool nmcli = !direct || !findOnPath(QStringLiteral("nmcli")).isEmpty();
    if (nmcli) {
        sources.devices = parseNmcliDevices(QString::fromUtf8(Utils::runCommand(
            QStringLiteral("nmcli"),
            {QStringLiteral("-f"), QStringLiteral("general"), QStringLiteral("device"), QStringLiteral("show")})));
        sources.fullConnections = parseNmcliConnections(QString::fromUtf8(Utils::runCommand(
            QStringLiteral("nmcli"),
            {QStringLiteral("-f"), QStringLiteral("NAME,UUID,TYPE,ACTIVE,DEVICE,STATE"), QStringLiteral("con")})));
        sources.shortConnections = parseNmcliConnections(QString::fromUtf8(Utils::runCommand(
            QStringLiteral("nmcli"), {QStringLiteral("-f"), QStringLiteral("NAME,UUID,TYPE"), QStringLiteral("con")})));
    }
    if (direct)
        sources.netstatInterfaces = netstatInterfacesFromSys();
    else
        sources.netstatInterfaces = parseNetstatInterfaces(
            QString::fromUtf8(Utils::runCommand(QStringLiteral("netstat"), {QStringLiteral("-i")})));
    sources.speedText = [](const QString& name) {
        // Kernel interface names never hold "/"; refuse one that would leave the folder.
        if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String("."))
            return QString();
        return readHostFile(("/sys/class/net/" + name + "/speed").toUtf8().constData(), 4096).value_or(QString());
    };
    const QList<InterfaceInfo> interfaces =
        networkInterfaceSource ? networkInterfaceSource->interfaces() : QtNetworkInterfaceSource().interfaces();
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("networkInterface"), monTime,
                                               networkInterfaceRows(interfaces, sources));
}

void MonitoringWorkerPrivate::collectNetworkInterfacePerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    const QJsonDocument inventory = worker ? worker->lastDocument() : QJsonDocument();
    const QJsonDocument previous = worker ? worker->lastAcceptedPerformanceDocument() : QJsonDocument();
    const std::optional<QString> procNetDev = readHostFile("/proc/net/dev");
    if (!procNetDev)
        return; // no counters: rows of indexes alone would read as interfaces without traffic
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("networkInterface"), monTime,
                                               networkTrafficRows(inventory, previous, *procNetDev, monTime));
}
