// Reading an accepted login or registration answer: global actions first,
// then the granted session.

#include "qt-svclib/login/login_controller.h"

#include "agent-common/json_document.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/feature_properties.h"
#include "qt-svclib/login/login_support.h"
#include "qt-svclib/login/login_wait.h"
#include "qt-svclib/login/node_approval_state.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <chrono>
#include <limits>
#include <optional>

namespace Corvanta::QtPart {

namespace {

// The top-level string members of an answer: the only place where the
// server's global-action words count. Nested objects carry customer text
// (organisation, company, install message) that may contain any word.
QStringList topLevelTexts(const QJsonObject& answer)
{
    QStringList texts;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (it.value().isString())
            texts << it.value().toString();
    }
    return texts;
}

bool mentions(const QStringList& texts, const QString& word)
{
    for (const QString& text : texts) {
        if (text.contains(word))
            return true;
    }
    return false;
}

// A JSON number as a whole number of type T (the fraction dropped); nothing
// for a value that is no number or lies outside T's range, whose conversion
// would be undefined.
template <typename T>
std::optional<T> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    const double lowest = static_cast<double>(std::numeric_limits<T>::min()); // -2^31 or -2^63, exact
    if (!(number >= lowest && number < -lowest))
        return std::nullopt;
    return static_cast<T>(number);
}

// A JSON value as text: strings as they are, whole numbers in decimal.
QString valueText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (const auto number = wholeNumber<qint64>(value))
        return QString::number(*number);
    return QString();
}

// Features of each agent mode, in the order they are reported.
const QList<QPair<QString, QStringList>>& modeTable()
{
    static const QList<QPair<QString, QStringList>> table = {
        {QStringLiteral("remote_support"), {QStringLiteral("monitor"), QStringLiteral("remoteControl")}},
    };
    return table;
}

void writeDebugFlag()
{
    Utils::writeFile(QString::fromStdString(Common::programDataDir()) + QStringLiteral("/dbg.flag"), "1");
}

} // namespace

