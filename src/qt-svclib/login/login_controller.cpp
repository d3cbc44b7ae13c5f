#include "qt-svclib/login/login_controller.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/url_helpers.h"
#include "logging/vr_log.h"
#include "qt-svclib/login/login_support.h"
#include "qt-svclib/login/login_wait.h"
#include "qt-svclib/system_info.h"
#include "qt-svclib/workers/net/ssl_certificates.h"

#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <mutex>
#include <random>

namespace Corvanta::QtPart {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// Secrets that never appear in a log line, not even in part.
QString hidden(const QString& secret) { return secret.isEmpty() ? QString() : QStringLiteral("******"); }

QString joinPairs(const QList<QPair<QString, QString>>& pairs)
{
    QStringList parts;
    for (const auto& pair : pairs)
        parts << pair.first + QStringLiteral(": ") + pair.second;
    return parts.join(QStringLiteral(", "));
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

std::string sanitized(const QByteArray& payload)
{
    return CommonUtils::sanitizeLogPayload(payload.toStdString());
}

// How long one request may take before it is aborted.
constexpr int kRequestTimeoutMs = 60000;

unsigned threadRandom()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator();
}

QNetworkProxy loginProxy()
{
    const Common::UrlProxy proxy = Common::currentUrlProxy();
    if (proxy.host.empty() || proxy.port == 0 || proxy.bypass)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(proxy.host),
                         static_cast<quint16>(proxy.port), QString::fromStdString(proxy.user),
                         QString::fromStdString(proxy.password));
}

} // namespace

LoginController::LoginController()
{
    // Once per process: a second load would only append the same
    // certificates again.
    static std::once_flag once;
    std::call_once(once, [] {
        const Common::Net::CaCertificatesLoadResult bundle = Common::Net::addCaBundleCertificates();
        if (bundle.added == 0) {
            VRLOG_WARN("No CA certificates from vemra bundle file have been added, will rely on certificates "
                       "installed on the system");
        } else {
            VRLOG_INFO("{} CA certificates added from vemra bundle file", bundle.added);
            if (bundle.expired > 0)
                VRLOG_WARN("There are {} certificates already expired in vemra bundle file", bundle.expired);
        }
    });
    Common::Net::loadExtraCaFileFromSettings();
    MachineId::systemInfo();
}

