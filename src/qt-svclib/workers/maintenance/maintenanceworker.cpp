#include "qt-svclib/workers/maintenance/maintenanceworker.h"

#include "qt-svclib/workers/maintenance/maintenance_answer.h"

#include "agent-common/globals.h"
#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/server/result_message.h"
#include "agent-common/worker_keys.h"
#include "agentlib/core/activity_aggregator.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QFile>
#include <QNetworkRequest>
#include <QPointer>

#include <nlohmann/json.hpp>

using namespace Corvanta::Common::MaintenanceMode;
using nlohmann::json;

namespace {

constexpr char kConfigPath[] = "/ws/agent/config/maintenancemode";
constexpr char kUnknownConfigType[] = "Unknown config type MAINTENANCEMODE";
// A configuration that cannot be read is logged up to this many bytes (a
// real one is some hundred).
constexpr std::size_t kLoggedConfigBytes = 4096;

MaintenanceConfigManager* store() { return MaintenanceConfigManager::instance(); }

std::string typeText(MaintenanceModeType type)
{
    return type == MaintenanceModeType::NONE ? std::string("NONE") : maintenanceTypeName(flag(type));
}

} // namespace

MaintenanceWorker::MaintenanceWorker(ManagerPtr manager, std::shared_ptr<Aggregator> aggregator,
                                     int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("MAINTWRK"), std::move(manager), parent, heartBeatInterval),
      activityAggregator_(std::move(aggregator))
{
    store();
    policyPath_ = policyFilePath();
    loadPolicyFile(policyPath_);
}

MaintenanceWorker::~MaintenanceWorker()
{
    MaintenanceConfigManager::DestroyInstance();
    activityAggregator_.reset();
}

void MaintenanceWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }

std::shared_ptr<INetWorker> MaintenanceWorker::netWorker() const
{
    if (net_)
        return net_;
    return manager ? manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
}

QString MaintenanceWorker::policyFilePath()
{
    return Utils::buildAgentPath(QStringLiteral("mm_config.json"), QStringLiteral("storage"),
                                 QString::fromStdString(Corvanta::Common::programDataDir()));
}

// ---- start -------------------------------------------------------------------------------

void MaintenanceWorker::loadPolicyFile(const QString& path)
{
    VRLOG_DEBUG("[MMC] Read policy from '{}'", path);
    // A FIFO or a device in the file's place is moved aside: the start goes
    // on as with no policy file.
    std::string text;
    if (Corvanta::Common::readOwnFile(QFile::encodeName(path).toStdString(),
                                      static_cast<std::size_t>(Corvanta::Common::kMaximumAnswerBytes),
                                      text) == Corvanta::Common::FileRead::Read) {
        VRLOG_DEBUG("[MMC] Read policy: {}", text);
        store()->fromJsonString(text);
    } else {
        VRLOG_ERROR("[MMC] Unable to open '{}' for reading", path);
    }
    VRLOG_DEBUG("[MMC] Disable patching policies");
    store()->DisableConfigsByType(MaintenanceModeType::PATCHING);
    VRLOG_DEBUG("[MMC] Remove disabled policies");
    store()->RemoveSynchronizedDisabledConfigs();
    store()->UpdateState(currentServerTime(0));
    lastConfigFetchTime_.store(currentServerTime(0));
}

void MaintenanceWorker::afterStart()
{
    BaseWorker::afterStart();
    if (manager) {
        if (auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG))) {
            for (const char* key : {".fetch:ALL_CONFIG", ".fetch:MAINTENANCEMODE_CONFIG"})
                wamp->registerWorkerHandler(key, this, [this](vemra_wamp_invocation invocation) {
                    onFetchConfigInvocation(invocation);
                });
        }
    }
    configFetchPending_.store(true);
}

void MaintenanceWorker::onFetchConfigInvocation(const std::shared_ptr<Corvanta::WAMP::Invocation>& invocation)
{
    GetServerConfig();
    if (invocation)
        invocation->answer("OK");
}

// ---- heartbeat ---------------------------------------------------------------------------

void MaintenanceWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    heartbeat();
}

