// Custom-field records: JSON forms, textual and typed views, equality.

#include "customfieldsadaptor/cf_records.h"

#include "base/clock.h"
#include "support/qt_message_capture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

using namespace CFAdaptor;
using Type = CFAttribute::Type;

namespace {

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QString compact(const QJsonObject& obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

CFAttribute field(const char* type, const QJsonValue& value)
{
    CFAttribute a;
    a.attributeType = QString::fromLatin1(type);
    a.rawValue = value;
    return a;
}

TEST(CFAttributeJson, NameAndTypeCaseFromJsonButNotFromDirectAssignment)
{
    const CFAttribute a = CFAttribute::fromJson(parse(R"({"attributeName":"Disk Owner","attributeType":"text"})"));
    EXPECT_EQ(a.attributeName, "disk owner");
    EXPECT_EQ(a.attributeType, "TEXT");
    EXPECT_EQ(a.type(), Type::TEXT);
    EXPECT_EQ(a.typeString(), "text");

    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"attributeType":"Date_Time"})")).type(), Type::DATE_TIME);
    CFAttribute direct;
    direct.attributeType = "Date_Time";
    EXPECT_EQ(direct.type(), Type::UNKNOWN);
    direct.attributeType.clear();
    EXPECT_EQ(direct.type(), Type::UNKNOWN);
    direct.attributeType = "TEXT_ENCRYPTED";
    EXPECT_TRUE(direct.isSecureType());
    EXPECT_EQ(direct.type(), Type::TEXT_ENCRYPTED);
}

TEST(CFAttributeJson, ValueKeyEmptyStringNullOrAbsent)
{
    CFAttribute empty;
    empty.rawValue = QString();
    EXPECT_TRUE(empty.toJson().value("value").isNull());
    EXPECT_TRUE(empty.toJson().contains("value"));
    EXPECT_TRUE(empty.toJsonShortFormat().value("value").isNull());

    const CFAttribute noValue = CFAttribute::fromJson(parse(R"({"attributeName":"x"})"));
    EXPECT_TRUE(noValue.rawValue.isUndefined());
    EXPECT_FALSE(noValue.toJson().contains("value"));
    EXPECT_FALSE(noValue.toJson().contains("valueId"));
    EXPECT_FALSE(noValue.toJson().contains("attributeId"));
    // A missing update time reads as 0, not as the constructor's clock.
    EXPECT_EQ(noValue.updateTime, 0);
}

TEST(CFAttributeJson, DefaultRecord)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000123)));
    Corvanta::Common::ScopedClock pin(clock);
    const CFAttribute a;
    EXPECT_EQ(a.updateTime, 1700000123);
    EXPECT_EQ(compact(a.toJson()),
              R"({"advancedSettings":{},"attributeId":null,"attributeName":"","attributeScope":"","attributeType":"",)"
              R"("entityType":"","scriptPermission":"","updateTime":1700000123,"value":null,"valueId":null,)"
              R"("valueOptions":[]})");
    EXPECT_EQ(compact(a.toJsonShortFormat()), R"({"attributeId":null,"entityType":"","value":null,"valueId":null})");
}

TEST(CFAttributeJson, ValueOptionsLaterUidWinsAndWrittenInKeyOrder)
{
    const CFAttribute a = CFAttribute::fromJson(parse(
        R"({"valueOptions":[{"uid":"b","name":"B"},{"uid":"a","name":"A"},{"uid":"b","name":"C"}]})"));
    ASSERT_EQ(a.valueOptions.size(), 2);
    EXPECT_EQ(a.valueOptions.value("a"), "A");
    EXPECT_EQ(a.valueOptions.value("b"), "C");
    EXPECT_EQ(QJsonDocument(a.toJson().value("valueOptions").toArray()).toJson(QJsonDocument::Compact),
              QByteArray(R"([{"name":"A","uid":"a"},{"name":"C","uid":"b"}])"));
}

