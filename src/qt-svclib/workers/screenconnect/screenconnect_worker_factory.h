#pragma once
// The worker table's factory of the ScreenConnect worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createScreenConnectWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
