#include "qt-svclib/parsers/linuxcommands/nmcli_output_parser.h"

#include <QRegularExpression>
#include <QSet>

QList<QStringList> parseColumnTable(const QString& text, const QStringList& columns)
{
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    QList<int> positions;
    for (int i = 0; i < columns.size(); ++i)
        positions.append(-1);
    bool headerFound = false;
    QList<QStringList> records;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QStringList tokens = line.split(blanks, Qt::SkipEmptyParts);
        if (tokens.isEmpty())
            continue;
        if (!headerFound) {
            for (int t = 0; t < tokens.size(); ++t) {
                const int column = columns.indexOf(tokens.at(t));
                if (column >= 0 && positions.at(column) < 0) {
                    positions[column] = t;
                    headerFound = true;
                }
            }
            continue;
        }
        QStringList record;
        for (int column = 0; column < columns.size(); ++column) {
            const int position = positions.at(column);
            record.append(position >= 0 && position < tokens.size() ? tokens.at(position) : QString());
        }
        records.append(record);
    }
    return records;
}

QList<NmcliConnectionRecord> parseNmcliConnections(const QString& text)
{
    QList<NmcliConnectionRecord> records;
    const QStringList columns{QStringLiteral("NAME"),   QStringLiteral("UUID"),   QStringLiteral("TYPE"),
                              QStringLiteral("ACTIVE"), QStringLiteral("DEVICE"), QStringLiteral("STATE")};
    for (const QStringList& r : parseColumnTable(text, columns))
        records.append({r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5)});
    return records;
}

QList<NmcliDeviceRecord> parseNmcliDevices(const QString& text)
{
    static const QSet<QString> known{
        QStringLiteral("GENERAL.DEVICE"),           QStringLiteral("GENERAL.TYPE"),
        QStringLiteral("GENERAL.NM-TYPE"),          QStringLiteral("GENERAL.DBUS-PATH"),
        QStringLiteral("GENERAL.VENDOR"),           QStringLiteral("GENERAL.PRODUCT"),
        QStringLiteral("GENERAL.DRIVER"),           QStringLiteral("GENERAL.DRIVER-VERSION"),
        QStringLiteral("GENERAL.FIRMWARE-VERSION"), QStringLiteral("GENERAL.HWADDR"),
        QStringLiteral("GENERAL.MTU"),              QStringLiteral("GENERAL.STATE"),
        QStringLiteral("GENERAL.REASON"),           QStringLiteral("GENERAL.IP4-CONNECTIVITY"),
        QStringLiteral("GENERAL.IP6-CONNECTIVITY"), QStringLiteral("GENERAL.UDI"),
        QStringLiteral("GENERAL.IP-IFACE"),         QStringLiteral("GENERAL.IS-SOFTWARE"),
        QStringLiteral("GENERAL.NM-MANAGED"),       QStringLiteral("GENERAL.AUTOCONNECT"),
        QStringLiteral("GENERAL.FIRMWARE-MISSING"), QStringLiteral("GENERAL.NM-PLUGIN-MISSING"),
        QStringLiteral("GENERAL.PHYS-PORT-ID"),     QStringLiteral("GENERAL.CONNECTION"),
        QStringLiteral("GENERAL.CON-UUID"),         QStringLiteral("GENERAL.CON-PATH"),
        QStringLiteral("GENERAL.METERED")};
    static const QRegularExpression keyValue(QStringLiteral("([^.: ]+\\.[^.: ]+):\\s*(\\S.*)$"));
    QList<NmcliDeviceRecord> records{NmcliDeviceRecord{}};
    QStringList lines = text.split(QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n')))
        lines.removeLast(); // nothing follows the last line feed
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty()) {
            records.append(NmcliDeviceRecord{});
            continue;
        }
        const QRegularExpressionMatch m = keyValue.match(line);
        if (!m.hasMatch() || !known.contains(m.captured(1)))
            continue;
        records.last().values.insert(m.captured(1), m.captured(2).trimmed());
        ++records.last().keyCount;
    }
    return records;
}
