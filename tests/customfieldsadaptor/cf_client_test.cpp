// The client operations against a fake agent on the rooted socket name:
// requests sent, checks on the replies, follow-up requests and rendering.

#include "customfieldsadaptor/cf_client.h"

#include "fake_cf_agent.h"

#include "customfieldsadaptor/cf_ipc.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <memory>

using namespace CFAdaptor;

namespace {

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QString compact(const QJsonValue& v)
{
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
}

// The request completed with the given members (res 0 unless given).
QJsonObject answerWith(const QJsonObject& request, const QJsonObject& members)
{
    QJsonObject answer = FakeCFAgent::echo(request);
    for (auto it = members.begin(); it != members.end(); ++it)
        answer.insert(it.key(), it.value());
    return answer;
}

class CFClient : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedRoot root;
    Corvanta::Test::ScopedEnv token{"VEMRA_SECURE_CHAIN_TOKEN", "script-token"};
    std::unique_ptr<FakeCFAgent> agent;

    void SetUp() override
    {
        Corvanta::Test::makeDirs(root.path() + "/tmp");
        agent = std::make_unique<FakeCFAgent>(ipcServerName());
        ASSERT_TRUE(agent->listening());
    }
    void TearDown() override
    {
        agent.reset();
        setReplyWaitRoundMs(500);
    }

    // Answers by command word; unknown words are echoed with res 0.
    void answerByCommand(std::map<QString, std::function<QJsonObject(const QJsonObject&)>> table)
    {
        agent->setAnswer([table](const QJsonObject& request) {
            const auto it = table.find(request.value("cmd").toString());
            if (it == table.end())
                return FakeCFAgent::reply(FakeCFAgent::echo(request));
            return FakeCFAgent::reply(it->second(request));
        });
    }

    QJsonObject request(int i) const
    {
        const QList<QJsonObject> all = agent->requests();
        return i < all.size() ? all.at(i) : QJsonObject();
    }
};

// A short description of what a request asks for.
QString summary(const QJsonObject& r)
{
    QStringList parts{r.value("cmd").toString()};
    for (const QJsonValue& f : r.value("fields").toArray())
        parts << "field:" + f.toObject().value("attributeName").toString();
    for (const QJsonValue& f : r.value("cdFields").toArray()) {
        const QJsonObject o = f.toObject();
        const QJsonObject doc = o.value("instance").toObject();
        const QJsonObject tpl = doc.value("template").toObject();
        parts << QStringLiteral("doc:%1|id=%2|name=%3|tid=%4|tname=%5|created=%6")
                     .arg(o.value("attribute").toObject().value("attributeName").toString(),
                          doc.value("id").toString(), doc.value("name").toString(), tpl.value("id").toString(),
                          tpl.value("name").toString(), doc.value("created").toBool() ? "1" : "0");
    }
    for (const QJsonValue& p : r.value("cmdParams").toArray())
        parts << "param:" + p.toString();
    for (const QJsonValue& t : r.value("cfTags").toArray())
        parts << QStringLiteral("tag:%1/%2").arg(t.toObject().value("id").toInt()).arg(t.toObject().value("name").toString());
    return parts.join(' ');
}

