// The stored credential document and the in-memory credential.

#include "agentlib/credentials/credential.h"
#include "agentlib/persistence/serializers.h"
#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

using Corvanta::AgentLib::Credentials::Credential;
using Corvanta::AgentLib::Persistence::Serializers::deserializeCredential;
using Corvanta::AgentLib::Persistence::Serializers::serializeCredential;
using Corvanta::AgentLib::Persistence::Types::credential_t;
using ::testing::HasSubstr;

namespace {
const std::string kKind = "Corvanta::AgentLib::Persistence::Serializers::v1::NTDOMAIN";
}

TEST(CredentialSerializer, WritesTheStoredDocumentExactly)
{
    const credential_t record{"alias1", "user", "p\"w\xc3\xa9", "CORP"};
    EXPECT_EQ(serializeCredential(record),
              "{\"" + kKind + "\":{\"alias\":\"alias1\",\"domain\":\"CORP\",\"password\":\"p\\\"w\xc3\xa9\","
                              "\"username\":\"user\"}}");
    EXPECT_EQ(serializeCredential(credential_t{}),
              "{\"" + kKind + "\":{\"alias\":\"\",\"domain\":\"\",\"password\":\"\",\"username\":\"\"}}");
    // Invalid UTF-8 cannot be written.
    EXPECT_THROW(serializeCredential(credential_t{"a", "\xff", "p", ""}), nlohmann::json::exception);
}

TEST(CredentialSerializer, ReadsBackWhatItWrote)
{
    for (const credential_t& record : {credential_t{}, credential_t{"a", "u", "p", "d"},
                                       credential_t{"x y", "\xe2\x82\xac", "pa ss", ""}}) {
        credential_t read{"old", "old", "old", "old"};
        ASSERT_TRUE(deserializeCredential(serializeCredential(record), read));
        EXPECT_EQ(read.alias, record.alias);
        EXPECT_EQ(read.username, record.username);
        EXPECT_EQ(read.password, record.password);
        EXPECT_EQ(read.domain, record.domain);
    }
}

TEST(CredentialSerializer, DocumentsWithoutTheKindOrWithWrongShapes)
{
    // No kind member, or not an object: false and the record untouched.
    for (const std::string& text : std::vector<std::string>{"{}", "null", "{\"" + kKind + "\":\"x\"}", "{\"other\":{}}"}) {
        credential_t read{"keep", "keep", "keep", "keep"};
        EXPECT_FALSE(deserializeCredential(text, read)) << text;
        EXPECT_EQ(read.alias, "keep");
        EXPECT_EQ(read.password, "keep");
    }
    credential_t read;
    try {
        deserializeCredential("[]", read);
        FAIL() << "array accepted";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot use operator[] with a string argument with array"));
    }
    EXPECT_THROW(deserializeCredential("{", read), nlohmann::json::exception);

    // A missing member fails after the earlier ones were taken.
    try {
        deserializeCredential("{\"" + kKind + "\":{\"alias\":\"a\",\"username\":\"u\",\"password\":\"p\"}}", read);
        FAIL() << "missing domain accepted";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("type must be string, but is null"));
    }
    EXPECT_EQ(read.alias, "a");
    EXPECT_EQ(read.username, "u");
    EXPECT_EQ(read.password, "p");
}

TEST(Credential, KeepsTextsMaskedAndGivesThemBack)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    const std::string password = "a much longer password than the mask range, repeated twice: "
                                 "a much longer password than the mask range, repeated twice; and more: "
                                 "0123456789012345678901234567890123456789012345678901234567890123456789";
    const Credential first("user", password, "CORP");
    clock->advance(std::chrono::seconds(7));
    const Credential second(credential_t{"alias", "user", password, "CORP"});
    for (const Credential* c : {&first, &second}) {
        EXPECT_EQ(c->username(), "user");
        EXPECT_EQ(c->password(), password);
        EXPECT_EQ(c->domain(), "CORP");
        EXPECT_EQ(c->passwordW(), std::wstring(password.begin(), password.end()));
    }
    EXPECT_EQ(Credential("u", "p").domain(), "");

    // Outside the basic plane the wide form is UTF-16.
    const Credential emoji("\xf0\x9f\x98\x80x", "p", "");
    EXPECT_EQ(emoji.usernameW(), (std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), L'x'}));
    EXPECT_THROW(Credential("\xff", "p").usernameW(), std::range_error);
}

TEST(Credential, FromTheServersAnswer)
{
    const struct {
        const char* answer;
        bool granted;
        const char* username;
        const char* domain;
    } cases[] = {
        {R"({"access":"GRANTED","content":{"username":"u","password":"p","domain":"d"}})", true, "u", "d"},
        {R"({"access":"GRANTED","content":{"username":"u","password":"p"}})", true, "u", ""},
        {R"({"access":"GRANTED","content":"u:p"})", false, "", ""},
        {R"({"access":"GRANTED"})", false, "", ""},
        {R"({"access":"GRANTED","content":null})", false, "", ""},
        {R"({"access":"DENIED","content":{"username":"u"}})", false, "", ""},
        {R"({"content":{"username":"u"}})", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto answer = nlohmann::json::parse(c.answer);
        if (c.granted) {
            const Credential credential(answer);
            EXPECT_EQ(credential.username(), c.username);
            EXPECT_EQ(credential.password(), "p");
            EXPECT_EQ(credential.domain(), c.domain);
        } else {
            try {
                Credential credential(answer);
                ADD_FAILURE() << "not granted, yet accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "access_denied");
            }
        }
    }
}
