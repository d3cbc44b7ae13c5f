#pragma once
// Process lists from ps and top: the "linuxRunningProcess" rows, the lighter
// on-demand list (one row per process name) and the leading processes by
// processor or memory. Collectors in process_data.cpp.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

namespace Corvanta::Collectors {

// Byte count (decimal text) of a kibibyte figure as ps and top print it,
// less an optional subtrahend in the same unit. top scales large sizes
// ("1.2g", "850.3m", "2,5t"): the suffix multiplies by 1024 per step. A figure
// that cannot be read gives "0"; an unreadable subtrahend is ignored.
QString kibToBytesText(const QString& value, const QString& subtrahend);

// "processName" and "executablePath" of a command word: "[kworker/0:1]" ->
// ("kworker/0:1", "[*]"), "(sd-pam)" -> ("sd-pam", "(*)"), "bash" -> ("bash",
// "-"), "/usr/sbin/cron" -> ("cron", "/usr/sbin/cron").
std::pair<QString, QString> processNameAndPath(const QString& word);

struct RunningProcessList {
    QJsonArray rows;
    int processCount = 0;         // non-empty ps lines
    std::int64_t threadCount = 0; // threads of the lines that gave a row
};

// `ps -eo pid,nlwp,%cpu,%mem,rss,user,ni,args --no-header` paired by process
// id with `top -b -n1 -oPID` (RES less SHR gives the private bytes).
RunningProcessList parseRunningProcesses(const QString& psText, const QString& topText, bool withPriority);

// The rows of ps's columns (one list per process, the command line split at
// blanks from the 8th on) and top's (RES, SHR) by process id: the one builder
// of both sources.
RunningProcessList runningProcessRows(const QList<QStringList>& psLines,
                                      const QHash<QString, std::pair<QString, QString>>& topSizes, bool withPriority);

// `ps ax -o ucomm,pid,ppid,pcpu,rss,user,comm`: the first process of each
// name; processor figures divided by logicalCores.
QJsonArray parsePsProcessList(const QString& text, double logicalCores);

// One row of that list: fields are pid, ppid, %cpu, rss (KiB) and user.
QJsonObject psListRow(const QString& name, const QString (&fields)[5], const QString& command, double logicalCores);

// `top -b -n1 -o%...`: up to `count` process rows (all when count <= 0).
QJsonArray parseTopProcesses(const QString& text, int count);

} // namespace Corvanta::Collectors