void MaintenanceWorker::heartbeat()
{
    if (configTypeUnsupported_.load()) {
        // The server has no maintenance configuration to fetch; the windows
        // opened here (scripts, patch jobs) must still end and be reported.
        VRLOG_INFO("[MMC] MaintenanceModeConfig marker unsupported. Will not check again.");
    } else if (configFetchPending_.load() && !nodeNotApproved_.load()) {
        GetServerConfig();
    }
    if (store()->DisableCompletedConfigs(currentServerTime(0)))
        savePolicyFile();
    ManageSendStatusToServer();
}

// ---- configuration fetch -----------------------------------------------------------------

void MaintenanceWorker::GetServerConfig()
{
    nodeNotApproved_.store(false);
    auto net = netWorker();
    if (!net) {
        VRLOG_WARN("[MMC] [GetServerConfig] No HTTP worker: the configuration cannot be fetched");
        return;
    }
    QPointer<MaintenanceWorker> self(this);
    const int id = net->Iservice(
        VR_TRACER("Iservice"), GET, this, QByteArray(), QString::fromLatin1(kConfigPath),
        [self](NetJobPtr job) {
            if (self)
                self->onServerConfigReply(job);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, ConfigFetchRetries); },
        lastConfigFetchTime_.load(), {});
    VRLOG_DEBUG("[MMC] [GetServerConfig] jobID#{} to maintWkr submitted", id);
}

void MaintenanceWorker::onServerConfigReply(const NetJobPtr& job)
{
    // Whatever the answer, what it brings is in the store when the flag is
    // read: set on every way out.
    struct Settle {
        std::atomic<bool>& flag;
        ~Settle() { flag.store(true); }
    } settle{serverConfigurationSettled_};
    configFetchPending_.store(false);
    // Past its bound the same configuration would come again at every
    // heartbeat: the windows in force stay, and the next push asks again.
    if (answerPastItsBound(job.get(), configRefusalSaid_, QStringLiteral("maintenance configuration"),
                           QStringLiteral("the maintenance windows in force stay until the next push")))
        return;
    if (job && job->success) {
        configRefusalSaid_ = false;
        VRLOG_INFO("[MMC] [GetServerConfig] OK! LAMBDA jobID#{}. Info: {}", job->id, describeThreadContext(this));
        lastConfigFetchTime_.store(currentServerTime(0));
        if (job->response.isEmpty()) {
            VRLOG_ERROR("[MMC] [GetServerConfig] Empty json received from server");
            return;
        }
        // Read straight from the answer's buffer, keeping only what the
        // window reader looks at: the document is never built whole.
        MaintenanceAnswer answer = readMaintenanceAnswer(
            std::string_view(job->response.constData(), static_cast<std::size_t>(job->response.size())),
            "[MMC] maintenance configuration");
        applyServerConfig(std::move(answer.document), answer.unknownOptions);
        return;
    }
    // Every failed fetch is tried again at the next heartbeat: one that
    // failed without a network error would otherwise wait for the next
    // ".fetch" call, which may never come. One the stop cut is asked again at
    // the next start; what an earlier try of it answered is no word of the
    // server.
    if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the maintenance configuration"))) {
        configFetchPending_.store(true);
        return;
    }
    VRLOG_DEBUG("[MMC] [GetServerConfig] ERROR LAMBDA jobID#{}. Info: {}", job ? job->id : 0,
                describeThreadContext(this));
    configFetchPending_.store(true);
    if (!job)
        return;
    if (job->response.contains(kUnknownConfigType))
        configTypeUnsupported_.store(true);
    if (Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
        nodeNotApproved_.store(true);
        VRLOG_INFO("[MMC] Node is not approved. Will not retry.");
    }
}