TEST_F(CFClient, FirstRequestOfEveryOperation)
{
    // The agent refuses everything: each operation stops after its first
    // request and reports the agent's text.
    agent->setAnswer([](const QJsonObject& request) {
        return FakeCFAgent::reply(answerWith(request, QJsonObject{{"res", 1}, {"errorText", "refused"}}));
    });
    const OutFormat text = OutFormat::Text;
    struct Case {
        std::function<CommandResult()> run;
        const char* summary;
    };
    const Case cases[] = {
        {[&] { return ipcGetCF("  Color ", text); }, "get field:Color"},
        {[&] { return ipcSetCF(" owner ", "x", text); }, "getinternal field:owner"},
        {[&] { return ipcClearCF("owner", text); }, "getinternal field:owner"},
        {[&] { return ipcOptionsCF("site", text); }, "options field:site"},
        {[&] { return ipcGetAll(text, ""); }, "getall"},
        {[&] { return ipcInfo("site", text); }, "info field:site"},
        {[&] { return ipcTemplatesCF(text, ""); }, "templates"},
        {[&] { return ipcDocumentsCF(" Net ", text, ""); }, "instances param: Net "},
        {[&] { return ipcIGetByDocumentNameCF(" Net ", " Office ", " ip ", text); },
         "docs-getbyname doc:ip|id=|name=Office|tid=Net|tname=Net|created=0"},
        {[&] { return ipcIGetByDocumentIdCF(" 44 ", "ip", text); },
         "docs-getbyid doc:ip|id=44|name=|tid=|tname=|created=0"},
        {[&] { return ipcIGetByTemplateNameCF("Net", "ip", text); },
         "docs-getbytemplatename doc:ip|id=|name=|tid=|tname=Net|created=0"},
        {[&] { return ipcIGetAllByIdCF("44", text); }, "docs-getallbyid doc:|id=44|name=|tid=|tname=|created=0"},
        {[&] { return ipcIGetAllByNameCF("3", "Office", text); },
         "docs-getallbyname doc:|id=|name=Office|tid=3|tname=|created=0"},
        {[&] { return ipcISetByTemplateNameCF("12", "ip", "v", text); },
         "docs-getbytemplatename-internal doc:ip|id=|name=|tid=12|tname=12|created=0"},
        {[&] { return ipcISetByDocumentNameCF("Net", "Office", "ip", "v", text); },
         "docs-getbyname-internal doc:ip|id=|name=Office|tid=Net|tname=Net|created=0"},
        {[&] { return ipcIClearByTemplateNameCF("Net", "ip", text); },
         "docs-getbytemplatename-internal doc:ip|id=|name=|tid=|tname=Net|created=0"},
        {[&] { return ipcIClearByDocumentNameCF("Net", "Office", "ip", text); },
         "docs-getbyname-internal doc:ip|id=|name=Office|tid=Net|tname=Net|created=0"},
        {[&] { return ipcIOptionsByTemplateNameCF("Net", "ip", text); },
         "docs-optionsbytemplatename doc:ip|id=|name=|tid=|tname=Net|created=0"},
        {[&] { return ipcIOptionsByDocumentNameCF("Net", "Office", "ip", text); },
         "docs-optionsbyname doc:ip|id=|name=Office|tid=Net|tname=Net|created=0"},
        {[&] { return ipcTagGet(text); }, "tag-getlist-assigned"},
        {[&] { return ipcTagGetAll(text); }, "tag-getlist-available"},
        {[&] { return ipcTagSet("Web", text); }, "tag-getlist-available-internal"},
        {[&] { return ipcTagClear("Web", text); }, "tag-getlist-assigned-internal"},
    };
    int seen = 0;
    for (const Case& c : cases) {
        const CommandResult result = c.run();
        EXPECT_EQ(result.code, 1) << c.summary;
        EXPECT_EQ(result.text, "refused") << c.summary;
        const QList<QJsonObject> requests = agent->requests();
        ASSERT_EQ(requests.size(), seen + 1) << c.summary;
        const QJsonObject first = requests.at(seen);
        EXPECT_EQ(summary(first), QString::fromUtf8(c.summary));
        EXPECT_EQ(first.value("secureChainToken").toString(), "script-token") << c.summary;
        EXPECT_EQ(first.value("res").toInt(-1), 0) << c.summary;
        EXPECT_FALSE(first.contains("errorText")) << c.summary;
        ++seen;
    }
    // One connection per operation.
    EXPECT_EQ(agent->connections(), seen);
}

