#include "qt-svclib/workers/monitoring/linux/direct_readers.h"

#include "agent-common/scaled_numbers.h"
#include "base/host_files.h"
#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include <QMap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

namespace Corvanta::Collectors {

namespace {

using Common::HostFiles;

QString hostText(const std::string& path, std::size_t maxBytes = 4 * 1024 * 1024)
{
    const std::optional<std::string> text = HostFiles::read(path, maxBytes);
    return text ? QString::fromUtf8(text->data(), static_cast<int>(text->size())) : QString();
}

// Words between blanks and tabs.
QStringList words(const QString& line)
{
    return line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Kernel hex of a little-endian IPv4 address ("0100007F") in dotted form.
QString dottedAddress(const QString& hex)
{
    bool ok = false;
    const quint32 value = hex.toUInt(&ok, 16);
    if (!ok)
        return QStringLiteral("0.0.0.0");
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value & 0xff)
        .arg((value >> 8) & 0xff)
        .arg((value >> 16) & 0xff)
        .arg((value >> 24) & 0xff);
}

std::uint64_t ceilDiv(std::uint64_t value, std::uint64_t by)
{
    return by == 0 ? 0 : value / by + (value % by != 0 ? 1 : 0);
}

} // namespace

QString freeTextFromMeminfo(const QString& meminfo)
{
    QHash<QString, std::uint64_t> kib;
    for (const QString& line : meminfo.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QStringList value = words(line.mid(colon + 1));
        if (!value.isEmpty())
            kib.insert(line.left(colon), value.first().toULongLong());
    }
    if (!kib.contains(QStringLiteral("MemTotal")))
        return QString();
    // A count past what 64 bits of bytes hold is read as none, as a line
    // that holds no number.
    const auto bytes = [&](const char* key) {
        return Corvanta::Common::scaledWithin(kib.value(QLatin1String(key)), std::uint64_t{1024}).value_or(0);
    };
    const std::uint64_t total = bytes("MemTotal");
    const std::uint64_t free = bytes("MemFree");
    const std::uint64_t shared = bytes("Shmem");
    const std::uint64_t buffCache = bytes("Buffers") + bytes("Cached") + bytes("SReclaimable");
    std::uint64_t available = kib.contains(QStringLiteral("MemAvailable")) ? bytes("MemAvailable") : free;
    if (available > total)
        available = free;
    std::uint64_t used = total - available;
    const std::uint64_t swapTotal = bytes("SwapTotal");
    const std::uint64_t swapFree = bytes("SwapFree");
    const std::uint64_t swapUsed = swapTotal >= swapFree ? swapTotal - swapFree : 0;
    return QStringLiteral("               total        used        free      shared  buff/cache   available\n"
                          "Mem:   %1 %2 %3 %4 %5 %6\n"
                          "Swap:  %7 %8 %9\n")
        .arg(total)
        .arg(used)
        .arg(free)
        .arg(shared)
        .arg(buffCache)
        .arg(available)
        .arg(swapTotal)
        .arg(swapUsed)
        .arg(swapFree);
}

CpuTimes parseProcStatCpu(const QString& procStat)
{
    CpuTimes times;
    for (const QString& line : procStat.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("cpu ")))
            continue;
        const QStringList f = words(line);
        if (f.size() < 5)
            return times;
        // user nice system idle iowait irq softirq steal (guest time is in user already)
        for (int i = 1; i < f.size() && i <= 8; ++i)
            times.total += f.at(i).toULongLong();
        times.idle = f.at(4).toULongLong() + (f.size() > 5 ? f.at(5).toULongLong() : 0);
        times.valid = true;
        return times;
    }
    return times;
}

std::optional<double> busyPercentBetween(const CpuTimes& before, const CpuTimes& after)
{
    if (!before.valid || !after.valid || after.total <= before.total || after.idle < before.idle)
        return std::nullopt;
    const double total = static_cast<double>(after.total - before.total);
    const double idle = static_cast<double>(after.idle - before.idle);
    // top prints %id with one decimal; the row takes 100 less that figure.
    const double idlePercent = std::round(std::min(100.0, idle * 100.0 / total) * 10.0) / 10.0;
    return 100.0 - idlePercent;
}

