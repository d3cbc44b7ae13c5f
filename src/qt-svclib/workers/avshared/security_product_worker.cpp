// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/avshared/security_product_worker.h"

#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "qt-shared/avsharedfunc.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QTimer>

#include <cstdlib>

namespace {

const QString kInstalled = QStringLiteral("INSTALLED");
const QString kInstallFailed = QStringLiteral("INSTALL_FAILED");
const QString kUninstalled = QStringLiteral("UNINSTALLED");
const QString kActivated = QStringLiteral("ACTIVATED");
const QString kDeactivated = QStringLiteral("DEACTIVATED");
const QString kNotActivated = QStringLiteral("NOT_ACTIVATED");

QString s(const char* text) { return QString::fromLatin1(text); }

QByteArray defaultEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? QByteArray(value) : QByteArray();
}

// A whole number, or 0 (a text or fraction counts as 0).
int wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    const int i = static_cast<int>(d);
    return static_cast<double>(i) == d ? i : 0;
}

AVRebootAction parseRebootAction(const QString& text, AVRebootAction current)
{
    if (text == QLatin1String("ON_SCHEDULE"))
        return AVRebootAction::OnSchedule;
    if (text == QLatin1String("PROMPT"))
        return AVRebootAction::Prompt;
    if (text == QLatin1String("NOTIFY"))
        return AVRebootAction::Notify;
    if (text == QLatin1String("REBOOT_IMMEDIATELY"))
        return AVRebootAction::RebootImmediately;
    if (text == QLatin1String("AUTO_REBOOT"))
        return AVRebootAction::AutoReboot;
    return current;
}

class LinuxRebootActions : public IAVRebootActions {
public:
    bool isUserLoggedIn() override { return false; }
    bool promptReboot(const QString&, const QString&, int, bool) override { return false; }
    void reboot(const QString& reason) override { VRLOG_INFO("Reboot requested ({}): not performed on this platform", reason); }
};

// One process-wide moment of the last reboot prompt, set on first use.
QDateTime& lastPromptTime()
{
    static QDateTime moment;
    return moment;
}

void requestSetup(QNetworkRequest& request, int retries)
{
    request.setAttribute(NetRequestAttribute::Retries, retries);
}

} // namespace

QString AVStatusPair::toString() const
{
    return QStringLiteral("{installation: %1, activation: %2}").arg(installation, activation);
}

SecurityProductWorker::SecurityProductWorker(const SecurityProductRow& row, const QString& logTag,
                                             ManagerPtr manager, int heartBeatInterval)
    : BaseWorker(logTag, std::move(manager), nullptr, heartBeatInterval), row_(row)
{
    if (row_.loadPrevStateFromSettings) {
        prev_state_.installation = setting("InstallationStatus").toString();
        prev_state_.activation = setting("ActivationStatus").toString();
    }
    env_ = defaultEnvironment;
    rebootActions_ = std::make_shared<LinuxRebootActions>();
}

SecurityProductWorker::~SecurityProductWorker() = default;

void SecurityProductWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }
void SecurityProductWorker::setReporter(Reporter reporter) { reporter_ = std::move(reporter); }
void SecurityProductWorker::setDelayFunction(DelayFunction delay) { delay_ = std::move(delay); }
void SecurityProductWorker::setOtherProductsQuery(OtherProductsQuery query) { otherProducts_ = std::move(query); }
void SecurityProductWorker::setEnvironmentReader(EnvironmentReader reader) { env_ = std::move(reader); }
void SecurityProductWorker::setRebootActions(std::shared_ptr<IAVRebootActions> actions)
{
    rebootActions_ = std::move(actions);
}
void SecurityProductWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; }

QString SecurityProductWorker::settingKey(const char* suffix) const
{
    return s(row_.settingsPrefix) + s(suffix);
}

QVariant SecurityProductWorker::setting(const char* suffix, const QVariant& def) const
{
    return Settings::instance()->get(SettingsType::Agent, settingKey(suffix), def);
}

void SecurityProductWorker::setSetting(const char* suffix, const QVariant& value)
{
    Settings::instance()->set(SettingsType::Agent, settingKey(suffix), value);
}