TEST_F(CFClient, TemplateOperandDigitsAndEmptyDocumentsOperand)
{
    struct Case {
        const char* operand;
        const char* expected;
    };
    const Case cases[] = {
        {"12", "tid=12|tname=12"},
        {"0", "tid=|tname=0"},
        {"12a", "tid=|tname=12a"},
        {" 7 ", "tid=7|tname=7"},
        {"Net", "tid=|tname=Net"},
    };
    for (const Case& c : cases) {
        ipcIGetByTemplateNameCF(c.operand, "ip", OutFormat::Text);
        EXPECT_TRUE(summary(agent->requests().last()).contains(c.expected)) << c.operand << " "
                                                                            << summary(agent->requests().last()).toStdString();
    }
    ipcDocumentsCF("", OutFormat::Text, "");
    EXPECT_EQ(agent->requests().last().value("cmdParams").toArray(), QJsonArray());
}

TEST_F(CFClient, ReadChecksAndRendering)
{
    struct Case {
        const char* reply; // members of the reply
        int code;
        const char* text;
    };
    const Case cases[] = {
        {R"({"res":1,"errorText":"No access"})", 1, "No access"},
        {R"({"fields":[]})", 1, "Undefined field"},
        {R"({"fields":[{"attributeName":"c","attributeType":"TEXT","scriptPermission":"WRITE_ONLY","value":"s"}]})", 1,
         "Unable to read write-only attribute"},
        {R"({"fields":[{"attributeName":"c","attributeType":"NUMERIC","scriptPermission":"READ_ONLY","value":42}]})", 0,
         "42"},
    };
    for (const Case& c : cases) {
        const QJsonObject members = parse(c.reply);
        agent->setAnswer([members](const QJsonObject& r) { return FakeCFAgent::reply(answerWith(r, members)); });
        const CommandResult result = ipcGetCF("c", OutFormat::Text);
        EXPECT_EQ(result.code, c.code) << c.reply;
        EXPECT_EQ(result.text, c.text) << c.reply;

        // The documentation read applies the same checks to its own list.
        QJsonObject docMembers = members;
        if (members.contains("fields")) {
            QJsonArray cd;
            for (const QJsonValue& f : members.value("fields").toArray())
                cd.append(QJsonObject{{"attribute", f}, {"instance", QJsonObject{{"id", "1"}, {"created", true}}}});
            docMembers.remove("fields");
            docMembers.insert("cdFields", cd);
        }
        agent->setAnswer([docMembers](const QJsonObject& r) { return FakeCFAgent::reply(answerWith(r, docMembers)); });
        const CommandResult docs[] = {ipcIGetByDocumentNameCF("Net", "Office", "c", OutFormat::Text),
                                      ipcIGetByTemplateNameCF("Net", "c", OutFormat::Text),
                                      ipcIGetByDocumentIdCF("44", "c", OutFormat::Text)};
        for (const CommandResult& doc : docs) {
            EXPECT_EQ(doc.code, c.code) << c.reply;
            EXPECT_EQ(doc.text, c.text) << c.reply;
        }
    }
}

QJsonObject deviceField(const char* name, const char* type, const char* permission, bool nodeScope,
                        const QJsonValue& value = QJsonValue::Null)
{
    QJsonObject f{{"attributeName", name},    {"attributeType", type},       {"scriptPermission", permission},
                  {"value", value},           {"valueId", 555},              {"attributeId", 77},
                  {"entityType", "NODE"}};
    if (nodeScope)
        f.insert("attributeDefinitionScope", QJsonArray{"NODE"});
    return f;
}

TEST_F(CFClient, SetSendsTheAgentsEntryBackWithTheNewValue)
{
    answerByCommand({
        {"getinternal",
         [](const QJsonObject& r) {
             return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("owner", "TEXT", "READ_WRITE", true, "old")}},
                                              {"secureChainToken", "agent-copy"}});
         }},
    });
    const CommandResult result = ipcSetCF("Owner", "  Ann Lee ", OutFormat::Text);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.text, "");
    ASSERT_EQ(agent->requests().size(), 2);
    const QJsonObject set = request(1);
    EXPECT_EQ(set.value("cmd").toString(), "set");
    EXPECT_EQ(set.value("secureChainToken").toString(), "agent-copy");
    const QJsonArray fields = set.value("fields").toArray();
    ASSERT_EQ(fields.size(), 1);
    const QJsonObject f = fields.at(0).toObject();
    EXPECT_EQ(f.value("value").toString(), "Ann Lee");
    EXPECT_EQ(f.value("valueId").toInt(), 555);
    EXPECT_EQ(f.value("attributeId").toInt(), 77);
    EXPECT_EQ(f.value("attributeDefinitionScope").toArray(), QJsonArray{"NODE"});

    // JSON rendering shows the reply as it is, value included.
    const CommandResult json = ipcSetCF("owner", "Bob", OutFormat::Json);
    EXPECT_EQ(json.code, 0);
    const QJsonObject shown = QJsonDocument::fromJson(json.text.toUtf8()).object();
    EXPECT_EQ(shown.value("fields").toArray().at(0).toObject().value("value").toString(), "Bob");
    EXPECT_EQ(shown.value("res").toInt(-1), 0);
}

