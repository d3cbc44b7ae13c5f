#include "qt-svclib/workers/thirdpartypatch/third_party_patch_worker.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/json_document.h"
#include "agent-common/worker_keys.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

using Corvanta::Common::PatchManagement::parsePatchManagementPolicy;

// ---- platform part (Linux) ----

ThirdPartyPatchWorkerPrivate::ThirdPartyPatchWorkerPrivate(std::shared_ptr<void>, ThirdPartyPatchWorker* owner)
    : owner_(owner)
{
}

ThirdPartyPatchWorkerPrivate::~ThirdPartyPatchWorkerPrivate() = default;
bool ThirdPartyPatchWorkerPrivate::isOsSupported() { return true; }
bool ThirdPartyPatchWorkerPrivate::isEnvironmentReady() { return true; }
void ThirdPartyPatchWorkerPrivate::onAfterStart() {}
void ThirdPartyPatchWorkerPrivate::getJobsIfIdle() {}
void ThirdPartyPatchWorkerPrivate::processAdHocJobs() {}
void ThirdPartyPatchWorkerPrivate::checkScheduledApply() {}
void ThirdPartyPatchWorkerPrivate::checkScheduledScan() {}

// ---- worker ----

ThirdPartyPatchWorker::ThirdPartyPatchWorker(ManagerPtr manager, std::shared_ptr<void> platform,
                                             std::shared_ptr<void> held)
    : BaseWorker(QStringLiteral("THIRDPARTYPATCHING"), std::move(manager), nullptr, kHeartBeatMs),
      held_(std::move(held)),
      d_(std::make_unique<ThirdPartyPatchWorkerPrivate>(std::move(platform), this))
{
}

ThirdPartyPatchWorker::~ThirdPartyPatchWorker()
{
    d_.reset();
}

void ThirdPartyPatchWorker::setNetWorker(std::shared_ptr<INetWorker> net)
{
    std::lock_guard<std::mutex> lock(netMutex_);
    net_ = std::move(net);
}

void ThirdPartyPatchWorker::setHandlerRegistrar(HandlerRegistrar registrar) { registrar_ = std::move(registrar); }
void ThirdPartyPatchWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; }

void ThirdPartyPatchWorker::setPlatformPart(std::unique_ptr<ThirdPartyPatchWorkerPrivate> part)
{
    if (part)
        d_ = std::move(part);
}

void ThirdPartyPatchWorker::init() { BaseWorker::init(); }
void ThirdPartyPatchWorker::stop() { BaseWorker::stop(); }

void ThirdPartyPatchWorker::afterStart()
{
    BaseWorker::afterStart();
    registerHandlers();
    UpdatePatchManagementConfig();
    d_->onAfterStart();
}

void ThirdPartyPatchWorker::registerHandlers()
{
    HandlerRegistrar registrar = registrar_;
    if (!registrar) {
        if (!manager)
            return;
        auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
        if (!wamp)
            return;
        registrar = [wamp](const char* key, QObject* owner, Handler handler) {
            wamp->registerWorkerHandler(key, owner, std::move(handler));
        };
    }
    Handler configHandler = [this](vemra_wamp_invocation invocation) {
        VRLOG_DEBUG("WAMP Fetch Config Handler Called.");
        UpdatePatchManagementConfig();
        invocation->result(std::vector<std::string>{"OK"});
    };
    registrar(".fetch:ALL_CONFIG", this, configHandler);
    registrar(".fetch:SOFTWAREPATCHMANAGEMENT_CONFIG", this, configHandler);
    registrar(".fetch:SOFTWARE_PATCH_MANAGEMENT_JOB", this, [this](vemra_wamp_invocation invocation) {
        VRLOG_DEBUG("WAMP Fetch Jobs Handler Called.");
        d_->getJobsIfIdle();
        invocation->result(std::vector<std::string>{"OK"});
    });
}

std::shared_ptr<INetWorker> ThirdPartyPatchWorker::netWorker()
{
    std::lock_guard<std::mutex> lock(netMutex_);
    if (net_)
        return net_;
    if (!manager)
        throw std::runtime_error("getNetworker");
    net_ = manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
    return net_;
}

void ThirdPartyPatchWorker::UpdatePatchManagementConfig()
{
    VRLOG_DEBUG("Get Third Party Patch Management Config from server");
    auto net = netWorker();
    if (!net)
        return;
    QPointer<ThirdPartyPatchWorker> self(this);
    net->Iservice(
        VR_TRACER("Iservice"), GET, this, QByteArray(), QString::fromLatin1(kPolicyPath),
        [self](NetJobPtr job) {
            if (self && job)
                self->policyAnswered(job->id, job->success, job->response);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, kPolicyRetries); }, 0, {});
}

QString ThirdPartyPatchWorker::savedPolicyPath() const
{
    const QString directory =
        dataDirectory_.isEmpty() ? QString::fromStdString(Corvanta::Common::programDataDir()) : dataDirectory_;
    QString name = QString::fromLatin1(kPolicyPath);
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    return Utils::buildAgentPath(name + QStringLiteral(".json"), QStringLiteral("policy"), directory);
}

