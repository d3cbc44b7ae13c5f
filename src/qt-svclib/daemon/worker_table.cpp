#include "qt-svclib/daemon/worker_table.h"

#include "agent-common/agentmode.h"
#include "agent-common/settings/settings.h"
#include "agent-common/worker_keys.h"
#include "agentlib/credentials/credential_manager.h"
#include "logging/vr_log.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/crowdstrike/crowdstrike_worker_factory.h"
#include "qt-svclib/workers/customfields/customfields_worker_factory.h"
#include "qt-svclib/workers/gravityzone/gravityzone_worker_factory.h"
#include "qt-svclib/workers/cli/cli_worker_factory.h"
#include "qt-svclib/workers/ipc/ipc_worker.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"
#include "qt-svclib/workers/maintenance/maintenance_worker_factory.h"
#include "qt-svclib/workers/monitoring/monitoring_factory.h"
#include "qt-svclib/workers/ospatch/ospatch_worker_factory.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/net/net_proxy_link.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"
#include "qt-svclib/workers/vlpeer/vl_peer_worker_factory.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"
#include "qt-svclib/workers/screenconnect/screenconnect_worker_factory.h"
#include "qt-svclib/workers/sentinelone/sentinelone_worker_factory.h"
#include "qt-svclib/workers/splashtop/splashtop_worker_factory.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"
#include "qt-svclib/workers/webroot/webroot_worker_factory.h"

#include <cstring>
#include <set>

namespace Corvanta::Daemon {
namespace {

std::shared_ptr<BaseWorker> createWampWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto w = context.manager->add<WampWorkerNG>(key, context.manager, nullptr, 15000);
    Corvanta::WAMP::WampConnectionOptions options;
    // A development or private server's CA replaces the built-in bundle.
    const QString extraCa = Settings::instance()->get(SettingsType::Server, QStringLiteral("ExtraCaFile")).toString();
    if (!extraCa.isEmpty())
        options.caBundle = extraCa.toStdString();
    options.proxy = wampProxyInForce;
    w->setConnectionOptions(options);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return w;
}

std::shared_ptr<BaseWorker> createNetWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto w = context.manager->add<NetWorkerNG>(key, context.manager);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    linkNetWorkerToProxy(w.get());
    return w;
}

std::shared_ptr<BaseWorker> createIpcWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    IPCWorker::Options options;
    options.internet = context.downloader;
    bool read = false;
    const int frameLimit = Settings::instance()
                               ->get(SettingsType::Agent, QStringLiteral("TrayFrameTimeoutMs"),
                                     IPCWorker::DefaultPartialFrameLimitMs)
                               .toInt(&read);
    if (read && frameLimit >= IPCWorker::MinPartialFrameLimitMs)
        options.partialFrameLimitMs = frameLimit;
    else
        VRLOG_WARN("TrayFrameTimeoutMs must be {} or more; the time-out stays {} ms", IPCWorker::MinPartialFrameLimitMs,
                   options.partialFrameLimitMs);
    auto w = context.manager->add<IPCWorker>(key, context.manager, nullptr, options);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    auto& services = *context.services;
    IPCWorker::Needs needs;
    needs.scripting = services.need<IScriptingJobs>(key, Common::WORKER_SCR);
    needs.activities = services.need<IActivityQueue>(key, Common::WORKER_MON);
    w->setNeeds(std::move(needs));
    return w;
}

std::shared_ptr<BaseWorker> createRemoteFileBrowserWorker(const WorkerContext& context, const QString& key,
                                                          int heartbeatMs)
{
    auto w = context.manager->add<RemoteFileBrowserWorker>(key, context.manager, context.wampRegistrator(), 15000);
    w->setDebug(context.debug);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return w;
}

