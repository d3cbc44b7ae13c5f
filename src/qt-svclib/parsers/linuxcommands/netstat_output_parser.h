#pragma once
// The interface table of `netstat -i` (C locale).

#include <QList>
#include <QString>

struct NetstatInterfaceRecord {
    QString iface, mtu, flags;
};

QList<NetstatInterfaceRecord> parseNetstatInterfaces(const QString& text);
