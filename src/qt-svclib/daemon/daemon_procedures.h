#pragma once
// The daemon's own remote procedures: ".ping", ".status", ".restart_agent",
// ".get_idle_time" and ".change_server". They run in the main thread (the
// application context's object owns them).

#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/service_wiring.h"

#include <memory>
#include <string>

class ApplicationContext;
class WampWorkerNG;
template <typename Key, typename Worker>
class WorkerManager;
class BaseWorker;
class QString;

namespace Corvanta::Daemon {

using Manager = WorkerManager<QString, BaseWorker>;

// Registers the five procedures on the WAMP worker held by the manager under
// "WORKER_WAMPNG"; false when there is none. ".get_idle_time" counts the
// logged-on users of the monitoring worker it needs.
bool registerDaemonProcedures(const std::shared_ptr<Manager>& manager, const std::shared_ptr<ApplicationContext>& context,
                              Services::Need<IMonitoringData> monitoring);

// The number of "loggedOnUser" rows in the monitoring worker's latest
// snapshot, in decimal; "0" without a monitoring worker.
std::string loggedOnUserCount(const std::shared_ptr<IMonitoringData>& monitoring);

} // namespace Corvanta::Daemon
