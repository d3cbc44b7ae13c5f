#pragma once
// The worker table's factory of the maintenance worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

namespace Corvanta::Daemon {

// Adds a MaintenanceWorker under key with the shared activity aggregator (the
// monitoring worker submits it), ticking every heartbeatMs; it offers its
// windows (IMaintenanceWindows) to the scripting and OS patch workers.
std::shared_ptr<BaseWorker> createMaintenanceWorker(const WorkerContext& context, const QString& key,
                                                    int heartbeatMs);

} // namespace Corvanta::Daemon
