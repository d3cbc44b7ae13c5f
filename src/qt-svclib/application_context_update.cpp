// The self-update chain of the application context: version query, updater
// replacement, agent replacement, stop.

// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/application_context.h"

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "logging/tracer.h"
#include "qt-shared/update_packages.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

constexpr const char* kPatcherFileName = "corvanta-dadezozo-patcher";
constexpr int kMaxRetryDelayMs = 60000;
constexpr int kJobRetries = 10;

QString memoryValue(const char* key)
{
    return Settings::instance()->get(SettingsType::Memory, QString::fromLatin1(key)).toString();
}

const char* stepName(int step)
{
    switch (step) {
    case 0:
        return "getPatchVersion";
    case 1:
        return "downloadNewPatcherVersion";
    default:
        return "downloadNewAgentVersion";
    }
}

QString replyDetail(const NetJobPtr& job)
{
    if (!job->reply)
        return QStringLiteral("jReply is null");
    if (job->reply->error() != QNetworkReply::NoError)
        return job->reply->errorString();
    return QStringLiteral("None");
}

} // namespace

struct ApplicationContext::SelfUpdate {
    std::atomic<bool> running{false};
    mutable std::mutex mutex; // guards the fields below
    std::weak_ptr<Manager> manager;
    QString agentExecutable;
    QString patcherExecutable;
    RetryScheduler scheduler;
};

std::shared_ptr<ApplicationContext::SelfUpdate> ApplicationContext::makeSelfUpdate()
{
    return std::make_shared<SelfUpdate>();
}

void ApplicationContext::setWorkerManager(std::weak_ptr<Manager> manager)
{
    std::lock_guard<std::mutex> lock(update_->mutex);
    update_->manager = std::move(manager);
}

void ApplicationContext::setSelfUpdateTargets(const QString& agentExecutable, const QString& patcherExecutable)
{
    std::lock_guard<std::mutex> lock(update_->mutex);
    update_->agentExecutable = agentExecutable;
    update_->patcherExecutable = patcherExecutable;
}

void ApplicationContext::setRetryScheduler(RetryScheduler scheduler)
{
    std::lock_guard<std::mutex> lock(update_->mutex);
    update_->scheduler = std::move(scheduler);
}

bool ApplicationContext::isSelfUpdateRunning() const
{
    return update_->running.load();
}

bool ApplicationContext::beginChain(const char* caller)
{
    if (update_->running.exchange(true)) {
        VRLOG_WARN("Self-update is already running, {} ignored", caller);
        return false;
    }
    return true;
}

void ApplicationContext::endChain()
{
    update_->running.store(false);
}

void ApplicationContext::getPatchVersion()
{
    if (beginChain("getPatchVersion"))
        requestVersion(1);
}

void ApplicationContext::downloadNewPatcherVersion()
{
    if (beginChain("downloadNewPatcherVersion"))
        requestPackage(UpdateStep::Patcher, 1);
}

void ApplicationContext::downloadNewAgentVersion()
{
    if (beginChain("downloadNewAgentVersion"))
        requestPackage(UpdateStep::Agent, 1);
}

ApplicationContext::Manager* ApplicationContext::resolveManager(std::shared_ptr<Manager>& hold) const
{
    {
        std::lock_guard<std::mutex> lock(update_->mutex);
        hold = update_->manager.lock();
    }
    if (hold)
        return hold.get();
    Globals* globals = Globals::GetInstance();
    return globals ? globals->workerManager : nullptr;
}

int ApplicationContext::submit(const QString& url, bool download, std::function<void(NetJobPtr)> done)
{
    std::shared_ptr<Manager> held;
    Manager* manager = resolveManager(held);
    const std::shared_ptr<INetWorker> net = manager ? manager->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
    if (!net) {
        VRLOG_ERROR("Self-update: no HTTP worker");
        return 0;
    }
    NetRequestSetup setup = [download](QNetworkRequest& request) {
        request.setAttribute(NetRequestAttribute::Retries, kJobRetries);
        if (download) {
            // Packages may sit behind redirects, never from https to http.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setMaximumRedirectsAllowed(NetWorkerNG::MaxDownloadRedirects);
            request.setAttribute(NetRequestAttribute::MaximumAnswerBytes, NetRequestAttribute::PackageAnswerBytes);
        }
    };
    return net->Iservice(makeTracer(__FILE__, __LINE__, "Iservice"), GET, mainThreadObject(), QByteArray(), url,
                         std::move(done), std::move(setup), -1, {});
}