QString SecurityProductWorker::dataDirectory() const
{
    QString directory = dataDirectory_;
    if (directory.isEmpty())
        directory = QString::fromStdString(Corvanta::Common::programDataDir());
    directory.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return directory;
}

std::shared_ptr<INetWorker> SecurityProductWorker::netWorker() const
{
    if (net_)
        return net_;
    if (!manager)
        return nullptr;
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

bool SecurityProductWorker::rebootTimerArmed() const { return rebootTimer_ && rebootTimer_->isActive(); }

int SecurityProductWorker::waitMinutes(const QJsonObject& options)
{
    if (options.contains(QLatin1String("waitMinutes")))
        return wholeNumber(options.value(QLatin1String("waitMinutes")));
    if (options.contains(QLatin1String("waitHours")))
        return wholeNumber(options.value(QLatin1String("waitHours"))) * 60;
    if (options.contains(QLatin1String("waitDays")))
        return wholeNumber(options.value(QLatin1String("waitDays"))) * 1440;
    return 15;
}

// ---- life cycle ---------------------------------------------------------------

void SecurityProductWorker::init()
{
    VRLOG_INFO("{}::init called", row_.className);
    BaseWorker::init();
}

void SecurityProductWorker::stop()
{
    VRLOG_INFO("{}::stop called", row_.className);
    BaseWorker::stop();
}

void SecurityProductWorker::afterStart()
{
    BaseWorker::afterStart();
    registerHandlers();
    getGenericAVConfig();
    afterStartProduct();
}

void SecurityProductWorker::registerHandlers()
{
    if (!manager)
        return;
    auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
    if (!wamp)
        return;
    for (const QString& kind : {QStringLiteral(".fetch:ALL_CONFIG"), s(row_.configKind),
                                QStringLiteral(".fetch:GET_ANTIVIRUS_CONFIG"), QStringLiteral(".fetch:ANTIVIRUS_CONFIG")}) {
        wamp->registerWorkerHandler(kind, this, [this](vemra_wamp_invocation invocation) {
            VRLOG_DEBUG("{}WAMP fetch data handler", row_.logPrefix);
            onConfigurationPush();
            invocation->result(std::vector<std::string>{});
        });
    }
    wamp->registerWorkerHandler(QStringLiteral(".fetch:ANTIVIRUS_JOB"), this, [this](vemra_wamp_invocation invocation) {
        VRLOG_DEBUG("{} Unix: WAMP fetch antivirus job handler", row_.displayName);
        downloadAntivirusJobs();
        invocation->result(std::vector<std::string>{});
    });
}

void SecurityProductWorker::onConfigurationPush()
{
    getGenericAVConfig();
    getManifest();
}

void SecurityProductWorker::serverUpdatesRequired(const QString& action)
{
    qDebug().noquote() << s(row_.actionPrefix) + action;
    if (action == QLatin1String("GET_ANTIVIRUS_JOB")) {
        qDebug().noquote() << "invokeMethod Download antivirus job";
        downloadAntivirusJobs();
    }
}

// ---- policy -------------------------------------------------------------------

void SecurityProductWorker::getGenericAVConfig()
{
    // The current policy stays until a new one has arrived: a failed request
    // must not leave the worker without one.
    auto net = netWorker();
    if (!net)
        return;
    const QString path = QStringLiteral("/ws/agent/config/antivirus/%1")
                             .arg(QDateTime::currentSecsSinceEpoch());
    QPointer<SecurityProductWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), path,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            if (job->success)
                self->storePolicy(job->response);
            else if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the antivirus configuration")))
                VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, QString::fromUtf8(job->response));
        },
        [](QNetworkRequest& r) {
            requestSetup(r, 10);
            // The antivirus policy may hold a product's enrolment secret
            // (whichever product asks): it is never dumped.
            r.setAttribute(NetRequestAttribute::Secured, true);
        },
        -1, {});
}

