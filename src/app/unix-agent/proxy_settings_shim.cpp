#include "proxy_settings_shim.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"

#include <QMutexLocker>

#include "security/vemra_security.h"

namespace ProxySettingsShim {
namespace {

const char kPendingPassword[] = "PendingProxyAuthPassword";

VemraSecurity::Writer serverWriter(Settings* settings)
{
    return [settings](const std::string& key, const std::string& value) {
        const QString k = QString::fromStdString(key);
        const QString v = QString::fromStdString(value);
        return settings->set(SettingsType::Server, k, v) && settings->get(SettingsType::Server, k).toString() == v;
    };
}

VemraSecurity::Reader serverReader(Settings* settings)
{
    return [settings](const std::string& key, std::string& value) {
        const QString k = QString::fromStdString(key);
        if (!settings->contains(SettingsType::Server, k))
            return false;
        value = settings->get(SettingsType::Server, k).toString().toStdString();
        return true;
    };
}

VemraSecurity::Remover serverRemover(Settings* settings)
{
    return [settings](const std::string& key) { settings->remove(SettingsType::Server, QString::fromStdString(key)); };
}

} // namespace

void setProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                    const QString& password)
{
    Settings* settings = Settings::instance();
    QMutexLocker lock(&settings->proxyMutex());
    if (!type.isEmpty())
        settings->set(SettingsType::Server, QStringLiteral("ProxyType"), type);
    if (!host.isEmpty())
        settings->set(SettingsType::Server, QStringLiteral("ProxyHost"), host);
    if (!port.isEmpty()) {
        bool number = false;
        const int value = port.toInt(&number);
        settings->set(SettingsType::Server, QStringLiteral("ProxyPort"), number ? value : 0);
    }
    if (!user.isEmpty())
        settings->set(SettingsType::Server, QStringLiteral("ProxyAuthName"), user);
    if (!password.isEmpty() && !VemraSecurity::writeForApp(kPendingProxyKeyPart, kPendingPassword,
                                                           password.toStdString(), false, serverWriter(settings)))
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_WRITE_SETTINGS_FAILURE",
                            "Failed to write for key ProxyAuthPassword");
}

void setPendingProxyRemoval()
{
    Settings::instance()->set(SettingsType::Server, QStringLiteral("PendingProxyRemoval"), QStringLiteral("1"));
}

QString pendingProxyPassword()
{
    Settings* settings = Settings::instance();
    std::string value;
    if (!VemraSecurity::readForApp(kPendingProxyKeyPart, kPendingPassword, value, serverReader(settings),
                                   serverWriter(settings), serverRemover(settings)))
        return QString();
    return QString::fromStdString(value);
}

void removeProxy(bool alsoAgentKey)
{
    Settings* settings = Settings::instance();
    QMutexLocker lock(&settings->proxyMutex());
    settings->remove(SettingsType::Server, QStringLiteral("ProxyType"));
    settings->remove(SettingsType::Server, QStringLiteral("ProxyPort"));
    settings->remove(SettingsType::Server, QStringLiteral("ProxyAuthName"));
    settings->removeSecure(SettingsType::Server, QStringLiteral("ProxyAuthPassword"), false);
    VemraSecurity::removeForApp(kPendingProxyKeyPart, kPendingPassword, serverRemover(settings));
    settings->remove(SettingsType::Server, QStringLiteral("ProxyHost"));
    if (alsoAgentKey)
        settings->removeSecure(SettingsType::Agent, QStringLiteral("AgentKey"), true);
    VRLOG_INFO("Proxy removal completed.");
}

} // namespace ProxySettingsShim
