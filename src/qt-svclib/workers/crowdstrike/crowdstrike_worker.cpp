// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/crowdstrike/crowdstrike_worker.h"

#include "qt-shared/avsharedfunc.h"
#include "qt-svclib/workers/crowdstrike/crowdstrike_install_state.h"

#include <QJsonObject>

namespace {

const QString kFailed = QStringLiteral("CROWDSTRIKE_SENSOR_INSTALLATION_FAILED");

} // namespace

const SecurityProductRow& CrowdstrikeWorker::productRow()
{
    static const SecurityProductRow row{
        "CrowdstrikeWorker",
        "Crowdstrike: ",
        "CROWDSTRIKE",
        "Crowdstrike",
        "Crowdstrike",
        ".fetch:CROWDSTRIKE_CONFIG",
        "CROWDSTRIKE_ACTION = ",
        "CROWDSTRIKE_FORCE_ENABLED",
        "ws.agent.config.crowdstrike.generic.json",
        "ws.agent.config.crowdstrike.manifest.json",
        "/Crowdstrike/",
        "crowdstrike_manifest",
        "CrowdStrike",
        "3ae724c4-d404-4d7d-a83e-443da9a705e3",
        "CROWDSTRIKE_RETRY_INSTALL_COMPLETED",
        "agent_crowdstrike_retry_install_completed",
        "Agent will retry installation of Crowdstrike shortly",
        "CROWDSTRIKE_SENSOR_INSTALLATION_SUCCEEDED",
        "CROWDSTRIKE_SENSOR_INSTALLATION_FAILED",
        "CROWDSTRIKE_INSTALLATION_ANOTHER_AV_DETECTED",
        "CROWDSTRIKE_EXISTING_INSTALLATION_DETECTED",
        "",
        "agent_act_crowdstrike_inst_success_postinfo",
        "agent_act_crowdstrike_inst_failed_postinfo",
        "agent_act_crowdstrike_inst_failed_other_av",
        "",
        "agent_act_crowdstrike_inst_success_postinfo",
        "Failed to install Crowdstrike Sensor because an existing security software is already installed",
        "",
        false, // prev_state starts empty at every start
        true,
    };
    return row;
}

CrowdstrikeWorkerPrivate::~CrowdstrikeWorkerPrivate() = default;

bool CrowdstrikeWorkerPrivate::isInstalled() const
{
    VRLOG_DEBUG("isInstalled lin");
    VRLOG_INFO("Crowdstrike isInstalled linux not implemented.");
    return false;
}

QString CrowdstrikeWorkerPrivate::getInstallationVersion() const
{
    VRLOG_DEBUG("getInstallationVersion linux");
    VRLOG_INFO("Crowdstrike getInstallationVersion linux not implemented.");
    return QString();
}

QString CrowdstrikeWorkerPrivate::installationId() const { return QString(); }
QString CrowdstrikeWorkerPrivate::customerId() const { return QString(); }

CrowdstrikeWorker::CrowdstrikeWorker(ManagerPtr manager, int heartBeatInterval,
                                     std::unique_ptr<CrowdstrikeWorkerPrivate> platform)
    : SecurityProductWorker(productRow(), QStringLiteral("CSWRK"), std::move(manager), heartBeatInterval),
      d(platform ? std::move(platform) : std::make_unique<CrowdstrikeWorkerPrivate>(this))
{
}

CrowdstrikeWorker::~CrowdstrikeWorker() = default;

bool CrowdstrikeWorker::isInstalled() { return d->isInstalled(); }
QString CrowdstrikeWorker::installationVersion() { return d->getInstallationVersion(); }
QString CrowdstrikeWorker::installationId() { return d->installationId(); }

QString CrowdstrikeWorker::getRegion() const
{
    const QJsonObject cs = genericConfig().value(QLatin1String("crowdstrike")).toObject();
    if (!cs.value(QLatin1String("multiTenancy")).toBool(false))
        return QString();
    const QString region = cs.value(QLatin1String("dataCenter")).toString();
    VRLOG_DEBUG("region: {}", region);
    return region;
}

