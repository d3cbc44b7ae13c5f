#include "qt-svclib/workers/livetaskmanager/live_data_compare.h"

#include "qt-svclib/workers/livetaskmanager/live_data_fields.h"

#include <QJsonObject>

namespace F = Corvanta::Common::LiveData;

namespace {

template <typename T>
void putIfChanged(QJsonObject& entry, const QString& key, const T& fresh, const T& old)
{
    if (!(fresh == old))
        entry.insert(key, fresh);
}

void putNumberIfChanged(QJsonObject& entry, const QString& key, std::uint64_t fresh, std::uint64_t old)
{
    if (fresh != old)
        entry.insert(key, static_cast<double>(fresh));
}

// Bytes per second between two readings; 0 when they lie in the same second.
double perSecond(std::uint64_t fresh, std::uint64_t old, std::int32_t seconds)
{
    if (seconds < 1)
        return 0;
    return static_cast<double>((fresh - old) / static_cast<std::uint64_t>(seconds));
}

} // namespace

// Both readings are maps ordered by their key: one walk over the two side by
// side finds the new, the common and the vanished entries without a lookup
// per entry (a tick compares a thousand processes).

bool compare_process_data(const LiveProcessMap& fresh, LiveProcessMap& previous, QJsonObject& changes)
{
    bool found = false;
    const auto terminated = [&changes](std::int32_t pid) {
        changes.insert(QString::number(pid), QJsonObject{{F::ProcessStatus, QStringLiteral("terminated")}});
    };
    auto old = previous.cbegin();
    const auto oldEnd = previous.cend();
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        const std::int32_t pid = it.key();
        for (; old != oldEnd && old.key() < pid; ++old)
            terminated(old.key());
        const LiveProcessData& p = it.value();
        if (old == oldEnd || pid < old.key()) {
            changes.insert(QString::number(pid), p.toJson());
            found = true;
            continue;
        }
        const LiveProcessData& o = old.value();
        ++old;
        QJsonObject entry;
        putIfChanged(entry, F::ProcessName, p.name, o.name);
        putIfChanged(entry, F::ProcessPath, p.path, o.path);
        putIfChanged(entry, F::ProcessUserName, p.userName, o.userName);
        putIfChanged(entry, F::ProcessVersion, p.version, o.version);
        putIfChanged(entry, F::ProcessDescription, p.description, o.description);
        putIfChanged(entry, F::ProcessStatus, p.status, o.status);
        putIfChanged(entry, F::ProcessPpid, p.parentPid, o.parentPid);
        putNumberIfChanged(entry, F::ProcessWorkingSet, p.workingSetSize, o.workingSetSize);
        putNumberIfChanged(entry, F::ProcessPrivateMemory, p.privateBytes, o.privateBytes);
        putNumberIfChanged(entry, F::ProcessSharedMemory, p.shareableBytes, o.shareableBytes);
        putIfChanged(entry, F::ProcessThreads, p.threadCount, o.threadCount);
        if (p.priority != o.priority)
            entry.insert(F::ProcessPriority, QString::number(p.priority));
        // A share that is not a number never equals anything: it is sent.
        putIfChanged(entry, F::ProcessCpuPct, p.cpuPercent, o.cpuPercent);
        if (!entry.isEmpty()) {
            changes.insert(QString::number(pid), entry);
            found = true;
        }
    }
    for (; old != oldEnd; ++old)
        terminated(old.key());
    previous = fresh;
    return found;
}

bool compare_service_data(const LiveServiceMap& fresh, LiveServiceMap& previous, QJsonObject& changes)
{
    bool found = false;
    auto old = previous.cbegin();
    const auto oldEnd = previous.cend();
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        while (old != oldEnd && old.key() < it.key())
            ++old;
        const LiveServiceData& s = it.value();
        if (old == oldEnd || it.key() < old.key()) {
            changes.insert(it.key(), s.toJson());
            found = true;
            continue;
        }
        const LiveServiceData& o = old.value();
        ++old;
        QJsonObject entry;
        putIfChanged(entry, F::ServiceName, s.name, o.name);
        putIfChanged(entry, F::ServiceStatus, s.state, o.state);
        putIfChanged(entry, F::ServiceStartType, s.startMode, o.startMode);
        putIfChanged(entry, F::ServiceDisplayName, s.displayName, o.displayName);
        putIfChanged(entry, F::ServicePath, s.path, o.path);
        putIfChanged(entry, F::ServiceUserName, s.startUserName, o.startUserName);
        putIfChanged(entry, F::ServiceDescription, s.description, o.description);
        putIfChanged(entry, F::ServicePid, s.pid, o.pid);
        if (!entry.isEmpty()) {
            changes.insert(it.key(), entry);
            found = true;
        }
    }
    previous = fresh;
    return found;
}

