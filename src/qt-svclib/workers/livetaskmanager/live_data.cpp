#include "qt-svclib/workers/livetaskmanager/live_data.h"

#include "qt-svclib/workers/livetaskmanager/live_data_fields.h"

#include <QJsonArray>
#include <QtGlobal>

#include <cstdint>

namespace F = Corvanta::Common::LiveData;

namespace {

// Numbers arrive as JSON numbers (rounded to whole ones where the field is
// whole) or as decimal text; anything else, or out of range, is 0. Read
// without a detour through QVariant: a tick converts thousands of them.
// Plain decimal digits with an optional sign, the form the data sets use,
// read directly; anything else goes to Qt's full parser.
bool parseDecimal(const QString& text, std::int64_t& out)
{
    const QChar* c = text.constData();
    const int size = text.size();
    int i = 0;
    bool negative = false;
    if (size > 0 && (c[0] == QLatin1Char('-') || c[0] == QLatin1Char('+'))) {
        negative = c[0] == QLatin1Char('-');
        i = 1;
    }
    if (i == size || size - i > 18) {
        bool ok = false;
        out = text.toLongLong(&ok);
        return ok;
    }
    std::int64_t n = 0;
    for (; i < size; ++i) {
        const ushort u = c[i].unicode();
        if (u < '0' || u > '9') {
            bool ok = false;
            out = text.toLongLong(&ok);
            return ok;
        }
        n = n * 10 + (u - '0');
    }
    out = negative ? -n : n;
    return true;
}

std::int64_t wholeNumber(const QJsonValue& v, std::int64_t min, std::int64_t max)
{
    std::int64_t n = 0;
    bool ok = false;
    if (v.isDouble()) {
        const double d = v.toDouble();
        ok = d >= static_cast<double>(min) && d <= static_cast<double>(max);
        n = ok ? qRound64(d) : 0;
    } else if (v.isString()) {
        ok = parseDecimal(v.toString(), n);
    } else if (v.isBool()) {
        n = v.toBool() ? 1 : 0;
        ok = true;
    }
    return ok && n >= min && n <= max ? n : 0;
}

std::int32_t toInt32(const QJsonValue& v)
{
    return static_cast<std::int32_t>(wholeNumber(v, INT32_MIN, INT32_MAX));
}

std::uint64_t toUInt64(const QJsonValue& v)
{
    if (v.isString()) {
        const QString text = v.toString();
        std::int64_t n = 0;
        if (parseDecimal(text, n))
            return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
        bool ok = false;
        const qulonglong big = text.toULongLong(&ok); // above the signed range
        return ok ? big : 0;
    }
    return static_cast<std::uint64_t>(wholeNumber(v, 0, INT64_MAX));
}

double toDouble(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        bool ok = false;
        const double d = v.toString().toDouble(&ok);
        return ok ? d : 0;
    }
    return v.isBool() && v.toBool() ? 1 : 0;
}

// The data-set keys, made once: a lookup by QString is cheaper than by
// Latin-1 text, and a tick makes some fifteen thousand of them.
struct ItemKeys {
    const QString processId = QStringLiteral("processId");
    const QString processName = QStringLiteral("processName");
    const QString userName = QStringLiteral("userName");
    const QString executablePath = QStringLiteral("executablePath");
    const QString parentPid = QStringLiteral("parentPID");
    const QString description = QStringLiteral("description");
    const QString threadCount = QStringLiteral("threadCount");
    const QString priority = QStringLiteral("priority");
    const QString workingSetSize = QStringLiteral("workingSetSize");
    const QString privateBytes = QStringLiteral("privateBytes");
    const QString shareableBytes = QStringLiteral("shareableBytes");
    const QString percentProcessorTime = QStringLiteral("percentProcessorTime");
    const QString name = QStringLiteral("name");
    const QString state = QStringLiteral("state");
    const QString startMode = QStringLiteral("startMode");
    const QString displayName = QStringLiteral("displayName");
    const QString startUserName = QStringLiteral("startUserName");
    const QString pid = QStringLiteral("pid");
};

const ItemKeys& itemKeys()
{
    static const ItemKeys keys;
    return keys;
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

namespace {

// Every field of an item but the pid, into a record that holds no other values.
void readProcessFields(const QJsonObject& item, LiveProcessData& p)
{
    const ItemKeys& k = itemKeys();
    p.name = item.value(k.processName).toString();
    p.userName = item.value(k.userName).toString();
    p.path = item.value(k.executablePath).toString();
    p.parentPid = toInt32(item.value(k.parentPid));
    p.description = item.value(k.description).toString();
    p.threadCount = toInt32(item.value(k.threadCount));
    // Kept in 16 bits like the platform's own priority field.
    p.priority = static_cast<std::int16_t>(toInt32(item.value(k.priority)));
    p.workingSetSize = toUInt64(item.value(k.workingSetSize));
    p.privateBytes = toUInt64(item.value(k.privateBytes));
    p.shareableBytes = toUInt64(item.value(k.shareableBytes));
    p.cpuPercent = toDouble(item.value(k.percentProcessorTime));
}

} // namespace

LiveProcessData LiveProcessData::fromJson(const QJsonObject& item)
{
    LiveProcessData p;
    p.pid = toInt32(item.value(itemKeys().processId));
    readProcessFields(item, p);
    return p;
}

void readProcessItems(const QJsonArray& items, LiveProcessMap& out)
{
    const QString& pidKey = itemKeys().processId;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        const std::int32_t pid = toInt32(item.value(pidKey));
        // Filled where it lies: no record copied into the map. Data sets list
        // processes by ascending pid, so the end is the usual place; a
        // repeated pid gets a fresh record.
        LiveProcessData& p = *out.insert(out.constEnd(), pid, LiveProcessData());
        p.pid = pid;
        readProcessFields(item, p);
    }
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

namespace {

void readServiceFields(const QJsonObject& item, LiveServiceData& s)
{
    const ItemKeys& k = itemKeys();
    s.state = item.value(k.state).toString();
    s.startMode = item.value(k.startMode).toString();
    s.displayName = item.value(k.displayName).toString();
    s.startUserName = item.value(k.startUserName).toString();
    s.pid = toInt32(item.value(k.pid)); // a missing pid reads as 0, not the default -1
    s.description = item.value(k.description).toString();
}

} // namespace

LiveServiceData LiveServiceData::fromJson(const QJsonObject& item)
{
    LiveServiceData s;
    s.name = item.value(itemKeys().name).toString();
    readServiceFields(item, s);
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

void readServiceItems(const QJsonArray& items, LiveServiceMap& out)
{
    const QString& nameKey = itemKeys().name;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        const QString name = item.value(nameKey).toString();
        // As for processes: filled in place, the end the usual place.
        LiveServiceData& s = *out.insert(out.constEnd(), name, LiveServiceData());
        s.name = name;
        readServiceFields(item, s);
    }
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
