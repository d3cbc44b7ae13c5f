#pragma once
// Stand-in for the settings store's proxy operations (setProxyConfig,
// setPendingProxyRemoval, removeProxy) until the store carries them: the same
// keys of the server store, the password only sealed. When the store has
// them, proxy_console.cpp calls them directly and this unit goes away.

#include <QString>

namespace ProxySettingsShim {

// The fixed first key part under which the console seals the pending proxy
// password: the console runs before the agent knows its division.
inline constexpr char kPendingProxyKeyPart[] = "PendingProxyConsole";

// Non-empty values only: "ProxyType", "ProxyHost", "ProxyPort" (whole
// number, 0 when none), "ProxyAuthName"; the password sealed as
// "PendingProxyAuthPassword".
void setProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                    const QString& password);
// "PendingProxyRemoval" = "1".
void setPendingProxyRemoval();
// The sealed pending password, empty when none.
QString pendingProxyPassword();
void removeProxy(bool alsoAgentKey);

} // namespace ProxySettingsShim