void SecurityProductWorker::storePolicy(const QByteArray& body)
{
    const QJsonObject config = Corvanta::Common::parseJsonDocument(body).object().value(QLatin1String("config")).toObject();
    QJsonObject shown = config;
    // A product's secret (SentinelOne's site token, CrowdStrike's customer
    // id) sits in its own member object; masked whichever product this
    // worker serves.
    for (auto it = shown.begin(); it != shown.end(); ++it) {
        QJsonObject inner = it.value().toObject();
        bool masked = false;
        for (const char* secret : {"siteToken", "ccid"}) {
            if (inner.contains(QLatin1String(secret))) {
                inner.insert(QLatin1String(secret), QStringLiteral("********"));
                masked = true;
            }
        }
        if (masked)
            it.value() = inner;
    }
    VRLOG_DEBUG(" OK! LAMBDA {} {}", describeThreadContext(this),
                QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact)));
    generic_av_config_ = config;
    // Every derived field starts afresh with each new policy, except the
    // answer to another security product: a policy that does not carry it
    // leaves the last one given in force.
    install_schedule_ = ScheduleConfig();
    reboot_schedule_logged_in_ = ScheduleConfig();
    reboot_schedule_not_logged_in_ = ScheduleConfig();
    reboot_action_logged_in_ = AVRebootAction::None;
    reboot_action_not_logged_in_ = AVRebootAction::None;
    logged_in_options_ = QJsonObject();
    not_logged_in_options_ = QJsonObject();
    parseGenericAVConfig();
    writePolicyCopy(row_.policyFile, generic_av_config_);
}

void SecurityProductWorker::parseGenericAVConfig()
{
    const QString product = s(row_.settingsPrefix);
    const QJsonObject install = generic_av_config_.value(QLatin1String("installOptions")).toObject();
    if (install.contains(QLatin1String("installSchedule")))
        install_schedule_ = ScheduleConfig(product + QStringLiteral("::installSchedule"),
                                           install.value(QLatin1String("installSchedule")).toObject());
    if (install.contains(QLatin1String("anotherSecurityAction"))) {
        another_security_action_ = wholeNumber(install.value(QLatin1String("anotherSecurityAction")));
        VRLOG_INFO("{}parseGenericAVConfig,  anotherSecurityAction: {}", row_.logPrefix, another_security_action_);
    }
    const QJsonObject reboot = generic_av_config_.value(QLatin1String("augmentedRebootOptions")).toObject();
    struct Set {
        const char* member;
        QJsonObject* options;
        AVRebootAction* action;
        ScheduleConfig* schedule;
    };
    for (const Set& set : {Set{"userLoggedIn", &logged_in_options_, &reboot_action_logged_in_, &reboot_schedule_logged_in_},
                           Set{"userNotLoggedIn", &not_logged_in_options_, &reboot_action_not_logged_in_,
                               &reboot_schedule_not_logged_in_}}) {
        if (!reboot.contains(s(set.member)))
            continue;
        *set.options = reboot.value(s(set.member)).toObject();
        const QString text = set.options->value(QLatin1String("rebootAction")).toString();
        *set.action = parseRebootAction(text, *set.action);
        if (*set.action == AVRebootAction::OnSchedule && text == QLatin1String("ON_SCHEDULE"))
            *set.schedule = ScheduleConfig(product + QStringLiteral("::") + s(set.member) + QStringLiteral("::rebootAction"),
                                           set.options->value(QLatin1String("rebootSchedule")).toObject());
    }
}

void SecurityProductWorker::writePolicyCopy(const char* fileName, const QJsonObject& object)
{
    // A copy for inspection only, never read back; written 0600 (it may hold
    // the product's enrolment secret).
    const QString folder = dataDirectory() + QStringLiteral("/policy");
    QDir().mkpath(folder);
    Utils::writeFile(folder + QLatin1Char('/') + s(fileName), Utils::jsonCopyText(QJsonDocument(object)));
}

bool SecurityProductWorker::policyEnablesProduct() const
{
    const QJsonObject general = generic_av_config_.value(QLatin1String("general")).toObject();
    return general.value(QLatin1String("enabled")).toBool(false)
        && general.value(QLatin1String("productCode")).toString() == s(row_.productCode);
}

bool SecurityProductWorker::isEnabled() const
{
    if (env_ && env_(row_.forceEnableEnv).trimmed() == "1")
        return true;
    const QJsonObject general = generic_av_config_.value(QLatin1String("general")).toObject();
    VRLOG_DEBUG("genericEnabled: {}, genericProductCode: {}", general.value(QLatin1String("enabled")).toBool(false),
                general.value(QLatin1String("productCode")).toString());
    return policyEnablesProduct();
}

