#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"

#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"

#include <QJsonArray>

LiveTaskManagerWorkerPrivate::LiveTaskManagerWorkerPrivate(LiveTaskManagerWorker* q) : q_(q) {}

LiveTaskManagerWorkerPrivate::~LiveTaskManagerWorkerPrivate() = default;

QJsonObject LiveTaskManagerWorkerPrivate::dataset(const QString& name) const
{
    if (datasetSource_)
        return datasetSource_(name);
    // Without a monitoring worker the sections stay empty.
    const auto monitoring = q_ ? q_->monitoring() : nullptr;
    return monitoring ? monitoring->collectDataspec(name, 0) : QJsonObject();
}

// The platform gives no processor, memory, disk or network readings here.
void LiveTaskManagerWorkerPrivate::collectCpuData(LiveCpuData&) {}
void LiveTaskManagerWorkerPrivate::collectMemoryData(LiveMemoryData&) {}
void LiveTaskManagerWorkerPrivate::collectDiskData(LiveDiskMap&) {}
void LiveTaskManagerWorkerPrivate::collectNetworkData(LiveNetworkMap&) {}

void LiveTaskManagerWorkerPrivate::collectProcessData(LiveProcessMap& data)
{
    const QJsonObject set = dataset(QStringLiteral("linuxRunningProcess"));
    if (set.contains(QLatin1String("items")))
        readProcessItems(set.value(QLatin1String("items")).toArray(), data);
    // What the operator sees: every process listed ran when the reading ended.
    listedNames_.clear();
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        listedNames_.insert(it.key(), it->name);
    listedAtTicks_ = ticksSinceBoot();
}

void LiveTaskManagerWorkerPrivate::collectServiceData(LiveServiceMap& data)
{
    const QJsonObject set = dataset(QStringLiteral("linuxDaemons"));
    if (set.contains(QLatin1String("items")))
        readServiceItems(set.value(QLatin1String("items")).toArray(), data);
}