bool LoginController::handleGlobalActions(const QByteArray& body, bool reRegister)
{
    QJsonParseError parseError;
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(body, &parseError);
    const QJsonObject answer = document.object();
    const QStringList texts = topLevelTexts(answer);
    auto has = [&texts](const char* word) { return mentions(texts, QString::fromLatin1(word)); };

    if (has("VERSION_UPGRADE_REQUIRED") && m_authResult.changeServerRequested &&
        !m_authResult.settingsData.newHost.isEmpty()) {
        qInfo().noquote() << "Saving new host due to CHANGE_SERVER to " << m_authResult.settingsData.newHost;
        Settings::instance()->set(SettingsType::Server, QStringLiteral("Host"), m_authResult.settingsData.newHost);
        m_authResult.settingsData.host = m_authResult.settingsData.newHost;
        qInfo().noquote() << "CHANGE_SERVER host successfully updated: "
                          << Settings::instance()->get(SettingsType::Server, QStringLiteral("Host")).toString();
        m_authResult.changeServerRequested = false;
    }

    if (has("VERSION_UPGRADE_REQUIRED")) {
        if (parseError.error != QJsonParseError::NoError) {
            m_authResult.resultSuccess = false;
            qWarning().noquote() << "JSON parse error. Details:" << parseError.errorString();
        }
        QString version = answer.value(QStringLiteral("version")).toString();
        if (version.isEmpty()) {
            version = answer.value(QStringLiteral("errorMessage")).toString();
            if (version.contains(QLatin1Char(',')))
                version = version.section(QLatin1Char(','), 1, 1);
            version.remove(QStringLiteral("currentVersion=."));
            version.remove(QStringLiteral("currentVersion="));
            version.remove(QStringLiteral("providedVersion="));
            version = version.trimmed();
        }
        qInfo().noquote() << "Version upgrade required"
                          << QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
        m_authResult.handleUpdateAgent = true;
        m_authResult.resultSuccess = true;
        m_authResult.handleReregisterAgentOnConflict = reRegister;
        if (m_authRequest.ignoreVersionMismatch) {
            const QString previous = m_authRequest.version;
            m_authRequest.version = version;
            m_authResult.sessionData.agentVersionFromServer = version;
            qDebug().noquote() << "Ignore version mismatch and use server version number" << previous << version
                               << m_authResult.sessionData.agentVersionFromServer;
        }
        return true;
    }
    if (has("MACHINE_ID_ALREADY_REGISTERED_FOR_CLIENT")) {
        qInfo().noquote() << "Applying conflict resolution";
        m_authResult.handleReregisterAgentOnConflict = true;
        return true;
    }
    if (has("UNINSTALL")) {
        qInfo().noquote() << "Got uninstall command";
        loginProxyOperations().removeProxy();
        m_authResult.handleUninstallAgent = true;
        m_authResult.resultSuccess = true;
        return true;
    }
    if (has("REREGISTRATION_REQUIRED")) {
        qInfo().noquote() << "Will reregister the agent. Cleaning up now and will restart patcher. Delete NodeId, "
                             "Password and MachineId. Write IsClone to registry";
        prepareReregistration();
        m_authResult.handleStopProcess = true;
        m_authResult.handleReregisterAgentFull = true;
        m_authResult.resultSuccess = true;
        return true;
    }
    if (has("INVALID_PASSWORD")) {
        m_authResult.handleReregisterAgentOnConflict = true;
        return true;
    }
    if (has("SERVICE_SUSPENDED")) {
        const int count = m_authRequest.suspendIterationCount;
        qInfo().noquote() << QStringLiteral("Server suspended, agent go to sleep for %1 hours").arg(count);
        if (count > 0) {
            bool slept = true;
            for (int i = 1; i <= count && slept; ++i) {
                slept = loginWait(std::chrono::seconds(m_authRequest.suspendIterationSeconds), false);
                if (slept && i < count)
                    qInfo().noquote() << QStringLiteral("Server suspended, agent go to sleep for %1 hours").arg(count - i);
            }
            if (slept)
                qInfo().noquote() << "Server woke up!";
        }
        m_authResult.handleStopProcess = true;
        m_authResult.resultSuccess = true;
        return true;
    }
    if (has("CHANGE_SERVER")) {
        m_authResult.changeServerRequested = true;
        const QString received = answer.value(QStringLiteral("host")).toString();
        const QUrl url(received);
        m_authResult.settingsData.newHost = QStringLiteral("%1://%2").arg(url.scheme(), url.host());
        VRLOG_INFO("Full Url received from server: {}", received);
        VRLOG_INFO("New Host: {}", m_authResult.settingsData.newHost);
        if (answer.contains(QStringLiteral("resubmitData")) || has("resubmitData"))
            m_authResult.bootFlagResetAll = true;
        qInfo().noquote() << "Got CHANGE_SERVER response during login. Attempt to re-login using new host settings";
        m_authResult.resultSuccess = false;
        return true;
    }
    return false;
}

