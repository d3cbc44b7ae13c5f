#pragma once
// The worker table's factory of the GravityZone worker.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createGravityZoneWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
