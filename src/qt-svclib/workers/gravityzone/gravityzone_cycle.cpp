// The GravityZone worker's heartbeat cycle, its installation attempt and its
// node-product reports. All of it runs in the worker's thread; HTTP answers
// reach that thread through the requests' receiver, so a configuration push
// or an answer handled while the tool runs (its loop keeps serving events)
// can only change state between two of the cycle's steps.

#include "logging/vr_log.h"

#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "qt-shared/avsharedfunc.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/avshared/security_product_worker.h"
#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>

#include <chrono>

using Corvanta::Common::GravityZoneSdkManifest;
using Corvanta::Common::GravityZoneServerConfig;
namespace GZ = Corvanta::Common::GravityZone;

namespace {

// Once-flags of the cycle and the installation.
enum OnceFlag : int {
    kPendingRebootWritten = 0,
    kDisabledCleanup = 1,
    kNullLinksActivity = 2,
    kJobsFetched = 3,
    kNotAllowedLogged = 5,
    kInstalledByLogged = 6,
    kExitCodeActivity = 7,
    kAnotherAvActivity = 10,
    kSucceededActivity = 12,
};

const char* const kOwnProductName = "Bitdefender Endpoint Security Tools Antimalware";
const char* const kPartlyRunningIssues =
    "After installation, an unexpected status was received from the software. It is recommended to validate that "
    "the software is running correctly. Status: (2): The product appears to be running on the endpoint but not all "
    "services are running";

Settings* settings() { return Settings::instance(); }
QVariant agentSetting(const char* key, const QVariant& def = QVariant())
{
    return settings()->get(SettingsType::Agent, QString::fromLatin1(key), def);
}
void setAgentSetting(const char* key, const QVariant& value)
{
    settings()->set(SettingsType::Agent, QString::fromLatin1(key), value);
}

// A setting holding an integer as text ("ForceGZInstallFail"); 0 when it is not one.
bool settingIsOne(const char* key)
{
    bool ok = false;
    return agentSetting(key, QStringLiteral("0")).toString().trimmed().toInt(&ok) == 1 && ok;
}

class LinuxRebootActions : public IAVRebootActions {
public:
    bool isUserLoggedIn() override { return false; }
    bool promptReboot(const QString&, const QString&, int, bool) override { return false; }
    void reboot(const QString& reason) override
    {
        VRLOG_INFO("Reboot requested ({}): not performed on this platform", reason);
    }
};

// The process-wide moment of the last reboot prompt, set on first use.
QDateTime& lastPromptTime()
{
    static QDateTime moment;
    return moment;
}

} // namespace

void GravityZoneWorker::setInstallActivitySink(InstallActivitySink sink) { installActivity_ = std::move(sink); }
void GravityZoneWorker::setOtherProductsQuery(OtherProductsQuery query) { otherProducts_ = std::move(query); }
void GravityZoneWorker::setRebootActions(std::shared_ptr<IAVRebootActions> actions)
{
    rebootActions_ = std::move(actions);
}

void GravityZoneWorker::installActivity(const QString& status, const QString& message, const QString& locKey,
                                        const ActivityParams& params)
{
    if (installActivity_) {
        installActivity_(status, message, locKey, params);
        return;
    }
    LocalizedMessage localized;
    localized.key = locKey.toStdString();
    for (const auto& p : params)
        localized.addParam(p.first.toStdString(), p.second.toStdString());
    sendActivityStatus(status, message, localized, QStringLiteral("ANTIVIRUS"));
}

bool GravityZoneWorker::isEnabled() const
{
    const QJsonObject general = generic_av_config_.value(QLatin1String("general")).toObject();
    return general.value(QLatin1String("enabled")).toBool() &&
           general.value(QLatin1String("productCode")).toString() == QLatin1String("GRAVITYZONE");
}

void GravityZoneWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    cycle();
}

// ---- the heartbeat cycle ---------------------------------------------------------

