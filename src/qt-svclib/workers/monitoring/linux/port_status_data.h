#pragma once
// Port status ("portStatus"): listening ports from `lsof -i -n -P` ("Open"),
// and the well-known ports nothing listens on ("Closed"). Collector in
// port_status_data.cpp.

#include <QJsonArray>
#include <QMap>
#include <QString>

namespace Corvanta::Collectors {

// Port number -> "protocols:service" ("tcp,udp:DNS").
const QMap<int, QString>& wellKnownPorts();

QJsonArray portStatusRows(const QString& lsofOutput);

} // namespace Corvanta::Collectors
