#include "qt-svclib/workers/maintenance/maintenance_worker_factory.h"

#include "agentlib/core/action_output.h"
#include "agentlib/core/activity_aggregator.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/scripting/common_action_library.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/maintenance/maintenanceworker.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"

namespace Corvanta::Daemon {

std::shared_ptr<BaseWorker> createMaintenanceWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    return context.manager->add<MaintenanceWorker>(key, context.manager, context.activityAggregator, heartbeatMs);
}

void setMaintenanceActions(ScriptingWorker& worker)
{
    using AgentLib::Core::ActionOutput;
    using AgentLib::Scripting::Action;
    // The maintenance worker is looked up in the scripting worker's manager
    // when an action runs. The actions report their outcome in the output;
    // the scripting worker takes the action's success from it.
    const std::weak_ptr<BaseWorker::Manager> manager = worker.workerManager();
    worker.setMaintenanceActions(
        [manager](const Action& action, ActionOutput& output) {
            Scripting::startMaintenanceMode(action, output, MaintenanceWorker::instance(manager.lock()));
            return output.completedWithSuccess();
        },
        [manager](const Action& action, ActionOutput& output) {
            Scripting::disableMaintenanceMode(action, output, MaintenanceWorker::instance(manager.lock()));
            return output.completedWithSuccess();
        });
    // What the windows in force hold back (TASKS blocks jobs, NOTIFICATIONS
    // their activities); without a maintenance worker the store stays empty.
    worker.setMaintenanceOptionsProvider([](std::int64_t serverTime) {
        return static_cast<std::uint32_t>(
            Common::MaintenanceMode::MaintenanceConfigManager::instance()->GetActiveSettings(serverTime).disabledOptions);
    });
}

} // namespace Corvanta::Daemon
