#include "qt-svclib/workers/wamp/wamp_session_inputs.h"

#include "agent-common/settings/settings.h"

namespace Corvanta::WAMP {
namespace {

std::string text(const Settings& settings, SettingsType type, const char* key)
{
    return settings.get(type, QString::fromLatin1(key)).toString().toStdString();
}

} // namespace

WampSessionInputs SettingsWampSessionStore::load()
{
    WampSessionInputs in;
    const Settings* settings = Settings::instance();
    if (!settings)
        return in;
    in.nodeUid = text(*settings, SettingsType::Server, "NodeUid");
    in.url = text(*settings, SettingsType::Memory, "WAMPUrl");
    in.realm = text(*settings, SettingsType::Memory, "WAMPRealm");
    in.authId = text(*settings, SettingsType::Memory, "WAMPAuthId");
    in.sessionKey = text(*settings, SettingsType::Memory, "WAMPSessionKey");
    return in;
}

void SettingsWampSessionStore::storeConnect(const std::string& url, const std::string& realm)
{
    Settings* settings = Settings::instance();
    if (!settings)
        return;
    settings->set(SettingsType::Memory, QStringLiteral("WAMPUrl"), QString::fromStdString(url));
    settings->set(SettingsType::Memory, QStringLiteral("WAMPRealm"), QString::fromStdString(realm));
}

} // namespace Corvanta::WAMP