// ---- manifest -----------------------------------------------------------------

void SecurityProductWorker::getManifest()
{
    if (manifest_url_.isEmpty()) {
        manifest_url_ = getAntivirusManifestUrl(componentResourcesBaseUrl() + s(row_.manifestFolder), manifestName());
        VRLOG_DEBUG("manifest_url: {}", manifest_url_);
    }
    QFile::remove(dataDirectory() + QStringLiteral("/policy/") + s(row_.manifestFile));
    manifest_ = QJsonObject();
    auto net = netWorker();
    if (!net || manifest_url_.isEmpty())
        return;
    QPointer<SecurityProductWorker> self(this);
    net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), manifest_url_,
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            // Cut by the stop: no failure of the manifest's address, and no
            // switch to another one.
            if (fetchEndedByTheStop(job.get(), self->stopping(),
                                    QStringLiteral("the %1 manifest").arg(QString::fromLatin1(self->row_.productCode))))
                return;
            if (job->success)
                self->storeManifest(job->response);
            else
                self->manifestFailed(job->id, job->response);
        },
        [](QNetworkRequest& r) { requestSetup(r, 10); }, -1, {});
}

void SecurityProductWorker::storeManifest(const QByteArray& body)
{
    VRLOG_DEBUG(" OK! LAMBDA {} {}", describeThreadContext(this), QString::fromUtf8(body));
    manifest_ = Corvanta::Common::parseJsonDocument(body).object();
    writePolicyCopy(row_.manifestFile, manifest_);
}

void SecurityProductWorker::manifestFailed(int jobId, const QByteArray& body)
{
    VRLOG_ERROR(" ERROR LAMBDA jobID#{} {}", jobId, QString::fromUtf8(body));
    VRLOG_INFO("Switching to production manifest URL.");
    manifest_url_ = getAntivirusManifestUrl(componentResourcesBaseUrl() + s(row_.manifestFolder), s(row_.manifestBaseName));
    VRLOG_DEBUG("manifest_url: {}", manifest_url_);
}

// ---- antivirus jobs -------------------------------------------------------------

void SecurityProductWorker::downloadAntivirusJobs()
{
    if (jobs_in_flight_)
        return;
    auto net = netWorker();
    if (!net)
        return;
    jobs_in_flight_ = true;
    QPointer<SecurityProductWorker> self(this);
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QStringLiteral("/ws/agent/job/antivirus"),
        [self](NetJobPtr job) {
            if (!self)
                return;
            self->jobs_in_flight_ = false;
            if (!job || !job->success)
                return;
            qDebug().noquote() << " OK! ANTIVIRUS JOBS LAMBDA " << " jobID#" << job->id << describeThreadContext(self);
            self->processJobs(job->response);
        },
        [](QNetworkRequest& r) { requestSetup(r, 5); }, 0, {});
    if (id == 0)
        jobs_in_flight_ = false; // refused: no answer will come
}

void SecurityProductWorker::processJobs(const QByteArray& body)
{
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(body);
    if (document.isEmpty() || document.isNull()) {
        qWarning().noquote() << "Failed to process antivirus job. Job document is empty";
        return;
    }
    qInfo().noquote() << "Got antivirus jobs from server. Process config...";
    for (const QJsonValue& value : document.object().value(QLatin1String("jobs")).toArray()) {
        const QJsonObject job = value.toObject();
        if (!job.isEmpty())
            queueJob(job);
    }
    if (!jobPauseRunning_ && !queuedJobs_.empty())
        processNextJobAfterPause();
}

void SecurityProductWorker::queueJob(const QJsonObject& job)
{
    // The server lists a job until it is answered (some never are): one that
    // is already waiting is not queued twice, and only the newest jobs wait.
    const QString id = job.value(QLatin1String("jobUid")).toVariant().toString();
    if (!id.isEmpty())
        for (const QJsonObject& waiting : queuedJobs_)
            if (waiting.value(QLatin1String("jobUid")).toVariant().toString() == id)
                return;
    queuedJobs_.push_back(job);
    while (queuedJobs_.size() > static_cast<std::size_t>(kMaxQueuedJobs))
        queuedJobs_.pop_front();
}