TEST(CFAttributeJson, DefinitionScopeRoundTripAndNodeTest)
{
    const CFAttribute none = CFAttribute::fromJson(parse(R"({"attributeDefinitionScope":[]})"));
    EXPECT_FALSE(none.toJson().contains("attributeDefinitionScope"));
    EXPECT_FALSE(none.hasNodeDefinitionScope());
    const CFAttribute scoped = CFAttribute::fromJson(parse(R"({"attributeDefinitionScope":["ORG","NODE"]})"));
    EXPECT_TRUE(scoped.hasNodeDefinitionScope());
    EXPECT_EQ(scoped.toJson().value("attributeDefinitionScope").toArray(), (QJsonArray{"ORG", "NODE"}));
    const CFAttribute lower = CFAttribute::fromJson(parse(R"({"attributeDefinitionScope":["node"]})"));
    EXPECT_FALSE(lower.hasNodeDefinitionScope());
}

TEST(CFAttributeJson, AttributeIdWholeNumberReading)
{
    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"attributeId":4711})")).getAttrId(), 4711);
    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"attributeId":"4711"})")).getAttrId(), 0);
    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"attributeId":12.6})")).getAttrId(), 13);
    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"attributeId":1e30})")).getAttrId(), 0);
    EXPECT_EQ(CFAttribute::fromJson(parse(R"({"updateTime":1700000000123})")).updateTime, 1700000000123LL);
}

struct TextCase {
    const char* type;
    QJsonValue value;
    const char* text;
};

TEST(CFAttributeValue, TextualViewByType)
{
    const TextCase cases[] = {
        {"CHECKBOX", true, "1"},
        {"CHECKBOX", false, "0"},
        {"CHECKBOX", "true", "0"},
        {"NUMERIC", 42.4, "42"},
        {"NUMERIC", "123", "0"},
        {"DECIMAL", 2.5, "2.5"},
        {"DECIMAL", -0.25, "-0.25"},
        {"DECIMAL", 7, "7"},
        {"DECIMAL", 100, "100"},
        {"DECIMAL", 3.14, "3.14"},
        {"DECIMAL", 0.0000004, "0"},
        {"NODE_DROPDOWN", 5, "undefined"},
        {"NODE_DROPDOWN", "node-1", "node-1"},
        {"CLIENT_MULTI_SELECT", QJsonArray{"a", 1}, R"(["a",1])"},
        {"CLIENT_LOCATION_DROPDOWN", QJsonObject{{"id", 3}}, R"({"id":3})"},
        {"DATE", 1999, "1"},
        {"DATE_TIME", 1700000000999.0, "1700000000"},
        {"TIME", 86401000, "1"},
        {"TIME", 1700000000000.0, "80000"},
        {"ATTACHMENT", QJsonObject{{"name", "f"}}, R"({"name":"f"})"},
        {"ATTACHMENT", "x", "[]"},
        {"WYSIWYG", QJsonArray{1}, "{}"},
        {"TEXT", "hello", "hello"},
        {"EMAIL", 5, ""},
        {"IDENTIFIER", "X-1", "X-1"},
        {"TEXT", QJsonValue::Null, ""},
        {"NOSUCHTYPE", "value", ""},
    };
    for (const TextCase& c : cases) {
        const CFAttribute a = field(c.type, c.value);
        EXPECT_EQ(a.valueToString(), QString::fromUtf8(c.text)) << c.type << " " << a.valueToRawString().toStdString();
    }
}

