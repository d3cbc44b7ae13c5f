#pragma once
// Secure chain tokens of the scripts the agent is running. A script runner
// registers its script's token before the script starts and unregisters it
// when the script has ended; the custom-fields socket accepts requests that
// only scripts may make when they carry a registered token that has not
// expired. Safe from any thread.

#include <QMap>
#include <QString>

#include <cstdint>

namespace Corvanta::Common {

// A token registered without a lifetime expires this many seconds after its
// registration; no token lives longer than the maximum.
inline constexpr std::int64_t SecureChainTokenLifetimeSeconds = 300;
inline constexpr std::int64_t SecureChainTokenMaxLifetimeSeconds = 24 * 3600;

// Removes the expired tokens, then records the token with its expiry time
// (seconds since the epoch, from the process clock). The lifetime is the
// script's time-out: the token stays valid while its script may run, until
// it is unregistered. 0 or less: the default lifetime; capped at the maximum.
void registerSecureChainToken(const QString& token, std::int64_t lifetimeSeconds = 0);
void unregisterSecureChainToken(const QString& token);
// A copy of the tokens and their expiry times.
QMap<QString, qint64> secureChainTokens();
// True when the token equals a registered token whose expiry time has not
// passed. Every registered token is compared in constant time, so the answer
// does not reveal how much of a token matched.
bool isValidSecureChainToken(const QString& token);

} // namespace Corvanta::Common