QList<qint64> processIds()
{
    QList<qint64> ids;
    for (const std::string& entry : HostFiles::list("/proc")) {
        // Process ids are decimal numbers of at most 18 digits (the kernel's
        // limit is 2^22); any other name is no process.
        if (entry.empty() || entry.size() > 18 ||
            !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ids.append(std::stoll(entry));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<ProcessFacts> readProcess(qint64 pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    const std::optional<std::string> stat = HostFiles::read(base + "/stat", 64 * 1024);
    if (!stat)
        return std::nullopt;
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessFacts p;
    p.pid = pid;
    p.comm = QString::fromUtf8(stat->data() + open + 1, static_cast<int>(close - open - 1));
    // Fields from the state (3rd) on; field N is at N - 3.
    const QStringList f = words(QString::fromLatin1(stat->data() + close + 1, static_cast<int>(stat->size() - close - 1)));
    if (f.size() < 22)
        return std::nullopt;
    p.ppid = f.at(4 - 3).toLongLong();
    p.cpuTicks = f.at(14 - 3).toULongLong() + f.at(15 - 3).toULongLong();
    p.nice = f.at(19 - 3).toInt();
    p.threads = f.at(20 - 3).toLongLong();
    p.startTicks = f.at(22 - 3).toULongLong();
    p.policy = f.size() > 41 - 3 ? f.at(41 - 3).toInt() : 0;

    const QStringList statm = words(hostText(base + "/statm", 4096));
    if (statm.size() >= 3) {
        p.residentPages = statm.at(1).toULongLong();
        p.sharedPages = statm.at(2).toULongLong();
    }
    for (const QString& line : hostText(base + "/status", 64 * 1024).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Uid:"))) {
            const QStringList ids = words(line.mid(4));
            if (ids.size() >= 2)
                p.uid = ids.at(1).toLongLong();
            break;
        }
    }
    const std::optional<std::string> cmdline = HostFiles::read(base + "/cmdline", 128 * 1024);
    QByteArray args = cmdline ? QByteArray(cmdline->data(), static_cast<int>(cmdline->size())) : QByteArray();
    while (args.endsWith('\0'))
        args.chop(1);
    // ps shows the arguments separated by blanks, control characters as "?".
    for (char& c : args) {
        if (c == '\0')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    p.args = args.isEmpty() ? QLatin1Char('[') + p.comm + QLatin1Char(']') : QString::fromUtf8(args);
    return p;
}

QHash<qint64, QString> userNames()
{
    QHash<qint64, QString> names;
    for (const std::string& line : HostFiles::readLines("/etc/passwd")) {
        const QStringList f = QString::fromUtf8(line.data(), static_cast<int>(line.size())).split(QLatin1Char(':'));
        if (f.size() < 3 || f.at(0).isEmpty())
            continue;
        bool ok = false;
        const qint64 uid = f.at(2).toLongLong(&ok);
        if (ok && !names.contains(uid))
            names.insert(uid, f.at(0));
    }
    return names;
}

QString ProcessTable::percentCpuText(const ProcessFacts& process) const
{
    const double elapsed = uptimeSeconds - static_cast<double>(process.startTicks) / static_cast<double>(ticksPerSecond);
    const auto seconds = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    std::uint64_t permille = 0;
    if (seconds > 0)
        permille = (process.cpuTicks * 1000ULL / static_cast<std::uint64_t>(ticksPerSecond)) / seconds;
    if (permille > 999)
        return QString::number(permille / 10);
    return QStringLiteral("%1.%2").arg(permille / 10).arg(permille % 10);
}

QString ProcessTable::userText(const ProcessFacts& process) const
{
    const auto found = users.constFind(process.uid);
    if (found == users.cend())
        return QString::number(process.uid);
    return found->size() > 8 ? found->left(7) + QLatin1Char('+') : *found;
}

QString ProcessTable::niceText(const ProcessFacts& process) const
{
    // SCHED_OTHER (0) and SCHED_BATCH (3) have a nice value; the others show "-".
    if (process.policy != 0 && process.policy != 3)
        return QStringLiteral("-");
    return QString::number(process.nice);
}

ProcessTable readProcessTable()
{
    ProcessTable table;
    const long hz = ::sysconf(_SC_CLK_TCK);
    table.ticksPerSecond = hz > 0 ? hz : 100;
    const long page = ::sysconf(_SC_PAGESIZE);
    table.pageKib = page >= 1024 ? page / 1024 : 4;
    const QStringList uptime = words(hostText("/proc/uptime", 4096));
    table.uptimeSeconds = uptime.isEmpty() ? 0.0 : uptime.first().toDouble();
    table.users = userNames();
    for (const qint64 pid : processIds()) {
        if (std::optional<ProcessFacts> process = readProcess(pid))
            table.processes.append(*process);
    }
    return table;
}

QList<QStringList> psRunningColumns(const ProcessTable& table)
{
    QList<QStringList> lines;
    for (const ProcessFacts& p : table.processes) {
        const QStringList argsWords = words(p.args);
        QStringList cols{QString::number(p.pid),
                         QString::number(p.threads),
                         table.percentCpuText(p),
                         QStringLiteral("0.0"),
                         QString::number(p.residentPages * static_cast<std::uint64_t>(table.pageKib)),
                         table.userText(p),
                         table.niceText(p)};
        cols.append(argsWords.isEmpty() ? QStringList{QLatin1Char('[') + p.comm + QLatin1Char(']')} : argsWords);
        lines.append(cols);
    }
    return lines;
}

QHash<QString, std::pair<QString, QString>> topSizes(const ProcessTable& table)
{
    QHash<QString, std::pair<QString, QString>> sizes;
    for (const ProcessFacts& p : table.processes)
        sizes.insert(QString::number(p.pid),
                     {QString::number(p.residentPages * static_cast<std::uint64_t>(table.pageKib)),
                      QString::number(p.sharedPages * static_cast<std::uint64_t>(table.pageKib))});
    return sizes;
}

QList<QByteArray> routeLinesFromProc(const QString& procNetRoute)
{
    constexpr unsigned kRouteUp = 0x1;
    QList<QByteArray> lines{QByteArrayLiteral("Kernel IP routing table"),
                            QByteArrayLiteral("Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface")};
    for (const QString& line : procNetRoute.split(QLatin1Char('\n'))) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        const QStringList f = words(line);
        if (f.size() < 11 || f.at(0) == QLatin1String("Iface"))
            continue;
        const unsigned flags = f.at(3).toUInt(nullptr, 16);
        if ((flags & kRouteUp) == 0)
            continue;
        QString flagText = QStringLiteral("U");
        if (flags & 0x2)
            flagText += QLatin1Char('G');
        if (flags & 0x4)
            flagText += QLatin1Char('H');
        lines.append(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
                         .arg(dottedAddress(f.at(1)), dottedAddress(f.at(2)), dottedAddress(f.at(7)), flagText,
                              f.at(8), f.at(9), f.at(10), f.at(0))
                         .toUtf8());
    }
    return lines;
}

QList<NetstatInterfaceRecord> netstatInterfacesFromSys()
{
    QList<NetstatInterfaceRecord> records;
    for (const std::string& name : HostFiles::list("/sys/class/net")) {
        const std::string base = "/sys/class/net/" + name;
        bool ok = false;
        const unsigned flags = hostText(base + "/flags", 64).trimmed().toUInt(&ok, 16);
        // netstat -i lists the interfaces that are up.
        if (!ok || (flags & 0x1) == 0)
            continue;
        QString flagText;
        if (flags & 0x2)
            flagText += QLatin1Char('B');
        if (flags & 0x8)
            flagText += QLatin1Char('L');
        if (flags & 0x1000)
            flagText += QLatin1Char('M');
        if (flags & 0x40)
            flagText += QLatin1Char('R');
        flagText += QLatin1Char('U');
        records.append({QString::fromStdString(name), hostText(base + "/mtu", 64).trimmed(), flagText});
    }
    return records;
}

QHash<QString, QString> listeningInodes(const QString& procNetTcp)
{
    QHash<QString, QString> inodes;
    for (const QStringRef& raw : procNetTcp.splitRef(QLatin1Char('\n'))) {
        // A busy machine has thousands of connections: only a line with the
        // listening state word is taken apart.
        if (!raw.contains(QLatin1String(" 0A ")))
            continue;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        const QStringList f = words(raw.toString());
        if (f.size() < 10 || f.at(3) != QLatin1String("0A"))
            continue;
        const QString local = f.at(1);
        bool ok = false;
        const uint port = local.mid(local.lastIndexOf(QLatin1Char(':')) + 1).toUInt(&ok, 16);
        if (ok && f.at(9) != QLatin1String("0"))
            inodes.insert(f.at(9), QString::number(port));
    }
    return inodes;
}

std::optional<QHash<QString, QString>> listeningInodesFromKernel()
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct timeval wait {2, 0}; // the kernel answers at once; never hang the monitoring thread
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    QHash<QString, QString> inodes;
    bool complete = true;
    std::uint32_t sequence = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = ++sequence;
        message.request.sdiag_family = static_cast<__u8>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1U << 10; // TCP_LISTEN
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            complete = false;
            break;
        }
        bool done = false;
        alignas(nlmsghdr) char buffer[32768];
        while (!done) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                complete = false;
                break;
            }
            int left = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    complete = false;
                    done = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (socket->idiag_state == 10 && socket->idiag_inode != 0)
                    inodes.insert(QString::number(socket->idiag_inode), QString::number(ntohs(socket->id.idiag_sport)));
            }
        }
        if (!complete)
            break;
    }
    ::close(fd);
    if (!complete)
        return std::nullopt;
    return inodes;
}

