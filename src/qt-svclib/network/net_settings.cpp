#include "qt-svclib/network/net_settings.h"

#include "agent-common/settings/settings.h"

namespace Corvanta::Common::Net {

namespace {

std::mutex g_mutex;

std::shared_ptr<INetSettings>& slot()
{
    static std::shared_ptr<INetSettings> settings = std::make_shared<SettingsNetSettings>();
    return settings;
}

SettingsType settingsType(NetStore store)
{
    switch (store) {
    case NetStore::Agent:
        return SettingsType::Agent;
    case NetStore::Server:
        return SettingsType::Server;
    case NetStore::Memory:
        break;
    }
    return SettingsType::Memory;
}

} // namespace

QString SettingsNetSettings::value(NetStore store, const QString& key, const QString& def) const
{
    Settings* settings = Settings::instance();
    const SettingsType type = settingsType(store);
    // The in-memory store answers an absent key with an empty text.
    if (type == SettingsType::Memory && !settings->contains(type, key))
        return def;
    return settings->get(type, key, def).toString();
}

void SettingsNetSettings::setValue(NetStore store, const QString& key, const QString& value)
{
    Settings::instance()->set(settingsType(store), key, value);
}

QString SettingsNetSettings::host() const
{
    return Settings::instance()->getHost(QStringLiteral("Host"));
}

bool SettingsNetSettings::lockAvailable()
{
    return Settings::instance()->lockAvailable();
}

QString InMemoryNetSettings::value(NetStore store, const QString& key, const QString& def) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values_.find({static_cast<int>(store), key});
    return it == values_.end() ? def : it->second;
}

void InMemoryNetSettings::setValue(NetStore store, const QString& key, const QString& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{static_cast<int>(store), key}] = value;
}

QString InMemoryNetSettings::host() const
{
    QString host = value(NetStore::Memory, QStringLiteral("Host"));
    if (host.isEmpty())
        host = value(NetStore::Server, QStringLiteral("AgentHostOverride"));
    if (host.isEmpty())
        host = value(NetStore::Server, QStringLiteral("Host"));
    host = host.trimmed();
    if (host.isEmpty())
        return host;
    if (!host.contains(QStringLiteral("://"))) {
        QString proto = value(NetStore::Server, QStringLiteral("DefaultHTTPProto"));
        if (proto.isEmpty())
            proto = QStringLiteral("https://");
        host.prepend(proto);
    }
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

bool InMemoryNetSettings::lockAvailable()
{
    if (!mutex_.try_lock())
        return false;
    mutex_.unlock();
    return true;
}

std::shared_ptr<INetSettings> sharedNetSettings()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot();
}

INetSettings& netSettings()
{
    // The installed object stays alive while it is installed; scopes that
    // replace it restore the previous one before releasing theirs.
    return *sharedNetSettings();
}

void setNetSettings(std::shared_ptr<INetSettings> settings)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    slot() = settings ? std::move(settings) : std::make_shared<SettingsNetSettings>();
}

int serverPort()
{
    bool ok = false;
    const int port = netSettings().value(NetStore::Server, QStringLiteral("Port")).trimmed().toInt(&ok);
    return ok && port > 0 && port < 65536 ? port : 443;
}

QString serverBaseUrl()
{
    return QStringLiteral("%1:%2").arg(netSettings().host()).arg(serverPort());
}

QString nodeId()
{
    return netSettings().value(NetStore::Agent, QStringLiteral("NodeId"));
}

ScopedNetSettings::ScopedNetSettings(std::shared_ptr<INetSettings> settings) : previous_(sharedNetSettings())
{
    setNetSettings(std::move(settings));
}

ScopedNetSettings::~ScopedNetSettings()
{
    setNetSettings(previous_);
}

} // namespace Corvanta::Common::Net