void GravityZoneWorker::cycle()
{
    GZ::Eps& eps = GZ::Eps::instance();
    auto net = netWorker();
    const bool loggedOn = net && net->isLoggedOn();
    VRLOG_DEBUG("GravityZone:timerEvent {}, {}, {}, {}, {}, {}", loggedOn, isEnabled(), generic_av_config_.isEmpty(),
                GravityZoneServerConfig.isEmpty(), GravityZoneSdkManifest.isEmpty(),
                GZ::hasNullInstallerLinks(GravityZoneServerConfig));
    if (!loggedOn)
        return;
    std::set<int>& flags = installers().onceFlags;

    if (generic_av_config_.isEmpty()) {
        if (!nodeNotApproved_) {
            VRLOG_DEBUG("GravityZone: generic config is empty");
            getGenericAVConfig(false);
        }
        return;
    }
    if (!isEnabled()) {
        if (!flags.count(kDisabledCleanup)) {
            VRLOG_INFO("GravityZone: Disabled, cleanup NotifiedFlags");
            setAgentSetting("GravityZoneNotified", false);
            setAgentSetting("GravityZoneNotifiedInstalledId", QString());
            setAgentSetting("GravityZoneNotifiedCompanyId", QString());
            flags.insert(kDisabledCleanup);
        }
        return;
    }
    if (GravityZoneSdkManifest.isEmpty()) {
        loadSDKManifest();
        return;
    }
    if (!checkAndDownloadSDKTools(false))
        return;

    eps.detect();
    bool running = eps.isSecurityEndpointRunning();
    VRLOG_DEBUG("isSecurity EP Running: {}", running);
    if (!running) {
        if (GravityZoneServerConfig.isEmpty()) {
            const qint64 now = Corvanta::Common::Clock::instance().nowMs() / 1000;
            // One request covers both reasons to ask.
            if (installers().due(now) || installers().regenerateInstallerLinks)
                getInstallersConfig();
            VRLOG_DEBUG("GravityZone: installers config is empty");
            return;
        }
        if (GZ::hasNullInstallerLinks(GravityZoneServerConfig)) {
            if (!flags.count(kNullLinksActivity)) {
                VRLOG_INFO("GravityZone: Null installer links");
                installActivity(QStringLiteral("GRAVITYZONE_DOWNLOAD_FAILED"),
                                tr("GravityZone: Unable to get installer link"),
                                QStringLiteral("agent_act_gravityzone_download_failed"));
                flags.insert(kNullLinksActivity);
            }
            return;
        }
    }
    if (eps.state().busy) {
        VRLOG_DEBUG("GravityZone:: Still working...");
        return;
    }
    // The tool download above served this thread's events: a configuration
    // push may have emptied what the checks before it saw.
    const bool misconfigured = (GravityZoneServerConfig.isEmpty() && !running) || generic_av_config_.isEmpty() ||
                               GravityZoneSdkManifest.isEmpty() || !isEnabled();
    if (misconfigured) {
        VRLOG_DEBUG("server_config_.isEmpty(): {}, isSEPintInstalled: {}, generic_av_config_.isEmpty(): {}, "
                    "sdk_manifest_.isEmpty(): {}, isEnabled(): {}",
                    GravityZoneServerConfig.isEmpty(), running, generic_av_config_.isEmpty(),
                    GravityZoneSdkManifest.isEmpty(), isEnabled());
        VRLOG_INFO("GravityZone:: Misconfigured. Exit...");
        return;
    }
    if (!flags.count(kJobsFetched)) {
        downloadAntivirusJobs();
        flags.insert(kJobsFetched);
    }

    eps.detect();
    running = eps.isSecurityEndpointRunning();
    bool partly = eps.isSecurityEndpointAppearsToBeRunning();
    if (running || partly) {
        eps.refreshProductInfo();
    } else if (!attemptInstallation(running, partly)) {
        return;
    }

    if ((running || partly) && isEnabled()) {
        // attemptInstallation empties the flags: take the set afresh.
        std::set<int>& now = installers().onceFlags;
        if (!now.count(kInstalledByLogged)) {
            if (agentSetting("GravityZoneInstalledByVemra", false).toBool())
                VRLOG_INFO("GravityZone: Installed by the agent full: '{}', partial: '{}'. Reboot required: {}",
                           running, partly, GZ::isRebootRequired());
            else
                VRLOG_INFO("GravityZone: Installed by the 3rdparty. Reboot required: {}", GZ::isRebootRequired());
            now.insert(kInstalledByLogged);
        }
        notifyInstallSucceeded(partly && !running);
        sendInstalledSuccessfullyID();
    }
    handleReboot();

    // The schedules move on whether or not anything ran.
    for (ScheduleConfig* schedule : {&installSchedule_, &rebootScheduleLoggedIn_, &rebootScheduleNotLoggedIn_})
        if (schedule->isShouldExecute())
            schedule->calculateNextExecution();
}

// ---- installation ------------------------------------------------------------------