TEST_F(CFClient, WriteChecksAndValidationSendNoWrite)
{
    struct Case {
        QJsonObject field;
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {deviceField("owner", "TEXT", "READ_ONLY", true), "x", "Unable to update read-only attribute"},
        {deviceField("owner", "TEXT", "READ_WRITE", false), "x", "Unable to update attribute without 'Device' definition scope"},
        {deviceField("count", "NUMERIC", "READ_WRITE", true), "abc",
         "Wrong value format for field 'count': Value should be Integer between -2147483648 and 2147483647"},
        {deviceField("site", "NODE_DROPDOWN", "READ_WRITE", true), "a", "Wrong value format for field 'site': Field is read-only"},
    };
    for (const Case& c : cases) {
        const QJsonObject field = c.field;
        const int before = agent->requests().size();
        answerByCommand({{"getinternal", [field](const QJsonObject& r) {
                              return answerWith(r, QJsonObject{{"fields", QJsonArray{field}}});
                          }}});
        const CommandResult result = ipcSetCF("x", c.value, OutFormat::Text);
        EXPECT_EQ(result.code, 1) << c.text;
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(agent->requests().size(), before + 1) << c.text;
    }
    answerByCommand({{"getinternal", [](const QJsonObject& r) { return answerWith(r, QJsonObject{{"fields", QJsonArray()}}); }}});
    EXPECT_EQ(ipcSetCF("x", "v", OutFormat::Text).text, "Undefined field");
    EXPECT_EQ(ipcClearCF("x", OutFormat::Text).text, "Undefined field");
}

TEST_F(CFClient, ComputeFieldReferences)
{
    struct Case {
        const char* value;
        const char* lookedUp; // nullptr: no lookup
        const char* written;
    };
    const Case cases[] = {
        {"__Mixed Name__", "mixed name", "42"},
        {"__", "", "42"},
        {"____", "", "42"},
        {"__x", nullptr, "__x"},
        {"x__", nullptr, "x__"},
    };
    answerByCommand({
        {"getinternal",
         [](const QJsonObject& r) {
             return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("target", "TEXT", "", true)}}});
         }},
        {"get",
         [](const QJsonObject& r) {
             return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("source", "NUMERIC", "", false, 42)}}});
         }},
    });
    for (const Case& c : cases) {
        const int before = agent->requests().size();
        const CommandResult result = ipcSetCF("target", c.value, OutFormat::Text);
        EXPECT_EQ(result.code, 0) << c.value << " " << result.text.toStdString();
        const QList<QJsonObject> requests = agent->requests().mid(before);
        ASSERT_EQ(requests.size(), c.lookedUp ? 3 : 2) << c.value;
        if (c.lookedUp) {
            EXPECT_EQ(summary(requests.at(1)), QStringLiteral("get field:%1").arg(c.lookedUp)) << c.value;
        }
        EXPECT_EQ(requests.last().value("cmd").toString(), "set");
        EXPECT_EQ(requests.last().value("fields").toArray().at(0).toObject().value("value").toString(), c.written)
            << c.value;
    }

    struct Failure {
        QJsonObject members;
        const char* text;
    };
    const Failure failures[] = {
        {QJsonObject{{"res", 1}, {"errorText", "Secure field"}}, "Secure field"},
        {QJsonObject{{"fields", QJsonArray()}}, "Undefined compute field"},
        {QJsonObject{{"fields", QJsonArray{deviceField("source", "TEXT", "WRITE_ONLY", true, "s")}}},
         "Unable to get write-only compute field"},
    };
    for (const Failure& f : failures) {
        const QJsonObject members = f.members;
        answerByCommand({
            {"getinternal",
             [](const QJsonObject& r) {
                 return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("target", "TEXT", "", true)}}});
             }},
            {"get", [members](const QJsonObject& r) { return answerWith(r, members); }},
        });
        const int before = agent->requests().size();
        const CommandResult result = ipcSetCF("target", "__Source__", OutFormat::Text);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.text, f.text);
        EXPECT_EQ(agent->requests().size(), before + 2) << f.text;
    }
}