LoginController::AgentAuthResult LoginController::exec(const AgentAuthRequest& request)
{
    m_authRequest = request;
    qInfo().noquote() << "Agent Version: " << m_authRequest.version;

    const QString logFile = QString::fromStdString(AgentLogger::instance().currentLogFile());
    if (!logFile.isEmpty()) {
        const QString registrationFile = QFileInfo(logFile).absolutePath() + QStringLiteral("/registration-info.txt");
        const QFileInfo info(registrationFile);
        if (info.exists() || info.isSymLink()) {
            if (info.isFile() && !info.isSymLink()) {
                QFile::remove(registrationFile);
                VRLOG_INFO("Deleted file: {}", registrationFile);
            } else {
                VRLOG_ERROR("Path exists but is not a regular file: {}", registrationFile);
            }
        } else {
            VRLOG_DEBUG("File does not exist: : {}", registrationFile);
        }
    }

    qInfo().noquote() << "loginOrRegisterAgent: Current value of authRequest.forceReregister: "
                      << boolText(m_authRequest.forceReregister);

    UpdateServiceUnitFile();
    ensureProgramFilesOwnership();

    bool reRegister = m_authRequest.forceReregister;
    int attemptsLeft = m_authRequest.maxLoginRetryCount;
    bool cancelled = loginCancelRequested();
    if (!m_authResult.resultSuccess && attemptsLeft > 0 && !cancelled) {
        for (;;) {
            const bool onConflict = m_authResult.handleReregisterAgentOnConflict;
            if (!m_authResult.changeServerRequested)
                m_authResult = AgentAuthResult();
            m_authResult.handleReregisterAgentOnConflict = onConflict;

            qInfo().noquote() << "loginOrRegisterAgent: Value of m_authResult.handleReregisterAgentOnConflict: "
                              << boolText(m_authResult.handleReregisterAgentOnConflict);
            qInfo().noquote() << "loginOrRegisterAgent: Value of authRequest.forceReregister: " << boolText(reRegister);

            loginOrRegisterOnServer(reRegister);
            reRegister = m_authRequest.forceReregister || m_authResult.handleReregisterAgentOnConflict;

            if (m_authResult.handleReregisterAgentFull)
                break;
            if (loginCancelRequested()) {
                cancelled = true;
                break;
            }
            if (m_authResult.resultSuccess) {
                if (!m_authResult.handleUpdateAgent || !m_authRequest.ignoreVersionMismatch)
                    break;
                // The answer put the server's version into the request: log
                // in again with it after a short pause.
                const auto pause = std::chrono::milliseconds(500 + 1 + threadRandom() % 500);
                if (!loginWait(pause, true)) {
                    cancelled = true;
                    break;
                }
                m_authResult.resultSuccess = false;
            } else {
                qDebug().noquote() << "Wait for next retry iteration...";
                const int waitMs = m_authResult.handleReregisterAgentOnConflict
                                       ? 5000
                                       : m_authRequest.sleepMSecsBeforeRetryRequest;
                if (!loginWait(std::chrono::milliseconds(waitMs), true)) {
                    cancelled = true;
                    break;
                }
            }
            if (--attemptsLeft <= 0 || m_authResult.resultSuccess)
                break;
        }
    }

    if (AgentLogger::isInternal()) {
        static const std::string internalFile = std::string(__FILE__) + "-INTERNAL";
        vrlog::log(VR_SEV_INFO, internalFile.c_str(), __LINE__, "AuthResult {}", authResultText(m_authResult));
    }

    if (!m_authResult.resultSuccess) {
        if (cancelled) {
            qInfo().noquote() << "Login interrupted: the agent is stopping.";
        } else {
            qInfo().noquote() << "Wait one hour before exit because agent unable to authenticate on server...";
            loginWait(std::chrono::milliseconds(m_authRequest.sleepMSecsBeforeExit), true);
        }
    }
    return m_authResult;
}