bool GravityZoneWorker::attemptInstallation(bool& running, bool& partlyRunning)
{
    if (!isInstallAllowed()) {
        if (!installers().onceFlags.count(kNotAllowedLogged)) {
            VRLOG_INFO("GravityZone: Installation is not allowed");
            installers().onceFlags.insert(kNotAllowedLogged);
        }
        retryInstallRequested_ = false;
        return false;
    }
    sendUninstalledStatus(true);
    installers().onceFlags.clear();
    setAgentSetting("GravityZoneNotified", false);
    setAgentSetting("GravityZoneNotifiedInstalledId", QString());
    setAgentSetting("GravityZoneNotifiedCompanyId", QString());
    setAgentSetting("GravityZoneInstallationStatus", QStringLiteral("UNINSTALLED"));
    setAgentSetting("GravityZoneActivationStatus", QStringLiteral("DEACTIVATED"));
    setAgentSetting("GravityZoneInstalledByVemra", false);

    // The first attempt runs at once; after a failure the install schedule
    // decides, unless the server asked for a retry.
    if (lastInstallFailed_ && !retryInstallRequested_) {
        if (installSchedule_.isShouldExecute()) {
            installSchedule_.calculateNextExecution();
        } else {
            VRLOG_DEBUG("{}", QStringLiteral("GravityZone: Wait for next execution for download/install at %1")
                                  .arg(installSchedule_.nextExecutionString()));
            return false;
        }
    }
    lastInstallFailed_ = true;
    if (!downloads().checkAndDownloadInstaller(GravityZoneServerConfig, installers().regenerateInstallerLinks))
        return false;
    setAgentSetting("GravityZoneInstalledByVemra", true);
    const bool installed = install();
    retryInstallRequested_ = false;
    if (!installed) {
        setAgentSetting("GravityZoneInstalledByVemra", false);
        return false;
    }
    GZ::Eps& eps = GZ::Eps::instance();
    const GZ::DetectResult result = eps.detect();
    running = eps.isSecurityEndpointRunning();
    partlyRunning = eps.isSecurityEndpointAppearsToBeRunning();
    if (running)
        VRLOG_DEBUG("GravityZone: Installed and running!");
    else if (partlyRunning)
        VRLOG_DEBUG("GravityZone: Partially installed.");
    else
        VRLOG_DEBUG("GravityZone: Installation failed! {}", result.toString());
    return true;
}

void GravityZoneWorker::getThirdPartyAVSoftware(QHash<QString, AVProductInfo>& products)
{
    VRLOG_DEBUG("OS version is: {}", QSysInfo::productVersion());
    QJsonObject answer;
    if (otherProducts_)
        answer = otherProducts_();
    else if (const auto monitoring = monitoring_.get())
        answer = monitoring->collectDataspec(QStringLiteral("linuxThirdPartyAVSoftware"), 0);
    const QHash<QString, AVProductInfo> found = avProductsFromDataspec(answer);
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        products.insert(it.key(), it.value());
}

bool GravityZoneWorker::isInstallAllowed()
{
    QHash<QString, AVProductInfo> products;
    getThirdPartyAVSoftware(products);
    QStringList names;
    for (auto it = products.cbegin(); it != products.cend(); ++it)
        if (!it.key().contains(QLatin1String(kOwnProductName)))
            names << it.key();
    names.sort();
    const int another = generic_av_config_.value(QLatin1String("installOptions"))
                            .toObject()
                            .value(QLatin1String("anotherSecurityAction"))
                            .toVariant()
                            .toInt();
    const bool allowed = names.isEmpty() || another != 1;
    if (!allowed)
        notifyAnotherSecurityProduct(names.join(QStringLiteral(", ")));
    VRLOG_DEBUG("GravityZone: Check for install allowed {} {}", allowed, products.size());
    if (!allowed)
        setAgentSetting("GravityZoneInstalledByVemra", false);
    return allowed;
}

