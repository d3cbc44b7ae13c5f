// The proxy members of the settings store: the proxy keys of the server
// store, the sealed proxy passwords, and the console's set/remove flow.

#include "agent-common/settings/settings.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/proxy_data_handler.h"
#include "common/security/vemra_security.h"

#include <QDebug>
#include <QMutexLocker>
#include <QNetworkProxy>

using Corvanta::Common::ProxyData;
using Corvanta::Common::ProxyDataHandler;

namespace {

const QString kProxyHost = QStringLiteral("ProxyHost");
const QString kProxyPort = QStringLiteral("ProxyPort");
const QString kProxyType = QStringLiteral("ProxyType");
const QString kProxyAuthName = QStringLiteral("ProxyAuthName");
const QString kProxyTunnel = QStringLiteral("ProxyTunnel");
const QString kProxyPassword = QStringLiteral("ProxyAuthPassword");
const QString kPendingPassword = QStringLiteral("PendingProxyAuthPassword");
const QString kPendingRemoval = QStringLiteral("PendingProxyRemoval");

// The first key part of the pending password. The console writes it before
// the machine knows its division, so a constant shared by writer and reader
// takes the division's place.
const std::string kPendingKeyPart = "PendingProxyAuthPassword";

void removePendingPassword(Settings* settings)
{
    VemraSecurity::removeForApp(kPendingKeyPart, kPendingPassword.toStdString(), [settings](const std::string& key) {
        settings->remove(SettingsType::Server, QString::fromStdString(key));
    });
}

// A TCP port from a setting: 1..65535, else `fallback`.
quint16 portFrom(const QVariant& value, quint16 fallback)
{
    bool ok = false;
    const int port = value.toString().trimmed().toInt(&ok, 10);
    return ok && port > 0 && port <= 65535 ? static_cast<quint16>(port) : fallback;
}

} // namespace

void Settings::loadProxySettings()
{
    QMutexLocker lock(&proxyMutex_);
    ProxyDataHandler* handler = ProxyDataHandler::instance();
    if (!proxyReloadHooked) {
        proxyReloadHooked = true;
        handler->setReload([] { Settings::instance()->loadProxySettings(); }, false);
    }

    handlePendingProxyRemoval();
    handler->setServerUrl(get(SettingsType::Memory, QStringLiteral("Host")).toString(),
                          portFrom(get(SettingsType::Server, QStringLiteral("Port"), 443), 443));

    const QString host = get(SettingsType::Server, kProxyHost).toString();
    if (!host.isEmpty()) {
        // A port that is not a usable TCP port counts as none.
        const quint16 port = portFrom(get(SettingsType::Server, kProxyPort, 0), 0);
        if (port == 0) {
            handler->clearProxy(ProxyData::Classic);
            return;
        }
        const int tunnel = get(SettingsType::Server, kProxyTunnel, 0).toInt();
        const QString user = get(SettingsType::Server, kProxyAuthName).toString();
        QString password;
        if (!user.isEmpty()) {
            getSecure(QString::fromStdString(kPendingKeyPart), SettingsType::Server, kPendingPassword, false, password);
            if (password.isEmpty())
                readSecure(SettingsType::Server, kProxyPassword, false, password);
        }
        const QString type = get(SettingsType::Server, kProxyType, QStringLiteral("http")).toString();
        handler->setClassicProxy(ProxyData::Classic, host.toStdString(), port, user.toStdString(),
                                 password.toStdString(), type.toStdString(), tunnel);
        return;
    }

    if (get(SettingsType::Server, QStringLiteral("ProxyAutoDiscovery"), false).toBool()) {
        const Corvanta::Common::ProxyDetection detection = Corvanta::Common::proxyDetection();
        QNetworkProxy found;
        if (detection.systemProxy && detection.systemProxy(found))
            handler->setAutoProxy(ProxyData(found, ProxyData::Auto));
        else
            handler->clearProxy(ProxyData::Auto);
        if (get(SettingsType::Server, QStringLiteral("UserProxyAutoDiscovery"), false).toBool()) {
            QList<QNetworkProxy> userProxies;
            if (detection.userProxies && detection.userProxies(userProxies))
                handler->setUserProxy(userProxies);
        }
        return;
    }

    if (handler->configuredProxy().mode == ProxyData::Auto)
        handler->clearProxy(ProxyData::Classic);
}