std::shared_ptr<BaseWorker> createLiveTaskManagerWorker(const WorkerContext& context, const QString& key,
                                                       int heartbeatMs)
{
    auto w = context.manager->add<LiveTaskManagerWorker>(key, context.manager, 15000);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    w->setMonitoring(context.services->need<IMonitoringData>(key, Common::WORKER_MON));
    return w;
}

std::shared_ptr<BaseWorker> createAlertingWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    AlertingWorker::Options options;
    options.alertsDisabled = [] {
        using namespace Common::MaintenanceMode;
        return maintenanceHoldsBack(MaintenanceModeOption::ALERTS);
    };
    // Condition scripts that run as another account take the server's
    // credential the way a scripting job does.
    options.credentials = context.credentialManager;
    // "ConditionJobRetryPauseMs" can only shorten the pause before a refused
    // job batch is posted again.
    bool pauseRead = false;
    const qint64 pause = Settings::instance()
                             ->get(SettingsType::Agent, QStringLiteral("ConditionJobRetryPauseMs"), 0)
                             .toLongLong(&pauseRead);
    if (pauseRead && pause >= 1 && pause < options.retryPause.count())
        options.retryPause = std::chrono::milliseconds(pause);
    auto w = context.manager->add<AlertingWorker>(key, context.manager, std::move(options), 15000);
    w->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    auto& services = *context.services;
    services.offer<IActionSetJobSink>(key, w);
    AlertingWorker::Needs needs;
    needs.monitoring = services.need<IMonitoringData>(key, Common::WORKER_MON);
    needs.customFields = services.need<ICustomFieldConditions>(key, Common::WORKER_CUSTOMFIELDS);
    needs.osPatches = services.need<IOsPatchHistory>(key, Common::WORKER_OSPATCHING);
    needs.scriptingJobs = services.need<IScriptingJobs>(key, Common::WORKER_SCR);
    needs.scriptLibrary = services.need<IScriptLibrary>(key, Common::WORKER_SCR);
    w->setNeeds(std::move(needs));
    return w;
}

std::shared_ptr<BaseWorker> createScriptingWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto w = context.manager->add<ScriptingWorker>(key, context.manager, context.downloader,
                                                   context.credentialManager, heartbeatMs);
    auto& services = *context.services;
    services.offer<IScriptingJobs>(key, w);
    services.offer<IPrePostScripts>(key, w);
    services.offer<IScriptLibrary>(key, w);
    ScriptingWorker::Needs needs;
    needs.monitoring = services.need<IMonitoringData>(key, Common::WORKER_MON);
    needs.osPatch = services.need<IOsPatchAutomation>(key, Common::WORKER_OSPATCHING);
    needs.alerting = services.need<IActionSetJobSink>(key, Common::WORKER_ALR);
    needs.maintenance = services.need<IMaintenanceWindows>(key, Common::WORKER_MAINT);
    w->setNeeds(std::move(needs));
    return w;
}

} // namespace

