#pragma once
// The worker table's factory of the CrowdStrike worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createCrowdstrikeWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