QString CrowdstrikeWorker::manifestName() const
{
    const QString region = getRegion();
    return crowdstrikeManifestFileName(!region.isEmpty(), region);
}

void CrowdstrikeWorker::addReportContent(QJsonObject& content, AVNodeInfoState)
{
    if (!getRegion().isEmpty())
        content.insert(QStringLiteral("cid"), d->customerId());
}

bool CrowdstrikeWorker::installProduct(QString& message, QString& code)
{
    // No sensor package exists for any Linux architecture.
    message = QStringLiteral("Crowdstrike: installation aborted. Unsupported architecture");
    code = kFailed;
    VRLOG_ERROR("Crowdstrike: Unsupported Architecture");
    return false;
}

void CrowdstrikeWorker::resetSettingsBeforeAttempt()
{
    if (!setting("ForceFailure", false).toBool()) {
        setSetting("Notified", false);
        VRLOG_DEBUG("set CROWDSTRIKE_INSTALL_NOTIFIED: false");
    }
    setSetting("NotifiedInstalledId", QString());
    setSetting("InstalledByVemra", false);
    setSetting("LinkedSuccessfully", false);
    setSetting("InstallationStatus", QStringLiteral("UNINSTALLED"));
    setSetting("ActivationStatus", QStringLiteral("DEACTIVATED"));
}

void CrowdstrikeWorker::installationAttempt()
{
    install_attempt_flag_ = true;
    QString message;
    QString code;
    const bool forceFailure = setting("ForceFailure", false).toBool();
    bool result = true;
    if (!forceFailure) {
        result = checkInstallAllowed(message, code);
        if (result)
            result = installProduct(message, code);
    }
    VRLOG_DEBUG("res: {}", result);
    if (!forceFailure && attemptCutByTheStop(result))
        return;
    if (forceFailure) {
        VRLOG_INFO("Crowdstrike: Installation failed forcefully due to enabled CROWDSTRIKE_FORCE_FAIL_INSTALL registry "
                   "key being set.");
        message = QStringLiteral("Crowdstrike: Installation failed! Forcefully failed using developer tools.");
        code = kFailed;
    }
    VRLOG_DEBUG("install_activity_code: {}", code);
    const SecurityProductRow& r = row();
    QString locKey = QString::fromLatin1(r.locFailed);
    bool succeeded = false;
    if (code == QLatin1String(r.codeSucceeded)) {
        locKey = QString::fromLatin1(r.locSucceeded);
        succeeded = true;
        setSetting("LinkedSuccessfully", true);
    } else if (code == QLatin1String("CROWDSTRIKE_MISSING_PERMISSIONS")) {
        locKey = QStringLiteral("agent_act_crowdstrike_inst_success_missing_permissions");
        setSetting("LinkedSuccessfully", false);
    } else if (code == QLatin1String(r.codeAnotherAv)) {
        locKey = QString::fromLatin1(r.locAnotherAv);
    } else {
        setSetting("LinkedSuccessfully", false);
    }
    VRLOG_DEBUG("loc_message_code: {}, install_secceede: {}, install_activity_code: {}", locKey, succeeded, code);
    succeeded = result && isInstalled();
    if (!succeeded) {
        VRLOG_ERROR("Crowdstrike: Installation Failed!");
        setSetting("InstalledByVemra", false);
    }
    VRLOG_DEBUG("install_succeeded: {}", succeeded);
    Corvanta::Common::CrowdstrikeInstallState.succeeded = succeeded;
    sendPostInstallationActivity(succeeded, code, locKey, message);
    sendNodeProductInfo(succeeded ? AVNodeInfoState::kInstallSuccess : AVNodeInfoState::kInstallFail);
    is_working_ = false;
    install_attempt_flag_ = !result;
}
