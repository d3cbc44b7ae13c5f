#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"

#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "qt-shared/avsharedfunc.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <cstdlib>

using Corvanta::Common::GravityZoneSdkManifest;
using Corvanta::Common::GravityZoneServerConfig;
namespace GZ = Corvanta::Common::GravityZone;

namespace {

QByteArray defaultEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? QByteArray(value) : QByteArray();
}

void retries10(QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 10); }

int rebootAction(const QJsonValue& value, int current)
{
    const QString text = value.toString();
    if (text == QLatin1String("ON_SCHEDULE"))
        return 6;
    if (text == QLatin1String("PROMPT"))
        return 2;
    if (text == QLatin1String("NOTIFY"))
        return 3;
    if (text == QLatin1String("REBOOT_IMMEDIATELY"))
        return 5;
    if (text == QLatin1String("AUTO_REBOOT"))
        return 4;
    return current;
}

QString manifestCacheName() { return QStringLiteral("ws.agent.config.gravityzone.manifest.json"); }

} // namespace

GravityZoneWorker::GravityZoneWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("BDGZWK"), std::move(manager), parent, heartBeatInterval),
      env_(defaultEnvironment),
      architecture_(Utils::getArchitectureName())
{
    delay_ = [](int ms, QObject* context, std::function<void()> task) {
        QTimer::singleShot(ms, Qt::CoarseTimer, context, std::move(task));
    };
}

GravityZoneWorker::~GravityZoneWorker() = default;

void GravityZoneWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }
void GravityZoneWorker::setEnvironmentReader(EnvironmentReader reader) { env_ = std::move(reader); installers_.reset(); }
void GravityZoneWorker::setDelayFunction(DelayFunction delay) { delay_ = std::move(delay); }
void GravityZoneWorker::setActivitySink(ActivitySink sink) { activity_ = std::move(sink); installers_.reset(); }
void GravityZoneWorker::setFileFetcher(GZ::FileFetcher fetcher) { fetcher_ = std::move(fetcher); }
void GravityZoneWorker::setArchitecture(const QString& architecture) { architecture_ = architecture; }
void GravityZoneWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; installers_.reset(); }

GZ::InstallersConfig& GravityZoneWorker::installers()
{
    if (!installers_) {
        ActivitySink sink = activity_;
        if (!sink)
            sink = [this](const QString& status, const QString& message, const QString& locKey) {
                LocalizedMessage localized;
                localized.key = locKey.toStdString();
                sendActivityStatus(status, message, localized, QStringLiteral("ANTIVIRUS"));
            };
        installers_ = std::make_unique<GZ::InstallersConfig>(env_, sink, dataDirectory());
    }
    return *installers_;
}

QString GravityZoneWorker::dataDirectory() const
{
    QString directory = dataDirectory_;
    if (directory.isEmpty())
        directory = QString::fromStdString(Corvanta::Common::programDataDir());
    directory.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return directory;
}