void LoginController::loginOrRegisterOnServer(bool reRegister)
{
    const QString host =
        m_authResult.changeServerRequested ? m_authResult.settingsData.newHost : m_authRequest.host;
    VRLOG_INFO("Using host to login: {}", host);

    QString bareHost = host;
    bareHost.remove(QStringLiteral("https://"));
    bareHost.remove(QStringLiteral("http://"));
    if (bareHost.trimmed().isEmpty() || m_authRequest.port == 0 || m_authRequest.clientUid.isEmpty()) {
        qWarning().noquote() << "Wrong agent params: BaseUrl, Port or ClientUID is empty. Stop agent system service and "
                                "current process";
        m_authResult.handleStopDaemon = true;
        m_authResult.resultSuccess = true;
        return;
    }

    QString path;
    bool emptyMachineId = false;
    const QJsonObject body = constructRequestJson(path, reRegister, emptyMachineId);
    if (emptyMachineId) {
        qWarning().noquote()
            << "Failed to retrieve network interfaces information, empty machine ID. Agent will failed to register";
        m_authResult.handleStopProcess = true;
        m_authResult.resultSuccess = true;
        return;
    }

    QJsonObject logCopy = body;
    if (logCopy.contains(QStringLiteral("password")))
        logCopy.insert(QStringLiteral("password"), QStringLiteral("******"));
    if (logCopy.contains(QStringLiteral("clientUid")))
        logCopy.insert(QStringLiteral("clientUid"),
                       QString::fromStdString(CommonUtils::obscureGuids(
                           logCopy.value(QStringLiteral("clientUid")).toString().toStdString())));
    const QByteArray logText = compact(logCopy);
    qDebug().noquote() << "LoginController: request" << QString::fromStdString(sanitized(logText));

    const QUrl url(QStringLiteral("%1:%2%3").arg(host).arg(m_authRequest.port).arg(path));
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    VRLOG_INFO("Login request is {}", sanitized(logText));

    QNetworkAccessManager manager;
    manager.setProxy(loginProxy());
    VRLOG_INFO("Number of CA certificates before posting request: {}", Common::Net::defaultCaCertificateCount());

    QNetworkReply* reply = manager.post(request, compact(body));
    // The answer is taken as it arrives, within its bound.
    QByteArray answer;
    Common::BoundedReply bounded(reply, Common::kMaximumLoginAnswerBytes, &answer);
    {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QTimer cancelPoll;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&cancelPoll, &QTimer::timeout, &loop, [&loop] {
            if (loginCancelRequested())
                loop.quit();
        });
        timeout.start(kRequestTimeoutMs);
        cancelPoll.start(100);
        if (!reply->isFinished())
            loop.exec();
        if (!reply->isFinished()) {
            if (!timeout.isActive())
                VRLOG_INFO("QNetwork Request Has Timed Out After 60 seconds.");
            QObject::disconnect(reply, nullptr, &loop, nullptr);
            reply->abort();
        }
    }

    bounded.finish();
    if (bounded.bound().refused())
        VRLOG_ERROR("The login answer is larger than {} bytes ({}), the request fails", bounded.bound().limit(),
                    bounded.bound().reason());
    m_authResult.rawResponse = QString::fromUtf8(answer);
    VRLOG_INFO("Raw login response: {}", sanitized(answer));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString errorText = reply->errorString();
    reply->deleteLater();

    QJsonObject requestForReport = body;
    if (requestForReport.contains(QStringLiteral("password")))
        requestForReport.insert(QStringLiteral("password"), QStringLiteral("******"));

    const bool accepted = (status >= 200 && status <= 299) || status == 401 || status == 403;
    if (!accepted) {
        qWarning().noquote() << "Wrong HTTP response code" << status << QString::fromStdString(sanitized(answer))
                             << errorText;
        m_authResult.resultSuccess = false;
        fillDistressSignalData(QStringLiteral("HTTP Code: %1").arg(status).toUtf8(), host);
        return;
    }
    if (answer.trimmed().isEmpty()) {
        qWarning().noquote() << "Wrong login/register response data";
        m_authResult.resultSuccess = false;
        fillDistressSignalData(compact(requestForReport), host);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning().noquote() << "JSON parse error. Details:" << parseError.errorString()
                             << QString::fromStdString(sanitized(answer)) << errorText << url.toString();
        m_authResult.resultSuccess = false;
        fillDistressSignalData(compact(requestForReport), host);
        return;
    }

    QJsonObject answerCopy = document.object();
    if (answerCopy.contains(QStringLiteral("password")))
        answerCopy.insert(QStringLiteral("password"), QStringLiteral("******"));
    qDebug().noquote() << "LoginController: response" << QString::fromStdString(sanitized(compact(answerCopy)));

    if (!handleGlobalActions(answer, reRegister))
        handleRegisterAndLoginResponse(document.object(), reRegister);
}

void LoginController::fillDistressSignalData(const QByteArray& request, const QString& url)
{
    m_authResult.resultErrorString =
        QStringLiteral("The agent failed to perform a startup request after multiple attempts. Request URL: %1. "
                       "Request: %2")
            .arg(url, QString::fromUtf8(request));
    qWarning().noquote() << m_authResult.resultErrorString;
}

// ---- text forms ----------------------------------------------------------------

QString LoginController::retrySettingsText(const LoginRetrySettings& s)
{
    return joinPairs({
        {QStringLiteral("sleepMSecsBeforeRetryRequest"), QString::number(s.sleepMSecsBeforeRetryRequest)},
        {QStringLiteral("sleepMSecsBeforeExit"), QString::number(s.sleepMSecsBeforeExit)},
        {QStringLiteral("maxLoginRetryCount"), QString::number(s.maxLoginRetryCount)},
        {QStringLiteral("suspendIterationCount"), QString::number(s.suspendIterationCount)},
        {QStringLiteral("suspendIterationSeconds"), QString::number(s.suspendIterationSeconds)},
    });
}

