#pragma once
// The worker table's factory of the maintenance worker, and the scripting
// worker's link to the maintenance actions.

#include <QString>

#include <memory>

class BaseWorker;
class ScriptingWorker;
struct WorkerContext;

namespace Corvanta::Daemon {

// Adds a MaintenanceWorker under key with the shared activity aggregator (the
// monitoring worker submits it), ticking every heartbeatMs.
std::shared_ptr<BaseWorker> createMaintenanceWorker(const WorkerContext& context, const QString& key,
                                                    int heartbeatMs);

// Gives the scripting worker the start and end actions of maintenance mode
// (they find the maintenance worker of the scripting worker's manager when
// they run, and fail without one) and the options of the windows in force.
void setMaintenanceActions(ScriptingWorker& worker);

} // namespace Corvanta::Daemon
