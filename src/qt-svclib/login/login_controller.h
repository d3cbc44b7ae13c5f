#pragma once
// Registration and login of the agent with its management server, once per
// start of the service, before any worker exists.
//
// The daemon's start:
//   bool invalidToken = false;
//   LoginController::readInstallationToken(invalidToken); // early; uninstall when true and no arguments
//   AgentAuthRequest request = LoginController::loadAuthRequest();
//   AgentAuthResult result = LoginController().exec(request);
//   ... act on the outcome flags; with a session key and no stop:
//   LoginController::saveAuthResult(result);
// and its SIGTERM/SIGINT handler calls requestLoginCancel() (login_wait.h),
// which ends every wait, retry and lookup of this class promptly.
//
// One attempt is one POST of a JSON body to "<base>agent/login" or
// "<base>agent/register" through a network access manager of the calling
// thread; the controller runs local event loops while it waits.

#include "qt-svclib/login/login_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace Corvanta::QtPart {

class LoginController {
public:
    using AgentSettingsData = QtPart::AgentSettingsData;
    using LoginRetrySettings = QtPart::LoginRetrySettings;
    using AgentAuthRequest = QtPart::AgentAuthRequest;
    using CurrentSessionData = QtPart::CurrentSessionData;
    using AgentAuthResult = QtPart::AgentAuthResult;

    // Adds the agent's CA bundle (and a configured development CA, server
    // setting "ExtraCaFile") to the default TLS configuration.
    LoginController();

    // The whole login: unit-file and ownership repair, then up to
    // maxLoginRetryCount attempts with their waits. Blocks the calling thread
    // (serving its events) until it returns.
    AgentAuthResult exec(const AgentAuthRequest& request);

    // ---- persistence --------------------------------------------------------
    static AgentAuthRequest loadAuthRequest();
    // Writes a successful result into the stores; true when every store was
    // written and synchronised. Updates the result in place (server change).
    static bool saveAuthResult(AgentAuthResult& result);
    // Clears the saved identity for a server-demanded re-registration.
    static void prepareReregistration();
    static void loadInstallerInfo(AgentAuthRequest& request);

    // ---- text forms for the log (secrets masked) ------------------------------
    static QString retrySettingsText(const LoginRetrySettings& settings);
    static QString settingsDataText(const AgentSettingsData& data);
    static QString sessionDataText(const CurrentSessionData& data);
    static QString authResultText(const AgentAuthResult& result);

    // ---- installation token -------------------------------------------------
    // Applies an installation token (server "TokenID" or the hand-over file)
    // to the server settings "ClientUID", "Host" and "Port". Sets invalidToken
    // only when the lookup service answered 400 or 404.
    static void readInstallationToken(bool& invalidToken);
    // One lookup of the server's public host name; httpStatus is the first
    // endpoint's HTTP status (0 without a reply).
    static bool queryServerHost(const QString& clientUid, QString& host, std::int64_t& httpStatus);
    // TLS and proxy options of a lookup on a libcurl easy handle (CURL*):
    // the program folder's CA bundle and, when the server setting
    // "ExtraCaFile" names one, that CA file beside it.
    static void setCurlCaBundle(void* curl);
    static void setCurlProxy(void* curl);
    // The hand-over file's content, when it is a regular file owned by root
    // and writable by nobody else; the file is deleted once read.
    static bool readTokenHandOverFile(QString& content);
    static void pickClientUid(const QStringList& parts, bool testInstallation, QString& clientUid);

    // ---- one attempt and its parts --------------------------------------------
    void loginOrRegisterOnServer(bool reRegister);
    void fillDistressSignalData(const QByteArray& request, const QString& url);

    QJsonObject constructRequestJson(QString& path, bool reRegister, bool& emptyMachineId);
    QString generateMachineId(bool conflict);
    static void readHostNames(QString& dnsName, QString& systemName);
    static void addNodeRoleAndChassis(QJsonObject& body);

    bool handleGlobalActions(const QByteArray& body, bool reRegister);
    void handleRegisterAndLoginResponse(const QJsonObject& answer, bool reRegister);
    void populateAgentModeInfo(const QJsonObject& agent, CurrentSessionData& session);
    void getFeatureProperties(const QString& name, const QJsonObject& properties, CurrentSessionData& session);

    static void UpdateServiceUnitFile();
    static void ensureProgramFilesOwnership();

    // The controller's working copies (for tests and the daemon's log).
    AgentAuthRequest& authRequest() { return m_authRequest; }
    AgentAuthResult& authResult() { return m_authResult; }

private:
    AgentAuthRequest m_authRequest;
    AgentAuthResult m_authResult;
};

} // namespace Corvanta::QtPart