void SecurityProductWorker::processNextJobAfterPause()
{
    // Jobs one per second, spaced by a timer in this thread (never a sleep);
    // one chain at a time, however many answers arrive meanwhile.
    jobPauseRunning_ = true;
    auto next = [this] {
        jobPauseRunning_ = false;
        if (queuedJobs_.empty())
            return;
        const QJsonObject job = queuedJobs_.front();
        queuedJobs_.pop_front();
        processJob(job);
        if (!queuedJobs_.empty() && !jobPauseRunning_)
            processNextJobAfterPause();
    };
    if (delay_)
        delay_(1000, this, next);
    else
        QTimer::singleShot(1000, this, next);
}

void SecurityProductWorker::processJob(const QJsonObject& job)
{
    if (!job.contains(QLatin1String("jobUid"))) {
        VRLOG_ERROR("Unable to process job without uid");
        return;
    }
    const QString sourceUid = job.value(QLatin1String("sourceUid")).toString();
    if (sourceUid.compare(s(row_.retrySourceId), Qt::CaseInsensitive) != 0) {
        VRLOG_ERROR("Undefined job uid found");
        return;
    }
    VRLOG_INFO("Received Job to retry installation!");
    retry_requested_ = true;
    if (reporter_.jobCompleted) {
        reporter_.jobCompleted(job, s(row_.retryActivity), s(row_.retryMessage), s(row_.retryLocKey));
        return;
    }
    LocalizedMessage localized;
    localized.key = row_.retryLocKey;
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    sendUnifiedJobCompleted(job, QStringLiteral("ANTIVIRUS"), s(row_.retryActivity), QStringLiteral("SUCCESS"),
                            QStringLiteral("COMPLETED"), s(row_.retryMessage), data);
}

// ---- other products -------------------------------------------------------------

bool SecurityProductWorker::checkInstallAllowed(QString& message, QString& code)
{
    QJsonObject answer;
    if (otherProducts_) {
        answer = otherProducts_();
    } else if (const auto monitoring = monitoring_.get()) {
        // The collector runs in this thread; without a monitoring worker
        // there is nothing to compare with.
        answer = monitoring->collectDataspec(QStringLiteral("linuxThirdPartyAVSoftware"), 0);
    }
    const QHash<QString, AVProductInfo> products = avProductsFromDataspec(answer);
    QStringList names;
    for (auto it = products.cbegin(); it != products.cend(); ++it)
        if (!it.key().contains(s(row_.ownProductName)))
            names << it.key();
    names.sort(); // the map's order
    bool allowed = true;
    if (!names.isEmpty()) {
        message = names.join(QLatin1Char(','));
        VRLOG_INFO("Detected already installed AV: {}", message);
        VRLOG_INFO("{}another_security_action_ : {}", row_.logPrefix, another_security_action_);
        if (another_security_action_ == 2)
            VRLOG_INFO("Another AV installation is detected but another_security_action_ from policy is set to allowed");
        else
            allowed = false;
    }
    if (!allowed) {
        code = s(row_.codeAnotherAv);
        setSetting("InstalledByVemra", false);
    }
    VRLOG_DEBUG("{}Check for install allowed {}, antivirusesMapFromSecurityCenter size: {}", row_.logPrefix, allowed,
                products.size());
    return allowed;
}

// ---- the cycle ------------------------------------------------------------------

void SecurityProductWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    cycle();
}

