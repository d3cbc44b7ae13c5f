#include "agent-common/commonutils_text.h"

#include <gtest/gtest.h>

#include <string>

using CommonUtils::hideSecurePayload;
using CommonUtils::maskJsonValue;
using CommonUtils::sanitizeLogPayload;

namespace {

const std::string M = "\"***********\"";

TEST(PayloadMasking, MasksSecretsInCompactSpacedAndNestedJson)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"compact", R"({"user":"ann","password":"pw1","email":"a@b.c","sessionKey":"k"})",
         R"({"user":"ann","password":)" + M + R"(,"email":)" + M + R"(,"sessionKey":)" + M + "}"},
        {"spaced", R"({ "password" : "pw1", "phone" :"555" })", R"({"password":)" + M + R"(,"phone":)" + M + "}"},
        {"pretty", "{\n  \"data\": {\n    \"sessionKey\": \"abc\"\n  }\n}", R"({"data":{"sessionKey":)" + M + "}}"},
        {"nested in arrays", R"({"nodes":[{"nodeUid":"u1","jobs":[{"token":"t","id":3}]}]})",
         R"({"nodes":[{"nodeUid":)" + M + R"(,"jobs":[{"token":)" + M + R"(,"id":3}]}]})"},
        {"any letter case", R"({"PassWord":"x","APIKEY":"y","Authorization":"Bearer z"})",
         R"({"PassWord":)" + M + R"(,"APIKEY":)" + M + R"(,"Authorization":)" + M + "}"},
        {"non-string values", R"({"number":5551234,"secret":{"a":1},"token":["x"],"email":null})",
         R"({"number":)" + M + R"(,"secret":)" + M + R"(,"token":)" + M + R"(,"email":null})"},
        {"empty string", R"({"password":""})", R"({"password":)" + M + "}"},
        {"escaped quote", R"({"password":"a\"b","x":"y"})", R"({"password":)" + M + R"(,"x":"y"})"},
        {"similar names stay", R"({"emailVerified":true,"appUserEmail":"u@x","passwords_count":2})",
         R"({"emailVerified":true,"appUserEmail":)" + M + R"(,"passwords_count":2})"},
        {"member order kept", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
        {"top-level array", R"([{"apiKey":"k"},"password"])", R"([{"apiKey":)" + M + R"(},"password"])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeLogPayload(c.in), c.out) << c.name;
}

TEST(PayloadMasking, EveryOccurrenceIsMasked)
{
    std::string in = "[";
    for (int i = 0; i < 150; ++i)
        in += std::string(i ? "," : "") + R"({"password":"p)" + std::to_string(i) + "\"}";
    in += "]";
    const std::string out = sanitizeLogPayload(in);
    EXPECT_EQ(out.find("\"p1"), std::string::npos);
    EXPECT_EQ(out.find("p149"), std::string::npos);
    EXPECT_NE(out.find(R"({"password":)" + M + "}]"), std::string::npos);
}

TEST(PayloadMasking, TextThatIsNotJsonIsMaskedWhole)
{
    EXPECT_EQ(sanitizeLogPayload(R"({"password":"unterminated)"), "***********");
    EXPECT_EQ(sanitizeLogPayload("password=hunter2"), "***********");
    EXPECT_EQ(sanitizeLogPayload(std::string(100000, '[') + std::string(100000, ']')), "***********");
    EXPECT_EQ(sanitizeLogPayload(""), "");
    EXPECT_EQ(sanitizeLogPayload("  \n"), "  \n");
    EXPECT_EQ(maskJsonValue("password", "not json"), "***********");
}

TEST(PayloadMasking, MaskJsonValueMasksOnlyTheGivenKey)
{
    EXPECT_EQ(maskJsonValue("email", R"({"email":"a@b","appUserEmail":"c@d","inner":{"EMAIL":"e"}})"),
              R"({"email":)" + M + R"(,"appUserEmail":"c@d","inner":{"EMAIL":)" + M + "}}");
}

TEST(PayloadMasking, SecureScriptPayloadsAreHidden)
{
    const std::string secure = R"({"scriptVariables":[{"name":"p","type":"SECURE","value":"s3cret"}]})";
    EXPECT_EQ(sanitizeLogPayload(secure), "Secure payload, cannot be logged");
    EXPECT_EQ(hideSecurePayload(secure), "Secure payload, cannot be logged");

    const std::string onlyVariables = R"({"scriptVariables":[],"password":"x"})";
    EXPECT_EQ(sanitizeLogPayload(onlyVariables), R"({"scriptVariables":[],"password":)" + M + "}");
    const std::string onlySecure = R"({"type":"SECURE"})";
    EXPECT_EQ(sanitizeLogPayload(onlySecure), onlySecure);
}

} // namespace
