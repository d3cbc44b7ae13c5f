// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/webroot/webrootworker.h"

#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>

#include <algorithm>
#include <atomic>

namespace {

const QString kConfigPath = QStringLiteral("/ws/agent/config/antivirus");
const QString kJobsPath = QStringLiteral("/ws/agent/job/antivirus");
const QString kNodeProductPath = QStringLiteral("/ws/agent/setnodeproduct");
const QString kProductCode = QStringLiteral("WEBROOT");
const QString kSiteNotCreated = QStringLiteral("Webroot site not created");

// Set by a removal, taken by the next threat collection.
std::atomic<bool> pendingEmptyThreatReport{false};

QString dotted(const QString& path)
{
    QString name = path;
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    return name;
}

// A decimal number held in a text; 0 for anything else (a JSON number too).
qint64 decimalText(const QJsonValue& value)
{
    if (!value.isString())
        return 0;
    bool ok = false;
    const qint64 n = value.toString().toLongLong(&ok);
    return ok ? n : 0;
}

QVariant agentSetting(const char* key, const QVariant& def = QVariant())
{
    return Settings::instance()->get(SettingsType::Agent, QString::fromLatin1(key), def);
}
void setAgentSetting(const char* key, const QVariant& value)
{
    Settings::instance()->set(SettingsType::Agent, QString::fromLatin1(key), value);
}
QVariant memorySetting(const char* key, const QVariant& def = QVariant())
{
    return Settings::instance()->get(SettingsType::Memory, QString::fromLatin1(key), def);
}
void setMemorySetting(const char* key, const QVariant& value)
{
    Settings::instance()->set(SettingsType::Memory, QString::fromLatin1(key), value);
}

void retries(QNetworkRequest& request, int count) { request.setAttribute(NetRequestAttribute::Retries, count); }

QJsonObject threatSummary(int activeCount)
{
    return QJsonObject{{QStringLiteral("productCode"), kProductCode},
                       {QStringLiteral("quarantinedThreatCount"), 0},
                       {QStringLiteral("activeThreatCount"), activeCount}};
}

void addThreatDataset(QJsonDocument& document, const QDateTime& time, const QJsonArray& threats)
{
    MonitoringDocumentHelpers::addDataspecData(
        document, QStringLiteral("antivirusThreat"), time, threats,
        {{QStringLiteral("independentData"), threatSummary(static_cast<int>(threats.size()))}});
}

// Appends the job as the newest; an older entry of the same job id goes, and
// so do the oldest beyond the bound. A job without an id is kept as it is.
void keepNewest(std::deque<QJsonObject>& jobs, const QJsonObject& job)
{
    const QString id = job.value(QLatin1String("jobUid")).toVariant().toString();
    if (!id.isEmpty()) {
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
            if (it->value(QLatin1String("jobUid")).toVariant().toString() == id) {
                jobs.erase(it);
                break;
            }
        }
    }
    jobs.push_back(job);
    while (jobs.size() > static_cast<std::size_t>(WebrootWorker::kMaxKeptJobs))
        jobs.pop_front();
}

} // namespace

WebrootWorker::WebrootWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("WBRWRK"), std::move(manager), parent, heartBeatInterval)
{
}

WebrootWorker::~WebrootWorker() = default;

void WebrootWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }
void WebrootWorker::setActivitySink(ActivitySink sink) { activitySink_ = std::move(sink); }
void WebrootWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; }

