#include "qt-svclib/services/secure_chain_tokens.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Corvanta::Common;
using std::chrono::seconds;

namespace {

class SecureChainTokensTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& token : secureChainTokens().keys())
            unregisterSecureChainToken(token);
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scoped{clock};
};

TEST_F(SecureChainTokensTest, EmptyBeforeAnyRegistration)
{
    EXPECT_TRUE(secureChainTokens().isEmpty());
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("anything")));
    EXPECT_FALSE(isValidSecureChainToken(QString()));
}

TEST_F(SecureChainTokensTest, TokenIsValidUntilItExpiresOrIsUnregistered)
{
    const qint64 now = std::chrono::duration_cast<seconds>(clock->now().time_since_epoch()).count();
    registerSecureChainToken(QStringLiteral("tok-A"));
    EXPECT_EQ(secureChainTokens().value(QStringLiteral("tok-A")), now + 300);
    EXPECT_TRUE(isValidSecureChainToken(QStringLiteral("tok-A")));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-a")));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-")));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-AB")));

    clock->advance(seconds(300));
    EXPECT_TRUE(isValidSecureChainToken(QStringLiteral("tok-A")));
    clock->advance(seconds(1));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-A"))); // expired, though still registered

    registerSecureChainToken(QStringLiteral("tok-B")); // purges the expired entry first
    EXPECT_EQ(secureChainTokens().keys(), QStringList{QStringLiteral("tok-B")});
    unregisterSecureChainToken(QStringLiteral("tok-B"));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-B")));
}

} // namespace
