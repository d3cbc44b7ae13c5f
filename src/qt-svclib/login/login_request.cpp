// The body of one login or registration attempt.

#include "qt-svclib/login/login_controller.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/login_support.h"

#include <QDebug>
#include <QFileInfo>
#include <QUuid>

#include <sys/utsname.h>

namespace Corvanta::QtPart {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

QString lowerHostFile(const char* path)
{
    const auto text = Common::HostFiles::read(path, 1024 * 1024);
    return text ? QString::fromStdString(*text).toLower() : QString();
}

QString lowerCommandOutput(const QString& program, const QStringList& arguments)
{
    return QString::fromUtf8(Utils::runCommand(program, arguments, 60000, nullptr, true)).toLower();
}

bool saysInstalled(const QString& lowerOutput)
{
    return lowerOutput.contains(QLatin1String("status")) && lowerOutput.contains(QLatin1String("installed"));
}

} // namespace

QString LoginController::generateMachineId(bool conflict)
{
    QString id = QString::fromStdString(CommonUtils::machineId());
    if (conflict)
        id = QStringLiteral("%1_conflict_%2").arg(id, QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_authRequest.machineId = id;
    m_authResult.settingsData.machineId = id;
    VRLOG_INFO("MachineId Generated: {}", id);
    return id;
}

void LoginController::readHostNames(QString& dnsName, QString& systemName)
{
    struct utsname info;
    if (::uname(&info) != 0)
        return;
    dnsName = QString::fromLocal8Bit(info.nodename);
    systemName = dnsName;
}

void LoginController::addNodeRoleAndChassis(QJsonObject& body)
{
    QString role = QStringLiteral("LINUX_WORKSTATION");
    const QString osRelease = lowerHostFile("/etc/os-release");
    if (osRelease.contains(QLatin1String("server")) || osRelease.contains(QLatin1String("cloud edition")))
        role = QStringLiteral("LINUX_SERVER");
    if (osRelease.contains(QLatin1String("ubuntu"))) {
        if (saysInstalled(lowerCommandOutput(QStringLiteral("dpkg"), {QStringLiteral("-s"), QStringLiteral("ubuntu-desktop")})))
            role = QStringLiteral("LINUX_WORKSTATION");
        else if (saysInstalled(lowerCommandOutput(QStringLiteral("dpkg"),
                                                  {QStringLiteral("-s"), QStringLiteral("ubuntu-desktop-minimal")})))
            role = QStringLiteral("LINUX_WORKSTATION");
        else
            role = QStringLiteral("LINUX_SERVER");
    }
    if (osRelease.contains(QLatin1String("centos"))) {
        const QString kickstart = lowerHostFile("/root/anaconda-ks.cfg");
        role = kickstart.contains(QLatin1String("desktop")) && kickstart.contains(QLatin1String("x11"))
                   ? QStringLiteral("LINUX_WORKSTATION")
                   : QStringLiteral("LINUX_SERVER");
    }
    body.insert(QStringLiteral("nodeRole"), role);
    body.insert(QStringLiteral("chassisType"), Utils::getChassisType());
}

QJsonObject LoginController::constructRequestJson(QString& path, bool reRegister, bool& emptyMachineId)
{
    const AgentAuthRequest& r = m_authRequest;
    QJsonObject body;
    body.insert(QStringLiteral("version"), r.version);

    const bool registered = !r.nodeId.isEmpty() && r.nodeId != QLatin1String("0") && !r.divisionUid.isEmpty() &&
                            !r.agentKey.isEmpty();
    VRLOG_INFO("IsRegistered[{}] isPartiallyRegistered[{}] NodeId[{}] DivisionUid[{}] Key[{}]", boolText(registered),
               boolText(!registered), r.nodeId, r.divisionUid, r.agentKey.size());
    qInfo().noquote().nospace() << "loginOrRegisterAgent: constructRequestJson: reRegister[" << boolText(reRegister)
                                << "] AlreadyRegistered[" << boolText(registered) << "] PartiallyRegistered["
                                << boolText(!registered) << "]";

    const QString machineId = generateMachineId(m_authResult.handleReregisterAgentOnConflict);

    QString endpoint;
    if (reRegister || !registered) {
        body.insert(QStringLiteral("clientUid"), r.clientUid);
        if (!r.locationId.isEmpty())
            body.insert(QStringLiteral("locationId"), r.locationId);

        const bool skip = QFileInfo::exists(
            QString::fromStdString(Common::programFilesDir()) + QStringLiteral("/config/skipreregister"));
        const bool alwaysRestore =
            settingIsTrue(Settings::instance()->get(SettingsType::Server, QStringLiteral("AlwaysRestoreNodeId"), false));
        if (!alwaysRestore) {
            const bool reregisterValue = reRegister && !skip;
            body.insert(QStringLiteral("reregister"), reregisterValue);
            if (m_authResult.handleReregisterAgentOnConflict) {
                m_authResult.handleReregisterAgentOnConflict = false;
                m_authResult.registrationKind = QStringLiteral("CONFLICT_REGISTRATION_NEW_NODEID");
            } else {
                m_authResult.registrationKind = reregisterValue ? QStringLiteral("REREGISTER_KEEP_NODEID")
                                                                : QStringLiteral("NEW_REGISTRATION_NEW_NODEID");
            }
        } else {
            VRLOG_INFO("loginOrRegisterAgent: Always restoring original node id.");
            body.insert(QStringLiteral("reregister"), true);
            m_authResult.handleReregisterAgentOnConflict = false;
            m_authResult.registrationKind = QStringLiteral("FORCE_REREGISTER_KEEP_NODEID");
        }

        if (machineId.isEmpty() || machineId == QLatin1String("UNDEFINED")) {
            emptyMachineId = true;
            qWarning().noquote() << "loginOrRegisterAgent: FAILED on MachineID -> " << machineId;
            return QJsonObject();
        }
        emptyMachineId = false;
        body.insert(QStringLiteral("machineId"), machineId);
        qInfo().noquote() << "loginOrRegisterAgent: Using MachineID -> " << machineId;

        QString dnsName;
        QString systemName;
        readHostNames(dnsName, systemName);
        body.insert(QStringLiteral("dnsName"), dnsName);
        body.insert(QStringLiteral("systemName"), systemName);
        addNodeRoleAndChassis(body);
        endpoint = QStringLiteral("/ws/agent/register");
    } else {
        emptyMachineId = false;
        m_authResult.registrationKind = QStringLiteral("LOGIN");
        body.insert(QStringLiteral("nodeId"), r.nodeId);
        body.insert(QStringLiteral("divisionUid"), r.divisionUid);
        body.insert(QStringLiteral("password"), r.agentKey);
        body.insert(QStringLiteral("versionSource"), QStringLiteral("resource"));
        body.insert(QStringLiteral("cmid"), machineId);
        addNodeRoleAndChassis(body);
        endpoint = QStringLiteral("/ws/agent/login");
    }

    if (!endpoint.startsWith(QLatin1String("/ws/")))
        endpoint.prepend(QStringLiteral("/ws/"));
    if (!r.basePath.isEmpty() && r.basePath != QLatin1String("/ws/"))
        endpoint.replace(QStringLiteral("/ws/"), r.basePath);
    path = endpoint;

    if (!r.installerInfo.isEmpty())
        body.insert(QStringLiteral("installer-info"), r.installerInfo);
    return body;
}

} // namespace Corvanta::QtPart
