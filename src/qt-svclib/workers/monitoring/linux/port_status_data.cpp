#include "qt-svclib/workers/monitoring/linux/port_status_data.h"

#include "agent-common/process/command_runner.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QJsonObject>
#include <QtGlobal>

namespace Corvanta::Collectors {

const QMap<int, QString>& wellKnownPorts()
{
    static const QMap<int, QString> table = {
        {21, QStringLiteral("tcp:ftp")},
        {22, QStringLiteral("tcp:ssh")},
        {23, QStringLiteral("tcp:telnet")},
        {25, QStringLiteral("tcp:SMTP")},
        {53, QStringLiteral("tcp,udp:DNS")},
        {69, QStringLiteral("udp:TFTP")},
        {70, QStringLiteral("tcp,udp:Gopher Services")},
        {79, QStringLiteral("tcp:Finger")},
        {80, QStringLiteral("tcp:HTTP")},
        {110, QStringLiteral("tcp:POP3")},
        {137, QStringLiteral("tcp,udp:NetBIOS")},
        {156, QStringLiteral("tcp,udp:SqlServer")},
        {161, QStringLiteral("udp:SNMP")},
        {179, QStringLiteral("tcp:BGP")},
        {389, QStringLiteral("tcp,udp:LDAP")},
        {443, QStringLiteral("tcp:HTTPS")},
        {546, QStringLiteral("udp:DHCP Client")},
    };
    return table;
}

QJsonArray portStatusRows(const QString& lsofOutput)
{
    QList<ListeningSocket> sockets;
    for (const QString& line : lsofOutput.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("LISTEN")))
            continue;
        const QStringList pieces = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (pieces.size() < 9) {
            qWarning("Skipping since not enough columns");
            continue;
        }
        const QString address = pieces.at(8);
        sockets.append({pieces.at(0), pieces.at(1).toLongLong(), pieces.at(7),
                        address.mid(address.lastIndexOf(QLatin1Char(':')) + 1)});
    }
    return portStatusRows(sockets);
}

QJsonArray portStatusRows(const QList<ListeningSocket>& sockets)
{
    QMap<int, QString> closed = wellKnownPorts();
    QJsonArray rows;
    for (const ListeningSocket& socket : sockets) {
        if (!socket.port.isEmpty())
            rows.append(QJsonObject{{QStringLiteral("portNo"), socket.port},
                                    {QStringLiteral("protocol"), socket.protocol},
                                    {QStringLiteral("service"), socket.command},
                                    {QStringLiteral("status"), QStringLiteral("Open")},
                                    {QStringLiteral("_action_"), QStringLiteral("insert")}});
        closed.remove(socket.port.toInt());
    }
    for (auto it = closed.cbegin(); it != closed.cend(); ++it) {
        const QString protocols = it.value().section(QLatin1Char(':'), 0, 0);
        const QString service = it.value().section(QLatin1Char(':'), 1);
        for (const QString& protocol : protocols.split(QLatin1Char(',')))
            rows.append(QJsonObject{{QStringLiteral("portNo"), QString::number(it.key())},
                                    {QStringLiteral("protocol"), protocol},
                                    {QStringLiteral("service"), service},
                                    {QStringLiteral("status"), QStringLiteral("Closed")},
                                    {QStringLiteral("_action_"), QStringLiteral("insert")}});
    }
    return rows;
}

} // namespace Corvanta::Collectors

void MonitoringWorkerPrivate::collectPortStatusData(QJsonDocument& document, const QDateTime& monTime)
{
    if (Corvanta::Collectors::directSource()) {
        MonitoringDocumentHelpers::addDataspecData(
            document, QStringLiteral("portStatus"), monTime,
            Corvanta::Collectors::portStatusRows(Corvanta::Collectors::listeningSockets()));
        return;
    }
    const Corvanta::Common::CommandResult lsof = Corvanta::Common::commandRunner().run(
        QStringLiteral("lsof"), {QStringLiteral("-i"), QStringLiteral("-n"), QStringLiteral("-P")}, 60000,
        Corvanta::Common::CommandOptions{});
    // lsof ends with 1 and prints nothing when no internet socket is open:
    // every well-known port is then closed. Any other failure says nothing.
    const bool nothingOpen = !lsof.failedToStart && !lsof.timedOut && !lsof.crashed && lsof.exitCode == 1 &&
                             lsof.standardOutput.trimmed().isEmpty();
    const bool answered = !lsof.failedToStart && !lsof.timedOut && !lsof.crashed &&
                          (lsof.exitCode == 0 || !lsof.standardOutput.trimmed().isEmpty());
    if (!answered && !nothingOpen) {
        qWarning("lsof failed: %s", qUtf8Printable(lsof.errorText));
        return;
    }
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("portStatus"), monTime,
                                               Corvanta::Collectors::portStatusRows(QString::fromUtf8(lsof.standardOutput)));
}
