#include "qt-svclib/monitors/cache_size_units.h"

namespace Corvanta::Common {

const QMap<QString, qint32> CacheSizeUnitMultipliers = {
    {QStringLiteral("GB"), 1000000000}, {QStringLiteral("K"), 1000},      {QStringLiteral("KB"), 1000},
    {QStringLiteral("KiB"), 1024},      {QStringLiteral("MB"), 1000000}, {QStringLiteral("MiB"), 1048576},
};

const QRegExp NonDigitRunPattern(QStringLiteral("[^0-9]+"), Qt::CaseSensitive, QRegExp::RegExp);

qint32 cacheSizeMultiplier(const QString& unit)
{
    return CacheSizeUnitMultipliers.value(unit, CacheSizeDefaultMultiplier);
}

} // namespace Corvanta::Common