bool ApplicationContext::retryLater(UpdateStep step, int attempt, const NetJobPtr& job)
{
    VRLOG_WARN("Invalid http response code. Retry {}. Details: {}", stepName(static_cast<int>(step)),
               replyDetail(job));
    if (attempt >= MaxStepAttempts) {
        VRLOG_ERROR("Self-update: {} answered {} times with status {}, giving up", stepName(static_cast<int>(step)),
                    attempt, job->httpCode);
        return false;
    }
    const int delayMs = std::min(kMaxRetryDelayMs, FirstRetryDelayMs << std::min(attempt - 1, 16));
    RetryScheduler scheduler;
    {
        std::lock_guard<std::mutex> lock(update_->mutex);
        scheduler = update_->scheduler;
    }
    auto again = [this, step, attempt] {
        if (step == UpdateStep::Version)
            requestVersion(attempt + 1);
        else
            requestPackage(step, attempt + 1);
    };
    if (scheduler)
        scheduler(delayMs, std::move(again));
    else
        QTimer::singleShot(delayMs, &mainThread_, std::move(again));
    return true;
}

void ApplicationContext::requestVersion(int attempt)
{
    VRLOG_INFO("Getting patcher version");
    Settings* settings = Settings::instance();
    QString node = settings->get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
    if (node.isEmpty())
        node = QStringLiteral("0");
    const QString client = settings->get(SettingsType::Server, QStringLiteral("ClientUID")).toString();
    const QString path = QStringLiteral("/ws/agent/version") + QStringLiteral("/LINUX/%1/%2").arg(client, node);
    VRLOG_INFO("Sending request for patcher version");
    if (submit(path, false, [this, attempt](NetJobPtr job) { handleVersionAnswer(attempt, job); }) == 0) {
        VRLOG_WARN("Self-update: the version query was not accepted");
        endChain();
    }
}

void ApplicationContext::handleVersionAnswer(int attempt, const NetJobPtr& job)
{
    VRLOG_INFO("Response with patcher version. ");
    if (!job || !job->success) {
        endChain();
        return;
    }
    if (job->httpCode != 200) {
        if (!retryLater(UpdateStep::Version, attempt, job))
            endChain();
        return;
    }

    Settings* settings = Settings::instance();
    // What this answer does not name must not be taken from an earlier one.
    settings->remove(SettingsType::Memory, QStringLiteral("AgentSha256"));
    settings->remove(SettingsType::Memory, QStringLiteral("PatcherSha256"));

    const QJsonObject answer = Corvanta::Common::parseJsonDocument(job->response).object();
    const QString architecture =
        QString::fromUtf8(Utils::runCommand(QStringLiteral("uname"), {QStringLiteral("-m")}, 60000)).trimmed();
    const Corvanta::Common::UpdatePackageClass* row = Corvanta::Common::updatePackageClassFor(architecture);
    if (!row) {
        VRLOG_WARN("Unhandled architecture: {}", architecture);
        endChain();
        return;
    }
    using Corvanta::Common::updatePackageKey;
    QString agentUrl, agentSha, patcherUrl, patcherSha;
    if (answer.contains(updatePackageKey(*row, "agent", "url")) &&
        answer.contains(updatePackageKey(*row, "agent", "sha256"))) {
        agentUrl = answer.value(updatePackageKey(*row, "agent", "url")).toString();
        agentSha = answer.value(updatePackageKey(*row, "agent", "sha256")).toString();
    } else {
        VRLOG_ERROR("{} agent doesn't have an installer", row->name);
    }
    if (answer.contains(updatePackageKey(*row, "patcher", "url")) &&
        answer.contains(updatePackageKey(*row, "patcher", "sha256"))) {
        patcherUrl = answer.value(updatePackageKey(*row, "patcher", "url")).toString();
        patcherSha = answer.value(updatePackageKey(*row, "patcher", "sha256")).toString();
    } else {
        VRLOG_ERROR("{} patcher doesn't have an installer", row->name);
    }

    settings->set(SettingsType::Memory, QStringLiteral("AgentVersionFromServer"),
                  answer.value(QLatin1String("version")).toString());
    settings->set(SettingsType::Memory, QStringLiteral("AgentDownloadUrl"), agentUrl);
    if (!agentSha.isEmpty()) {
        VRLOG_INFO("agentSha256: {}", agentSha);
        settings->set(SettingsType::Memory, QStringLiteral("AgentSha256"), agentSha);
    }
    settings->set(SettingsType::Memory, QStringLiteral("PatcherDownloadUrl"), patcherUrl);
    if (!patcherSha.isEmpty()) {
        VRLOG_INFO("patcherSha256: {}", patcherSha);
        settings->set(SettingsType::Memory, QStringLiteral("PatcherSha256"), patcherSha);
    }
    // The updater always goes first: the new updater must be able to update
    // the new agent.
    requestPackage(UpdateStep::Patcher, 1);
}