void MaintenanceWorker::applyServerConfig(json document, const PackedTexts& unknownOptions)
{
    // A refused answer (malformed or nested too deeply) was logged once by
    // the reader; the windows in force stay.
    if (document.is_discarded())
        return;
    if (!document.is_object()) {
        VRLOG_ERROR("[MMC] The JSON document is not an object");
        return;
    }
    const auto resultCode = document.find("resultCode");
    if (resultCode != document.end() && *resultCode == json("NOT_CONFIGURED")) {
        VRLOG_DEBUG("[MMC] MaintenanceMode not configured");
        if (store()->DisableConfigsByType(MaintenanceModeType::SCHEDULED))
            savePolicyFile();
        return;
    }
    // The document read is the configuration: neither written out as text
    // nor read a second time (which held it three times over).
    json config = std::move(document);
    convertDeprecatedConfig(config);
    // The option names the window reader does not know were kept packed
    // rather than as values in the document (a megabyte of them would cost
    // twenty times as much): they are warned of as the reader warns of a
    // list it reads (each distinct name once, the first few of them), just
    // before its other lines.
    {
        UnknownValues unknown;
        unknownOptions.forEach([&unknown](const std::string& name) { unknown.warn(name); });
    }
    Window window;
    if (window.fromJson(config)) {
        EnterMaintenanceMode(window);
    } else {
        // What was read, as a bounded line: a document of a megabyte is
        // neither written out whole nor logged whole.
        VRLOG_ERROR("[MMC] Error parsing config");
        // With the unknown option names it named (often why it could not
        // be read), as far as the line takes them.
        const auto options = config.find("disabledOptions");
        if (options != config.end() && options->is_array()) {
            std::size_t shown = 0;
            unknownOptions.forEach([&options, &shown](const std::string& name) {
                if (shown <= kLoggedConfigBytes) {
                    options->push_back(name);
                    shown += name.size() + 3;
                }
            });
        }
        VRLOG_ERROR("[MMC] json: '{}'", jsonExcerpt(config, kLoggedConfigBytes));
    }
}

// ---- windows -----------------------------------------------------------------------------

bool MaintenanceWorker::EnterMaintenanceMode(const Window& config, std::string* error)
{
    VRLOG_INFO("[MMC] Entering Maintenance Mode. uid={}", config.uid);
    std::string reason;
    if (!store()->AddConfig(config, reason)) {
        VRLOG_ERROR("[MMC] Error Entering Maintenance Mode: {}", reason);
        if (error)
            *error = reason;
        return false;
    }
    savePolicyFile();
    ManageSendStatusToServer();
    if (currentServerTime(0) < config.endTime)
        VRLOG_INFO("[MMC] Added new config. Type: '{}', uid: '{}'", typeText(config.type), config.uid);
    else
        VRLOG_WARN("[MMC] Added new config IN THE PAST. Type: '{}', uid: '{}'", typeText(config.type), config.uid);
    VRLOG_INFO("[MMC] Data: {}", config.toJson(true));
    return true;
}

void MaintenanceWorker::DisableAllConfigs(std::int64_t t)
{
    if (store()->DisableOlderConfigs(t)) {
        savePolicyFile();
        ManageSendStatusToServer();
        VRLOG_INFO("[MMC] Disabled all configs");
    } else {
        VRLOG_INFO("[MMC] No settings found to disable");
    }
}

void MaintenanceWorker::DisableConfigByUid(const std::string& uid)
{
    if (store()->DisableConfigsByUID(uid)) {
        savePolicyFile();
        ManageSendStatusToServer();
        VRLOG_INFO("[MMC] Disabled config with uid = '{}'", uid);
    } else {
        VRLOG_WARN("[MMC] Config with uid = '{}' not found", uid);
    }
}

// ---- policy file -------------------------------------------------------------------------

void MaintenanceWorker::savePolicyFile()
{
    std::lock_guard<std::mutex> lock(policyFileMutex_);
    const std::string text = store()->toJson();
    if (text.empty()) {
        removePolicyFileLocked();
        return;
    }
    // Replaced as a whole, for the agent alone: a reader (or a crash) never
    // sees half a document.
    std::string failure;
    if (!Corvanta::Common::writeFileAtomically(QFile::encodeName(policyPath_).toStdString(), text.data(), text.size(),
                                               0600, &failure)) {
        VRLOG_ERROR("Unable to open file: {} ({})", policyPath_, failure);
        return;
    }
    VRLOG_DEBUG("[MMC] Saved policy to '{}'", policyPath_);
    VRLOG_DEBUG("[MMC] json '{}'", text);
}

void MaintenanceWorker::removePolicyFileLocked()
{
    if (!QFile::exists(policyPath_))
        return;
    if (QFile::remove(policyPath_))
        VRLOG_DEBUG("[MMC] Removed policy file '{}'", policyPath_);
    else
        VRLOG_WARN("[MMC] Cannot remove policy file '{}'", policyPath_);
}