QString LoginController::settingsDataText(const AgentSettingsData& d)
{
    const QString clientUid =
        d.nodeUid.isEmpty() ? QString::fromStdString(CommonUtils::obscureGuids(d.clientUid.toStdString())) : d.clientUid;
    return joinPairs({
        {QStringLiteral("host"), d.host},
        {QStringLiteral("port"), QString::number(d.port)},
        {QStringLiteral("basePath"), d.basePath},
        {QStringLiteral("nodeId"), d.nodeId},
        {QStringLiteral("nodeUid"), hidden(d.nodeUid)},
        {QStringLiteral("divisionUid"), d.divisionUid},
        {QStringLiteral("keySize"), QString::number(d.agentKey.size())},
        {QStringLiteral("locationId"), d.locationId},
        {QStringLiteral("version"), d.version},
        {QStringLiteral("clientUid"), clientUid},
        {QStringLiteral("machineId"), d.machineId},
        {QStringLiteral("newHost"), d.newHost},
        {QStringLiteral("sandboxName"), d.sandboxName},
        {QStringLiteral("hostOverride"), d.hostOverride},
        {QStringLiteral("overrideAgentType"), d.overrideAgentType},
        {QStringLiteral("tokenID"), d.tokenID.isEmpty() ? QString() : maskSecret(d.tokenID)},
    });
}

QString LoginController::sessionDataText(const CurrentSessionData& d)
{
    // The authentication id carries the session key in front of "@".
    QString authId = d.wampAuthId;
    const int at = authId.indexOf(QLatin1Char('@'));
    authId = at < 0 ? hidden(authId) : hidden(authId.left(at)) + authId.mid(at);
    return joinPairs({
        {QStringLiteral("sessionKey"), hidden(d.sessionKey)},
        {QStringLiteral("wampAuthId"), authId},
        {QStringLiteral("wampRealm"), d.wampRealm},
        {QStringLiteral("wampUrl"), d.wampUrl},
        {QStringLiteral("lastSuccessSubmitTime"), d.lastSuccessSubmitTime},
        {QStringLiteral("serverSubmitTime"), d.serverSubmitTime},
        {QStringLiteral("serverUtcNow"), QString::number(d.serverUtcNow)},
        {QStringLiteral("serverOffset"), QString::number(d.serverOffset)},
        {QStringLiteral("companyName"), d.companyName},
        {QStringLiteral("phone"), d.phone},
        {QStringLiteral("email"), d.email},
        {QStringLiteral("approvalStatus"), d.approvalStatus},
        {QStringLiteral("created"), QString::number(d.created)},
        {QStringLiteral("agentVersionFromServer"), d.agentVersionFromServer},
    });
}

QString LoginController::authResultText(const AgentAuthResult& r)
{
    return joinPairs({
        {QStringLiteral("handleStopDaemon"), flag(r.handleStopDaemon)},
        {QStringLiteral("handleUninstallAgent"), flag(r.handleUninstallAgent)},
        {QStringLiteral("handleReregisterAgentFull"), flag(r.handleReregisterAgentFull)},
        {QStringLiteral("handleReregisterAgentOnConflict"), flag(r.handleReregisterAgentOnConflict)},
        {QStringLiteral("handleStopProcess"), flag(r.handleStopProcess)},
        {QStringLiteral("handleUpdateAgent"), flag(r.handleUpdateAgent)},
        {QStringLiteral("bootFlagResetAll"), flag(r.bootFlagResetAll)},
        {QStringLiteral("bootFlagEnableDebug"), flag(r.bootFlagEnableDebug)},
        {QStringLiteral("bootFlagEnableCPUID"), flag(r.bootFlagEnableCPUID)},
        {QStringLiteral("feature_flags.vemra_3pp_disablement"), flag(r.featureFlagVemra3ppDisablement)},
        {QStringLiteral("feature_flags.winget_engine"), flag(r.featureFlagWingetEngine)},
        {QStringLiteral("feature_flags.software_activities_v2"), flag(r.featureFlagSoftwareActivitiesV2)},
        {QStringLiteral("feature_flags.systemd_timers_enabled"), flag(r.featureFlagSystemdTimersEnabled)},
        {QStringLiteral("resultErrorString"), r.resultErrorString},
        {QStringLiteral("resultSuccess"), flag(r.resultSuccess)},
        {QStringLiteral("settingsData"), settingsDataText(r.settingsData)},
        {QStringLiteral("sessionData"), sessionDataText(r.sessionData)},
    });
}

} // namespace Corvanta::QtPart