TEST_F(CFClient, ClearSendsNullAndClearsBothRenderings)
{
    answerByCommand({
        {"getinternal",
         [](const QJsonObject& r) {
             return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("owner", "TEXT", "", true, "Ann")}}});
         }},
        {"clear",
         [](const QJsonObject& r) {
             // An agent that answers with a value still prints nothing.
             return answerWith(r, QJsonObject{{"fields", QJsonArray{deviceField("owner", "TEXT", "", true, "still")}}});
         }},
    });
    const CommandResult text = ipcClearCF("owner", OutFormat::Text);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.text, "");
    const QJsonObject clear = request(1);
    EXPECT_EQ(clear.value("cmd").toString(), "clear");
    EXPECT_TRUE(clear.value("fields").toArray().at(0).toObject().value("value").isNull());
    EXPECT_EQ(clear.value("fields").toArray().at(0).toObject().value("valueId").toInt(), 555);

    const CommandResult json = ipcClearCF("owner", OutFormat::Json);
    const QJsonObject shown = QJsonDocument::fromJson(json.text.toUtf8()).object();
    EXPECT_TRUE(shown.value("fields").toArray().at(0).toObject().value("value").isNull()) << json.text.toStdString();
}

QJsonObject docEntry(const char* name, const char* type, const char* permission, const QJsonValue& value = QJsonValue::Null)
{
    return QJsonObject{{"attribute", QJsonObject{{"attributeName", name},
                                                 {"attributeType", type},
                                                 {"scriptPermission", permission},
                                                 {"value", value},
                                                 {"valueId", 9}}},
                       {"instance", QJsonObject{{"id", "44"},
                                                {"name", "Office"},
                                                {"created", true},
                                                {"template", QJsonObject{{"id", "3"}, {"name", "Net"}}}}}};
}

