// JSON form of a translatable message.

#include "agent-common/translations/localized_message.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

struct Case {
    const char* name;
    const char* code;
    std::vector<LocalizedMessage::Param> params;
    const char* before; // target's JSON before
    const char* after;  // compact, keys sorted as Qt writes them
};

class LocalizedMessageJsonTest : public ::testing::TestWithParam<Case> {};

TEST_P(LocalizedMessageJsonTest, WritesTheMessageMember)
{
    const Case& c = GetParam();
    LocalizedMessage message;
    message.key = c.code;
    for (const auto& [name, value] : c.params)
        message.addParam(name, value);
    QJsonObject target = QJsonDocument::fromJson(c.before).object();
    writeLocalizedMessage(message, target);
    EXPECT_EQ(QJsonDocument(target).toJson(QJsonDocument::Compact).toStdString(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LocalizedMessageJsonTest,
    ::testing::Values(
        Case{"NoParams", "agent_x", {}, "{}", R"({"message":{"code":"agent_x","params":{}}})"},
        Case{"Params", "agent_act_net_add1", {{"adapter_name", "eth0"}, {"ip_addr", "10.0.0.2"}}, "{}",
             R"({"message":{"code":"agent_act_net_add1","params":{"adapter_name":"eth0","ip_addr":"10.0.0.2"}}})"},
        Case{"RepeatedNameKeepsLast", "k", {{"a", "1"}, {"a", "2"}}, "{}",
             R"({"message":{"code":"k","params":{"a":"2"}}})"},
        Case{"Utf8", "k", {{"n", "M\xc3\xbcller"}}, "{}", "{\"message\":{\"code\":\"k\",\"params\":{\"n\":\"M\xc3\xbcller\"}}}"},
        Case{"OtherMembersKeptMessageReplaced", "new", {}, R"({"data":1,"message":"old"})",
             R"({"data":1,"message":{"code":"new","params":{}}})"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
