#include "qt-svclib/parsers/linuxcommands/parted_output_parser.h"

#include "logging/vr_log.h"
#include "qt-svclib/parsers/linuxcommands/parted_columns.h"

using namespace Corvanta::Common;

bool PartedOutputParser::isHeaderLine(const QString& line)
{
    return line.contains(PartedNumberColumn) && line.contains(PartedStartColumn) && line.contains(PartedEndColumn) &&
           line.contains(PartedSizeColumn);
}

QList<PartedColumn> PartedOutputParser::parseHeader(const QString& header)
{
    QList<PartedColumn> columns;
    for (const QString& name : PartedColumnNames) {
        const int position = header.indexOf(name);
        if (position < 0) {
            VRLOG_WARN("Expected field {} not found in parted output", name);
            continue;
        }
        PartedColumn column{name, position, static_cast<int>(name.size()), false};
        while (column.position + column.width < header.size() &&
               header.at(column.position + column.width) == QLatin1Char(' '))
            ++column.width;
        column.last = column.position + column.width == header.size();
        columns.append(column);
    }
    return columns;
}

PartedOutputParser::Row PartedOutputParser::parseRow(const QList<PartedColumn>& columns, const QString& line)
{
    Row row;
    for (const PartedColumn& column : columns) {
        int width = column.width;
        if (column.last && column.position + width < line.size())
            width = line.size() - column.position;
        if (width > line.size())
            continue;
        row.insert(column.name, line.mid(column.position, width).trimmed());
    }
    return row;
}

std::optional<QString> PartedOutputParser::getField(const Row& row, const QString& name)
{
    const auto it = row.constFind(name);
    if (it == row.cend())
        return std::nullopt;
    return it.value();
}

bool PartedOutputParser::isPrimary(const Row& row)
{
    const auto type = getField(row, PartedTypeColumn);
    return type && type->contains(PartedPrimaryType);
}

bool PartedOutputParser::isBootable(const Row& row)
{
    const auto flags = getField(row, PartedFlagsColumn);
    return flags && flags->contains(PartedBootFlag);
}

QString PartedOutputParser::getStartOffset(const Row& row)
{
    const auto start = getField(row, PartedStartColumn);
    if (!start || start->isEmpty())
        return QStringLiteral("0");
    return QString(*start).remove(QLatin1Char('B'));
}
