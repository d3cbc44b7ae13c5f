#pragma once
// Operating-system data set ("os"): parsers of /etc/os-release, the kernel
// release and the boot-time sources. The collector is
// MonitoringWorkerPrivate::collectOsData (os_data.cpp).

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

namespace Corvanta::Collectors {

// KEY=value lines of os-release with every double quote removed. A value
// keeps any "=" it contains; a key with an empty value is absent; a later line
// replaces an earlier one.
QMap<QString, QString> parseOsReleaseMap(const QString& text);

// Writes "name"/"description" (PRETTY_NAME without quotes), "buildNumber"
// (VERSION_ID without quotes) and, with withIds, "id"/"idLike" (first set to
// "", then the values as written) into the row.
void applyOsRelease(QJsonObject& row, const QString& text, bool withIds);

// "buildNumber", "majorVersion", "minorVersion", "shortName" and "release"
// from the kernel release and the os-release map. The minor version comes
// only from VERSION_ID: the kernel's second number is no release number of
// the distribution.
void applyVersionFields(QJsonObject& row, const QString& kernelRelease, const QMap<QString, QString>& osRelease);

// "64-bit" for x86_64 and aarch64, "32-bit" otherwise.
QString architectureClass(const QString& unameMachine);

// Boot instant from the "btime" line of /proc/stat (UTC); invalid without one.
QDateTime bootTimeFromProcStat(const QString& text);
// `stat -c %z /proc/`: "2024-01-15 08:30:12.123456789 +0100", read as local
// time, rounded to the millisecond. Invalid with fewer than two words or an
// unreadable date.
QDateTime bootTimeFromStat(const QString& text);
// `who -b`: "system boot 2024-01-15 08:30" (local), or the older
// "system boot Jan 15 08:30" without a year, taken in the year of nowLocal or,
// when that lies after nowLocal, the year before.
QDateTime bootTimeFromWho(const QString& text, const QDateTime& nowLocal);
// `uptime -s`: "2024-01-15 08:30:12" (local).
QDateTime bootTimeFromUptime(const QString& text);
// True when `stat` printed at least two words (then `who` is not asked).
bool statHasDateWords(const QString& text);

} // namespace Corvanta::Collectors
