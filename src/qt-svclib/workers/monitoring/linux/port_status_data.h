#pragma once
// Port status ("portStatus"): listening ports from `lsof -i -n -P` ("Open"),
// and the well-known ports nothing listens on ("Closed"). Collector in
// port_status_data.cpp.

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QString>

namespace Corvanta::Collectors {

// Port number -> "protocols:service" ("tcp,udp:DNS").
const QMap<int, QString>& wellKnownPorts();

struct ListeningSocket;

QJsonArray portStatusRows(const QString& lsofOutput);
// The same rows from listening sockets however found (lsof's lines, or
// /proc/net/tcp with the descriptors of /proc/<pid>/fd).
QJsonArray portStatusRows(const QList<ListeningSocket>& sockets);

} // namespace Corvanta::Collectors
