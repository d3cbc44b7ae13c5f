#pragma once
// Memory data sets ("memory") from `free -b`. Collectors in memory_data.cpp.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace Corvanta::Collectors {

// The inventory rows: one per "Mem:" line with at least 7 columns; the
// capacity a decimal integer.
QJsonArray parseFreeStatic(const QString& text);

// The utilisation row ("_average_"). The cached figure is the "Mem:" column
// under the header's "buff/cache" (procps 3.3 and later) or "cached" (older
// layouts); without either header word, column 7. "availableBytes" is the
// column under "available" (the kernel's MemAvailable), "free" in layouts
// without it. Byte counts are written as decimal integers.
QJsonObject parseFreePerformance(const QString& text);

} // namespace Corvanta::Collectors