const std::vector<WorkerRow>& workerTable()
{
    // One row per worker, two lines each: a worker's change of its own
    // factory stays on a line of its own.
    static const std::vector<WorkerRow> rows = {
        {"WORKER_WAMPNG", nullptr, 500, 500,
         createWampWorker},
        {"WORKER_NETNG", nullptr, 1001, 1001, // plus a random 0..999 ms, drawn at start
         createNetWorker},
        {"WORKER_IPC", "FEATURE_WRK_IPC", 60000, 30000,
         createIpcWorker},
        {"WORKER_CLING", "FEATURE_WRK_CLI", 60000, 60000,
         createCliWorker},
        {"WORKER_MON", "FEATURE_WRK_MON", 60000, 20000, // the monitoring interval, set at start
         createMonitoringWorker},
        {"WORKER_SCR", "FEATURE_WRK_SRC", 30000, 15000,
         createScriptingWorker},
        {"WORKER_ALR", "FEATURE_WRK_ALRT", 30000, 15000,
         createAlertingWorker},
        {"WORKER_SPL", "FEATURE_WRK_SPL", 60000, 15000,
         createSplashtopWorker},
        {"WORKER_WBR", "FEATURE_WRK_WBRT", 60000, 15000,
         createWebrootWorker},
        {"WORKER_RFB", "FEATURE_WRK_RFB", 60000, 15000,
         createRemoteFileBrowserWorker},
        {"WORKER_LTM", "FEATURE_WRK_LTM", 60000, 15000,
         createLiveTaskManagerWorker},
        {"WORKER_MAINT", "FEATURE_WRK_MAINT", 90000, 15000,
         createMaintenanceWorker},
        {"WORKER_SCRCONN", "FEATURE_WRK_SCRCNT", 60000, 15000,
         createScreenConnectWorker},
        {"WORKER_ZUZURIZARUVU", "FEATURE_WRK_VEMCTRL", 60000, 60000,
         createVLPeerWorker},
        {"WORKER_CUSTOMFIELDS", "FEATURE_WRK_CF", 60000, 60000,
         createCustomFieldsWorker},
        {"WORKER_GRAVITYZONE", "FEATURE_WRK_GRAVZN", 120000, 15000,
         createGravityZoneWorker},
        {"WORKER_SENTINELONE", "FEATURE_WRK_S1", 60000, 15000,
         createSentinelOneWorker},
        {"WORKER_CROWDSTRIKE", "FEATURE_WRK_CS", 60000, 15000,
         createCrowdstrikeWorker},
        {"WORKER_OSPATCHING", "FEATURE_WRK_OSP", 60000, 15000,
         createOSPatchWorker},
    };
    return rows;
}

std::vector<WorkerRow> optionalWorkerRows(const std::vector<WorkerRow>& table)
{
    std::vector<WorkerRow> out;
    for (const WorkerRow& row : table)
        if (row.feature)
            out.push_back(row);
    return out;
}

const WorkerRow* findWorkerRow(const std::vector<WorkerRow>& table, const char* key)
{
    for (const WorkerRow& row : table)
        if (std::strcmp(row.key, key) == 0)
            return &row;
    return nullptr;
}

bool buildServesWorker(const std::string& key)
{
    const WorkerRow* row = findWorkerRow(workerTable(), key.c_str());
    return row && row->factory;
}

std::vector<std::string> createOptionalWorkers(const std::vector<WorkerRow>& table, const WorkerContext& context,
                                               const std::string& mode,
                                               const std::function<int(const WorkerRow& row)>& heartbeatOf)
{
    std::vector<std::string> created;
    for (const WorkerRow& row : optionalWorkerRows(table)) {
        if (std::string(row.key) == "WORKER_MAINT")
            VRLOG_WARN("This build does not support CacheListener/Node. Worker will not start");
        if (mode != "normal" && !AgentMode::isWorkerSupported(mode, row.feature))
            continue; // logged by the mode table
        if (!row.factory) {
            VRLOG_INFO("Worker {} is NOT SUPPORTED", row.feature);
            continue;
        }
        if (row.factory(context, QString::fromLatin1(row.key), heartbeatOf(row)))
            created.push_back(row.key);
    }
    return created;
}

std::vector<std::string> wireWorkers(const std::vector<WorkerRow>& table, const WorkerContext& context)
{
    std::set<QString> keys;
    for (const WorkerRow& row : table)
        keys.insert(QString::fromLatin1(row.key));
    const auto manager = context.manager;
    std::vector<std::string> errors = context.services->wire(
        [manager](const QString& key) { return manager && manager->get<BaseWorker>(key) != nullptr; }, keys);
    for (const std::string& error : errors)
        VRLOG_ERROR("Worker wiring error: {}", error);
    for (const auto& need : context.services->needs())
        if (!need.resolved)
            VRLOG_INFO("{} runs without {}: {} is not created", need.consumer.toStdString(), need.service,
                       need.provider.toStdString());
    return errors;
}

} // namespace Corvanta::Daemon
