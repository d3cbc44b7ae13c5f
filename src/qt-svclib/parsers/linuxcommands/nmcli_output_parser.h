#pragma once
// Readers of NetworkManager's command-line client output (C locale):
// connection tables (`nmcli -f NAME,UUID,TYPE,ACTIVE,DEVICE,STATE con`) and
// device details (`nmcli -f general device show`).

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

struct NmcliConnectionRecord {
    QString name, uuid, type, active, device, state;
};

struct NmcliDeviceRecord {
    int keyCount = 0;
    QHash<QString, QString> values; // "GENERAL.TYPE" -> "ethernet", ...
    QString value(const char* key) const { return values.value(QLatin1String(key)); }
};

// Blank-separated columns located by the header line (the first line that
// names a known column); a column missing from the header stays empty.
QList<NmcliConnectionRecord> parseNmcliConnections(const QString& text);

// "KEY.PART: value" lines; a blank line starts the next device. Keys of
// newer nmcli versions that are not known here are skipped.
QList<NmcliDeviceRecord> parseNmcliDevices(const QString& text);

// The column-table reader shared with the netstat interface table: one list
// of values per table line, in the order of `columns`.
QList<QStringList> parseColumnTable(const QString& text, const QStringList& columns);