bool compare_cpu_data(const LiveCpuData& fresh, LiveCpuData& previous, QJsonObject& changes)
{
    const std::int64_t busy = static_cast<std::int64_t>(fresh.kernelTime - previous.kernelTime) +
                              static_cast<std::int64_t>(fresh.userTime - previous.userTime);
    float system = 0;
    if (busy > 0) {
        const std::uint64_t d = static_cast<std::uint64_t>(busy);
        system = static_cast<float>(((d - (fresh.idleTime - previous.idleTime)) * 100) / d);
    }
    const std::int64_t elapsedNs = fresh.time - previous.time;
    float user = 0;
    // Two readings less than a microsecond apart give no user share.
    if (elapsedNs > 0 && elapsedNs / 1000 > 0)
        user = static_cast<float>((fresh.userTime - previous.userTime) /
                                  static_cast<std::uint64_t>(elapsedNs / 1000));
    if (!(system == previous.systemPct))
        changes.insert(F::ProcessorSystemPct, static_cast<double>(system));
    if (!(user == previous.userPct))
        changes.insert(F::ProcessorUserPct, static_cast<double>(user));
    previous = fresh;
    return !changes.isEmpty();
}

bool compare_memory_data(const LiveMemoryData& fresh, LiveMemoryData& previous, QJsonObject& changes)
{
    putNumberIfChanged(changes, F::MemoryAvailable, fresh.available, previous.available);
    putNumberIfChanged(changes, F::MemoryTotal, fresh.total, previous.total);
    putNumberIfChanged(changes, F::MemoryUsed, fresh.used, previous.used);
    previous = fresh;
    return !changes.isEmpty();
}

bool compare_diskdrive_data(const LiveDiskMap& fresh, LiveDiskMap& previous, QJsonObject& changes)
{
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        const LiveDiskData& d = it.value();
        const auto old = previous.constFind(it.key());
        if (old == previous.cend()) {
            changes.insert(it.key(), QJsonObject{{F::DiskActivePct, 0},
                                                 {F::DiskReadBytesPerSecond, 0},
                                                 {F::DiskWriteBytesPerSecond, 0}});
            continue;
        }
        const LiveDiskData& o = old.value();
        const auto seconds = static_cast<std::int32_t>(d.seconds() - o.seconds());
        const std::int64_t elapsedNs = d.time - o.time;
        QJsonObject entry;
        if (d.idleTime != o.idleTime) {
            float active = 0;
            if (elapsedNs >= 1) {
                const double idleShare =
                    static_cast<double>(d.idleTime - o.idleTime) / static_cast<double>(elapsedNs / 100) * 100.0;
                active = static_cast<float>(100 - idleShare);
                if (active < 0 || active != active)
                    active = 0;
            }
            entry.insert(F::DiskActivePct, static_cast<double>(active));
        }
        if (d.bytesRead != o.bytesRead)
            entry.insert(F::DiskReadBytesPerSecond, perSecond(d.bytesRead, o.bytesRead, seconds));
        if (d.bytesWritten != o.bytesWritten)
            entry.insert(F::DiskWriteBytesPerSecond, perSecond(d.bytesWritten, o.bytesWritten, seconds));
        if (!entry.isEmpty())
            changes.insert(it.key(), entry);
    }
    previous = fresh;
    return !changes.isEmpty();
}

bool compare_network_data(const LiveNetworkMap& fresh, LiveNetworkMap& previous, QJsonObject& changes)
{
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        const LiveNetworkData& n = it.value();
        const auto old = previous.constFind(it.key());
        if (old == previous.cend()) {
            changes.insert(it.key(), QJsonObject{{F::NetworkLinkSpeed, static_cast<double>(n.linkSpeed)},
                                                 {F::NetworkReceivedBps, n.receivedRate},
                                                 {F::NetworkSentBps, n.sentRate}});
            continue;
        }
        const LiveNetworkData& o = old.value();
        const auto seconds = static_cast<std::int32_t>(n.seconds() - o.seconds());
        QJsonObject entry;
        putNumberIfChanged(entry, F::NetworkLinkSpeed, n.linkSpeed, o.linkSpeed);
        if (n.bytesReceived != o.bytesReceived)
            entry.insert(F::NetworkReceivedBps, perSecond(n.bytesReceived, o.bytesReceived, seconds));
        if (n.bytesSent != o.bytesSent)
            entry.insert(F::NetworkSentBps, perSecond(n.bytesSent, o.bytesSent, seconds));
        if (!entry.isEmpty())
            changes.insert(it.key(), entry);
    }
    previous = fresh;
    return !changes.isEmpty();
}
