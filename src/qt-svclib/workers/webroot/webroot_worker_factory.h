#pragma once
// The worker table's factory of the Webroot worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createWebrootWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
