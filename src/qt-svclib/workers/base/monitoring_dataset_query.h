#pragma once
// One monitoring data set collected on demand, for workers that need fresh
// rows ("linuxRunningProcess", "linuxDaemons", ...) without depending on the
// monitoring worker's class. The data set is collected in the caller's thread.

#include <QJsonObject>
#include <QString>

#include <memory>

class BaseWorker;
template <typename Key, typename Worker>
class WorkerManager;

// {"items": [...]} of the named data set; an empty object when the manager
// has no monitoring worker ("WORKER_MON") or the name is not served.
QJsonObject queryMonitoringDataset(const std::shared_ptr<WorkerManager<QString, BaseWorker>>& manager,
                                   const QString& name);