void SecurityProductWorker::cycle()
{
    auto net = netWorker();
    const bool loggedOn = net && net->isLoggedOn();
    VRLOG_DEBUG("{}timerEvent {}", row_.logPrefix, loggedOn);
    if (!loggedOn)
        return;
    if (is_working_) {
        VRLOG_DEBUG("is_working, return");
        return;
    }
    if (generic_av_config_.isEmpty()) {
        VRLOG_DEBUG("{}generic config is empty", row_.logPrefix);
        return;
    }
    if (isEnabled()) {
        if (manifest_.isEmpty()) {
            VRLOG_DEBUG("Start download manifest");
            getManifest();
            return;
        }
        if (!isInstalled()) {
            is_working_ = true;
            VRLOG_DEBUG("Start download component files");
            resetSettingsBeforeAttempt();
            if (install_attempt_flag_ && !retry_requested_) {
                if (install_schedule_.isShouldExecute()) {
                    install_schedule_.calculateNextExecution();
                } else {
                    VRLOG_DEBUG("{}Wait for next execution for download/install at {}", row_.logPrefix,
                                install_schedule_.nextExecutionString());
                    is_working_ = false;
                    return;
                }
            }
            installationAttempt();
        } else if (setting("InstalledByVemra", false).toBool()) {
            enableFieldCheck();
        } else {
            VRLOG_DEBUG(" {} installed, but installed not by vemra", row_.displayName);
            sendPostInstallationActivity(true, s(row_.codeExisting), s(row_.locExisting),
                                         QStringLiteral("Existing %1 installation detected.").arg(s(row_.displayName)));
            sendNodeProductInfo(AVNodeInfoState::kInstallSuccess);
            setSetting("InstalledByVemra", true);
        }
        rebootHandling();
        retry_requested_ = false;
        return;
    }
    VRLOG_DEBUG("Not Enabled");
    if (isInstalled()) {
        if (prev_state_.activation != kDeactivated)
            setSetting("ActivationStatus", kDeactivated);
        prev_state_.activation = kDeactivated;
        current_av_status_.activation = kDeactivated;
        return;
    }
    VRLOG_INFO("Not installed, prev_status: {}", prev_state_.toString());
    if (prev_state_.installation.isEmpty()) {
        VRLOG_DEBUG("prev_state.installation  is empty, return");
        return;
    }
    current_av_status_ = AVStatusPair{kUninstalled, kDeactivated};
    VRLOG_INFO("Was installed, prev_status: {}", prev_state_.toString());
    if (prev_state_.installation == kInstallFailed || prev_state_ == current_av_status_)
        return;
    sendNodeProductInfo(AVNodeInfoState::kUninstalled);
    setSetting("Notified", false);
    setSetting("NotifiedInstalledId", QString());
}

void SecurityProductWorker::resetSettingsBeforeAttempt()
{
    setSetting("Notified", false);
    setSetting("NotifiedInstalledId", QString());
    setSetting("InstalledByVemra", false);
    setSetting("InstallationStatus", kUninstalled);
    setSetting("ActivationStatus", kDeactivated);
}

bool SecurityProductWorker::attemptCutByTheStop(bool succeeded)
{
    if (succeeded || !stopping())
        return false;
    VRLOG_INFO("{}The agent stops: the installation is not attempted further now; the next start tries again",
               row_.logPrefix);
    is_working_ = false;
    // Not counted as an attempt: the next start does not wait for the
    // installation schedule.
    install_attempt_flag_ = false;
    return true;
}

void SecurityProductWorker::installationAttempt()
{
    install_attempt_flag_ = true;
    QString message;
    QString code;
    bool outcome = false;
    const bool forceFailure = setting("ForceFailure", false).toBool();
    if (!forceFailure && checkInstallAllowed(message, code))
        outcome = installProduct(message, code);
    if (!forceFailure && attemptCutByTheStop(outcome))
        return;
    if (forceFailure) {
        VRLOG_INFO("{}Installation failed forcefully due to enabled  \"{}\"  registry key being set.", row_.logPrefix,
                   settingKey("ForceFailure"));
        message = QStringLiteral("Forcefully failed using developer tools.");
        code = s(row_.codeFailed);
    }
    QString locKey;
    bool succeeded = false;
    if (code == s(row_.codeSucceeded)) {
        locKey = s(row_.locSucceeded);
        succeeded = true;
    } else if (code == s(row_.codeAnotherAv)) {
        locKey = s(row_.locAnotherAv);
    } else if (*row_.codeUnsupportedArch && code == s(row_.codeUnsupportedArch)) {
        locKey = s(row_.locUnsupportedArch);
        code = s(row_.codeFailed);
    } else {
        locKey = s(row_.locFailed);
    }
    VRLOG_DEBUG("loc_message_code: {}, install_secceede: {}, install_activity_code: {}", locKey, succeeded, code);
    if (outcome && isInstalled()) {
        VRLOG_INFO("{}Installed!", row_.logPrefix);
        setSetting("InstalledByVemra", true);
        succeeded = true;
    } else {
        succeeded = false;
        if (code == s(row_.codeSucceeded) || code.isEmpty())
            code = s(row_.codeFailed);
        VRLOG_ERROR("{}Installation Failed!  /n install_succeeded: {}, install_activity_code: {}", row_.logPrefix,
                    outcome, code);
    }
    sendPostInstallationActivity(succeeded, code, locKey, message);
    sendNodeProductInfo(succeeded ? AVNodeInfoState::kInstallSuccess : AVNodeInfoState::kInstallFail);
    is_working_ = false;
    install_attempt_flag_ = !outcome;
}