bool GravityZoneWorker::install()
{
    GZ::Eps& eps = GZ::Eps::instance();
    Corvanta::Common::GravityZoneState& state = eps.state();
    if (state.busy) {
        VRLOG_DEBUG("GravityZone: still working, can't check and install Security Endpoint...");
        return false;
    }
    VRLOG_INFO("GravityZone: installing Security Endpoint ({})...", "full");
    state.busy = true;
    if (retryInstallRequested_)
        installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_STARTED"),
                        tr("GravityZone installation retry attempt started"),
                        QStringLiteral("agent_act_gravityzone_inst_retry_started"));
    else
        installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_STARTED"), tr("GravityZone has started installation"),
                        QStringLiteral("agent_act_gravityzone_inst_started"));

    qint32 exitCode = -102;
    if (settingIsOne("ForceGZInstallFail")) {
        VRLOG_INFO("ForceGZInstallFail found.");
        exitCode = -103;
        Corvanta::Common::Clock::instance().sleepFor(std::chrono::milliseconds(1000));
    } else if (GZ::isFullKit(env_)) {
        if (!GZ::UnpackOut(eps)) {
            VRLOG_ERROR("GravityZone::Error: can't unpack full package!");
            // A refused or broken kit is not tried again: the next attempt
            // downloads a fresh one.
            QDir(GZ::Eps::unpackFolder()).removeRecursively();
            QFile::remove(state.installerPath);
            state.busy = false;
            return false;
        }
        // A tool that cannot start answers -1, never a clean exit.
        exitCode = eps.runInstaller();
    } else {
        exitCode = eps.runSetupDownloader();
    }

    eps.detect();
    const bool running = eps.isSecurityEndpointRunning();
    if (exitCode != 0) {
        if (running) {
            VRLOG_ERROR("GravityZone: SDK tool returns error on installation, but looks like in fact software is "
                        "instaled correctly. Exit code: {}",
                        exitCode);
        } else {
            const QString installLog = QString::fromStdString(Corvanta::Common::rootedPath("/var/log/install.log"));
            if (!env_("GRAVITYZONE_INCLUDE_INSTALLER_LOG").isEmpty() && QFileInfo::exists(installLog)) {
                const QByteArray tail = Utils::runCommand(
                    QStringLiteral("tail"), {QStringLiteral("-n"), QStringLiteral("50"), installLog}, 60000);
                VRLOG_ERROR("GravityZone: Raw install log data: {}", QString::fromUtf8(tail));
            }
            notifyInstallExitCode(exitCode);
        }
    }
    state.busy = false;
    lastInstallFailed_ = exitCode != 0;
    return exitCode == 0;
}

void GravityZoneWorker::notifyInstallExitCode(qint32 exitCode)
{
    std::set<int>& flags = installers().onceFlags;
    if (flags.count(kExitCodeActivity) && !retryInstallRequested_)
        return;
    const QString code = QString::number(exitCode);
    const QString docs = QString::fromLatin1(kDeploymentErrorCodesUrl);
    const QString message =
        tr("GravityZone: installation (%1 / %2) failed. GravityZone installer returned exit code %3. Please refer to "
           "this document for all error codes: %4. Please check '/var/log/install.log' for details")
            .arg(QStringLiteral("full"), QStringLiteral("lin"), code, docs);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "GRAVITYZONE_INSTALLATION_EXIT_CODE_ERROR", message.toStdString());
    VRLOG_ERROR("{}", message);
    installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_FAILED"), message,
                    QStringLiteral("agent_act_gravityzone_inst_fail_exitcode"),
                    {{QStringLiteral("cab_type"), QStringLiteral("full")},
                     {QStringLiteral("cab_arch"), QStringLiteral("lin")},
                     {QStringLiteral("cab_code"), code},
                     {QStringLiteral("docs_url"), docs}});
    sendInstallFailedStatus();
    flags.insert(kExitCodeActivity);
}

void GravityZoneWorker::notifyAnotherSecurityProduct(const QString& names)
{
    std::set<int>& flags = installers().onceFlags;
    if (flags.count(kAnotherAvActivity) && !retryInstallRequested_)
        return;
    VRLOG_ERROR("Send activity with installation failed result because existing AV already exists");
    installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_ANOTHER_AV_DETECTED"),
                    tr("Failed to install GravityZone because an existing security software is already installed: %1")
                        .arg(names),
                    QStringLiteral("agent_act_gravityzone_inst_fail_other_av"), {{QStringLiteral("av_name"), names}});
    sendInstallFailedStatus();
    flags.insert(kAnotherAvActivity);
}