TEST(CFAttributeValue, TypedViewByType)
{
    EXPECT_TRUE(field("TEXT", QJsonValue::Null).value().isNull());
    EXPECT_EQ(field("TEXT", QJsonValue::Null).value().type(), QVariant::Int);
    EXPECT_TRUE(field("WHATEVER", "x").value().isNull());
    EXPECT_EQ(field("CHECKBOX", true).value(), QVariant(true));
    EXPECT_EQ(field("NUMERIC", 41.6).value(), QVariant(qint64(42)));
    EXPECT_EQ(field("DECIMAL", 2.5).value(), QVariant(2.5));
    EXPECT_EQ(field("NODE_DROPDOWN", 1).value(), QVariant(QStringLiteral("undefined")));
    EXPECT_EQ(field("DATE", 86400000).value().toDateTime(), QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(field("DATE", 86400000).value().toDateTime().timeSpec(), Qt::UTC);
    EXPECT_EQ(field("TIME", 90061000).value().toTime(), QTime(1, 1, 1));
    EXPECT_EQ(field("ATTACHMENT", QJsonObject{{"a", 1}}).value().toJsonObject(), (QJsonObject{{"a", 1}}));
    EXPECT_EQ(field("WYSIWYG", QJsonArray{1}).value().toJsonArray(), (QJsonArray{1}));
    EXPECT_EQ(field("URL", "https://x.y").value(), QVariant(QStringLiteral("https://x.y")));
}

TEST(CFAttributeValue, RawDiagnosticText)
{
    EXPECT_EQ(field("TEXT", QJsonValue::Null).valueToRawString(), "QJsonValue::Null");
    EXPECT_EQ(field("TEXT", true).valueToRawString(), "1");
    EXPECT_EQ(field("TEXT", -2.75).valueToRawString(), "as double: -2.75 / as long: -2");
    EXPECT_EQ(field("TEXT", 1234567.0).valueToRawString(), "as double: 1.23457e+06 / as long: 1234567");
    EXPECT_EQ(field("TEXT", 1e300).valueToRawString(), "as double: 1e+300 / as long: 9223372036854775807");
    EXPECT_EQ(field("TEXT", QJsonArray{1, "a"}).valueToRawString(), R"(QJsonValue::Array: [1,"a"])");
    EXPECT_EQ(field("TEXT", QJsonObject{{"k", 1}}).valueToRawString(), R"(QJsonValue::Object: {"k":1})");
    EXPECT_EQ(field("TEXT", QJsonValue::Undefined).valueToRawString(), "QJsonValue::Undefined");
    EXPECT_EQ(field("TEXT", "plain").valueToRawString(), "plain");
}

CDInstance doc(const char* id, const char* name, const char* templateId, const char* templateName)
{
    CDInstance d;
    d.id = id;
    d.name = name;
    d.cdTemplate.id = templateId;
    d.cdTemplate.name = templateName;
    return d;
}

CFDeviceTag tag(int id, const char* name)
{
    CFDeviceTag t;
    t.id = id;
    t.name = name;
    return t;
}

TEST(CFRecordsEquality, TagsTemplatesDocumentsAndFields)
{
    EXPECT_TRUE(tag(0, "Servers") == tag(0, "SERVERS"));
    EXPECT_FALSE(tag(3, "") == tag(4, ""));
    EXPECT_TRUE(tag(3, "a") == tag(3, "b"));
    EXPECT_FALSE(tag(0, "") == tag(0, ""));

    CDTemplate t1{"1", "Network"};
    CDTemplate t2{"2", "NETWORK"};
    CDTemplate t3{"1", "Other"};
    CDTemplate anonymous{"", ""};
    EXPECT_TRUE(t1 == t2);
    EXPECT_TRUE(t1 == t3);
    EXPECT_FALSE(anonymous == anonymous);
    EXPECT_FALSE(t3 == t2);

    struct DocCase {
        CDInstance listed;
        CDInstance searched;
        bool equal;
    };
    const DocCase docs[] = {
        {doc("7", "", "1", ""), doc("7", "", "1", ""), true},
        // Same document id, templates of different ids: only names can match.
        {doc("7", "Office", "1", "Net"), doc("7", "office", "2", "NET"), true},
        {doc("7", "Office", "1", "Net"), doc("7", "Lab", "2", "Net"), false},
        {doc("7", "", "1", "Net"), doc("7", "", "2", "Net"), false},
        // A value naming only a template finds any document of it.
        {doc("9", "Anything", "1", "Net"), doc("", "", "1", ""), true},
        {doc("9", "Anything", "1", "Net"), doc("", "", "5", ""), false},
        // A listed document without id and name does not match a named search.
        {doc("", "", "1", "Net"), doc("", "Office", "1", "Net"), false},
    };
    for (const DocCase& c : docs)
        EXPECT_EQ(c.listed == c.searched, c.equal) << c.listed.id.toStdString() << "/" << c.searched.name.toStdString();

    CDCFAttribute listed;
    listed.attribute.attributeName = "owner";
    listed.instance = doc("7", "Office", "1", "Net");
    CDCFAttribute searched = listed;
    searched.attribute.attributeName = "OWNER";
    EXPECT_TRUE(listed == searched);
    searched.instance = doc("8", "Lab", "1", "Net");
    EXPECT_FALSE(listed == searched);

    CFAttribute a;
    a.attributeName = "Owner";
    CFAttribute b;
    b.attributeName = "oWNER";
    EXPECT_TRUE(a == b);
    QList<CFAttribute> list{a};
    EXPECT_EQ(list.indexOf(b), 0);
}

TEST(CFRecordsEquality, SortByName)
{
    CFAttribute a, b;
    a.attributeName = "B";
    b.attributeName = "a";
    EXPECT_TRUE(cfAttrLessByName(a, b)); // code units: 'B' < 'a'
    EXPECT_FALSE(cfAttrLessByName(b, a));
    CDCFAttribute x, y;
    x.attribute.attributeName = "alpha";
    y.attribute.attributeName = "beta";
    EXPECT_TRUE(cdcfAttrLessByName(x, y));
    EXPECT_FALSE(cdcfAttrLessByName(y, x));
}

TEST(CFRecordsJson, DocumentAndTagForms)
{
    const CDInstance d = CDInstance::fromJson(
        parse(R"({"id":12,"name":"Office","created":"yes","template":{"id":"3","name":"Net"}})"));
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.name, "Office");
    EXPECT_FALSE(d.created);
    EXPECT_EQ(d.cdTemplate.id, "3");
    EXPECT_EQ(d.cdTemplate.name, "Net");
    EXPECT_TRUE(CDInstance::fromJson(parse(R"({"created":true})")).created);

    const CFDeviceTag t = CFDeviceTag::fromJson(parse(
        R"({"id":5,"name":"Web","creatTime":1.6,"updateTime":20,"createdByUserId":7,"updatedByUserId":8})"));
    EXPECT_EQ(t.id, 5);
    EXPECT_EQ(t.creatTime, 2);
    EXPECT_EQ(t.updateTime, 20);
    EXPECT_EQ(t.createdByUserId, 7);
    EXPECT_EQ(t.updatedByUserId, 8);
    EXPECT_EQ(compact(t.toJson()),
              R"({"creatTime":2,"createdByUserId":7,"id":5,"name":"Web","updateTime":20,"updatedByUserId":8})");
}

