#pragma once
// How other workers ask the monitoring worker for a live data set: the
// collector runs now, in the caller's thread. A missing monitoring worker is
// a normal answer: an empty object.

#include <QJsonObject>
#include <QString>

#include <memory>

class BaseWorker;
template <typename Key, typename Worker>
class WorkerManager;

// The object the collector of `name` produced (its rows under "items") from
// the monitoring worker under "WORKER_MON"; an empty object when that worker
// does not run or does not serve the name ("linuxRunningProcess",
// "linuxDaemons", "linuxRunningProcessFromPs", "linuxThirdPartyAVSoftware",
// "linuxLoggedOnUser" and their "mac" spellings).
QJsonObject queryMonitoringDataset(const std::shared_ptr<WorkerManager<QString, BaseWorker>>& manager,
                                   const QString& name, int value = 0);