void GravityZoneWorker::notifyInstallSucceeded(bool partlyRunningOnly)
{
    std::set<int>& flags = installers().onceFlags;
    if (flags.count(kSucceededActivity))
        return;
    if (agentSetting("GravityZoneNotified", false).toBool()) {
        VRLOG_DEBUG("GravityZone has already been notified. Will not send activity again.");
        return;
    }
    GZ::Eps& eps = GZ::Eps::instance();
    QString issues = eps.hasCriticalIssues().trimmed();
    if (partlyRunningOnly)
        issues = QString::fromLatin1(kPartlyRunningIssues);
    if (issues.isEmpty())
        issues = QStringLiteral("nothing");
    QString version = eps.getProductVersion().trimmed();
    if (version.isEmpty())
        version = QStringLiteral("unknown");
    const ActivityParams params{{QStringLiteral("crit_issues"), issues}, {QStringLiteral("product_version"), version}};
    QString message;
    if (agentSetting("GravityZoneInstalledByVemra", false).toBool()) {
        message = tr("GravityZone: installation complete. Critical issues: %1. Product version: %2").arg(issues, version);
        VRLOG_INFO("{}", message);
        installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_SUCCEEDED"), message,
                        QStringLiteral("agent_act_gravityzone_inst_success_postinfo"), params);
    } else {
        message = tr("GravityZone: 3rdparty installation detected. Critical issues: %1. Product version: %2")
                      .arg(issues, version);
        VRLOG_INFO("{}", message);
        installActivity(QStringLiteral("GRAVITYZONE_INSTALLATION_EXISTS_DETECTED"), message,
                        QStringLiteral("agent_act_gravityzone_inst_success_postinfo_thirdparty"), params);
    }
    flags.insert(kSucceededActivity);
}

// ---- reboot --------------------------------------------------------------------------

void GravityZoneWorker::rebootNow()
{
    VRLOG_INFO("GravityZone: Going to reboot machine");
    if (!rebootActions_)
        rebootActions_ = std::make_shared<LinuxRebootActions>();
    rebootActions_->reboot(QStringLiteral("GravityZone: Going to reboot machine"));
}

void GravityZoneWorker::handleReboot()
{
    if (!isEnabled() || !GZ::isRebootRequired())
        return;
    if (!rebootActions_)
        rebootActions_ = std::make_shared<LinuxRebootActions>();
    const bool loggedIn = rebootActions_->isUserLoggedIn();
    const int action = loggedIn ? rebootActionLoggedIn_ : rebootActionNotLoggedIn_;
    const QJsonObject& options = loggedIn ? rebootOptionsLoggedIn_ : rebootOptionsNotLoggedIn_;
    const ScheduleConfig& schedule = loggedIn ? rebootScheduleLoggedIn_ : rebootScheduleNotLoggedIn_;
    const int wait = SecurityProductWorker::waitMinutes(options);
    switch (action) {
    case 5:
        rebootNow();
        break;
    case 6:
        if (schedule.isShouldExecute())
            rebootNow();
        break;
    case 4:
        // One timer per reboot request: later cycles leave it running.
        if (!rebootTimerArmed_) {
            rebootTimerArmed_ = true;
            QPointer<GravityZoneWorker> self(this);
            delay_(wait * 60000, this, [self] {
                if (!self)
                    return;
                self->rebootTimerArmed_ = false;
                self->rebootNow();
            });
        }
        break;
    case 2:
    case 3: {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs(), Qt::UTC);
        QDateTime& last = lastPromptTime();
        if (!last.isValid())
            last = now;
        if (last.addSecs(static_cast<qint64>(wait) * 60) < now) {
            last = now;
            if (rebootActions_->promptReboot(QStringLiteral("Bitdefender Endpoint Security"),
                                             Utils::appendRequiresReboot(QStringLiteral("GravityZone")), wait,
                                             action == 3))
                rebootNow();
        }
        break;
    }
    default:
        break;
    }
    std::set<int>& flags = installers().onceFlags;
    if (!flags.count(kPendingRebootWritten)) {
        setAgentSetting("GravityZonePendingReboot", QStringLiteral("GRAVITYZONE_REBOOT_INSTALL_FAIL"));
        flags.insert(kPendingRebootWritten);
    }
}

// ---- antivirus jobs ------------------------------------------------------------------

void GravityZoneWorker::downloadAntivirusJobs()
{
    if (antivirusJobsInFlight)
        return;
    auto net = netWorker();
    if (!net)
        return;
    antivirusJobsInFlight = true;
    QPointer<GravityZoneWorker> self(this);
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QStringLiteral("/ws/agent/job/antivirus"),
        [self](NetJobPtr job) {
            if (self)
                self->onAntivirusJobsAnswer(job);
        },
        [](QNetworkRequest& r) { r.setAttribute(NetRequestAttribute::Retries, 5); }, 0, {});
    if (id == 0)
        antivirusJobsInFlight = false;
}

// ---- node-product reports --------------------------------------------------------------