void SecurityProductWorker::enableFieldCheck()
{
    const QString candidate = isEnabled() ? kActivated : kDeactivated;
    current_av_status_.activation = candidate;
    if (prev_state_.activation == candidate)
        return;
    enable_field_report_ = true;
    sendNodeProductInfo(AVNodeInfoState::kUpdateEnableField);
    enable_field_report_ = false;
}

// ---- reports --------------------------------------------------------------------

void SecurityProductWorker::sendNodeProductInfo(AVNodeInfoState state)
{
    const bool installed = isInstalled();
    const bool enabled = isEnabled();
    VRLOG_DEBUG("sendNodeProductInfo, {}_installed: {}, enabled: {}", QString::fromLatin1(row_.settingsPrefix).toLower(),
                installed, enabled);
    AVStatusPair status;
    QString id;
    switch (state) {
    case AVNodeInfoState::kInstallSuccess:
        status = {kInstalled, kActivated};
        id = installationId();
        break;
    case AVNodeInfoState::kInstallFail:
        status = {kInstallFailed, kDeactivated};
        break;
    case AVNodeInfoState::kUpdateEnableField:
        if (installed) {
            status = {kInstalled, kActivated};
            id = installationId();
        } else {
            status = {kUninstalled, kNotActivated};
        }
        break;
    case AVNodeInfoState::kUninstalled:
        status = {kUninstalled, kDeactivated};
        break;
    }
    QJsonObject content{{QStringLiteral("installationId"), id}};
    addReportContent(content, state);
    const QJsonObject report{
        {QStringLiteral("nodeId"), Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString()},
        {QStringLiteral("productCode"), s(row_.productCode)},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("installationStatus"), status.installation},
        {QStringLiteral("activationStatus"), status.activation},
        {QStringLiteral("content"), content}};
    current_av_status_ = status;
    if (row_.reportSkippedWhenNotified && setting("Notified", false).toBool() && !enable_field_report_) {
        VRLOG_INFO("Already notified. Skip re-sending");
        return;
    }
    auto net = netWorker();
    if (!net)
        return;
    const QByteArray payload = QJsonDocument(report).toJson(QJsonDocument::Compact);
    QPointer<SecurityProductWorker> self(this);
    const int id2 = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, payload, QStringLiteral("/ws/agent/setnodeproduct"),
        [self, payload](NetJobPtr job) {
            if (!self || !job)
                return;
            if (job->success)
                self->acknowledge(payload, job->response);
            else if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the product status report")))
                VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", job->id, QString::fromUtf8(job->response));
        },
        [](QNetworkRequest& r) { requestSetup(r, 10); }, -1, {});
    VRLOG_DEBUG("{} to netNG submitted", id2);
}

void SecurityProductWorker::acknowledge(const QByteArray& payload, const QByteArray& answer)
{
    VRLOG_DEBUG("{}SetNodeProductFinished {}, {} ", QString::fromLatin1(row_.settingsPrefix).toLower(),
                QString::fromUtf8(payload), QString::fromUtf8(answer));
    // Any answer holding the word (case-sensitive) acknowledges: servers
    // answer in more than one shape, and one that is not recognised would
    // have the report sent again for ever.
    if (!answer.contains("SUCCESS"))
        return;
    setSetting("InstallationStatus", current_av_status_.installation);
    if (!current_av_status_.activation.isEmpty())
        setSetting("ActivationStatus", current_av_status_.activation);
    prev_state_ = current_av_status_;
}

