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

// The settings store's own proxy operations (they hold its proxy lock).
void defaultRemoveProxy() { Settings::instance()->removeProxy(true); }

bool defaultCleanupPendingProxy()
{
    Settings* s = Settings::instance();
    s->cleanupPendingProxy();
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
