#pragma once
// The daemon's factory of the custom-fields worker (its worker-table row).

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createCustomFieldsWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
