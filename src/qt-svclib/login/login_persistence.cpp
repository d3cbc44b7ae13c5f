// The login records and the settings stores: loading the request, saving a
// successful result, clearing the identity for a re-registration.

#include "qt-svclib/login/login_controller.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/login_support.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <random>

namespace Corvanta::QtPart {

namespace {

QString text(SettingsType type, const char* key, const QVariant& def = QVariant())
{
    return Settings::instance()->get(type, QString::fromLatin1(key), def).toString();
}

// 60000 ms times a whole number from 3 to 15, drawn from a generator seeded
// with a full state's worth of the system's randomness.
std::int32_t randomExitWaitMs()
{
    std::random_device device;
    std::array<std::uint32_t, 624> seed;
    std::generate(seed.begin(), seed.end(), std::ref(device));
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937 generator(sequence);
    std::uniform_int_distribution<int> minutes(3, 15);
    return 60000 * minutes(generator);
}

QString logDirectory()
{
    const std::string logFile = AgentLogger::instance().currentLogFile();
    return logFile.empty() ? QString() : QFileInfo(QString::fromStdString(logFile)).absolutePath();
}

} // namespace

void LoginController::loadInstallerInfo(AgentAuthRequest& request)
{
    Settings* s = Settings::instance();
    if (!s->contains(SettingsType::Installation, QStringLiteral("OriginalMsi")) ||
        text(SettingsType::Installation, "OriginalMsi").isEmpty())
        return;
    if (!text(SettingsType::Installation, "InstallerChecksum").isEmpty())
        return;

    const QString token = text(SettingsType::Installation, "TokenID");
    const QString auditToken = text(SettingsType::Installation, "AuditTokenID");
    const QString fileName = text(SettingsType::Installation, "InstallerFileName");
    const QString creationTime = text(SettingsType::Installation, "InstallerCreationTime");
    QString type = text(SettingsType::Installation, "InstallerType");
    QString method = text(SettingsType::Installation, "InstallationMethod");
    const QString originalMsi = text(SettingsType::Installation, "OriginalMsi");

    QString checksum;
    if (QFileInfo(originalMsi).isFile()) {
        checksum = QString::fromStdString(CommonUtils::fileSha256(originalMsi.toStdString()));
        if (!checksum.isEmpty())
            s->set(SettingsType::Installation, QStringLiteral("InstallerChecksum"), checksum);
    }
    if (type.isEmpty())
        type = auditToken.isEmpty() ? QStringLiteral("GENERIC") : QStringLiteral("TOKENIZED");
    if (method.isEmpty()) {
        if (auditToken.isEmpty())
            method = QStringLiteral("Generic msi installation");
        else if (auditToken == token)
            method = QStringLiteral("Tokenized installation");
        else
            method = QStringLiteral("Overridden token in tokenized installer");
    }

    QJsonObject info;
    info.insert(QStringLiteral("token"), token);
    info.insert(QStringLiteral("installer-file-name"), fileName);
    info.insert(QStringLiteral("installer-creation-time"), creationTime);
    info.insert(QStringLiteral("installer-type"), type);
    info.insert(QStringLiteral("installer-checksum"), checksum);
    info.insert(QStringLiteral("installer-method"), method);

    const QString directory = logDirectory();
    if (!directory.isEmpty()) {
        Utils::writeFile(directory + QStringLiteral("/installer-info.txt"),
                         QJsonDocument(QJsonObject{{QStringLiteral("installer-info"), info}}).toJson(QJsonDocument::Indented));
    }
    request.installerInfo = info;
}

LoginController::AgentAuthRequest LoginController::loadAuthRequest()
{
    AgentAuthRequest request;
    loadInstallerInfo(request);

    bool invalidToken = false;
    readInstallationToken(invalidToken);

    Settings* s = Settings::instance();
    request.clientUid = text(SettingsType::Server, "ClientUID").left(36);
    request.host = text(SettingsType::Memory, "Host");
    if (request.host.isEmpty())
        request.host = text(SettingsType::Server, "Host");
    bool portOk = false;
    request.port = s->get(SettingsType::Server, QStringLiteral("Port"), 443).toInt(&portOk);
    if (!portOk)
        request.port = 443;
    request.basePath = text(SettingsType::Agent, "BasePath");
    request.nodeId = text(SettingsType::Agent, "NodeId");
    request.divisionUid = text(SettingsType::Server, "DivisionUID");
    request.locationId = text(SettingsType::Server, "LocationId", QString());
    request.version = text(SettingsType::Agent, "Version");
    request.machineId = text(SettingsType::Agent, "MachineId");
    request.ignoreVersionMismatch = Utils::ignoreVersionMismatch();
    request.agentKey = s->getSecureString(SettingsType::Agent, QStringLiteral("AgentKey"), true);
    VRLOG_INFO("Loading AuthRequest: NodeId[{}] DivisionUid[{}] KeySize[{}]", request.nodeId, request.divisionUid,
               request.agentKey.size());
    request.forceReregister = settingIsTrue(s->get(SettingsType::Agent, QStringLiteral("RegisterFlag"), false));
    request.overrideAgentType = text(SettingsType::Agent, "AgentType");
    const QString sandbox = text(SettingsType::Memory, "SandboxedRun").trimmed();
    if (!sandbox.isEmpty())
        request.sandboxName = sandbox;

    request.sleepMSecsBeforeRetryRequest = 60000;
    request.sleepMSecsBeforeExit = randomExitWaitMs();
    request.maxLoginRetryCount = 5;
    request.suspendIterationCount = 5;
    request.suspendIterationSeconds = 3600;

    VRLOG_INFO("LoginController Input params {}",
               settingsDataText(request) + QStringLiteral(", ") + retrySettingsText(request));
    return request;
}

bool LoginController::saveAuthResult(AgentAuthResult& result)
{
    Settings* s = Settings::instance();
    AgentSettingsData& data = result.settingsData;
    const CurrentSessionData& session = result.sessionData;

    if (!session.agentVersionFromServer.isEmpty())
        s->set(SettingsType::Memory, QStringLiteral("AgentVersionFromServer"), session.agentVersionFromServer);
    if (!data.hostOverride.isEmpty())
        s->set(SettingsType::Server, QStringLiteral("AgentHostOverride"), data.hostOverride);
    if (result.changeServerRequested && !data.newHost.isEmpty()) {
        qInfo().noquote() << "Saving new host due to CHANGE_SERVER to " << data.newHost;
        s->set(SettingsType::Server, QStringLiteral("Host"), data.newHost);
        data.host = data.newHost;
        qInfo().noquote() << "CHANGE_SERVER host successfully updated: " << text(SettingsType::Server, "Host");
        result.changeServerRequested = false;
    }
    if (!settingIsTrue(s->get(SettingsType::Agent, QStringLiteral("ResubmitData"), false)))
        s->set(SettingsType::Agent, QStringLiteral("ResubmitData"), result.bootFlagResetAll);
    const QString storedMachineId = text(SettingsType::Agent, "MachineId");
    if (!data.machineId.isEmpty() && data.machineId != storedMachineId) {
        s->set(SettingsType::Agent, QStringLiteral("MachineId"), data.machineId);
        VRLOG_INFO("MachineID successfully updated from {} to {}", storedMachineId, data.machineId);
    }
    s->set(SettingsType::Memory, QStringLiteral("SuppressInitialActivity"), true);
    s->set(SettingsType::Memory, QStringLiteral("WAMPRealm"), session.wampRealm);
    s->set(SettingsType::Memory, QStringLiteral("WAMPUrl"), session.wampUrl);
    s->set(SettingsType::Memory, QStringLiteral("WAMPAuthId"), session.wampAuthId);
    s->set(SettingsType::Memory, QStringLiteral("WAMPSessionKey"), session.sessionKey);
    if (!data.host.isEmpty())
        s->set(SettingsType::Memory, QStringLiteral("Host"), data.host);
    if (!data.basePath.isEmpty())
        s->set(SettingsType::Agent, QStringLiteral("BasePath"), data.basePath);
    if (!data.nodeId.isEmpty()) {
        s->set(SettingsType::Agent, QStringLiteral("NodeId"), data.nodeId.toLongLong());
        VRLOG_INFO("Saving AuthResult: NodeId[{}]", data.nodeId);
    }
    if (!data.version.isEmpty())
        s->set(SettingsType::Agent, QStringLiteral("Version"), data.version);
    if (result.handleReregisterAgentOnConflict)
        s->set(SettingsType::Agent, QStringLiteral("RegisterFlag"), false);
    if (!data.divisionUid.isEmpty()) {
        s->set(SettingsType::Server, QStringLiteral("DivisionUID"), data.divisionUid);
        VRLOG_INFO("Saving AuthResult: DivisionUID[{}]", data.divisionUid);
    }
    if (!data.locationId.isEmpty()) {
        s->set(SettingsType::Server, QStringLiteral("LocationId"), data.locationId);
        VRLOG_INFO("Saving AuthResult: LocationId[{}]", data.locationId);
    } else if (!session.locationIdFallback.isEmpty()) {
        s->set(SettingsType::Server, QStringLiteral("LocationId"), session.locationIdFallback);
        VRLOG_INFO("Saving AuthResult: LocationId[{}]", session.locationIdFallback);
    }
    if (!data.nodeUid.isEmpty())
        s->set(SettingsType::Server, QStringLiteral("NodeUid"), data.nodeUid);
    if (!data.clientUid.isEmpty() && data.clientUid != text(SettingsType::Server, "ClientUID")) {
        s->set(SettingsType::Server, QStringLiteral("ClientUID"), data.clientUid);
        qInfo().noquote() << "ClientUid successfully updated"
                          << maskSecret(text(SettingsType::Server, "ClientUID"));
    }
    if (!data.serverDnsEntries.isEmpty()) {
        s->set(SettingsType::Server, QStringLiteral("ServerDnsEntries"), data.serverDnsEntries.join(QLatin1Char(';')));
    } else {
        data.serverDnsEntries << text(SettingsType::Server, "ServerDnsEntries").split(QLatin1Char(';'));
    }
    s->set(SettingsType::Memory, QStringLiteral("LastSuccessSubmitTime"),
           Utils::dateTimeFromJson(QJsonValue(session.lastSuccessSubmitTime), false));
    s->set(SettingsType::Memory, QStringLiteral("CompanyName"), session.companyName);
    s->set(SettingsType::Memory, QStringLiteral("Phone"), session.phone);
    s->set(SettingsType::Memory, QStringLiteral("Email"), session.email);
    s->set(SettingsType::Memory, QStringLiteral("RebootYesNoMessage"), session.rebootYesNoMessage);
    s->set(SettingsType::Memory, QStringLiteral("RebootNotifyMessage"), session.rebootNotifyMessage);
    s->set(SettingsType::Memory, QStringLiteral("ServerCreated"), session.created);
    s->set(SettingsType::Memory, QStringLiteral("ApprovalStatus"), session.approvalStatus);
    s->set(SettingsType::Memory, QStringLiteral("ServerSubmitTime"), session.serverSubmitTime);

    if (AgentLogger::isInternal()) {
        static const std::string internalFile = std::string(__FILE__) + "-INTERNAL";
        vrlog::log(VR_SEV_INFO, internalFile.c_str(), __LINE__, "LoginController Output params {}",
                   authResultText(result));
    }

    const char* failure = nullptr;
    if (!s->sync()) {
        failure = "unable to sync";
    } else {
        if (!data.agentKey.isEmpty()) {
            if (s->setSecure(SettingsType::Agent, QStringLiteral("AgentKey"), data.agentKey, true))
                VRLOG_INFO("Login succeeded -> Saving AuthResult: KeySize[{}]", data.agentKey.size());
            else
                failure = "unable to write the agent key to secure storage";
        } else if (s->hasSecure(SettingsType::Agent, QStringLiteral("AgentKey"), true)) {
            VRLOG_DEBUG("We successfully logged in and it was not a registration, we are removing plaintext.");
            s->remove(SettingsType::Agent, QStringLiteral("AgentKey"));
        }
        if (!failure && !s->sync())
            failure = "unable to sync after setting secure storage data";
        if (!failure && !(loginProxyOperations().cleanupPendingProxy() && s->sync()))
            failure = "unable to sync after updating proxy password";
    }
    if (failure)
        VRLOG_ERROR("can't synchronize SETTINGS with storage: {}", failure);

    s->remove(SettingsType::Server, QStringLiteral("TokenID"));
    s->dumpAll(result.registrationKind.toUtf8().constData());
    return failure == nullptr;
}

void LoginController::prepareReregistration()
{
    Settings* s = Settings::instance();
    s->set(SettingsType::Agent, QStringLiteral("MachineId"), QString());
    s->set(SettingsType::Agent, QStringLiteral("NodeId"), 0);
    // The sealed store does not take an empty value: the key is removed,
    // which reads back as empty all the same.
    s->removeSecure(SettingsType::Agent, QStringLiteral("AgentKey"), true);
    s->remove(SettingsType::Agent, QStringLiteral("AgentKey"));
    s->set(SettingsType::Agent, QStringLiteral("IsClone"), true);
    s->sync();
}

} // namespace Corvanta::QtPart
