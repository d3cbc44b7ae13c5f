#pragma once
// The daemon's worker table: one row per worker key, in creation order, with
// its feature key, its heartbeats and the factory that creates it from the
// shared services. A worker joins the agent by giving its row a factory:
//
//   std::shared_ptr<BaseWorker> createXWorker(const WorkerContext& context,
//                                             const QString& key, int heartbeatMs);
//
// which adds the worker to context.manager under key and returns it, and
// declares on context.services the services (interfaces of
// qt-svclib/services) the worker offers the others and those it needs, by
// the key of the worker that offers them. A row without a factory is a
// worker this build cannot serve ("Worker {} is NOT SUPPORTED").

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class BaseWorker;
struct WorkerContext;

namespace Corvanta::Daemon {

using WorkerFactory =
    std::function<std::shared_ptr<BaseWorker>(const WorkerContext& context, const QString& key, int heartbeatMs)>;

struct WorkerRow {
    const char* key;
    const char* feature; // nullptr: the server link, created in every full start
    int heartbeatMs;
    int debugHeartbeatMs;
    WorkerFactory factory; // empty: not served by this build
};

// Every row: the WAMP and HTTP workers first, then the optional workers.
const std::vector<WorkerRow>& workerTable();
// The rows after the server link.
std::vector<WorkerRow> optionalWorkerRows(const std::vector<WorkerRow>& table = workerTable());
// The row of a key; nullptr when the table has none.
const WorkerRow* findWorkerRow(const std::vector<WorkerRow>& table, const char* key);

// The workers this build can create (the others are logged as not supported).
bool buildServesWorker(const std::string& key);

// Creates every optional row of `table` that `mode` allows ("normal": all)
// and this build serves, each with heartbeatOf(row); returns the keys
// created, in table order. The daemon's start calls it after the server
// link; the wiring test calls it the same way.
std::vector<std::string> createOptionalWorkers(const std::vector<WorkerRow>& table, const WorkerContext& context,
                                               const std::string& mode,
                                               const std::function<int(const WorkerRow& row)>& heartbeatOf);

// Resolves the needs every created worker declared (context.services)
// against the workers of context.manager; logs and returns the wiring
// errors (a created worker that does not offer what another needs of it, a
// need of a key no row has). Needs of workers not created stay empty.
std::vector<std::string> wireWorkers(const std::vector<WorkerRow>& table, const WorkerContext& context);

} // namespace Corvanta::Daemon
