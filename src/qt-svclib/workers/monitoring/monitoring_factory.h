#pragma once
// The worker table's factory of the monitoring worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

namespace Corvanta::Daemon {

// Adds a MonitoringWorker under key with the shared downloader, activity
// aggregator and a 7200 s watchdog, ticking every heartbeatMs.
std::shared_ptr<BaseWorker> createMonitoringWorker(const WorkerContext& context, const QString& key, int heartbeatMs);

} // namespace Corvanta::Daemon