TEST_F(CFClient, DocumentationWritesSendTheEntryAsReturned)
{
    struct Case {
        std::function<CommandResult()> run;
        const char* write;
        QJsonValue written;
    };
    const Case cases[] = {
        {[] { return ipcISetByTemplateNameCF("Net", "ip", " 10.0.0.1 ", OutFormat::Text); }, "docs-setbytemplatename",
         "10.0.0.1"},
        {[] { return ipcISetByDocumentNameCF("Net", "Office", "ip", "10.0.0.2", OutFormat::Text); }, "docs-setbyname",
         "10.0.0.2"},
        {[] { return ipcIClearByTemplateNameCF("Net", "ip", OutFormat::Text); }, "docs-clearbytemplatename",
         QJsonValue::Null},
        {[] { return ipcIClearByDocumentNameCF("Net", "Office", "ip", OutFormat::Text); }, "docs-clearbyname",
         QJsonValue::Null},
    };
    const auto lookup = [](const QJsonObject& r) {
        return answerWith(r, QJsonObject{{"cdFields", QJsonArray{docEntry("ip", "IP_ADDRESS", "", "10.9.9.9")}},
                                         {"secureChainToken", "agent-copy"}});
    };
    answerByCommand({{"docs-getbytemplatename-internal", lookup}, {"docs-getbyname-internal", lookup}});
    for (const Case& c : cases) {
        const int before = agent->requests().size();
        const CommandResult result = c.run();
        EXPECT_EQ(result.code, 0) << c.write;
        EXPECT_EQ(result.text, "") << c.write;
        ASSERT_EQ(agent->requests().size(), before + 2) << c.write;
        const QJsonObject write = agent->requests().last();
        EXPECT_EQ(write.value("cmd").toString(), c.write);
        EXPECT_EQ(write.value("secureChainToken").toString(), "agent-copy");
        const QJsonArray cd = write.value("cdFields").toArray();
        ASSERT_EQ(cd.size(), 1);
        EXPECT_EQ(cd.at(0).toObject().value("attribute").toObject().value("value"), c.written) << c.write;
        EXPECT_EQ(compact(cd.at(0).toObject().value("instance")),
                  R"({"created":true,"id":"44","name":"Office","template":{"id":"3","name":"Net"}})");
    }

    struct Failure {
        QJsonObject members;
        const char* text;
    };
    const Failure failures[] = {
        {QJsonObject{{"res", 1}, {"errorText", "No document"}}, "No document"},
        {QJsonObject{{"cdFields", QJsonArray()}}, "Undefined field"},
        {QJsonObject{{"cdFields", QJsonArray{docEntry("ip", "IP_ADDRESS", "READ_ONLY")}}},
         "Unable to update read-only attribute"},
        {QJsonObject{{"cdFields", QJsonArray{docEntry("ip", "IP_ADDRESS", "")}}},
         "Wrong value format for field 'ip': Value should be in IPv4 or IPv6 format"},
    };
    for (const Failure& f : failures) {
        const QJsonObject members = f.members;
        answerByCommand({{"docs-getbyname-internal", [members](const QJsonObject& r) { return answerWith(r, members); }}});
        const int before = agent->requests().size();
        const CommandResult result = ipcISetByDocumentNameCF("Net", "Office", "ip", "not-an-ip", OutFormat::Text);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.text, f.text);
        EXPECT_EQ(agent->requests().size(), before + 1) << f.text;
    }
}

TEST_F(CFClient, TagsFoundByLetterCaseAndSentWithTheAgentsSpelling)
{
    const QJsonArray available{QJsonObject{{"id", 7}, {"name", "WebServers"}}, QJsonObject{{"id", 8}, {"name", "Db"}}};
    answerByCommand({
        {"tag-getlist-available-internal",
         [available](const QJsonObject& r) {
             return answerWith(r, {{"cfTags", available}, {"secureChainToken", "agent-copy"}});
         }},
        {"tag-getlist-assigned-internal", [available](const QJsonObject& r) { return answerWith(r, {{"cfTags", available}}); }},
        {"tag-set", [](const QJsonObject& r) { return answerWith(r, {{"fields", QJsonArray{deviceField("f", "TEXT", "", true, "v")}}}); }},
    });
    const CommandResult set = ipcTagSet("  webservers ", OutFormat::Text);
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(set.text, "WebServers"); // the tag line stays, field values are cleared
    EXPECT_EQ(summary(agent->requests().last()), "tag-set tag:7/WebServers");
    EXPECT_EQ(agent->requests().last().value("secureChainToken").toString(), "agent-copy");

    const CommandResult clear = ipcTagClear("DB", OutFormat::Text);
    EXPECT_EQ(clear.code, 0);
    EXPECT_EQ(summary(agent->requests().last()), "tag-clear tag:8/Db");

    const int before = agent->requests().size();
    EXPECT_EQ(ipcTagSet("nosuch", OutFormat::Text).text, "No tag with this name found");
    answerByCommand({{"tag-getlist-available-internal", [](const QJsonObject& r) { return answerWith(r, {}); }}});
    EXPECT_EQ(ipcTagSet("Db", OutFormat::Text).text, "Undefined field");
    EXPECT_EQ(agent->requests().size(), before + 2);
}

