#pragma once
// Reads the partition table `parted -s DEV unit B print` writes: fixed-position
// columns under a header line. Column positions come from the header, so
// values with blanks ("File system" itself is one) are cut correctly.

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

struct PartedColumn {
    QString name;
    int position = 0;
    int width = 0;
    bool last = false;
};

class PartedOutputParser {
public:
    using Row = QMap<QString, QString>;

    static bool isHeaderLine(const QString& line);
    // The expected columns found in the header, in the expected order.
    static QList<PartedColumn> parseHeader(const QString& header);
    static Row parseRow(const QList<PartedColumn>& columns, const QString& line);
    static std::optional<QString> getField(const Row& row, const QString& name);
    static bool isPrimary(const Row& row);
    static bool isBootable(const Row& row);
    // Start without its "B"; "0" when missing or empty.
    static QString getStartOffset(const Row& row);
};