void SecurityProductWorker::sendPostInstallationActivity(bool succeeded, const QString& code, const QString& locKey,
                                                         const QString& message)
{
    if (setting("Notified", false).toBool()) {
        VRLOG_DEBUG("{} has already been notified. Will not send activity again.", row_.displayName);
        return;
    }
    VRLOG_DEBUG("sendPostInstallationActivity, success: {}, error_msg: {}", succeeded, message);
    QString text;
    QString paramName;
    QString paramValue;
    if (succeeded) {
        const QString version = installationVersion();
        text = (code == s(row_.codeExisting) ? QStringLiteral("%1: existing installation detected. Product version: %2")
                                              : QStringLiteral("%1: installation complete. Product version: %2"))
                   .arg(s(row_.displayName), version);
        paramName = QStringLiteral("product_version");
        paramValue = version;
    } else if (code == s(row_.codeAnotherAv)) {
        text = QStringLiteral("%1: %2").arg(s(row_.anotherAvText), message);
        paramName = QStringLiteral("av_name");
        paramValue = message;
    } else {
        text = message;
        paramName = QStringLiteral("error_message");
        paramValue = message;
    }
    VRLOG_INFO("message: {}", text);
    if (reporter_.activity) {
        reporter_.activity(code, text, locKey, paramName, paramValue);
        return;
    }
    LocalizedMessage localized;
    localized.key = locKey.toStdString();
    localized.addParam(paramName.toStdString(), paramValue.toStdString());
    sendActivityStatus(code, text, localized, QStringLiteral("ANTIVIRUS"));
}

// ---- status data and reboots ------------------------------------------------------

void SecurityProductWorker::collectStatusData(QJsonDocument& doc, QDateTime monitoringTs)
{
    // The same "general" as the enabled test.
    if (generic_av_config_.isEmpty() || install_attempt_flag_ || !policyEnablesProduct())
        return;
    const QJsonObject status{{QStringLiteral("enabled"), true},
                             {QStringLiteral("nextScanType"), QString()},
                             {QStringLiteral("nextScheduledScanTimestamp"), QString()},
                             {QStringLiteral("productCode"), s(row_.productCode)},
                             {QStringLiteral("quarantinedCount"), 0},
                             {QStringLiteral("rebootRequired"), false},
                             {QStringLiteral("scannerState"), QString()},
                             {QStringLiteral("threatDefUpdateStatus"), QString()},
                             {QStringLiteral("threatDefVersion"), 0}};
    MonitoringDocumentHelpers::addDataspecData(doc, QStringLiteral("antivirusStatus"), monitoringTs, QJsonArray{status});
}

void SecurityProductWorker::rebootHandling()
{
    if (!isEnabled() || !rebootPending())
        return;
    const bool loggedIn = rebootActions_->isUserLoggedIn();
    const AVRebootAction action = loggedIn ? reboot_action_logged_in_ : reboot_action_not_logged_in_;
    const QJsonObject& options = loggedIn ? logged_in_options_ : not_logged_in_options_;
    const ScheduleConfig& schedule = loggedIn ? reboot_schedule_logged_in_ : reboot_schedule_not_logged_in_;
    const int wait = waitMinutes(options);
    const QString reason = QStringLiteral("%1Going to reboot machine").arg(s(row_.logPrefix));
    auto rebootNow = [this, reason] {
        VRLOG_INFO("{}", reason);
        rebootActions_->reboot(reason);
    };
    switch (action) {
    case AVRebootAction::Prompt:
    case AVRebootAction::Notify: {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs());
        QDateTime& last = lastPromptTime();
        if (!last.isValid())
            last = now;
        if (last.addSecs(static_cast<qint64>(wait) * 60) < now) {
            last = now;
            const QString text = s(row_.displayName) + QStringLiteral(" requires a reboot.");
            if (rebootActions_->promptReboot(s(row_.productCode), text, wait, action == AVRebootAction::Notify))
                rebootNow();
        }
        break;
    }
    case AVRebootAction::RebootImmediately:
        rebootNow();
        break;
    case AVRebootAction::AutoReboot:
        // One armed timer at a time.
        if (!rebootTimerArmed()) {
            delete rebootTimer_;
            rebootTimer_ = new QTimer(this);
            rebootTimer_->setSingleShot(true);
            connect(rebootTimer_, &QTimer::timeout, this, rebootNow);
            rebootTimer_->start(wait * 60000);
        }
        break;
    case AVRebootAction::OnSchedule:
        if (schedule.isShouldExecute())
            rebootNow();
        break;
    case AVRebootAction::None:
        break;
    }
}
