#pragma once
// The worker table's factory of the SentinelOne worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createSentinelOneWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