TEST(CDCFAttributeShortFormat, DocumentReferenceAndWarnings)
{
    CDCFAttribute f;
    f.attribute = CFAttribute::fromJson(parse(R"({"value":"v","valueId":3,"entityType":"NODE","attributeId":9})"));

    f.instance = doc("44", "Office", "12", "Net");
    f.instance.created = true;
    EXPECT_EQ(compact(f.toJsonShortFormat()),
              R"({"attributeId":9,"documentId":44,"entityType":"NODE","templateId":12,"value":"v","valueId":3})");

    f.instance = doc("", "New office", "12", "Net");
    EXPECT_EQ(compact(f.toJsonShortFormat()),
              R"({"attributeId":9,"documentName":"New office","entityType":"NODE","templateId":12,"value":"v","valueId":3})");

    f.instance = doc("", "x", "abc", "");
    f.instance.created = true;
    EXPECT_EQ(f.toJsonShortFormat().value("templateId").toDouble(-1), 0);

    const QString bare = R"({"attributeId":9,"entityType":"NODE","value":"v","valueId":3})";
    {
        Corvanta::Test::QtMessageCapture capture;
        f.instance = doc("", "x", "", "");
        EXPECT_EQ(compact(f.toJsonShortFormat()), bare);
        EXPECT_TRUE(capture.contains("CDCFAttribute: Unable to retrieve correct template/document ID"));
    }
    {
        Corvanta::Test::QtMessageCapture capture;
        f.instance = doc("5", "x", "12", "");
        EXPECT_EQ(compact(f.toJsonShortFormat()), bare);
        EXPECT_TRUE(capture.contains("CDCFAttribute: detected not null docId for not instantiated doc"));
    }
}

} // namespace
