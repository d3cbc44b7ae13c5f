#include "qt-svclib/login/login_support.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"

#include <algorithm>
#include <mutex>

namespace Corvanta::QtPart {

QString maskSecret(const QString& text)
{
    const int keep = std::min(8, static_cast<int>(text.size() / 2));
    const int total = std::max(16, static_cast<int>(text.size()));
    return text.left(keep) + QString(total - keep, QLatin1Char('*'));
}

bool settingIsTrue(const QVariant& value)
{
    if (value.userType() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const long long number = text.toLongLong(&ok);
    return ok && number != 0;
}

namespace {

void defaultRemoveProxy()
{
    Settings* s = Settings::instance();
    for (const char* key : {"ProxyType", "ProxyPort", "ProxyAuthName"})
        s->remove(SettingsType::Server, QString::fromLatin1(key));
    for (const char* key : {"ProxyAuthPassword", "PendingProxyAuthPassword"}) {
        s->removeSecure(SettingsType::Server, QString::fromLatin1(key), false);
        s->remove(SettingsType::Server, QString::fromLatin1(key));
    }
    s->remove(SettingsType::Server, QStringLiteral("ProxyHost"));
    s->removeSecure(SettingsType::Agent, QStringLiteral("AgentKey"), true);
    VRLOG_INFO("Proxy removal completed.");
}

bool defaultCleanupPendingProxy()
{
    Settings* s = Settings::instance();
    // The pending password is sealed with its own key name in the place of
    // the division, so the console can write it before the node has one.
    QString pending;
    s->getSecure(QStringLiteral("PendingProxyAuthPassword"), SettingsType::Server,
                 QStringLiteral("PendingProxyAuthPassword"), false, pending);
    if (!pending.isEmpty()) {
        VRLOG_INFO("Pending proxy found.");
        if (!s->setSecure(SettingsType::Server, QStringLiteral("ProxyAuthPassword"), pending, false))
            return false;
    }
    if (s->hasSecure(SettingsType::Server, QStringLiteral("ProxyAuthPassword"), false)) {
        VRLOG_INFO("Proxy clean up executed.");
        s->remove(SettingsType::Server, QStringLiteral("ProxyAuthPassword"));
        s->removeSecure(SettingsType::Server, QStringLiteral("PendingProxyAuthPassword"), false);
    }
    return s->sync();
}

std::mutex g_proxyMutex;
LoginProxyOperations g_proxyOperations;

} // namespace

void setLoginProxyOperations(LoginProxyOperations operations)
{
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    g_proxyOperations = std::move(operations);
}

LoginProxyOperations loginProxyOperations()
{
    LoginProxyOperations ops;
    {
        std::lock_guard<std::mutex> lock(g_proxyMutex);
        ops = g_proxyOperations;
    }
    if (!ops.removeProxy)
        ops.removeProxy = defaultRemoveProxy;
    if (!ops.cleanupPendingProxy)
        ops.cleanupPendingProxy = defaultCleanupPendingProxy;
    return ops;
}

} // namespace Corvanta::QtPart
