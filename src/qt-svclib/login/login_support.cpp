#include "qt-svclib/login/login_support.h"

#include "agent-common/settings/settings.h"
#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QByteArray>
#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <mutex>

namespace Corvanta::QtPart {

QString maskSecret(const QString& text)
{
    const int keep = std::min(8, static_cast<int>(text.size() / 2));
    const int total = std::max(16, static_cast<int>(text.size()));
    return text.left(keep) + QString(total - keep, QLatin1Char('*'));
}

bool ignoreVersionMismatch()
{
    bool ok = false;
    const int value = qgetenv("IGNORE_VERSION_MISMATCH").trimmed().toInt(&ok, 10);
    if (ok && value == 1) {
        VRLOG_INFO("Enviornment variable to ignore version mismatch is set!");
        return true;
    }
    return false;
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

// SMBIOS chassis types 1..36 as dmidecode names them.
const char* const kChassisNames[] = {
    "Other", "Unknown", "Desktop", "Low Profile Desktop", "Pizza Box", "Mini Tower", "Tower", "Portable", "Laptop",
    "Notebook", "Hand Held", "Docking Station", "All In One", "Sub Notebook", "Space-saving", "Lunch Box",
    "Main Server Chassis", "Expansion Chassis", "Sub Chassis", "Bus Expansion Chassis", "Peripheral Chassis",
    "RAID Chassis", "Rack Mount Chassis", "Sealed-case PC", "Multi-system", "CompactPCI", "AdvancedTCA", "Blade",
    "Blade Enclosing", "Tablet", "Convertible", "Detachable", "IoT Gateway", "Embedded PC", "Mini PC", "Stick PC",
};

} // namespace

QString chassisType()
{
    bool failed = false;
    const QByteArray out = Utils::runCommand(QStringLiteral("dmidecode"), {QStringLiteral("-s"), QStringLiteral("chassis-type")},
                                             60000, nullptr, false, &failed);
    if (!failed) {
        for (const QByteArray& line : out.split('\n')) {
            const QByteArray value = line.trimmed();
            if (!value.isEmpty() && !value.startsWith('#'))
                return QString::fromUtf8(value);
        }
    }
    const auto text = Common::HostFiles::read("/sys/class/dmi/id/chassis_type", 64);
    if (!text)
        return QString();
    bool ok = false;
    // The low seven bits are the type; the high bit is the chassis lock.
    const int number = QString::fromStdString(*text).trimmed().toInt(&ok) & 0x7f;
    if (!ok || number < 1 || number > static_cast<int>(std::size(kChassisNames)))
        return QStringLiteral("Unknown");
    return QString::fromLatin1(kChassisNames[number - 1]);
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
