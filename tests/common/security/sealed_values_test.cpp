// Sealed values: known answers computed independently (python3-cryptography's
// AES-GCM with the same EVP_BytesToKey derivation), tamper detection, and the
// absent / plain / sealed state machine of the secure value store.

#include "common/security/aes_gcm.h"
#include "common/security/vemra_security.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <map>

using namespace Corvanta::Common::Security;

namespace {

struct Vector {
    std::string plaintext, pass, salt, sealed;
};

const Vector kVectors[] = {
    {"abc", "node-1234-5678", "division-uid-0001", "XirJuKbLKdOjQJt8LRpGiQI/Ug=="},
    {"P@ssw0rd with spaces", "application-secret", "PendingProxyAuthPassword",
     "i+iwoGlUtPd/X4QJBXpFPECW9AKBzEvYg52yO0Oli1klulOg"},
    {std::string(100, 'x'), "n", "12345678",
     "Lwuqx7EN18x6aqpV94uuP5x/nN0p4mRhVQFUeIemlrf5qgt1axsZi85oJddB3/Ll3+j0FU2ojSOVRz1MAyCOB0RnGXIJ2EPiWcEyUkexmNY0P97RZ8YUJKAeJGOUzDlzf2U7MAsHpNLL0bo3CD4BEyJ29HY="},
};

TEST(SealedValues, KnownAnswersBothWays)
{
    for (const auto& v : kVectors) {
        std::string sealed;
        ASSERT_TRUE(encryptToBase64(v.plaintext, v.pass, v.salt, sealed));
        EXPECT_EQ(sealed, v.sealed) << v.plaintext;
        std::string opened;
        ASSERT_TRUE(decryptFromBase64(v.sealed, v.pass, v.salt, opened));
        EXPECT_EQ(opened, v.plaintext);
    }
    // Only the first eight salt bytes count.
    std::string a, b;
    ASSERT_TRUE(encryptToBase64("abc", "node-1234-5678", "division-OTHER", a));
    ASSERT_TRUE(encryptToBase64("abc", "node-1234-5678", "division-uid-0001", b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.size(), 28u);
}

TEST(SealedValues, AnyFlippedByteFailsAuthentication)
{
    const Vector& v = kVectors[1];
    const std::string raw = base64Decode(v.sealed.data(), static_cast<int>(v.sealed.size()));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::string changed = raw;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        const std::string text = base64Encode(reinterpret_cast<const unsigned char*>(changed.data()),
                                              static_cast<int>(changed.size()));
        Corvanta::Test::LogCapture log;
        std::string out = "untouched";
        EXPECT_FALSE(decryptFromBase64(text, v.pass, v.salt, out)) << i;
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(log.contains("Authentication failed and plaintext is not trustworthy.")) << i;
    }
    std::string out;
    EXPECT_FALSE(decryptFromBase64(v.sealed, "other-pass", v.salt, out));
    EXPECT_FALSE(decryptFromBase64(v.sealed, v.pass, "other-salt", out));
}

TEST(SealedValues, RefusalsBeforeAnyCipherWork)
{
    Corvanta::Test::LogCapture log;
    std::string out;
    EXPECT_FALSE(encryptToBase64("", "pass", "saltsalt", out));
    EXPECT_TRUE(log.contains("Empty params cannot be given to encrypt."));
    EXPECT_FALSE(encryptToBase64("abc", "", "saltsalt", out));
    EXPECT_FALSE(encryptToBase64("abc", "pass", "", out));
    EXPECT_FALSE(encryptToBase64("abc", "pass", "short", out)); // fewer than 8 salt bytes
    // A tag and no ciphertext.
    const std::string tagOnly = base64Encode(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
    log.reset();
    EXPECT_FALSE(decryptFromBase64(tagOnly, "pass", "saltsalt", out));
    EXPECT_TRUE(log.contains("Empty params cannot be given to decrypt."));
    // A zero byte inside the plaintext does not survive the round trip.
    EXPECT_FALSE(encryptAndVerify(std::string("a\0b", 3), "pass", "saltsalt", out));
    log.reset();
    EXPECT_EQ(base64Decode("abc", 3), "");
    EXPECT_TRUE(log.contains("Invalid decode size"));
    EXPECT_EQ(base64Decode("YWJj", 4), "abc");
    EXPECT_EQ(base64Decode("YWI=", 4), "ab");
}

// The caller's settings file, as the callbacks see it.
struct FakeStore {
    std::map<std::string, std::string> entries;
    VemraSecurity::Writer writer() { return [this](const std::string& k, const std::string& v) { entries[k] = v; return true; }; }
    VemraSecurity::Reader reader()
    {
        return [this](const std::string& k, std::string& v) {
            auto it = entries.find(k);
            v = it == entries.end() ? std::string() : it->second;
            return it != entries.end() && !it->second.empty();
        };
    }
    VemraSecurity::Remover remover() { return [this](const std::string& k) { entries.erase(k); }; }
};

TEST(VemraSecurityStore, SealedWriteReadAndWrongNode)
{
    FakeStore store;
    Corvanta::Test::LogCapture log;
    ASSERT_TRUE(VemraSecurity::Write("division-uid-0001", "node-1234-5678", "AgentKey", "s3cret-key", store.writer(), false));
    ASSERT_EQ(store.entries.size(), 1u);
    ASSERT_EQ(store.entries.count("V2AgentKey"), 1u);
    std::string value;
    EXPECT_TRUE(VemraSecurity::Read("division-uid-0001", "node-1234-5678", "AgentKey", value, store.reader(), store.writer()));
    EXPECT_EQ(value, "s3cret-key");
    value = "kept";
    EXPECT_FALSE(VemraSecurity::Read("division-uid-0001", "other-node-9999", "AgentKey", value, store.reader(), store.writer()));
    EXPECT_EQ(value, "kept");
    EXPECT_TRUE(log.contains("VemraSecurity::SECURE_READ_SECONDARY_METHOD_FAILED[17:-203]"));
    EXPECT_FALSE(log.contains("node-1234-5678")) << "the pass phrase reached the log";
    EXPECT_FALSE(log.contains("division-uid-0001")) << "a key part reached the log";
    EXPECT_FALSE(log.contains("s3cret-key")) << "the value reached the log";
}

TEST(VemraSecurityStore, PlainValueIsSealedAndPlainCopyRemoved)
{
    FakeStore store;
    store.entries["AgentKey"] = "plain-key";
    std::string value;
    EXPECT_FALSE(VemraSecurity::Read("division-uid-0001", "node-1234-5678", "AgentKey", value, store.reader(),
                                     store.writer(), store.remover()));
    EXPECT_EQ(value, "plain-key");
    EXPECT_EQ(store.entries.count("AgentKey"), 0u) << "plain copy left in the clear";
    ASSERT_EQ(store.entries.count("V2AgentKey"), 1u);
    EXPECT_TRUE(VemraSecurity::Read("division-uid-0001", "node-1234-5678", "AgentKey", value, store.reader(), store.writer()));
    EXPECT_EQ(value, "plain-key");

    // Without a node id nothing can be sealed: the file stays as it was.
    FakeStore early;
    early.entries["AgentKey"] = "plain-key";
    EXPECT_FALSE(VemraSecurity::Read("division-uid-0001", "", "AgentKey", value, early.reader(), early.writer(),
                                     early.remover()));
    EXPECT_EQ(early.entries, (std::map<std::string, std::string>{{"AgentKey", "plain-key"}}));
}

TEST(VemraSecurityStore, StatusesOfRefusals)
{
    FakeStore store;
    Corvanta::Test::LogCapture log;
    std::string value;
    EXPECT_FALSE(VemraSecurity::Write("", "node", "AgentKey", "v", store.writer(), false));
    EXPECT_TRUE(log.contains("SECURE_WRITE_SECONDARY_METHOD_FAILED[11:-106]"));
    EXPECT_FALSE(VemraSecurity::Write("", "node", "", "v", store.writer(), false));
    EXPECT_TRUE(log.contains("SECURE_WRITE_PARAMKEY[5:-100]"));
    EXPECT_FALSE(VemraSecurity::Write("division-uid-0001", "node-1234", "k", "v", nullptr, false));
    EXPECT_TRUE(log.contains("SECURE_WRITE_FAILED_NOCB[9:-104]"));
    EXPECT_FALSE(VemraSecurity::Write("", "node", "k", "v", nullptr, false));
    EXPECT_TRUE(log.contains("SECURE_WRITE_PARAMCB[7:-102]"));
    EXPECT_FALSE(VemraSecurity::Read("d", "n", "", value, store.reader(), store.writer()));
    EXPECT_TRUE(log.contains("SECURE_READ_PARAMKEY[14:-200]"));
    EXPECT_FALSE(VemraSecurity::Read("d", "n", "nothing", value, store.reader(), store.writer()));
    EXPECT_TRUE(log.contains("SECURE_READ_MISSING[19:-205]"));
    EXPECT_EQ(VemraSecurity::reportStatus(-1), -404);
    EXPECT_TRUE(log.contains("VemraSecurity::UNREGISTERED[-1:-404]: Error code is not registered."));
    EXPECT_TRUE(store.entries.empty());

    store.entries["V2k"] = "x";
    store.entries["k"] = "y";
    std::vector<std::string> order;
    VemraSecurity::Remove("d", "n", "k", [&](const std::string& key) { order.push_back(key); store.entries.erase(key); });
    EXPECT_EQ(order, (std::vector<std::string>{"V2k", "k"}));
    EXPECT_TRUE(store.entries.empty());
}

TEST(VemraSecurityStore, ApplicationPassPhraseComesFromTheProvider)
{
    FakeStore store;
    int calls = 0;
    VemraSecurity::setApplicationPassPhraseProvider([&] { ++calls; return std::string("per-install-secret"); });
    ASSERT_TRUE(VemraSecurity::writeForApp("division-uid-0001", "ProxyAuthPassword", "pw", true, store.writer()));
    std::string value;
    EXPECT_TRUE(VemraSecurity::Read("division-uid-0001", "per-install-secret", "ProxyAuthPassword", value, store.reader(),
                                    store.writer()));
    EXPECT_EQ(value, "pw");
    EXPECT_TRUE(VemraSecurity::readForApp("division-uid-0001", "ProxyAuthPassword", value, store.reader(), store.writer()));
    EXPECT_EQ(calls, 1);
    VemraSecurity::setApplicationPassPhraseProvider(nullptr);
}

} // namespace
