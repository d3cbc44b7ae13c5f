#include "qt-svclib/services/secure_chain_tokens.h"

#include "base/clock.h"

#include <QByteArray>
#include <QReadWriteLock>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

namespace Corvanta::Common {

namespace {

QMap<QString, qint64> g_secureChainTokens;
QReadWriteLock g_secureChainTokensLock;

qint64 nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch()).count();
}

} // namespace

void registerSecureChainToken(const QString& token, std::int64_t lifetimeSeconds)
{
    if (lifetimeSeconds <= 0)
        lifetimeSeconds = SecureChainTokenLifetimeSeconds;
    lifetimeSeconds = std::min(lifetimeSeconds, SecureChainTokenMaxLifetimeSeconds);
    const qint64 now = nowSeconds();
    QWriteLocker lock(&g_secureChainTokensLock);
    for (auto it = g_secureChainTokens.begin(); it != g_secureChainTokens.end();) {
        if (it.value() < now)
            it = g_secureChainTokens.erase(it);
        else
            ++it;
    }
    g_secureChainTokens.insert(token, now + lifetimeSeconds);
}

void unregisterSecureChainToken(const QString& token)
{
    QWriteLocker lock(&g_secureChainTokensLock);
    g_secureChainTokens.remove(token);
}

QMap<QString, qint64> secureChainTokens()
{
    QReadLocker lock(&g_secureChainTokensLock);
    return g_secureChainTokens;
}

bool isValidSecureChainToken(const QString& token)
{
    if (token.isEmpty())
        return false;
    const QByteArray candidate = token.toUtf8();
    const qint64 now = nowSeconds();
    const QMap<QString, qint64> tokens = secureChainTokens();
    bool valid = false;
    for (auto it = tokens.cbegin(); it != tokens.cend(); ++it) {
        const QByteArray known = it.key().toUtf8();
        const bool equal = known.size() == candidate.size()
                           && CRYPTO_memcmp(known.constData(), candidate.constData(),
                                            static_cast<std::size_t>(candidate.size())) == 0;
        valid |= equal && it.value() >= now;
    }
    return valid;
}

} // namespace Corvanta::Common
