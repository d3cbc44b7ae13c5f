#pragma once
// Cache sizes as lscpu prints them ("32 KiB", "8 MB"): the number in front
// (split off with NonDigitRunPattern) times the unit's multiplier.

#include <QMap>
#include <QRegExp>
#include <QString>

namespace Corvanta::Common {

// "K", "KB", "MB", "GB" are decimal; only "KiB" and "MiB" are powers of
// 1024. Case-sensitive; there is no "GiB".
extern const QMap<QString, qint32> CacheSizeUnitMultipliers;
inline constexpr qint32 CacheSizeDefaultMultiplier = 1000;
extern const QRegExp NonDigitRunPattern; // "[^0-9]+"

// The unit's multiplier; CacheSizeDefaultMultiplier for a unit not in the map.
qint32 cacheSizeMultiplier(const QString& unit);

} // namespace Corvanta::Common