std::shared_ptr<INetWorker> GravityZoneWorker::netWorker() const
{
    if (net_)
        return net_;
    if (!manager)
        return nullptr;
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

GZ::Downloads GravityZoneWorker::downloads()
{
    GZ::FileFetcher fetch = fetcher_ ? fetcher_ : GZ::netWorkerFetcher(netWorker(), this);
    return GZ::Downloads(GZ::Eps::instance(), fetch, dataDirectory(), architecture_);
}

void GravityZoneWorker::uninstall()
{
    VRLOG_INFO("GravityZoneWorker does not manage uninstall process because uninstallation is not supported");
}

void GravityZoneWorker::init() { BaseWorker::init(); }
void GravityZoneWorker::stop() { BaseWorker::stop(); }

void GravityZoneWorker::afterStart()
{
    BaseWorker::afterStart();
    registerHandlers();
    getGenericAVConfig(false);
}

void GravityZoneWorker::registerHandlers()
{
    if (!manager)
        return;
    auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
    if (!wamp)
        return;
    for (const QString& kind : {QStringLiteral(".fetch:ALL_CONFIG"), QStringLiteral(".fetch:GRAVITYZONE_CONFIG"),
                                QStringLiteral(".fetch:GET_ANTIVIRUS_CONFIG"), QStringLiteral(".fetch:ANTIVIRUS_CONFIG")}) {
        wamp->registerWorkerHandler(kind, this, [this](vemra_wamp_invocation invocation) {
            onConfigurationPush();
            invocation->result(std::vector<std::string>{});
        });
    }
    wamp->registerWorkerHandler(QStringLiteral(".av.gravityzone.resync"), this, [this](vemra_wamp_invocation invocation) {
        onResync();
        invocation->result(std::vector<std::string>{});
    });
}

void GravityZoneWorker::onConfigurationPush()
{
    VRLOG_DEBUG("WAMP: Clean up Once Actions Flags");
    installers().onceFlags.clear();
    GravityZoneServerConfig = QJsonObject();
    GravityZoneSdkManifest = QJsonObject();
    VRLOG_INFO("GravityZone: Going to get server config by WAMP call");
    getGenericAVConfig(false);
    scheduleInstallersRequest();
    getSDKManifest();
}

void GravityZoneWorker::scheduleInstallersRequest()
{
    QPointer<GravityZoneWorker> self(this);
    delay_(30000, this, [self] {
        if (!self)
            return;
        if (!GZ::Eps::instance().isSecurityEndpointRunning()) {
            VRLOG_DEBUG("GravityZone not running -> getInstallersConfig");
            self->getInstallersConfig();
        } else {
            VRLOG_DEBUG("GravityZone is running -> skip getInstallersConfig");
        }
    });
}

void GravityZoneWorker::onResync()
{
    VRLOG_INFO("Handling GravityZone resync WAMP call");
    Settings::instance()->set(SettingsType::Agent, QStringLiteral("GravityZoneNotified"), false);
}

void GravityZoneWorker::serverUpdatesRequired(const QString& action)
{
    qDebug().noquote() << "GZ_ACTION = " + action;
    if (action == QLatin1String("GET_ANTIVIRUS_CONFIG") || action == QLatin1String("GET_ALL_CONFIG")) {
        VRLOG_DEBUG("ServerUpdateRequired: Clean up Once Actions Flags");
        installers().onceFlags.clear();
        GravityZoneServerConfig = QJsonObject();
        GravityZoneSdkManifest = QJsonObject();
        VRLOG_INFO("GravityZone: Going to get server config by ServerUpdateRequired call");
        getGenericAVConfig(false);
        scheduleInstallersRequest();
        getSDKManifest();
    } else if (action == QLatin1String("GET_ANTIVIRUS_JOB")) {
        qDebug() << "invokeMethod Download antivirus job";
        downloadAntivirusJobs();
    }
}

// ---- installers configuration -------------------------------------------------

void GravityZoneWorker::getInstallersConfig()
{
    const QString path = installers().requestPath(componentResourcesBaseUrl());
    auto net = netWorker();
    if (!net)
        return;
    QPointer<GravityZoneWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), path,
        [self](NetJobPtr job) {
            if (self && job)
                self->onInstallersAnswer(job);
        },
        [](QNetworkRequest& r) {
            retries10(r);
            // The answer's installer links carry the vendor's tokens.
            r.setAttribute(NetRequestAttribute::Secured, true);
        },
        -1, {});
}

void GravityZoneWorker::onInstallersAnswer(const NetJobPtr& job)
{
    // Cut by the stop: what an earlier try answered (a 500, a Retry-After)
    // is not the server's last word and is neither reported nor obeyed.
    if (fetchEndedByTheStop(job.get(), stopping(), QStringLiteral("the GravityZone installers configuration")))
        return;
    GZ::InstallersAnswer answer;
    answer.jobId = job->id;
    answer.success = job->success;
    answer.status = job->httpCode < 0 ? 0 : job->httpCode;
    answer.headers = job->headers;
    answer.body = job->response;
    installers().handleAnswer(answer, GravityZoneServerConfig, generic_av_config_);
}

