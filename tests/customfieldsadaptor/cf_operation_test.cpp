// The custom-field socket message: command words, JSON forms, printable text.

#include "customfieldsadaptor/cf_operation.h"

#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace CFAdaptor;

namespace {

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QString compact(const QJsonObject& obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

CFAttribute attr(const char* name, const char* type, const QJsonValue& value)
{
    CFAttribute a;
    a.attributeName = name;
    a.attributeType = type;
    a.rawValue = value;
    return a;
}

TEST(CFOperationWords, UnknownCodesAndWords)
{
    EXPECT_EQ(CFOperation::cmdToStr(static_cast<CFOperation::OperationType>(123)), "undefined");
    EXPECT_EQ(CFOperation::strToCmd("GET"), CFOperation::Undefined);
    EXPECT_EQ(CFOperation::strToCmd(""), CFOperation::Undefined);
    // Every word maps back to its code.
    const int codes[] = {100, 150, 200, 250, 300, 400, 450, 500, 600, 700, 750, 800, 810, 820, 900,
                         950, 1000, 1050, 1075, 1100, 1150, 1175, 2000, 2025, 2050, 2075, 2100, 2200};
    for (int code : codes) {
        const auto cmd = static_cast<CFOperation::OperationType>(code);
        EXPECT_NE(CFOperation::cmdToStr(cmd), "undefined") << code;
        EXPECT_EQ(CFOperation::strToCmd(CFOperation::cmdToStr(cmd)), cmd) << code;
    }
    EXPECT_EQ(CFOperation::cmdToStr(CFOperation::DocsOptionsByTemplateName), "docs-optionsbytemplatename");
    EXPECT_EQ(CFOperation::strToCmd("tag-getlist-available-internal"), CFOperation::TagGetListAvailableInternal);
}

TEST(CFOperationJson, NewMessageWithoutCommand)
{
    Corvanta::Test::ScopedEnv token("VEMRA_SECURE_CHAIN_TOKEN", nullptr);
    const CFOperation op;
    EXPECT_EQ(compact(op.toJson()),
              R"({"cmd":"undefined","cmdParams":[],"errorText":"Unable to fill operation type","res":1,"secureChainToken":""})");
}

TEST(CFOperationJson, TokenFromEnvironmentOnlyForNewMessages)
{
    Corvanta::Test::ScopedEnv token("VEMRA_SECURE_CHAIN_TOKEN", "tok-123");
    EXPECT_EQ(CFOperation().secureChainToken, "tok-123");
    const CFOperation empty = CFOperation::fromJson(QJsonObject());
    EXPECT_EQ(empty.cmd, CFOperation::Undefined);
    EXPECT_EQ(empty.res, 1);
    EXPECT_EQ(empty.errorText, "Unable to fill operation type");
    EXPECT_TRUE(empty.secureChainToken.isEmpty());
    EXPECT_EQ(CFOperation::fromJson(parse(R"({"cmd":"get","secureChainToken":"other"})")).secureChainToken, "other");
}

TEST(CFOperationJson, FullMessageCompactText)
{
    Corvanta::Test::ScopedEnv token("VEMRA_SECURE_CHAIN_TOKEN", "t1");
    CFOperation op;
    op.cmd = CFOperation::Set;
    op.cmdParams << "p1";
    op.errorText = "boom";
    CFAttribute a = attr("owner", "TEXT", "Ann");
    a.updateTime = 5;
    a.attributeId = 9;
    a.valueId = 10;
    a.attributeDefinitionScope << "NODE";
    op.fields << a;
    op.templates << CDTemplate{"3", "Net"};
    CDInstance d;
    d.id = "44";
    d.name = "Office";
    d.created = true;
    d.cdTemplate = CDTemplate{"3", "Net"};
    op.instances << d;
    CDCFAttribute f;
    f.attribute = attr("ip", "IP_ADDRESS", QJsonValue::Null);
    f.attribute.updateTime = 6;
    f.instance = d;
    op.cdFields << f;
    CFDeviceTag t;
    t.id = 2;
    t.name = "Web";
    t.creatTime = 100;
    op.cfTags << t;

    EXPECT_EQ(
        compact(op.toJson()),
        R"({"cdFields":[{"attribute":{"advancedSettings":{},"attributeId":null,"attributeName":"ip","attributeScope":"",)"
        R"("attributeType":"IP_ADDRESS","entityType":"","scriptPermission":"","updateTime":6,"value":null,"valueId":null,)"
        R"("valueOptions":[]},"instance":{"created":true,"id":"44","name":"Office","template":{"id":"3","name":"Net"}}}],)"
        R"("cfTags":[{"id":2,"name":"Web"}],"cmd":"set","cmdParams":["p1"],"errorText":"boom",)"
        R"("fields":[{"advancedSettings":{},"attributeDefinitionScope":["NODE"],"attributeId":9,"attributeName":"owner",)"
        R"("attributeScope":"","attributeType":"TEXT","entityType":"","scriptPermission":"","updateTime":5,"value":"Ann",)"
        R"("valueId":10,"valueOptions":[]}],)"
        R"("instances":[{"created":true,"id":"44","name":"Office","template":{"id":"3","name":"Net"}}],)"
        R"("res":0,"secureChainToken":"t1","templates":[{"id":"3","name":"Net"}]})");

    // And back: every list and member survives; tag times stay off the wire.
    const CFOperation back = CFOperation::fromJson(op.toJson());
    EXPECT_EQ(back.cmd, CFOperation::Set);
    EXPECT_EQ(back.cmdParams, QStringList{"p1"});
    EXPECT_EQ(back.errorText, "boom");
    EXPECT_EQ(back.secureChainToken, "t1");
    ASSERT_EQ(back.fields.size(), 1);
    EXPECT_EQ(back.fields[0].valueToString(), "Ann");
    ASSERT_EQ(back.cdFields.size(), 1);
    EXPECT_EQ(back.cdFields[0].instance.cdTemplate.name, "Net");
    ASSERT_EQ(back.cfTags.size(), 1);
    EXPECT_EQ(back.cfTags[0].id, 2);
    EXPECT_EQ(back.cfTags[0].name, "Web");
    EXPECT_EQ(back.cfTags[0].creatTime, 0);
    EXPECT_EQ(back.cfTags[0].createdByUserId, 0);
    EXPECT_EQ(compact(back.toJson()), compact(op.toJson()));
}

TEST(CFOperationJson, MoveLeavesSourceEmpty)
{
    CFOperation a;
    a.cmd = CFOperation::Get;
    a.fields << attr("x", "TEXT", "1");
    CFOperation b;
    b = std::move(a);
    EXPECT_EQ(b.fields.size(), 1);
    EXPECT_TRUE(a.fields.isEmpty()); // NOLINT(bugprone-use-after-move): the documented moved-from state
}

TEST(CFOperationText, FailureAndFilters)
{
    const CFOperation failed = CFOperation::fromJson(parse(R"({"cmd":"get","res":1})"));
    EXPECT_EQ(failed.toString(""), "");
    EXPECT_EQ(CFOperation::fromJson(parse(R"({"cmd":"get","res":1,"errorText":"No access"})")).toString("keys"),
              "No access");

    CFOperation all;
    all.cmd = CFOperation::GetAll;
    all.fields << attr("url", "TEXT", "a=b=c") << attr("plain", "TEXT", "v");
    EXPECT_EQ(all.toString(""), "url=a=b=c\nplain=v");
    EXPECT_EQ(all.toString("keys"), "url\nplain");
    EXPECT_EQ(all.toString("values"), "c\nv");
    EXPECT_EQ(all.toString("stdin"), "");

    CFOperation get;
    get.cmd = CFOperation::Get;
    get.fields << attr("x", "TEXT", "  no equals  ");
    EXPECT_EQ(get.toString("keys"), "no equals");
}

TEST(CFOperationText, ListsByCommand)
{
    CFOperation instances = CFOperation::fromJson(parse(
        R"({"cmd":"instances","instances":[{"id":"1","name":"A","created":false},{"id":"2","name":"B"}]})"));
    EXPECT_EQ(instances.toString(""), "");
    instances.instances[1].created = true;
    EXPECT_EQ(instances.toString(""), "2=B");

    const CFOperation templates = CFOperation::fromJson(
        parse(R"({"cmd":"templates","templates":[{"id":"1","name":"Net"},{"id":"2","name":"Site"}]})"));
    EXPECT_EQ(templates.toString("values"), "Net\nSite");

    const CFOperation options = CFOperation::fromJson(parse(
        R"({"cmd":"options","fields":[{"valueOptions":[{"uid":"z","name":"Zed"},{"uid":"a","name":"Ay"}]}]})"));
    EXPECT_EQ(options.toString(""), "a=Ay\nz=Zed");

    const CFOperation docOptions = CFOperation::fromJson(parse(
        R"({"cmd":"docs-optionsbyname","cdFields":[{"attribute":{"valueOptions":[{"uid":"u","name":"U"}]}}]})"));
    EXPECT_EQ(docOptions.toString(""), "u=U");

    const CFOperation docAll = CFOperation::fromJson(parse(
        R"({"cmd":"docs-getallbyid","cdFields":[{"attribute":{"attributeName":"A","attributeType":"TEXT","value":"1"}},)"
        R"({"attribute":{"attributeName":"b","attributeType":"NUMERIC","value":2}}]})"));
    EXPECT_EQ(docAll.toString(""), "a=1\nb=2");

    const CFOperation docGet = CFOperation::fromJson(parse(
        R"({"cmd":"docs-getbytemplatename","cdFields":[{"attribute":{"attributeType":"CHECKBOX","value":true}}]})"));
    EXPECT_EQ(docGet.toString(""), "1");

    const CFOperation tags = CFOperation::fromJson(
        parse(R"({"cmd":"tag-getlist-assigned","cfTags":[{"id":1,"name":"Web"},{"id":2,"name":"Db"}]})"));
    EXPECT_EQ(tags.toString(""), "Web\nDb");
    const CFOperation tagsInternal = CFOperation::fromJson(
        parse(R"({"cmd":"tag-getlist-assigned-internal","cfTags":[{"id":1,"name":"Web"}]})"));
    EXPECT_EQ(tagsInternal.toString(""), "");
}

TEST(CFOperationText, InfoLines)
{
    const CFOperation info = CFOperation::fromJson(parse(
        R"({"cmd":"info","fields":[{"attributeId":77,"attributeName":"Site","attributeScope":"NODE","attributeType":"dropdown",)"
        R"("entityType":"NODE","scriptPermission":"READ_WRITE","value":"b","valueId":"12",)"
        R"("advancedSettings":{"k":1},"valueOptions":[{"uid":"b","name":"Bee"},{"uid":"a","name":"Ay"}],"updateTime":99}]})"));
    EXPECT_EQ(info.toString(""), "Attribute Id: 77\n"
                                 "Attribute Name: site\n"
                                 "Attribute Scope: NODE\n"
                                 "Attribute Type: dropdown\n"
                                 "Entity Type: NODE\n"
                                 "Script Permission: READ_WRITE\n"
                                 "ValueByType: b\n"
                                 "ValueRaw: b\n"
                                 "Value Id: 0\n"
                                 "Advanced Settings: {\"k\":1}\n"
                                 "Value Options: a=Ay; b=Bee\n"
                                 "Value Update Time: 99");
    const CFOperation bigId = CFOperation::fromJson(parse(R"({"cmd":"info","fields":[{"valueId":1234567}]})"));
    EXPECT_TRUE(bigId.toString("").contains("Value Id: 1.23457e+06\n"));
}

} // namespace