void LoginController::handleRegisterAndLoginResponse(const QJsonObject& answer, bool reRegister)
{
    AgentSettingsData& data = m_authResult.settingsData;
    CurrentSessionData& session = m_authResult.sessionData;
    Settings* settings = Settings::instance();

    const QString resultCode = answer.value(QStringLiteral("resultCode")).toString();
    if (resultCode != QLatin1String("SUCCESS")) {
        if (answer.value(QStringLiteral("errorMessage")).toString().contains(QLatin1String("Error registering")) &&
            !reRegister) {
            qWarning().noquote() << "Invalid json resultCode. Retry login/registration. Details:" << resultCode;
            m_authResult.handleReregisterAgentOnConflict = true;
            return;
        }
        qWarning().noquote() << "Invalid json resultCode. Details:" << resultCode;
        m_authResult.resultSuccess = false;
        return;
    }

    if (m_authResult.changeServerRequested)
        data.host = data.newHost;

    for (const QJsonValue& value : answer.value(QStringLiteral("bootflags")).toArray()) {
        if (!value.isString())
            continue;
        const QString bootFlag = value.toString();
        if (bootFlag == QLatin1String("enable_debug")) {
            writeDebugFlag();
            m_authResult.bootFlagEnableDebug = true;
            qInfo().noquote() << "Detected debug mode enabled by bootflags";
        } else if (bootFlag == QLatin1String("reset_all")) {
            m_authResult.bootFlagResetAll = true;
            qInfo().noquote() << "Reset all bootflag found. Will reset cache.";
        } else if (bootFlag == QLatin1String("enable_cpuid")) {
            m_authResult.bootFlagEnableCPUID = true;
            qInfo().noquote() << "Enable CPUID";
        } else if (bootFlag == QLatin1String("enable_tvupgrades")) {
            m_authResult.bootFlagEnableTvUpgrades = true;
            qInfo().noquote() << "Enable TV Upgrades";
        } else if (bootFlag == QLatin1String("enable_sentry")) {
            Common::DistressMonitor::instance().enableCrashReporting();
        }
    }
    qInfo().noquote() << "SENTRY status at login: "
                      << Common::DistressMonitor::distressStateName(Common::DistressMonitor::instance().state());

    const QJsonValue featureFlags = answer.value(QStringLiteral("featureFlags"));
    if (featureFlags.isArray()) {
        const QJsonArray names = featureFlags.toArray();
        const struct {
            const char* name;
            bool AgentAuthResult::*member;
        } table[] = {
            {"VEMRA_3PP_DISABLEMENT", &AgentAuthResult::featureFlagVemra3ppDisablement},
            {"WIN_3PP_PATCHING_WINGET", &AgentAuthResult::featureFlagWingetEngine},
            {"SYSTEMD_TIMERS", &AgentAuthResult::featureFlagSystemdTimersEnabled},
            {"SOFTWARE_ACTIVITIES_V2", &AgentAuthResult::featureFlagSoftwareActivitiesV2},
        };
        for (const auto& entry : table) {
            if (names.contains(QJsonValue(QString::fromLatin1(entry.name)))) {
                m_authResult.*entry.member = true;
                VRLOG_INFO("Feature flag {} is set", entry.name);
            }
        }
    } else if (featureFlags.isObject()) {
        VRLOG_ERROR("Feature flags recieved as legacy format");
        const QJsonObject legacy = featureFlags.toObject();
        if (legacy.value(QStringLiteral("VEMRA_3PP_DISABLEMENT")).toBool()) {
            m_authResult.featureFlagVemra3ppDisablement = true;
            VRLOG_INFO("Feature flag VEMRA_3PP_DISABLEMENT is set");
        }
        if (legacy.value(QStringLiteral("SOFTWARE_ACTIVITIES_V2")).toBool()) {
            m_authResult.featureFlagSoftwareActivitiesV2 = true;
            VRLOG_INFO("Feature flag {} is set", "SOFTWARE_ACTIVITIES_V2");
        }
    }

    const QJsonObject connect = answer.value(QStringLiteral("connect")).toObject();
    if (!connect.isEmpty()) {
        session.wampRealm = connect.value(QStringLiteral("realm")).toString();
        session.wampUrl = connect.value(QStringLiteral("url")).toString();
    }

    const QJsonObject managedBy = answer.value(QStringLiteral("managedBy")).toObject();
    if (!managedBy.isEmpty()) {
        session.companyName = managedBy.value(QStringLiteral("companyName")).toString();
        session.phone = managedBy.value(QStringLiteral("phone")).toString();
        session.email = managedBy.value(QStringLiteral("email")).toString();
        session.rebootYesNoMessage = managedBy.value(QStringLiteral("rebootYesNoMessage")).toString();
        session.rebootNotifyMessage = managedBy.value(QStringLiteral("rebootNotifyMessage")).toString();
        session.managedByJson = QString::fromUtf8(QJsonDocument(managedBy).toJson(QJsonDocument::Compact));
    }

    const QJsonObject organization = answer.value(QStringLiteral("organization")).toObject();
    if (!organization.isEmpty()) {
        session.organizationId = valueText(organization.value(QStringLiteral("id")));
        session.locationIdFallback = valueText(organization.value(QStringLiteral("location_id")));
        session.locationName = valueText(organization.value(QStringLiteral("location_name")));
        session.organizationName = organization.value(QStringLiteral("name")).toString();
    }

    populateAgentModeInfo(answer.value(QStringLiteral("agent")).toObject(), session);

    session.responsibilities.clear();
    for (const QJsonValue& value : answer.value(QStringLiteral("responsibilities")).toArray())
        session.responsibilities << valueText(value);

    const QJsonObject server = answer.value(QStringLiteral("server")).toObject();
    const QString basePath = server.value(QStringLiteral("base_path")).toString();
    if (!basePath.isEmpty())
        data.basePath = basePath;
    const QString serverHost = server.value(QStringLiteral("host")).toString();
    const QString trimmedHost = serverHost.trimmed();
    if (!trimmedHost.isEmpty() && trimmedHost != QLatin1String("null") && trimmedHost != QLatin1String("https://") &&
        trimmedHost != QLatin1String("http://"))
        data.host = serverHost;
    for (const QJsonValue& ip : server.value(QStringLiteral("ips")).toArray())
        data.serverDnsEntries << valueText(ip);

    const QString divisionUid = answer.value(QStringLiteral("divisionUid")).toString();
    if (!divisionUid.isEmpty()) {
        data.divisionUid = divisionUid;
        const QString stored = settings->get(SettingsType::Server, QStringLiteral("DivisionUID")).toString();
        if (!stored.isEmpty() && stored != divisionUid) {
            VRLOG_INFO("Customer division not recognized for this node, proxy reconfiguration expected.");
            loginProxyOperations().removeProxy();
        }
    }
    const QString nodeUid = answer.value(QStringLiteral("nodeUid")).toString();
    if (!nodeUid.isEmpty()) {
        data.nodeUid = nodeUid;
        const QString stored = settings->get(SettingsType::Server, QStringLiteral("NodeUid")).toString();
        if (!stored.isEmpty() && stored != nodeUid)
            VRLOG_INFO("Customer node change detected.");
    }
    const qint64 nodeId = wholeNumber<qint64>(answer.value(QStringLiteral("nodeId"))).value_or(0);
    if (nodeId > 0)
        data.nodeId = QString::number(nodeId);
    const QString password = answer.value(QStringLiteral("password")).toString();
    if (!password.isEmpty())
        data.agentKey = password;
    const QString version = answer.value(QStringLiteral("version")).toString();
    if (!version.isEmpty())
        data.version = version;

    if (answer.contains(QStringLiteral("created")))
        session.created = answer.value(QStringLiteral("created")).toInt();

    // A server time outside the 32-bit range is no time: treated as absent.
    const std::optional<std::int32_t> serverUtcNow =
        wholeNumber<std::int32_t>(answer.value(QStringLiteral("serverUtcNow")));
    if (serverUtcNow) {
        session.serverUtcNow = *serverUtcNow;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             Common::Clock::instance().now().time_since_epoch())
                             .count();
        session.serverOffset = static_cast<std::int32_t>(session.serverUtcNow - now);
    } else {
        session.serverOffset = 0;
    }
    qInfo().noquote() << "**CLOCK** ServerUTC Offset seconds set to: " << session.serverOffset;

    const QString approval = answer.value(QStringLiteral("approvalStatus")).toString();
    if (!approval.isEmpty()) {
        session.approvalStatus = approval;
        std::int32_t state = Common::NodeApprovalNoChange;
        for (std::int32_t i = Common::NodeApprovalUnknown; i <= Common::NodeApprovalApproved; ++i) {
            if (approval == QLatin1String(Common::NodeApprovalStateNames[i]))
                state = i;
        }
        std::int32_t before = Common::NodeApprovalUnknown;
        if (state != Common::NodeApprovalNoChange)
            before = Common::updateNodeApprovalState(state).first;
        VRLOG_INFO("Node approval by auth result {}: state now {} was {}", approval,
                   Common::NodeApprovalStateNames[Common::nodeApprovalState()], Common::NodeApprovalStateNames[before]);
    }

    const QString submitTime = answer.value(QStringLiteral("submitTime")).toString();
    if (!submitTime.isEmpty())
        session.serverSubmitTime = submitTime;
    session.lastSuccessSubmitTime = submitTime;

    const QString clientUid = answer.value(QStringLiteral("clientUid")).toString();
    if (!clientUid.isEmpty())
        data.clientUid = clientUid;

    const QString setMachineId = answer.value(QStringLiteral("setMachineId")).toString();
    if (!setMachineId.isEmpty()) {
        VRLOG_INFO("Server told agent to SetMachineId={} prevId={}", setMachineId, m_authRequest.machineId);
        data.machineId = setMachineId;
    } else {
        data.machineId = m_authRequest.machineId;
    }

    session.sessionKey = answer.value(QStringLiteral("sessionKey")).toString();
    if (AgentLogger::isInternal()) {
        static const std::string internalFile = std::string(__FILE__) + "-INTERNAL";
        vrlog::log(VR_SEV_INFO, internalFile.c_str(), __LINE__, "Register/Login response data: {}",
                   authResultText(m_authResult));
    }
    if (session.sessionKey.isEmpty()) {
        qWarning().noquote()
            << "Session key retrieved from login response cannot be empty! Requesting agent termination.";
        m_authResult.resultSuccess = false;
        m_authResult.handleStopProcess = true;
        return;
    }

    QString host = m_authResult.changeServerRequested ? data.newHost : m_authRequest.host;
    host.remove(QStringLiteral("https://"));
    host.remove(QStringLiteral("http://"));
    session.wampAuthId = session.sessionKey + QStringLiteral("@agent.") + host.trimmed();
    if (AgentLogger::isInternal())
        VRLOG_INFO("Register/Login response parsed. SessionKey {}", QStringLiteral("******"));
    m_authResult.resultSuccess = true;
    m_authResult.handleReregisterAgentOnConflict = reRegister;
    Common::DistressMonitor::instance().setIdentity(data.host.toStdString(), data.version.toStdString(),
                                                    data.nodeUid.toStdString(), data.divisionUid.toStdString(),
                                                    data.clientUid.toStdString());
    if (settingIsTrue(settings->get(SettingsType::Agent, QStringLiteral("TestDistressSignal"), false)))
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "TEST_DISTRESS_SIGNAL", "Testing of distress signalling functionality");
}

