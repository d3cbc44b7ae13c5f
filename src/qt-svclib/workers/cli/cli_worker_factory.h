#pragma once
// The worker table's factory of the remote terminal worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createCliWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
