#pragma once
// Small helpers of the enrolment and login code: masking of enrolment
// secrets, switch-like settings, and the proxy operations the login needs
// from the proxy settings.
//
// The proxy operations are replaceable (setLoginProxyOperations, for tests);
// by default they are the settings store's own.

#include <QString>
#include <QVariant>

#include <functional>

namespace Corvanta::QtPart {

// Keeps the first min(8, length / 2) characters and fills with "*" up to
// max(16, length) characters. Used for tokens and organisation ids.
QString maskSecret(const QString& text);

// A setting read as a switch: a bool, a non-zero number or "true".
bool settingIsTrue(const QVariant& value);

struct LoginProxyOperations {
    // Removes the configured proxy (type, port, user, host, the sealed proxy
    // passwords) and the agent key, as an uninstall or a foreign division
    // requires.
    std::function<void()> removeProxy;
    // Moves a pending proxy password under the division-bound key; false
    // when a store could not be written.
    std::function<bool()> cleanupPendingProxy;
};
// Installs operations; empty members keep the defaults.
void setLoginProxyOperations(LoginProxyOperations operations);
LoginProxyOperations loginProxyOperations();

} // namespace Corvanta::QtPart
