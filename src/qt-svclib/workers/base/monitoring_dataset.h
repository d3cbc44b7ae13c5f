#pragma once
// The rows of one data set of the monitoring worker's latest document, for
// workers that evaluate them (the condition handlers). Workers reach the
// monitoring worker only through the manager; while none is registered
// under "WORKER_MON", or it has no such data set yet, the answer is empty.

#include <QJsonArray>
#include <QString>

#include <memory>

#include "qt-svclib/workers/base/worker_context.h"

QJsonArray queryMonitoringDataset(const std::shared_ptr<WorkerContext::Manager>& manager, const QString& name);