std::shared_ptr<INetWorker> WebrootWorker::netWorker() const
{
    if (net_)
        return net_;
    if (!manager)
        return nullptr;
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

QString WebrootWorker::dataDirectory() const
{
    return dataDirectory_.isEmpty() ? QString::fromStdString(Corvanta::Common::programDataDir()) : dataDirectory_;
}

QString WebrootWorker::dataFilePath()
{
    return QString::fromStdString(
        Corvanta::Common::HostFiles::path("/Library/Application Support/Webroot/WRAgentData.plist"));
}

bool WebrootWorker::isWebrootInstalled()
{
    using Corvanta::Common::HostFiles;
    return HostFiles::exists("/Library/LaunchAgents/com.webroot.WRMacApp.plist") &&
           HostFiles::exists("/Library/LaunchDaemons/com.webroot.security.mac.plist");
}

bool WebrootWorker::configEnabled() const
{
    const QJsonObject general = webrootConfig_.value(QLatin1String("config")).toObject().value(QLatin1String("general")).toObject();
    return general.value(QLatin1String("enabled")).toBool(false);
}

QString WebrootWorker::configProductCode() const
{
    const QJsonObject general = webrootConfig_.value(QLatin1String("config")).toObject().value(QLatin1String("general")).toObject();
    return general.value(QLatin1String("productCode")).toString();
}

QString WebrootWorker::groupKeyCode(const QString& key)
{
    QString plain;
    for (const QChar c : key) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            plain.append(c);
    }
    QString grouped;
    for (int i = 0; i < plain.size(); ++i) {
        grouped.append(plain.at(i));
        if (i % 4 == 3 && i != plain.size() - 1)
            grouped.append(QLatin1Char('-'));
    }
    return grouped;
}

QString WebrootWorker::getKeyCode() const
{
    return groupKeyCode(
        webrootConfig_.value(QLatin1String("config")).toObject().value(QLatin1String("webroot")).toObject().value(QLatin1String("key")).toString());
}

void WebrootWorker::activity(const QString& status, const QString& message, const char* locKey)
{
    LocalizedMessage localized;
    localized.key = locKey;
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    const QString type = QStringLiteral("ANTIVIRUS");
    const QString severity = QStringLiteral("INFORMATION");
    if (activitySink_) {
        activitySink_(type, status, message, severity, data);
        return;
    }
    if (const auto queue = activityQueue_.get())
        queue->queueActivity(type, status, message, severity, data);
}

// ---- life cycle -----------------------------------------------------------------

void WebrootWorker::afterStart()
{
    BaseWorker::afterStart();
    if (!manager)
        return;
    auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
    if (!wamp)
        return;
    for (const char* kind : {".fetch:ALL_CONFIG", ".fetch:ANTIVIRUS_CONFIG"}) {
        wamp->registerWorkerHandler(kind, this, [this](vemra_wamp_invocation invocation) {
            getWebrootConfig();
            invocation->result(std::vector<std::string>{"OK"});
        });
    }
    wamp->registerWorkerHandler(".fetch:ANTIVIRUS_JOB", this, [this](vemra_wamp_invocation invocation) {
        getWebrootJobs();
        invocation->result(std::vector<std::string>{"OK"});
    });
    wamp->registerWorkerHandler(".av.webroot.resync", this, [this](vemra_wamp_invocation invocation) {
        handleResync();
        invocation->result(std::vector<std::string>{"OK"});
    });
}

void WebrootWorker::handleResync()
{
    VRLOG_INFO("Handling webroot resync wamp call");
    setAgentSetting("WebrootNotified", false);
}

void WebrootWorker::timerEvent(QTimerEvent* event)
{
    if (memorySetting("WebrootInstallationAbort", false).toBool()) {
        VRLOG_INFO("Webroot install was aborted. Wait for server event for update config.");
        return;
    }
    if (memorySetting("Uninstall", false).toBool())
        return;
    BaseWorker::timerEvent(event);
    cycle();
}