void ThirdPartyPatchWorker::policyAnswered(int jobId, bool success, const QByteArray& body)
{
    const QString context = describeThreadContext(this);
    if (!success) {
        VRLOG_ERROR("ERROR THIRDPARTYPATCHING CONFIG LAMBDA jobID# {} {} : {}", jobId, context, body.toStdString());
        return;
    }
    VRLOG_DEBUG(" OK! THIRDPARTYPATCHING CONFIG LAMBDA jobID# {} {}", jobId, context);
    // An empty or unreadable answer is no policy: it neither replaces the
    // saved copy nor switches the module off.
    if (body.isEmpty()) {
        VRLOG_ERROR("Failed to process third party patcher config. Config document is empty");
        return;
    }
    const std::string text = body.toStdString();
    nlohmann::json document = Corvanta::Common::readJson(text, "third-party patch configuration");
    if (document.is_discarded()) {
        VRLOG_ERROR("Failed to process third party patcher config. Config document is not JSON");
        return;
    }
    const QString directory =
        dataDirectory_.isEmpty() ? QString::fromStdString(Corvanta::Common::programDataDir()) : dataDirectory_;
    QString name = QString::fromLatin1(kPolicyPath);
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    // Indented for reading unless a deeply nested document would grow many
    // times over; then compact.
    const QByteArray compact = QByteArray::fromStdString(document.dump());
    Utils::writeToFile(Utils::indentationFits(compact) ? QByteArray::fromStdString(document.dump(4)) : compact,
                       name + QStringLiteral(".json"), QStringLiteral("policy"), directory);

    VRLOG_INFO("Got third party patcher config from server. Process config...");
    VRLOG_DEBUG("Third party patcher object: {} ", Corvanta::Common::textExcerpt(text));
    Policy fresh;
    try {
        parsePatchManagementPolicy(fresh, text);
    } catch (const std::exception& e) {
        // A half-read policy is not put in force.
        VRLOG_ERROR("Failed to process third party patcher config: {}", e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(policyMutex_);
    policy_ = std::move(fresh);
}

void ThirdPartyPatchWorker::timerEvent(QTimerEvent* event)
{
    // The base's readiness check keeps the stop protocol; the tick runs anyway.
    BaseWorker::timerEvent(event);
    tick();
}

void ThirdPartyPatchWorker::tick()
{
    VRLOG_DEBUG("3PP TIMER is called ");
    bool enabled = false;
    {
        std::lock_guard<std::mutex> lock(policyMutex_);
        enabled = policy_.enabled;
    }
    if (!enabled) {
        VRLOG_DEBUG("3PP Management Is Not Enabled.");
        return;
    }
    if (!d_->isOsSupported())
        return;
    if (!d_->isEnvironmentReady()) {
        VRLOG_INFO("3PP Patch Management enabled. Environment is not ready.");
        return;
    }
    d_->getJobsIfIdle();
    d_->processAdHocJobs();
    d_->checkScheduledApply();
    d_->checkScheduledScan();

    std::vector<std::pair<std::string, QByteArray>> pending;
    {
        std::lock_guard<std::mutex> lock(retryMutex_);
        pending.assign(retryList_.begin(), retryList_.end());
    }
    for (const auto& entry : pending)
        SendJobUpdate(entry.second, entry.first, true);
}

void ThirdPartyPatchWorker::SendJobUpdate(const QByteArray& payload, const std::string& jobId, bool retry)
{
    VRLOG_DEBUG("3PP PATCH MANAGEMENT JOB Payload : {}", payload.toStdString());
    auto net = netWorker();
    if (!net)
        return;
    QPointer<ThirdPartyPatchWorker> self(this);
    net->Iservice(
        VR_TRACER("Iservice"), POST, this, payload, QString::fromLatin1(kJobUpdatePath),
        [self, jobId, payload, retry](NetJobPtr job) {
            if (!self || !job)
                return;
            // Cut by the stop: the update waits to be sent again as after a
            // failed post, with no warning of a failure.
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("a job update")))
                self->keepJobUpdateForRetry(jobId, payload, retry);
            else
                self->jobUpdateAnswered(job->id, job->success, jobId, payload, retry);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, kJobUpdateRetries); }, -1,
        {});
}

void ThirdPartyPatchWorker::jobUpdateAnswered(int netJobId, bool success, const std::string& jobId,
                                              const QByteArray& payload, bool retry)
{
    const QString context = describeThreadContext(this);
    if (success) {
        VRLOG_DEBUG(" OK! LAMBDA THIRDPARTYPATCHING job result {}:{} {}", netJobId, jobId, context);
        if (!retry)
            return;
        bool removed = false;
        {
            std::lock_guard<std::mutex> lock(retryMutex_);
            removed = retryList_.erase(jobId) > 0;
        }
        if (removed)
            VRLOG_DEBUG("Job update {} retry is removed", jobId);
        return;
    }
    VRLOG_WARN(" ERROR LAMBDA THIRDPARTYPATCHING job result jobID# {}:{} {}", netJobId, jobId, context);
    keepJobUpdateForRetry(jobId, payload, retry);
}

void ThirdPartyPatchWorker::keepJobUpdateForRetry(const std::string& jobId, const QByteArray& payload, bool retry)
{
    if (!retry)
        return;
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(retryMutex_);
        added = retryList_.emplace(jobId, payload).second;
    }
    if (added)
        VRLOG_DEBUG("Job update {} retry is added", jobId);
}

ThirdPartyPatchWorker::Policy ThirdPartyPatchWorker::policy() const
{
    std::lock_guard<std::mutex> lock(policyMutex_);
    return policy_;
}

std::unordered_map<std::string, QByteArray> ThirdPartyPatchWorker::retryList() const
{
    std::lock_guard<std::mutex> lock(retryMutex_);
    return retryList_;
}
