#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"

#include "qt-svclib/parsers/linuxcommands/nmcli_output_parser.h"

QList<NetstatInterfaceRecord> parseNetstatInterfaces(const QString& text)
{
    QList<NetstatInterfaceRecord> records;
    const QStringList columns{QStringLiteral("Iface"), QStringLiteral("MTU"), QStringLiteral("Flg")};
    for (const QStringList& r : parseColumnTable(text, columns))
        records.append({r.at(0), r.at(1), r.at(2)});
    return records;
}