// ---- generic antivirus configuration ------------------------------------------

void GravityZoneWorker::getGenericAVConfig(bool cachedOnly)
{
    generic_av_config_ = QJsonObject();
    installSchedule_ = ScheduleConfig();
    rebootScheduleLoggedIn_ = ScheduleConfig();
    rebootScheduleNotLoggedIn_ = ScheduleConfig();
    rebootActionLoggedIn_ = 1;
    rebootActionNotLoggedIn_ = 1;
    rebootOptionsLoggedIn_ = QJsonObject();
    rebootOptionsNotLoggedIn_ = QJsonObject();
    nodeNotApproved_ = false;
    if (cachedOnly)
        return;
    auto net = netWorker();
    if (!net)
        return;
    const QString path = QStringLiteral("/ws/agent/config/antivirus/%1")
                             .arg(Corvanta::Common::Clock::instance().nowMs() / 1000);
    QPointer<GravityZoneWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), path,
        [self](NetJobPtr job) {
            if (self && job)
                self->onGenericAnswer(job);
        },
        [](QNetworkRequest& r) {
            retries10(r);
            r.setAttribute(NetRequestAttribute::Secured, true);
        },
        -1, {});
}

void GravityZoneWorker::onGenericAnswer(const NetJobPtr& job)
{
    if (fetchEndedByTheStop(job.get(), stopping(), QStringLiteral("the antivirus configuration")))
        return;
    if (job->success) {
        VRLOG_DEBUG(" OK! LAMBDA {} {}", " jobID#", job->id);
        generic_av_config_ =
            Corvanta::Common::parseJsonDocument(job->response).object().value(QLatin1String("config")).toObject();
        parseGenericAVConfig();
        return;
    }
    VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(this));
    if (Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
        nodeNotApproved_ = true;
        VRLOG_INFO("Node is not approved. Will not retry.");
    }
}

void GravityZoneWorker::parseGenericAVConfig()
{
    const QJsonObject install = generic_av_config_.value(QLatin1String("installOptions")).toObject();
    if (install.contains(QLatin1String("installSchedule")))
        installSchedule_ = ScheduleConfig(QStringLiteral("GravityZone::installSchedule"),
                                          install.value(QLatin1String("installSchedule")).toObject());
    const QJsonObject reboot = generic_av_config_.value(QLatin1String("augmentedRebootOptions")).toObject();
    struct Side {
        const char* member;
        const char* label;
        int& action;
        QJsonObject& options;
        ScheduleConfig& schedule;
    };
    Side sides[] = {
        {"userLoggedIn", "GravityZone::userLoggedIn::rebootAction", rebootActionLoggedIn_, rebootOptionsLoggedIn_,
         rebootScheduleLoggedIn_},
        {"userNotLoggedIn", "GravityZone::userNotLoggedIn::rebootAction", rebootActionNotLoggedIn_,
         rebootOptionsNotLoggedIn_, rebootScheduleNotLoggedIn_},
    };
    for (Side& side : sides) {
        if (!reboot.contains(QLatin1String(side.member)))
            continue;
        side.options = reboot.value(QLatin1String(side.member)).toObject();
        side.action = rebootAction(side.options.value(QLatin1String("rebootAction")), side.action);
        if (side.action == 6)
            side.schedule = ScheduleConfig(QString::fromLatin1(side.label),
                                           side.options.value(QLatin1String("rebootSchedule")).toObject());
    }
}

// ---- component manifest --------------------------------------------------------

void GravityZoneWorker::getSDKManifest()
{
    if (manifestUrl_.isEmpty()) {
        manifestUrl_ = getAntivirusManifestUrl(componentResourcesBaseUrl() + QStringLiteral("/components/gravityzone/"),
                                               antivirusManifestFileName(QStringLiteral("gravityzone_manifest")));
        VRLOG_DEBUG("manifest_url: {}", manifestUrl_);
    }
    QFile::remove(dataDirectory() + QStringLiteral("/policy/") + manifestCacheName());
    GravityZoneSdkManifest = QJsonObject();
    auto net = netWorker();
    if (!net || manifestUrl_.isEmpty())
        return;
    QPointer<GravityZoneWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), manifestUrl_,
        [self](NetJobPtr job) {
            if (self && job)
                self->onSDKManifestReply(job);
        },
        retries10, -1, {});
}