QByteArray GravityZoneWorker::nodeProductReport(const QString& nodeId, const QString& installationStatus,
                                                const QString& activationStatus, bool enabled,
                                                const QString& companyId, const QString& hardwareId)
{
    // QJsonObject keeps its keys sorted, so the compact form is stable.
    const QJsonObject report{
        {QStringLiteral("nodeId"), nodeId},
        {QStringLiteral("productCode"), QStringLiteral("GRAVITYZONE")},
        {QStringLiteral("installationStatus"), installationStatus},
        {QStringLiteral("activationStatus"), activationStatus},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("content"), QJsonObject{{QStringLiteral("gravityZoneCompanyId"), companyId},
                                                {QStringLiteral("gravityZoneHardwareId"), hardwareId}}},
    };
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

void GravityZoneWorker::sendInstalledSuccessfullyID()
{
    const QString storedHardware = agentSetting("GravityZoneNotifiedInstalledId").toString();
    const QString storedCompany = agentSetting("GravityZoneNotifiedCompanyId").toString();
    const QString storedStatus = agentSetting("GravityZoneInstallationStatus").toString();
    const GZ::DetectResult current = GZ::Eps::instance().lastDetect();
    const bool sameHardware = storedHardware == current.HId;
    const bool sameCompany = storedCompany == current.CId;
    const bool sameStatus = storedStatus == QLatin1String("INSTALLED");
    if (sameHardware && sameCompany && sameStatus) {
        if (agentSetting("GravityZoneNotified", false).toBool()) {
            VRLOG_DEBUG("GravityZone Hardware/Company IDs has already been notified. Will not set node product again.");
            return;
        }
    } else {
        if (!sameHardware)
            VRLOG_INFO("GravityZone: HardwareId was updated, resend new to the server");
        if (!sameCompany)
            VRLOG_INFO("GravityZone: CompanyId was updated, resend new to the server");
        if (!sameStatus) {
            if (storedStatus.isEmpty())
                VRLOG_INFO("GravityZone: Detected empty install status. License status will be resent once");
            else
                VRLOG_INFO("GravityZone: InstallStatus was updated, resend new to the server ('{}' -> '{}')",
                           storedStatus, "INSTALLED");
        }
    }
    if (current.CId.isEmpty() || current.HId.isEmpty()) {
        VRLOG_ERROR("GravityZone: Empty CustomerId or HardwareId. Waiting for it, then retry "
                    "'sendInstalledSuccessfullyID'");
        return;
    }
    const QString nodeId = agentSetting("NodeId").toString();
    submitSetNodeProduct(nodeProductReport(nodeId, QStringLiteral("INSTALLED"), QStringLiteral("ACTIVATED"), true,
                                           current.CId, current.HId),
                         {current.HId, current.CId, QStringLiteral("INSTALLED"), QStringLiteral("ACTIVATED")}, false);
}

void GravityZoneWorker::sendUninstalledStatus(bool noRecord)
{
    GZ::Eps& eps = GZ::Eps::instance();
    const QString status = eps.isSecurityEndpointRunning() || eps.isSecurityEndpointAppearsToBeRunning()
                               ? QStringLiteral("INSTALLED")
                               : QStringLiteral("UNINSTALLED");
    if (agentSetting("GravityZoneInstallationStatus").toString() == status &&
        agentSetting("GravityZoneNotified", false).toBool()) {
        VRLOG_DEBUG("GravityZone UninstalledId has already been notified. Will not set node product again.");
        return;
    }
    const GZ::DetectResult current = eps.lastDetect();
    submitSetNodeProduct(nodeProductReport(agentSetting("NodeId").toString(), status, QStringLiteral("DEACTIVATED"),
                                           false, current.CId, current.HId),
                         {QString(), QString(), status, QStringLiteral("DEACTIVATED")}, noRecord);
}

void GravityZoneWorker::sendInstallFailedStatus()
{
    if (agentSetting("GravityZoneInstallationStatus").toString() == QLatin1String("INSTALL_FAILED") &&
        agentSetting("GravityZoneNotified", false).toBool()) {
        VRLOG_DEBUG("GravityZone InstallFailedID has already been notified. Will not set node product again.");
        return;
    }
    const GZ::DetectResult current = GZ::Eps::instance().lastDetect();
    submitSetNodeProduct(nodeProductReport(agentSetting("NodeId").toString(), QStringLiteral("INSTALL_FAILED"),
                                           QStringLiteral("DEACTIVATED"), false, current.CId, current.HId),
                         {QString(), QString(), QStringLiteral("INSTALL_FAILED"), QStringLiteral("DEACTIVATED")},
                         false);
}
