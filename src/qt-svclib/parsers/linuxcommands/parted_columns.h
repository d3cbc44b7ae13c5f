#pragma once
// Column vocabulary of the partition table parted prints for a disk.

#include <QString>
#include <QStringList>

namespace Corvanta::Common {

inline const QString PartedNumberColumn = QStringLiteral("Number");
inline const QString PartedStartColumn = QStringLiteral("Start");
inline const QString PartedEndColumn = QStringLiteral("End");
inline const QString PartedSizeColumn = QStringLiteral("Size");
inline const QString PartedTypeColumn = QStringLiteral("Type");
inline const QString PartedFileSystemColumn = QStringLiteral("File system");
inline const QString PartedFlagsColumn = QStringLiteral("Flags");
inline const QString PartedBootFlag = QStringLiteral("boot");
inline const QString PartedPrimaryType = QStringLiteral("primary");

// In the order the parser locates them in the header line.
inline const QStringList PartedColumnNames = {PartedNumberColumn, PartedStartColumn,      PartedEndColumn,
                                              PartedSizeColumn,   PartedTypeColumn,       PartedFileSystemColumn,
                                              PartedFlagsColumn};

} // namespace Corvanta::Common