void GravityZoneWorker::loadSDKManifest()
{
    getSDKManifest();
    VRLOG_DEBUG("GravityZone: Download fresh manifest");
}

void GravityZoneWorker::onSDKManifestReply(const NetJobPtr& job)
{
    // Cut by the stop: no failure of the manifest's address, and no switch
    // to another one.
    if (fetchEndedByTheStop(job.get(), stopping(), QStringLiteral("the GravityZone manifest")))
        return;
    // Delivered in this worker's thread: the tool check below never runs in
    // two threads at once.
    if (job->success && job->httpCode == 200) {
        VRLOG_DEBUG(" OK! LAMBDA {} {}", " jobID#", job->id);
        GravityZoneSdkManifest = Corvanta::Common::parseJsonDocument(job->response).object();
        checkAndDownloadSDKTools(true);
        Utils::writeToFile(Utils::jsonCopyText(QJsonDocument(GravityZoneSdkManifest)), manifestCacheName(),
                           QStringLiteral("policy"), dataDirectory());
        return;
    }
    if (!job->success) {
        VRLOG_ERROR(" ERROR LAMBDA jobID#{} {}", job->id, describeThreadContext(this));
        VRLOG_INFO("Switching to production manifest URL.");
        const QString previous = manifestUrl_;
        manifestUrl_ = getAntivirusManifestUrl(componentResourcesBaseUrl() + QStringLiteral("/components/gravityzone/"),
                                               QStringLiteral("gravityzone_manifest"));
        VRLOG_DEBUG("manifest_url: {}", manifestUrl_);
        GravityZoneSdkManifest = QJsonObject();
        // Asking the same address again at once would repeat for as long as
        // it fails; the heartbeat asks again on its own.
        if (manifestUrl_ != previous)
            getSDKManifest();
    }
}

bool GravityZoneWorker::checkAndDownloadSDKTools(bool force)
{
    return downloads().checkAndDownloadSDKTools(GravityZoneSdkManifest, force);
}


// ---- jobs and node-product reports ------------------------------------------------

void GravityZoneWorker::setJobHooks(GZ::JobHooks hooks) { jobHooks_ = std::move(hooks); }

void GravityZoneWorker::onAntivirusJobsAnswer(const NetJobPtr& job)
{
    antivirusJobsInFlight = false;
    if (!job || !job->success)
        return;
    GZ::JobHooks hooks = jobHooks_;
    if (!hooks.completed)
        hooks.completed = [this](const QJsonObject& j, const QString& status, const QString& message,
                                 const QString& locKey) {
            LocalizedMessage localized;
            localized.key = locKey.toStdString();
            QJsonObject data;
            writeLocalizedMessage(localized, data);
            sendUnifiedJobCompleted(j, QStringLiteral("ANTIVIRUS"), status, QStringLiteral("SUCCESS"),
                                    QStringLiteral("COMPLETED"), message, data);
        };
    GZ::processAntivirusJobs(job->response, retryInstallRequested_, hooks);
}

int GravityZoneWorker::submitSetNodeProduct(const QByteArray& body, const GZ::NodeProductRecord& record, bool noRecord)
{
    auto net = netWorker();
    if (!net)
        return 0;
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, body, QStringLiteral("/ws/agent/setnodeproduct"),
        [record, noRecord](NetJobPtr job) {
            if (!job)
                return;
            if (!job->success) {
                if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the GravityZone product status report")))
                    VRLOG_DEBUG(" ERROR LAMBDA jobID#{}", job->id);
                return;
            }
            GZ::recordNodeProductAnswer(true, job->response, record, noRecord);
        },
        retries10, -1, {});
    VRLOG_DEBUG("{} to netNG submitted", id);
    return id;
}