void WebrootWorker::cycle()
{
    lastTimerEvent_ = QDateTime::currentDateTimeUtc();
    auto net = netWorker();
    const bool installed = isWebrootInstalled();
    VRLOG_DEBUG("timerEvent {} {} {} {} {}", lastTimerEvent_.toString(Qt::ISODate), webrootConfig_.isEmpty(),
                installed, net && net->isLoggedOn(), agentSetting("WebrootInstalledByWorker", false).toBool());
    if (!net || !net->isLoggedOn())
        return;
    if ((webrootConfig_.isEmpty() && !configRefused_) || configFetchFailed_) {
        if (!nodeNotApproved_)
            getWebrootConfig();
        return;
    }
    if (webrootConfig_.isEmpty())
        return; // refused past its bound, none held: nothing to install or report
    if (configEnabled()) {
        if (configProductCode() != kProductCode)
            return;
        if (installed) {
            SendWebrootID();
            if (!jobsRequested_) {
                getWebrootJobs();
                jobsRequested_ = true;
            }
            return;
        }
        // Deliberately not run here: the removal before each installation
        // ends processes by name as root, and the product is never detected
        // on this platform, so it would run on every idle heartbeat.
        if (!unsupportedLogged_) {
            VRLOG_INFO("Webroot installation is not run on this platform (its removal ends processes by name as root)");
            unsupportedLogged_ = true;
        }
        return;
    }
    if (installed && agentSetting("WebrootInstalledByWorker", false).toBool())
        uninstall();
}

// ---- configuration and jobs -------------------------------------------------------

void WebrootWorker::getWebrootConfig()
{
    const qint64 updateTime = webrootConfig_.isEmpty() ? 0 : decimalText(webrootConfig_.value(QLatin1String("updateTime")));
    configFetchFailed_ = false;
    nodeNotApproved_ = false;
    auto net = netWorker();
    if (!net)
        return;
    QPointer<WebrootWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), kConfigPath,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            // Past its bound the same configuration would come again at
            // every tick.
            if (answerPastItsBound(job.get(), self->configRefusalSaid_, QStringLiteral("Webroot configuration"),
                                   QStringLiteral("the configuration in force stays until the next push"))) {
                self->configRefused_ = true;
                return;
            }
            if (job->response.contains(kSiteNotCreated.toUtf8())) {
                VRLOG_WARN("{}", kSiteNotCreated);
                self->activity(QStringLiteral("WEBROOT_INSTALL_FAILED"), kSiteNotCreated,
                               "agent_act_webroot_site_not_created");
                self->abortInstallation();
                return;
            }
            if (job->success) {
                self->configRefused_ = false;
                self->configRefusalSaid_ = false;
                self->storeConfig(job->response);
                return;
            }
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the Webroot configuration")))
                return;
            VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(self));
            self->configFetchFailed_ = true;
            if (Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
                self->nodeNotApproved_ = true;
                VRLOG_INFO("Node is not approved. Will not retry.");
            }
        },
        [](QNetworkRequest& r) {
            retries(r, 3);
            // The configuration holds the product's key code: never dumped.
            r.setAttribute(NetRequestAttribute::Secured, true);
        },
        updateTime, {});
}

void WebrootWorker::storeConfig(const QByteArray& body)
{
    webrootConfig_ = Corvanta::Common::parseJsonDocument(body).object();
    setMemorySetting("WebrootInstallationAbort", false);
    // The copy holds the key code: owner-only.
    const auto written = Utils::writeToFile(Utils::jsonCopyText(QJsonDocument(webrootConfig_)),
                                            dotted(kConfigPath) + QStringLiteral(".json"), QStringLiteral("policy"),
                                            dataDirectory());
    if (written.ok)
        QFile::setPermissions(written.path, QFile::ReadOwner | QFile::WriteOwner);
}

void WebrootWorker::getWebrootJobs()
{
    auto net = netWorker();
    if (!net)
        return;
    QPointer<WebrootWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), kJobsPath,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            if (job->success)
                self->storeJobs(job->response);
            else if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the Webroot jobs")))
                VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(self));
        },
        [](QNetworkRequest& r) { retries(r, 0); }, jobsUpdateTime_, {});
}