TEST_F(CFClient, ListingsAndJsonRenderingKeepResAndErrorText)
{
    answerByCommand({
        {"templates",
         [](const QJsonObject& r) {
             return answerWith(r, {{"templates", QJsonArray{QJsonObject{{"id", "1"}, {"name", "Net"}},
                                                            QJsonObject{{"id", "2"}, {"name", "Site"}}}}});
         }},
        {"options", [](const QJsonObject& r) { return answerWith(r, {{"res", 1}, {"errorText", "Unknown field"}}); }},
    });
    EXPECT_EQ(ipcTemplatesCF(OutFormat::Text, "keys").text, "1\n2");
    EXPECT_EQ(ipcTemplatesCF(OutFormat::Text, "values").text, "Net\nSite");
    EXPECT_EQ(ipcTemplatesCF(OutFormat::Text, "").text, "1=Net\n2=Site");

    const CommandResult json = ipcOptionsCF("x", OutFormat::Json);
    EXPECT_EQ(json.code, 1);
    const QJsonObject shown = QJsonDocument::fromJson(json.text.toUtf8()).object();
    EXPECT_EQ(shown.value("res").toInt(), 1);
    EXPECT_EQ(shown.value("errorText").toString(), "Unknown field");
    EXPECT_FALSE(json.text.contains('\n')); // compact
}

TEST_F(CFClient, ReplyInThreeChunksIsAssembled)
{
    // Split inside a two-byte UTF-8 character as well.
    agent->setAnswer([](const QJsonObject& r) {
        const QByteArray whole = FakeCFAgent::reply(
            answerWith(r, {{"fields", QJsonArray{deviceField("c", "TEXT", "", true, QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e"))}}}))
                                     .first();
        const int umlaut = whole.indexOf("\xC3\xB6");
        return QList<QByteArray>{whole.left(10), whole.mid(10, umlaut + 1 - 10), whole.mid(umlaut + 1)};
    });
    const CommandResult result = ipcGetCF("c", OutFormat::Text);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.text, QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e"));
}

TEST_F(CFClient, IncompleteReplyFailsAfterTheLastRound)
{
    setReplyWaitRoundMs(5);
    agent->setAnswer([](const QJsonObject&) { return QList<QByteArray>{QByteArray(R"({"cmd":"get","res":0)")}; });
    const CommandResult result = ipcGetCF("c", OutFormat::Text);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.text, "Unable to fill operation type");
    // Nothing ever arrives: the same.
    agent->setAnswer([](const QJsonObject&) { return QList<QByteArray>(); });
    EXPECT_EQ(ipcTagGet(OutFormat::Text).text, "Unable to fill operation type");
}

TEST_F(CFClient, AnAgentThatClosesOrSendsNoReplyEndsTheWaitAtOnce)
{
    // The full wait would be 60 rounds of 500 ms.
    struct Case {
        const char* what;
        QList<QByteArray> chunks;
        bool close;
    } cases[] = {
        {"closed without a word", {}, true},
        {"closed in the middle of a reply", {R"({"cmd":"get","res":0,"fields":[)"}, true},
        {"bytes that are no reply", {"[\"not\",\"a reply\"]"}, false},
    };
    for (const Case& c : cases) {
        agent->setAnswer([&c](const QJsonObject&) { return c.chunks; });
        agent->setCloseAfterAnswer(c.close);
        QElapsedTimer took;
        took.start();
        const CommandResult result = ipcGetCF("c", OutFormat::Text);
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.text, "Unable to fill operation type") << c.what;
        EXPECT_LT(took.elapsed(), 5000) << c.what;
    }
}

TEST(CFClientNoAgent, EveryOperationFailsWithTheConnectionError)
{
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedRoot root;
    const CommandResult results[] = {ipcGetCF("c", OutFormat::Text), ipcSetCF("c", "v", OutFormat::Text),
                                     ipcTagSet("t", OutFormat::Json), ipcIClearByDocumentNameCF("a", "b", "c", OutFormat::Text)};
    for (const CommandResult& r : results) {
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.text.startsWith("Unable to establish IPC to the agent: ")) << r.text.toStdString();
        EXPECT_GT(r.text.size(), QString("Unable to establish IPC to the agent: ").size());
    }
}

} // namespace
