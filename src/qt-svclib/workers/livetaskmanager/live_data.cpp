#include "qt-svclib/workers/livetaskmanager/live_data.h"

#include "qt-svclib/workers/livetaskmanager/live_data_fields.h"

#include <QJsonArray>
#include <QVariant>

namespace F = Corvanta::Common::LiveData;

namespace {

QString text(const QJsonObject& item, const char* key)
{
    return item.value(QLatin1String(key)).toString();
}

// Numbers arrive as JSON numbers or as decimal text; the variant conversion
// reads both, and anything else is 0.
QVariant number(const QJsonObject& item, const char* key)
{
    return item.value(QLatin1String(key)).toVariant();
}

std::int32_t toInt32(const QVariant& v)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : 0;
}

std::uint64_t toUInt64(const QVariant& v)
{
    bool ok = false;
    const qulonglong n = v.toULongLong(&ok);
    return ok ? n : 0;
}

} // namespace

std::int32_t liveSectionBit(const QString& name)
{
    static const struct {
        const char* name;
        LiveSection bit;
    } sections[] = {{"cpu", LiveSection::Cpu},         {"memory", LiveSection::Memory},
                    {"disk", LiveSection::Disk},       {"network", LiveSection::Network},
                    {"process", LiveSection::Process}, {"service", LiveSection::Service}};
    for (const auto& s : sections)
        if (name == QLatin1String(s.name))
            return static_cast<std::int32_t>(s.bit);
    return 0;
}

QJsonObject LiveCpuData::toJson() const
{
    return {{F::ProcessorSystemPct, static_cast<double>(systemPct)}, {F::ProcessorUserPct, static_cast<double>(userPct)}};
}

QJsonObject LiveMemoryData::toJson() const
{
    return {{F::MemoryTotal, static_cast<double>(total)},
            {F::MemoryAvailable, static_cast<double>(available)},
            {F::MemoryUsed, static_cast<double>(used)}};
}

QJsonObject LiveDiskData::toJson() const
{
    return {{QStringLiteral("volumes"), QJsonArray::fromStringList(volumes)}};
}

QJsonObject LiveNetworkData::toJson() const
{
    return {{F::NetworkLinkSpeed, static_cast<double>(linkSpeed)}};
}

LiveProcessData LiveProcessData::fromJson(const QJsonObject& item)
{
    LiveProcessData p;
    p.pid = toInt32(number(item, "processId"));
    p.name = text(item, "processName");
    p.userName = text(item, "userName");
    p.path = text(item, "executablePath");
    p.parentPid = toInt32(number(item, "parentPID"));
    p.description = text(item, "description");
    p.threadCount = toInt32(number(item, "threadCount"));
    // Kept in 16 bits like the platform's own priority field.
    p.priority = static_cast<std::int16_t>(toInt32(number(item, "priority")));
    p.workingSetSize = toUInt64(number(item, "workingSetSize"));
    p.privateBytes = toUInt64(number(item, "privateBytes"));
    p.shareableBytes = toUInt64(number(item, "shareableBytes"));
    bool ok = false;
    const double cpu = number(item, "percentProcessorTime").toDouble(&ok);
    p.cpuPercent = ok ? cpu : 0;
    return p;
}

QJsonObject LiveProcessData::toJson() const
{
    return {{F::ProcessPid, pid},
            {F::ProcessName, name},
            {F::ProcessUserName, userName},
            {F::ProcessVersion, version},
            {F::ProcessPath, path},
            {F::ProcessPpid, parentPid},
            {F::ProcessDescription, description},
            {F::ProcessStatus, status},
            {F::ProcessThreads, threadCount},
            {F::ProcessPriority, QString::number(priority)},
            {F::ProcessWorkingSet, static_cast<double>(workingSetSize)},
            {F::ProcessPrivateMemory, static_cast<double>(privateBytes)},
            {F::ProcessSharedMemory, static_cast<double>(shareableBytes)},
            {F::ProcessCpuPct, cpuPercent}};
}

LiveServiceData LiveServiceData::fromJson(const QJsonObject& item)
{
    LiveServiceData s;
    s.name = text(item, "name");
    s.state = text(item, "state");
    s.startMode = text(item, "startMode");
    s.displayName = text(item, "displayName");
    s.startUserName = text(item, "startUserName");
    s.pid = toInt32(number(item, "pid"));
    s.description = text(item, "description");
    return s;
}

QJsonObject LiveServiceData::toJson() const
{
    return {{F::ServiceName, name},
            {F::ServiceStatus, state},
            {F::ServiceStartType, startMode},
            {F::ServiceDisplayName, displayName},
            {F::ServicePath, path},
            {F::ServiceUserName, startUserName},
            {F::ServicePid, pid},
            {F::ServiceDescription, description}};
}

QJsonObject LiveDataSnapshot::toJson() const
{
    QJsonObject networkJson;
    for (const LiveNetworkData& n : network)
        networkJson.insert(n.name, n.toJson());
    QJsonObject diskJson;
    for (auto it = disk.cbegin(); it != disk.cend(); ++it)
        diskJson.insert(it.key(), it.value().toJson());
    QJsonObject serviceJson;
    for (const LiveServiceData& s : service)
        serviceJson.insert(s.name, s.toJson());
    QJsonObject processJson;
    for (auto it = process.cbegin(); it != process.cend(); ++it)
        processJson.insert(QString::number(it.key()), it.value().toJson());
    const QJsonObject data{{QStringLiteral("network"), networkJson}, {QStringLiteral("memory"), memory.toJson()},
                           {QStringLiteral("disk"), diskJson},       {QStringLiteral("cpu"), cpu.toJson()},
                           {QStringLiteral("service"), serviceJson}, {QStringLiteral("process"), processJson}};
    return {{QStringLiteral("data"), data}};
}