void WebrootWorker::storeJobs(const QByteArray& body)
{
    QJsonObject reply = Corvanta::Common::parseJsonDocument(body).object();
    setMemorySetting("WebrootInstallationAbort", false);
    // Only the newest jobs, one per job id, are kept: in memory and in the
    // answer's copy alike (the server may list the same jobs again and again).
    std::deque<QJsonObject> answered;
    for (const QJsonValue& job : reply.value(QLatin1String("jobs")).toArray())
        keepNewest(answered, job.toObject());
    if (reply.value(QLatin1String("jobs")).isArray()) {
        QJsonArray kept;
        for (const QJsonObject& job : answered)
            kept.append(job);
        reply.insert(QStringLiteral("jobs"), kept);
    }
    writeCopy(reply, kJobsPath, QStringLiteral("jsoninput"));
    if (reply.value(QLatin1String("resultCode")).toString() != QLatin1String("SUCCESS"))
        return;
    jobsUpdateTime_ = decimalText(reply.value(QLatin1String("updateTime")));
    // Kept only: no job step is defined for this product.
    for (const QJsonObject& job : answered)
        keepNewest(jobs_, job);
    VRLOG_DEBUG("Webroot: {} antivirus jobs kept", jobs_.size());
}

void WebrootWorker::writeCopy(const QJsonObject& object, const QString& requestPath, const QString& folder)
{
    Utils::writeDatedCopy(Utils::jsonCopyText(QJsonDocument(object)), dotted(requestPath), folder, dataDirectory(),
                          kMaxCopies);
}

void WebrootWorker::abortInstallation()
{
    VRLOG_WARN("Webroot installation aborted, re-check server-side config and integrations, than - restart agent!");
    setMemorySetting("WebrootInstallationAbort", true);
    uninstall();
    setMemorySetting("InstallingWebroot", false);
}

void WebrootWorker::uninstall()
{
    VRLOG_INFO("Will attempt to uninstall Webroot");
    if (!agentSetting("WebrootInstalledByWorker", false).toBool()) {
        VRLOG_INFO("Webroot was not installed by us, or is disabled. Doing nothing.");
        return;
    }
    // The removal script ends processes by name as root: deliberately never
    // run here, and the settings stay.
    VRLOG_INFO("Webroot removal is not run on this platform (it ends processes by name as root)");
    emptyActiveThreatData();
}

// ---- node-product report ------------------------------------------------------------

void WebrootWorker::SendWebrootID()
{
    if (agentSetting("WebrootNotified", false).toBool())
        return;
    const QString path = dataFilePath();
    if (!QFile::exists(path)) {
        VRLOG_WARN("Error on read plist setting {} {}", path, "NoError");
        return;
    }
    QSettings data(path, QSettings::NativeFormat);
    if (data.status() != QSettings::NoError) {
        VRLOG_WARN("Error on read plist setting {} {}", path,
                   data.status() == QSettings::AccessError ? "AccessError" : "FormatError");
        return;
    }
    const QVariantMap host = data.value(QStringLiteral("HOSTINFO")).toMap();
    const QString instance = host.value(QStringLiteral("InstanceMID")).toString();
    const QString device = host.value(QStringLiteral("DeviceMID")).toString();
    if (instance.isEmpty() || device.isEmpty()) {
        VRLOG_INFO("Unable to read instance or device MID: {} <-> {}", instance, device);
        return;
    }
    const QJsonObject report{
        {QStringLiteral("nodeId"), agentSetting("NodeId").toString()},
        {QStringLiteral("productCode"), kProductCode},
        {QStringLiteral("installationStatus"), QStringLiteral("INSTALLED")},
        {QStringLiteral("activationStatus"), QStringLiteral("ACTIVATED")},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("content"),
         QJsonObject{{QStringLiteral("machineId"), instance + QStringLiteral(":::") + device + QStringLiteral(":::") + device},
                     {QStringLiteral("hostname"), host.value(QStringLiteral("OSBuild")).toString()}}}};
    writeCopy(report, kNodeProductPath, QStringLiteral("jsonoutput"));
    auto net = netWorker();
    if (!net)
        return;
    QPointer<WebrootWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, QJsonDocument(report).toJson(QJsonDocument::Compact),
        kNodeProductPath,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            if (!job->success) {
                if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the Webroot product status report")))
                    VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(self));
                return;
            }
            if (job->response.contains("SUCCESS"))
                setAgentSetting("WebrootNotified", true);
        },
        [](QNetworkRequest& r) { retries(r, 10); }, -1, {});
}

