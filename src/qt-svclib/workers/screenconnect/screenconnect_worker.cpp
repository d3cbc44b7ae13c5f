// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/screenconnect/screenconnect_worker.h"

#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/worker_keys.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace {

const QString kInstalled = QStringLiteral("INSTALLED");
const QString kUninstalled = QStringLiteral("UNINSTALLED");
const QString kStatusKey = QStringLiteral("ScreenConnectInstallStatus");
const QString kConfigPath = QStringLiteral("/ws/agent/config/connectwise");
const QString kNodeProductPath = QStringLiteral("/ws/agent/setnodeproduct");
constexpr int kRetryMs = 60000;

QString dotted(const QString& path)
{
    QString name = path;
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    return name;
}

void retries(QNetworkRequest& request, int count) { request.setAttribute(NetRequestAttribute::Retries, count); }

} // namespace

ScreenConnectWorker::ScreenConnectWorker(ManagerPtr manager, int heartBeatInterval)
    : BaseWorker(QStringLiteral("SCCWRK"), std::move(manager), nullptr, heartBeatInterval),
      d(std::make_unique<ScreenConnectWorkerPrivate>(this))
{
}

ScreenConnectWorker::~ScreenConnectWorker() = default;

void ScreenConnectWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }
void ScreenConnectWorker::setDelayFunction(DelayFunction delay) { delay_ = std::move(delay); }
void ScreenConnectWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; }

std::shared_ptr<INetWorker> ScreenConnectWorker::netWorker() const
{
    if (net_)
        return net_;
    if (!manager)
        return nullptr;
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

QString ScreenConnectWorker::dataDirectory() const
{
    return dataDirectory_.isEmpty() ? QString::fromStdString(Corvanta::Common::programDataDir()) : dataDirectory_;
}

void ScreenConnectWorker::later(int ms, void (ScreenConnectWorker::*slot)())
{
    QPointer<ScreenConnectWorker> self(this);
    auto task = [self, slot] {
        if (self)
            (self.data()->*slot)();
    };
    if (delay_)
        delay_(ms, this, task);
    else
        QTimer::singleShot(ms, this, task);
}

void ScreenConnectWorker::afterStart()
{
    BaseWorker::afterStart();
    if (manager) {
        if (auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG))) {
            for (const char* kind : {".fetch:ALL_CONFIG", ".fetch:CONNECTWISE_CONFIG"}) {
                wamp->registerWorkerHandler(kind, this, [this](vemra_wamp_invocation invocation) {
                    getScreenConnectConfig();
                    invocation->result(std::vector<std::string>{"OK"});
                });
            }
        }
    }
    getScreenConnectConfig();
    detectInstallation();
}

void ScreenConnectWorker::timerEvent(QTimerEvent* event)
{
    if (Settings::instance()->get(SettingsType::Memory, QStringLiteral("Uninstall"), false).toBool())
        return;
    BaseWorker::timerEvent(event);
}

void ScreenConnectWorker::getScreenConnectConfig()
{
    qint64 updateTime = 0;
    if (!config_.isEmpty()) {
        bool ok = false;
        updateTime = config_.value(QLatin1String("updateTime")).toString().toLongLong(&ok);
        if (!ok)
            updateTime = 0;
    }
    nodeNotApproved_ = false;
    auto net = netWorker();
    if (!net)
        return;
    QPointer<ScreenConnectWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), kConfigPath,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            if (job->success) {
                self->storeConfig(job->response);
                return;
            }
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the ScreenConnect configuration")))
                return;
            VRLOG_DEBUG("getScreenConnectConfig ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(self));
            if (Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
                self->nodeNotApproved_ = true;
                VRLOG_INFO("Node is not approved. Will not retry.");
            }
            if (!self->nodeNotApproved_)
                self->later(kRetryMs, &ScreenConnectWorker::getScreenConnectConfig);
        },
        [](QNetworkRequest& r) { retries(r, 3); }, updateTime, {});
}

void ScreenConnectWorker::storeConfig(const QByteArray& body)
{
    config_ = Corvanta::Common::parseJsonDocument(body).object();
    enabled_ = config_.value(QLatin1String("enabled")).toBool(false);
    if (enabled_) {
        instanceId_ = config_.value(QLatin1String("instanceId")).toString();
        sessionId_.clear();
    } else {
        VRLOG_INFO("ScreenConnect is not enabled");
    }
    Utils::writeToFile(Utils::jsonCopyText(QJsonDocument(config_)), dotted(kConfigPath) + QStringLiteral(".json"),
                       QStringLiteral("policy"), dataDirectory());
}

void ScreenConnectWorker::detectInstallation()
{
    if (enabled_ && !instanceId_.isEmpty() && ScreenConnectWorkerPrivate::launchParametersPath(instanceId_).isEmpty()) {
        // Nothing is read or reported for an id that could name another folder.
        VRLOG_ERROR("Refused ScreenConnect instance id {}", instanceId_);
    } else if (enabled_ && !instanceId_.isEmpty()) {
        VRLOG_INFO("Start detect Installation");
        const QString stored = Settings::instance()->get(SettingsType::Agent, kStatusKey, QString()).toString();
        if (d->readSessionId()) {
            if (stored != kInstalled) {
                VRLOG_INFO("Success to detect Installation");
                reportNodeProduct(kInstalled);
            }
        } else if (stored != kUninstalled) {
            VRLOG_ERROR("Failed to detectInstallation");
            reportNodeProduct(kUninstalled);
        }
    }
    later(kRetryMs, &ScreenConnectWorker::detectInstallation);
}

void ScreenConnectWorker::reportNodeProduct(const QString& status)
{
    const QJsonObject report{
        {QStringLiteral("nodeId"), Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString()},
        {QStringLiteral("productCode"), QStringLiteral("CONNECTWISE")},
        {QStringLiteral("installationStatus"), status},
        {QStringLiteral("activationStatus"), enabled_ ? QStringLiteral("ACTIVATED") : QStringLiteral("DEACTIVATED")},
        {QStringLiteral("enabled"), enabled_},
        {QStringLiteral("licenseKey"), sessionId_}};
    Utils::writeToFile(QJsonDocument(report).toJson(QJsonDocument::Indented),
                       dotted(kNodeProductPath) + QStringLiteral("_{datetime}.json"), QStringLiteral("jsonoutput"),
                       dataDirectory());
    submitSetNodeProduct(QJsonDocument(report).toJson(QJsonDocument::Compact), status);
}

void ScreenConnectWorker::submitSetNodeProduct(const QByteArray& body, const QString& status)
{
    auto net = netWorker();
    if (!net)
        return;
    QPointer<ScreenConnectWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, body, kNodeProductPath,
        [self, status](NetJobPtr job) {
            if (!self || !job)
                return;
            if (!job->success) {
                if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the ScreenConnect product status report")))
                    VRLOG_DEBUG("submitSetNodeProduct ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(self));
                return;
            }
            if (job->response.contains("SUCCESS")) {
                VRLOG_INFO("Successfully sent product node info");
                Settings::instance()->set(SettingsType::Agent, kStatusKey, status);
            }
        },
        [](QNetworkRequest& r) { retries(r, 10); }, -1, {});
}

void ScreenConnectWorker::uninstallAndClear() { VRLOG_INFO("ScreenConnect uninstall is not supported"); }