QList<ListeningSocket> listeningSockets()
{
    // A fixture tree stands for another machine: the running kernel is not asked then.
    std::optional<QHash<QString, QString>> fromKernel;
    if (HostFiles::root().empty())
        fromKernel = listeningInodesFromKernel();
    QHash<QString, QString> inodes;
    if (fromKernel) {
        inodes = std::move(*fromKernel);
    } else {
        inodes = listeningInodes(hostText("/proc/net/tcp"));
        const QHash<QString, QString> six = listeningInodes(hostText("/proc/net/tcp6"));
        for (auto it = six.cbegin(); it != six.cend(); ++it)
            inodes.insert(it.key(), it.value());
    }
    QList<ListeningSocket> sockets;
    if (inodes.isEmpty())
        return sockets;
    for (const qint64 pid : processIds()) {
        const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
        std::vector<std::pair<qint64, std::string>> fds; // descriptor, link target
        for (auto& [entry, target] : HostFiles::readLinks(fdDirectory)) {
            // Descriptor numbers stay below 2^31; a longer name is no descriptor.
            if (!entry.empty() && entry.size() <= 10 &&
                std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
                fds.emplace_back(std::stoll(entry), std::move(target));
        }
        std::sort(fds.begin(), fds.end());
        QString command;
        for (const auto& [fd, target] : fds) {
            if (target.rfind("socket:[", 0) != 0 || target.back() != ']')
                continue;
            const QString inode = QString::fromStdString(target.substr(8, target.size() - 9));
            const auto found = inodes.constFind(inode);
            if (found == inodes.cend())
                continue;
            if (command.isEmpty()) {
                const std::optional<ProcessFacts> process = readProcess(pid);
                // lsof shows the first nine characters of the process name.
                command = process ? process->comm.left(9) : QString::number(pid);
            }
            sockets.append({command, pid, QStringLiteral("TCP"), *found});
        }
    }
    return sockets;
}

QString whoTextFromUtmp(const std::string& hostPath)
{
    const std::optional<std::string> raw = HostFiles::read(hostPath, 16 * 1024 * 1024);
    if (!raw)
        return QString();
    QString text;
    for (std::size_t offset = 0; offset + sizeof(struct utmpx) <= raw->size(); offset += sizeof(struct utmpx)) {
        struct utmpx entry;
        std::memcpy(&entry, raw->data() + offset, sizeof entry);
        if (entry.ut_type != USER_PROCESS || entry.ut_user[0] == '\0')
            continue;
        // who leaves out sessions whose process has ended.
        if (entry.ut_pid > 0 && !HostFiles::exists("/proc/" + std::to_string(entry.ut_pid)))
            continue;
        const auto field = [](const char* value, std::size_t size) {
            return QString::fromUtf8(QByteArray(value, static_cast<int>(::strnlen(value, size))));
        };
        const time_t when = entry.ut_tv.tv_sec;
        struct tm local {};
        char stamp[32] = {0};
        if (::localtime_r(&when, &local) != nullptr)
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
        text += field(entry.ut_user, sizeof entry.ut_user) + QLatin1Char(' ') +
                field(entry.ut_line, sizeof entry.ut_line) + QLatin1Char(' ') + QString::fromLatin1(stamp);
        const QString host = field(entry.ut_host, sizeof entry.ut_host);
        if (!host.isEmpty())
            text += QStringLiteral(" (") + host + QLatin1Char(')');
        text += QLatin1Char('\n');
    }
    return text;
}

std::optional<QByteArray> passwdNames()
{
    const std::optional<std::string> text = HostFiles::read("/etc/passwd");
    if (!text)
        return std::nullopt;
    QByteArray names;
    for (const QByteArray& line : QByteArray(text->data(), static_cast<int>(text->size())).split('\n')) {
        names += line.left(line.indexOf(':') < 0 ? line.size() : line.indexOf(':'));
        names += '\n';
    }
    // awk prints nothing for the empty piece after the last line break.
    if (text->empty() || text->back() == '\n')
        names.chop(1);
    return names;
}

QString selfFiguresText()
{
    const qint64 pid = ::getpid();
    const std::optional<ProcessFacts> self = readProcess(pid);
    if (!self)
        return QString();
    ProcessTable table;
    const long hz = ::sysconf(_SC_CLK_TCK);
    table.ticksPerSecond = hz > 0 ? hz : 100;
    const long page = ::sysconf(_SC_PAGESIZE);
    table.pageKib = page >= 1024 ? page / 1024 : 4;
    const QStringList uptime = words(hostText("/proc/uptime", 4096));
    table.uptimeSeconds = uptime.isEmpty() ? 0.0 : uptime.first().toDouble();
    const QStringList statm = words(hostText("/proc/" + std::to_string(pid) + "/statm", 4096));
    const std::uint64_t sizePages = statm.isEmpty() ? 0 : statm.first().toULongLong();
    return QStringLiteral("%1 %2 %3\n")
        .arg(table.percentCpuText(*self))
        .arg(sizePages * static_cast<std::uint64_t>(table.pageKib))
        .arg(self->residentPages * static_cast<std::uint64_t>(table.pageKib));
}

std::optional<VolumeFigures> statVolume(const QString& mountPoint)
{
    struct statvfs fs {};
    if (::statvfs(HostFiles::path(mountPoint.toStdString()).c_str(), &fs) != 0)
        return std::nullopt;
    return VolumeFigures{fs.f_frsize ? fs.f_frsize : fs.f_bsize, fs.f_blocks, fs.f_bfree, fs.f_bavail};
}

QString dfTextFor(const QStringList& mountPoints,
                  const std::function<std::optional<VolumeFigures>(const QString&)>& figures)
{
    QString text = QStringLiteral("Filesystem     Type     1K-blocks     Used Available Use% Mounted on\n");
    QStringList done;
    for (const QString& line : hostText("/proc/self/mountinfo").split(QLatin1Char('\n'))) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const QStringList f = words(line);
        const int dash = f.indexOf(QStringLiteral("-"));
        if (f.size() < 5 || dash < 6 || dash + 2 >= f.size())
            continue;
        const QString mountPoint = decodeByteEscapes(f.at(4), ByteEscape::Octal);
        if (!mountPoints.contains(mountPoint) || done.contains(mountPoint))
            continue;
        const std::optional<VolumeFigures> fs = figures(mountPoint);
        // df leaves out file systems of no size (proc, sysfs and the like).
        if (!fs || fs->blocks == 0)
            continue;
        done.append(mountPoint);
        const std::uint64_t unit = fs->fragmentSize;
        const std::uint64_t used = fs->blocks >= fs->freeBlocks ? fs->blocks - fs->freeBlocks : 0;
        const std::uint64_t base = used + fs->availableBlocks;
        const QString percent =
            base == 0 ? QStringLiteral("-") : QString::number(ceilDiv(used * 100, base)) + QLatin1Char('%');
        text += QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                    .arg(decodeByteEscapes(f.at(dash + 2), ByteEscape::Octal), f.at(dash + 1))
                    .arg(ceilDiv(fs->blocks * unit, 1024))
                    .arg(ceilDiv(used * unit, 1024))
                    .arg(ceilDiv(fs->availableBlocks * unit, 1024))
                    .arg(percent, mountPoint);
    }
    return text;
}

} // namespace Corvanta::Collectors