void LoginController::populateAgentModeInfo(const QJsonObject& agent, CurrentSessionData& session)
{
    session.agentMode = QStringLiteral("normal");
    if (agent.isEmpty())
        return;
    const QString mode = agent.value(QStringLiteral("mode")).toString();
    const QStringList* features = nullptr;
    for (const auto& entry : modeTable()) {
        if (entry.first == mode)
            features = &entry.second;
    }
    if (!features) {
        qWarning().noquote() << "Mode is not recognized: " << mode;
        return;
    }
    qInfo().noquote() << "Agent mode: " << mode;
    session.agentMode = mode;
    if (agent.contains(QStringLiteral("install_message")))
        session.installMessage = agent.value(QStringLiteral("install_message")).toString();
    if (!agent.contains(QStringLiteral("features")))
        return;
    const QJsonObject given = agent.value(QStringLiteral("features")).toObject();
    for (const QString& feature : *features) {
        qInfo().noquote() << "Supported feature for current mode: " << feature;
        if (given.contains(feature)) {
            qInfo().noquote() << "Process custom properties for feature: " << feature;
            getFeatureProperties(feature, given.value(feature).toObject(), session);
        } else {
            qInfo().noquote() << "Using default properties for feature : " << feature;
        }
    }
}

void LoginController::getFeatureProperties(const QString& name, const QJsonObject& properties,
                                           CurrentSessionData& session)
{
    QMap<QString, QString> values;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        bool integer = false;
        for (const char* key : Common::IntegerFeatureProperties)
            integer = integer || it.key() == QLatin1String(key);
        const QString text = integer ? QString::number(it.value().isDouble() ? it.value().toInt() : 0)
                                     : (it.value().isString() ? it.value().toString() : QString());
        qInfo().noquote() << "Key = " << it.key() << ", Value = " << text;
        values.insert(it.key(), text);
    }
    session.featureProperties.insert(name, values);
}

} // namespace Corvanta::QtPart
