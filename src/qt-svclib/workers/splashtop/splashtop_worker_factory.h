#pragma once
// The worker table's factory of the Splashtop worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createSplashtopWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
