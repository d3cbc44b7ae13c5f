// The scrambled block format of stored credential values.

#include "agentlib/persistence/local_crypto.h"
#include "agentlib/persistence/persistent_exception.h"
#include "credential_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using Corvanta::AgentLib::Persistence::persistent_exception;
using Corvanta::AgentLib::Persistence::Crypto::Local::LocalCrypto;
using Corvanta::AgentLib::Persistence::Types::blob_t;
using Corvanta::Test::testPassPhrase;
using ::testing::HasSubstr;

namespace {

std::string textOfLength(std::size_t n)
{
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
        t += static_cast<char>('a' + i % 26);
    return t;
}

} // namespace

TEST(LocalCrypto, BlockLengthFollowsWholeKeyLengthsAndRoundTrips)
{
    const LocalCrypto crypto(testPassPhrase());
    const struct {
        std::size_t textLength;
        std::size_t blockLength;
    } cases[] = {{1, 203}, {3, 203}, {202, 203}, {203, 405}, {404, 405}, {405, 607}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.textLength);
        const std::string text = textOfLength(c.textLength);
        const blob_t block = crypto.encrypt(text);
        EXPECT_EQ(block.size(), c.blockLength);
        EXPECT_EQ(crypto.decrypt(block), text);
    }
}

TEST(LocalCrypto, BlockIsKeyXorWithTrailingCheckByte)
{
    const std::string key = testPassPhrase();
    const LocalCrypto crypto(key);
    const std::string text = "secret";
    const blob_t block = crypto.encrypt(text);
    const std::uint8_t check = block.back();
    for (std::size_t i = 0; i + 1 < block.size(); ++i) {
        const std::uint8_t plain = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
        ASSERT_EQ(block[i], static_cast<std::uint8_t>(plain ^ static_cast<std::uint8_t>(key[i]) ^ check)) << i;
    }
    // The text does not appear in the block.
    EXPECT_EQ(std::string(block.begin(), block.end()).find(text), std::string::npos);
}

TEST(LocalCrypto, DamageChangesOnlyWhatTheFormatSays)
{
    const LocalCrypto crypto(testPassPhrase());
    const std::string text = "abcdefgh";
    blob_t block = crypto.encrypt(text);
    blob_t one = block;
    one[3] ^= 0x01;
    std::string expected = text;
    expected[3] = static_cast<char>(expected[3] ^ 0x01);
    EXPECT_EQ(crypto.decrypt(one), expected);

    blob_t last = block;
    last.back() ^= 0x10;
    // Every byte changes, the zero padding too (so it is no longer cut off).
    const std::string damaged = crypto.decrypt(last);
    ASSERT_EQ(damaged.size(), 202u);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const char plain = i < text.size() ? text[i] : '\0';
        ASSERT_EQ(damaged[i], static_cast<char>(plain ^ 0x10)) << i;
    }
}

TEST(LocalCrypto, EdgeInputs)
{
    const LocalCrypto crypto(testPassPhrase());
    // Empty text is refused before any byte is touched.
    try {
        crypto.encrypt("");
        FAIL() << "empty text accepted";
    } catch (const persistent_exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("expected true !text.empty()"));
    }
    // Blocks not longer than the key decrypt to nothing.
    EXPECT_EQ(crypto.decrypt(blob_t(202, 0x55)), "");
    EXPECT_EQ(crypto.decrypt(blob_t()), "");
    // Trailing zero bytes go; an all-zero text keeps one.
    EXPECT_EQ(crypto.decrypt(crypto.encrypt(std::string("abc\0\0", 5))), "abc");
    EXPECT_EQ(crypto.decrypt(crypto.encrypt(std::string(5, '\0'))), std::string(1, '\0'));
    // Another pass phrase does not read the block back.
    const LocalCrypto other(testPassPhrase(2));
    EXPECT_NE(other.decrypt(crypto.encrypt("password")), "password");
}

TEST(LocalCrypto, XorWithKeyChecksLengthsAndEmptyKeyIsRefused)
{
    blob_t d = {1, 2, 3, 4};
    LocalCrypto::xorWithKey(std::string("\x01\x01\x01", 3), d);
    EXPECT_EQ(d, (blob_t{0, 3, 2, 4}));
    blob_t tooLong(5, 0);
    EXPECT_THROW(LocalCrypto::xorWithKey("abc", tooLong), persistent_exception);
    blob_t empty;
    EXPECT_THROW(LocalCrypto::xorWithKey("abc", empty), persistent_exception);
    EXPECT_THROW(LocalCrypto(""), persistent_exception);
}
