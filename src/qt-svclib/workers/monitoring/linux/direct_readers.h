#pragma once
// The direct source of the Linux collectors: what free, top, ps, df, netstat,
// lsof, who, awk and uname print, read from /proc, /sys, statvfs and utmpx in
// this process. Each reader gives its answer in the form the collector's
// parser takes from the tool (text or column lists), so that both sources go
// through one row builder and yield the same data set. All host files are
// read through Common::HostFiles, so a fixture tree stands in for the machine.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

struct NetstatInterfaceRecord;

namespace Corvanta::Collectors {

// `free -b` as procps 4 prints it, from the text of /proc/meminfo ("used" is
// total less available). Empty when MemTotal is missing.
QString freeTextFromMeminfo(const QString& meminfo);

// The aggregate "cpu" line of /proc/stat.
struct CpuTimes {
    std::uint64_t idle = 0;  // idle + iowait
    std::uint64_t total = 0; // user nice system idle iowait irq softirq steal
    bool valid = false;
};
CpuTimes parseProcStatCpu(const QString& procStat);
// Busy percent between two readings as top shows it (100 less %id); nullopt
// when no tick passed or the counters went back.
std::optional<double> busyPercentBetween(const CpuTimes& before, const CpuTimes& after);

// One process of /proc/<pid>/{stat,status,statm,cmdline}.
struct ProcessFacts {
    qint64 pid = 0;
    qint64 ppid = 0;
    QString comm;           // stat's name, up to 15 characters
    QString args;           // the command line as ps shows it; "[comm]" when empty
    qint64 threads = 0;
    int nice = 0;
    int policy = 0;
    std::uint64_t cpuTicks = 0;  // utime + stime
    std::uint64_t startTicks = 0;
    std::uint64_t residentPages = 0;
    std::uint64_t sharedPages = 0;
    qint64 uid = -1;        // effective user id
};

// Process ids of /proc, in numeric order.
QList<qint64> processIds();
std::optional<ProcessFacts> readProcess(qint64 pid);
// User name by id from /etc/passwd (the first entry of an id wins).
QHash<qint64, QString> userNames();

// The per-process figures the ps and top collectors read, computed as ps and
// top compute them.
struct ProcessTable {
    QList<ProcessFacts> processes;
    QHash<qint64, QString> users;
    double uptimeSeconds = 0; // /proc/uptime
    long ticksPerSecond = 100;
    long pageKib = 4;
    // ps's "%cpu": processor time over the life of the process, in tenths
    // of a percent rounded down ("0.3").
    QString percentCpuText(const ProcessFacts& process) const;
    // ps's "user": the name, cut to 7 characters and "+" beyond 8; the id when
    // the name is unknown.
    QString userText(const ProcessFacts& process) const;
    // ps's "ni": the nice value, "-" for real-time and idle scheduling.
    QString niceText(const ProcessFacts& process) const;
};
ProcessTable readProcessTable();

// Columns of `ps -eo pid,nlwp,%cpu,%mem,rss,user,ni,args --no-header`, one list per process.
QList<QStringList> psRunningColumns(const ProcessTable& table);
// RES and SHR (KiB) of `top -b -n1 -oPID`, by process id.
QHash<QString, std::pair<QString, QString>> topSizes(const ProcessTable& table);

// `netstat -rn` lines from /proc/net/route (routes that are up).
QList<QByteArray> routeLinesFromProc(const QString& procNetRoute);
// `netstat -i` records: the interfaces of /sys/class/net that are up, with
// their MTU and flags.
QList<NetstatInterfaceRecord> netstatInterfacesFromSys();

// One TCP socket in the listening state owned by a process, as lsof -i
// lists it: command (the first 9 characters of the process name), process id,
// port.
struct ListeningSocket {
    QString command;
    qint64 pid = 0;
    QString protocol; // "TCP"
    QString port;
};
// The socket inodes in the listening state of /proc/net/tcp text, with their port.
QHash<QString, QString> listeningInodes(const QString& procNetTcp);
// The same from the kernel's socket diagnostics (netlink), which walks only
// the listening sockets where /proc/net/tcp prints every connection; nullopt
// when the kernel does not answer.
std::optional<QHash<QString, QString>> listeningInodesFromKernel();
// Every listening TCP socket (IPv4 and IPv6) with each process holding it, in
// process and descriptor order. The sockets come from the kernel's
// diagnostics, or /proc/net/tcp and tcp6 where it does not answer or the host
// files are a fixture tree.
QList<ListeningSocket> listeningSockets();

// `who -s` lines from the utmpx file: user processes whose process still
// runs, "user line YYYY-MM-DD HH:MM (host)" in local time.
QString whoTextFromUtmp(const std::string& hostPath = "/var/run/utmp");

// `awk -F: '{ print $1}' /etc/passwd`.
std::optional<QByteArray> passwdNames();

// `ps -p PID -o %cpu,vsz,rss --no-header` of this process.
QString selfFiguresText();

// What statvfs says of a file system.
struct VolumeFigures {
    std::uint64_t fragmentSize = 0;
    std::uint64_t blocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t availableBlocks = 0; // free to unprivileged users
};
// statvfs of the mount point (under the host root); nullopt when it fails.
std::optional<VolumeFigures> statVolume(const QString& mountPoint);

// `df -lkT` lines (Type, 1K-blocks, Used, Available, Use%, Mounted on) of the
// mount points named, from /proc/self/mountinfo and statvfs, sizes rounded up
// to whole KiB and the use percent rounded up as df does.
QString dfTextFor(const QStringList& mountPoints,
                  const std::function<std::optional<VolumeFigures>(const QString&)>& figures = statVolume);

} // namespace Corvanta::Collectors