// ---- data sets -----------------------------------------------------------------------

bool WebrootWorker::gateOpen() const
{
    return !webrootConfig_.isEmpty() && !configFetchFailed_ && configEnabled() && configProductCode() == kProductCode;
}

void WebrootWorker::collectStatusData(QJsonDocument& document, QDateTime time)
{
    if (!gateOpen())
        return;
    QSettings data(dataFilePath(), QSettings::NativeFormat);
    const QVariantMap status = data.value(QStringLiteral("PRODUCTSTATUS")).toMap();
    const QJsonObject item{{QStringLiteral("enabled"), status.value(QStringLiteral("ProtectionEnabled")).toInt() == 1},
                           {QStringLiteral("nextScanType"), QString()},
                           {QStringLiteral("nextScheduledScanTimestamp"), QString()},
                           {QStringLiteral("productCode"), kProductCode},
                           {QStringLiteral("quarantinedCount"), 0},
                           {QStringLiteral("rebootRequired"), false},
                           {QStringLiteral("scannerState"), QString()},
                           {QStringLiteral("threatDefUpdateStatus"), QString()},
                           {QStringLiteral("threatDefVersion"), 0}};
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("antivirusStatus"), time, QJsonArray{item});
}

void WebrootWorker::emptyActiveThreatData()
{
    pendingEmptyThreatReport = true;
}

void WebrootWorker::collectActiveThreatData(QJsonDocument& document, QDateTime time)
{
    // A removal's empty report goes out once, whatever the configuration
    // says by then (a removal usually follows a disabling configuration).
    if (pendingEmptyThreatReport.exchange(false)) {
        addThreatDataset(document, time, QJsonArray());
        return;
    }
    if (!gateOpen())
        return;
    QSettings data(dataFilePath(), QSettings::NativeFormat);
    const QVariantList records = data.value(QStringLiteral("ACTIVE")).toList();
    QJsonArray threats;
    for (int n = 0; n < records.size(); ++n) {
        const QVariantMap record = records.at(n).toMap();
        const QString name = record.value(QStringLiteral("ThreatName")).toString();
        QJsonObject item;
        for (int i = 0; i < threats.size(); ++i) {
            if (threats.at(i).toObject().value(QLatin1String("name")).toString() == name) {
                item = threats.at(i).toObject();
                threats.removeAt(i);
                break;
            }
        }
        if (item.isEmpty()) {
            bool ok = false;
            const qint64 detected = record.value(QStringLiteral("Detected")).toString().toLongLong(&ok);
            item = QJsonObject{{QStringLiteral("name"), name},
                               {QStringLiteral("firstSeen"), ok ? detected * 1000 : 0},
                               {QStringLiteral("threatId"), n},
                               {QStringLiteral("status"), QStringLiteral("Active")},
                               {QStringLiteral("_action_"), QStringLiteral("insert")},
                               {QStringLiteral("quarantineId"), QJsonArray()},
                               {QStringLiteral("adviseDetails"), QString()},
                               {QStringLiteral("adviseType"), QString()},
                               {QStringLiteral("category"), QString()},
                               {QStringLiteral("description"), QString()},
                               {QStringLiteral("detectionSource"), QString()},
                               {QStringLiteral("level"), QString()},
                               {QStringLiteral("quarantineSource"), QString()},
                               {QStringLiteral("type"), QString()},
                               {QStringLiteral("traceList"), QJsonArray()}};
        }
        QJsonArray traces = item.value(QLatin1String("traceList")).toArray();
        traces.append(QJsonObject{{QStringLiteral("traceName"), record.value(QStringLiteral("ThreatPath")).toString()},
                                  {QStringLiteral("traceType"), QStringLiteral("File")}});
        item.insert(QStringLiteral("traceList"), traces);
        threats.append(item);
    }
    addThreatDataset(document, time, threats);
}
