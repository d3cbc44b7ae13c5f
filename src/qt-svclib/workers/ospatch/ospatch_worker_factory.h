#pragma once
// The worker table's factory of the OS patch worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createOSPatchWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