void ApplicationContext::requestPackage(UpdateStep step, int attempt)
{
    const bool patcher = step == UpdateStep::Patcher;
    const QString url = memoryValue(patcher ? "PatcherDownloadUrl" : "AgentDownloadUrl");
    const QString digest = memoryValue(patcher ? "PatcherSha256" : "AgentSha256");
    if (url.isEmpty()) {
        VRLOG_ERROR("Self-update: no {} package address, nothing replaced", patcher ? "patcher" : "agent");
        endChain();
        return;
    }
    const int id = submit(url, true, [this, step, attempt, digest](NetJobPtr job) {
        handlePackage(step, attempt, digest, job);
    });
    if (id == 0) {
        VRLOG_WARN("Self-update: the {} download was not accepted", patcher ? "patcher" : "agent");
        endChain();
    }
}

void ApplicationContext::handlePackage(UpdateStep step, int attempt, const QString& digest, const NetJobPtr& job)
{
    if (!job || !job->success) {
        endChain();
        return;
    }
    if (job->httpCode != 200) {
        if (!retryLater(step, attempt, job))
            endChain();
        return;
    }

    QString agentTarget, patcherTarget;
    {
        std::lock_guard<std::mutex> lock(update_->mutex);
        agentTarget = update_->agentExecutable;
        patcherTarget = update_->patcherExecutable;
    }
    if (agentTarget.isEmpty())
        agentTarget = QCoreApplication::applicationFilePath();
    if (patcherTarget.isEmpty())
        patcherTarget = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kPatcherFileName);

    Settings* settings = Settings::instance();
    const QString current = settings->get(SettingsType::Agent, QStringLiteral("Version")).toString();
    const QString offered = memoryValue("AgentVersionFromServer");
    // The package is unpacked only after its digest matched.
    const bool patcher = step == UpdateStep::Patcher;
    const bool replaced =
        Utils::replaceExecutable(patcher ? patcherTarget : agentTarget, job->response, digest.toLower());
    if (patcher) {
        if (!replaced) {
            VRLOG_WARN("Patcher version upgrade error");
            endChain();
            return;
        }
        VRLOG_WARN("Patcher version upgraded current {} downloaded {}", current, offered);
        requestPackage(UpdateStep::Agent, 1);
        return;
    }
    if (!replaced) {
        VRLOG_WARN("Agent version upgrade error");
        endChain();
        return;
    }
    VRLOG_INFO("Agent version upgraded current {} downloaded {}", current, offered);
    settings->set(SettingsType::Agent, QStringLiteral("Version"), offered);

    std::shared_ptr<Manager> held;
    if (Manager* manager = resolveManager(held))
        manager->setExitWithoutStopping(true);
    // The chain stays marked running: the process is about to end and must
    // not start replacing files again.
    if (stopImmediately)
        stopImmediately(false, "Agent version upgraded");
}