QNetworkProxy Settings::getProxyData()
{
    bool load = false;
    {
        QMutexLocker lock(&proxyMutex_);
        load = !proxyReloadHooked;
    }
    if (load)
        loadProxySettings();
    return ProxyDataHandler::instance()->currentProxy().toNetworkProxy(false);
}

void Settings::getProxyConfig(QString& host, unsigned& port, QString& user, QString& password)
{
    const QNetworkProxy proxy = getProxyData();
    host = proxy.hostName();
    port = proxy.port();
    user = proxy.user();
    password = proxy.password();
}

void Settings::setProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                              const QString& password)
{
    {
        QMutexLocker lock(&proxyMutex_);
        if (!type.isEmpty())
            set(SettingsType::Server, kProxyType, type);
        if (!host.isEmpty())
            set(SettingsType::Server, kProxyHost, host);
        if (!port.isEmpty()) {
            bool ok = false;
            const int number = port.trimmed().toInt(&ok, 10);
            set(SettingsType::Server, kProxyPort, ok ? number : 0);
        }
        if (!user.isEmpty())
            set(SettingsType::Server, kProxyAuthName, user);
        if (!password.isEmpty()) {
            const VemraSecurity::Writer writer = [this](const std::string& key, const std::string& value) {
                return writeAndVerify(SettingsType::Server, key, value);
            };
            if (!VemraSecurity::writeForApp(kPendingKeyPart, kPendingPassword.toStdString(), password.toStdString(),
                                            true, writer))
                VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_WRITE_SETTINGS_FAILURE",
                                    "Failed to write for key ProxyAuthPassword");
        }
    }
    // Outside the proxy lock: a reload already running on the handler's pool
    // takes that lock through its reload function.
    ProxyDataHandler::instance()->reload();
}

void Settings::setPendingProxyRemoval()
{
    QMutexLocker lock(&proxyMutex_);
    set(SettingsType::Server, kPendingRemoval, QStringLiteral("1"));
}

void Settings::handlePendingProxyRemoval()
{
    QMutexLocker lock(&proxyMutex_);
    if (get(SettingsType::Server, kPendingRemoval).toString() != QLatin1String("1"))
        return;
    qInfo() << "Pending proxy removal detected -> Attempting removal.";
    removeProxy(false);
    remove(SettingsType::Server, kPendingRemoval);
}

void Settings::removeProxy(bool alsoAgentKey)
{
    {
        QMutexLocker lock(&proxyMutex_);
        remove(SettingsType::Server, kProxyType);
        remove(SettingsType::Server, kProxyPort);
        remove(SettingsType::Server, kProxyAuthName);
        removeSecure(SettingsType::Server, kProxyPassword, false);
        removePendingPassword(this);
        remove(SettingsType::Server, kProxyHost);
        if (alsoAgentKey)
            removeSecure(SettingsType::Agent, QStringLiteral("AgentKey"), true);
        qInfo() << "Proxy removal completed.";
    }
    ProxyDataHandler::instance()->clearProxy(ProxyData::Classic);
}

void Settings::cleanupPendingProxy()
{
    if (getProxyData().type() == QNetworkProxy::NoProxy)
        return;
    {
        QMutexLocker lock(&proxyMutex_);
        QString pending;
        getSecure(QString::fromStdString(kPendingKeyPart), SettingsType::Server, kPendingPassword, false, pending);
        if (!pending.isEmpty()) {
            qInfo() << "Pending proxy found.";
            setSecure(SettingsType::Server, kProxyPassword, pending, false);
        }
        if (hasSecure(SettingsType::Server, kProxyPassword, false)) {
            qInfo() << "Proxy clean up executed.";
            remove(SettingsType::Server, kProxyPassword);
            removePendingPassword(this);
        }
    }
    // Queued: the caller (the login) does not wait for the access tests.
    ProxyDataHandler::instance()->threadedReload();
}
