// Ordered payload JSON: golden texts, the writer's layout against Qt's own,
// the edge cases of missing members, and setting values by path.

#include "qt-shared/utils.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

QJsonDocument parse(const char* json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc;
}

const char* kShuffledPayload = R"({
  "version": 2,
  "nodes": [
    {
      "zeta": 1,
      "jobs": [{
        "content": {"zzz": 1, "aaa": 2,
                    "actionStatus": {"outputFileName": "o", "actionFileName1": "a1", "jobUid": "j",
                                     "extra": "x", "currActionIndex": 0}},
        "message": "m", "zExtra": true, "jobUid": "J1", "aExtra": 1
      }],
      "datasets": [{
        "extra": 1,
        "datapoints": [{"zz": 1, "data": {"b": 1, "a": 2}, "note": "n", "action": "add",
                        "independentData": false, "monTime": 5}],
        "dataspecName": "cpu"
      }],
      "submitTime": 1700000000000,
      "alpha": "a",
      "nodeId": "N1",
      "activities": [{"tail": "t", "internal": false, "severity": 2, "notes": "n", "message": "hi",
                      "activityStatus": "S", "activityType": "T", "activityTime": 1}]
    },
    {"nodeId": "second"}
  ],
  "Agent": "x"
})";

TEST(OrderedJson, GoldenCompact)
{
    const QByteArray expected =
        R"({"Agent":"x","nodes":[{"nodeId":"N1","submitTime":1700000000000,)"
        R"("activities":[{"activityTime":1,"activityType":"T","message":"hi","severity":2,"activityStatus":"S",)"
        R"("notes":"n","internal":false,"tail":"t"}],)"
        R"("datasets":[{"dataspecName":"cpu","datapoints":[{"monTime":5,"action":"add","independentData":false,)"
        R"("note":"n","data":{"a":2,"b":1},"zz":1}],"extra":1}],)"
        R"("jobs":[{"jobUid":"J1","message":"m","aExtra":1,"content":{"aaa":2,"actionStatus":{"currActionIndex":0,)"
        R"("jobUid":"j","outputFileName":"o","extra":"x","actionFileName1":"a1"},"zzz":1},"zExtra":true}],)"
        R"("alpha":"a","zeta":1}],"version":2})";
    EXPECT_EQ(Utils::toOrderedJson(parse(kShuffledPayload)), expected);
}

TEST(OrderedJson, GoldenIndented)
{
    const QJsonDocument doc = parse(
        R"({"nodes":[{"jobs":[{"jobType":"S","extra":[],"jobUid":"U"}],"submitTime":"late","nodeId":7,"tags":[1,{}]}]})");
    const QByteArray expected = "{\n"
                                "    \"nodes\": [\n"
                                "        {\n"
                                "            \"nodeId\": \"\",\n"
                                "            \"submitTime\": 0,\n"
                                "            \"jobs\": [\n"
                                "                {\n"
                                "                    \"jobUid\": \"U\",\n"
                                "                    \"jobType\": \"S\",\n"
                                "                    \"extra\": [\n"
                                "                    ],\n"
                                "                    \"content\": {\n"
                                "                        \"actionStatus\": {\n"
                                "                        }\n"
                                "                    }\n"
                                "                }\n"
                                "            ],\n"
                                "            \"tags\": [\n"
                                "                1,\n"
                                "                {\n"
                                "                }\n"
                                "            ]\n"
                                "        }\n"
                                "    ]\n"
                                "}\n";
    EXPECT_EQ(Utils::toOrderedJson(doc, false, QJsonDocument::Indented), expected);
}

// Without any key to move, the text must be byte for byte what Qt writes.
TEST(OrderedJson, SameBytesAsQtWithoutReordering)
{
    const QJsonDocument doc = parse(R"({
      "B": [], "a": {}, "nodes": [{
        "x": [1, -2, 0.1, 1.5e300, -0.5, 9007199254740993, 12345678901234, true, false, null],
        "y": {"q\"uote": "line\nbreak\ttab\\slash/ctl\u0001\u001f", "uni": "\u00e9\u20ac\ud83d\ude00",
              "empty": "", "nested": [[], [{}], {"k": [{"m": {}}]}]},
        "Z": "sortKostyl__kept", "_sortKostyl__alsoKept": 1
      }],
      "tail": "t"
    })");
    for (const auto format : {QJsonDocument::Compact, QJsonDocument::Indented}) {
        SCOPED_TRACE(format == QJsonDocument::Compact ? "compact" : "indented");
        EXPECT_EQ(Utils::toOrderedJson(doc, false, format), doc.toJson(format));
    }
}

TEST(OrderedJson, MissingAndOddMembers)
{
    struct Case {
        const char* name;
        const char* input;
        bool emptyTextAsNull;
        const char* output;
    };
    const Case cases[] = {
        {"no nodes", R"({"a":1})", false, R"({"a":1,"nodes":[{}]})"},
        {"empty nodes", R"({"nodes":[]})", false, R"({"nodes":[{}]})"},
        {"node not an object", R"({"nodes":[5]})", false, R"({"nodes":[{}]})"},
        {"only the first node", R"({"nodes":[{"nodeId":"a"},{"nodeId":"b"}]})", false, R"({"nodes":[{"nodeId":"a"}]})"},
        {"wrong value types", R"({"nodes":[{"submitTime":"12","nodeId":12}]})", false,
         R"({"nodes":[{"nodeId":"","submitTime":0}]})"},
        {"job without content", R"({"nodes":[{"jobs":[{"jobUid":"u"}]}]})", false,
         R"({"nodes":[{"jobs":[{"jobUid":"u","content":{"actionStatus":{}}}]}]})"},
        {"job element not an object", R"({"nodes":[{"jobs":[3]}]})", false,
         R"({"nodes":[{"jobs":[{"content":{"actionStatus":{}}}]}]})"},
        {"data set without its keys", R"({"nodes":[{"datasets":[{"x":1},7]}]})", false,
         R"({"nodes":[{"datasets":[{"dataspecName":"","datapoints":[],"x":1},{"dataspecName":"","datapoints":[]}]}]})"},
        {"empty texts kept", R"({"nodes":[{"nodeId":"","activities":[{"message":"","severity":1}]}]})", false,
         R"({"nodes":[{"nodeId":"","activities":[{"message":"","severity":1}]}]})"},
        {"empty listed texts as null", R"({"nodes":[{"nodeId":"","activities":[{"message":"","severity":1}]}]})", true,
         R"({"nodes":[{"nodeId":"","activities":[{"message":null,"severity":1}]}]})"},
        {"empty data set name stays text", R"({"nodes":[{"datasets":[{"dataspecName":""}]}]})", true,
         R"({"nodes":[{"datasets":[{"dataspecName":"","datapoints":[]}]}]})"},
        {"activity extras around internal",
         R"({"nodes":[{"activities":[{"internal":true,"tEarly":1,"n":2,"activityStatus":"s","A":3}]}]})", false,
         R"({"nodes":[{"activities":[{"A":3,"activityStatus":"s","n":2,"internal":true,"tEarly":1}]}]})"},
        // The marker text inside keys and values of the payload is data.
        {"marker text is data",
         R"({"nodes":[{"nodeId":"___sortKostyl__x","jobs":[{"content":{"sortKostyl__raw":"__sortKostyl__v"},)"
         R"("message":"_sortKostyl__message"}]}]})",
         false,
         R"({"nodes":[{"nodeId":"___sortKostyl__x","jobs":[{"message":"_sortKostyl__message",)"
         R"("content":{"actionStatus":{},"sortKostyl__raw":"__sortKostyl__v"}}]}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::toOrderedJson(parse(c.input), c.emptyTextAsNull), QByteArray(c.output));
    }
}

TEST(OrderedJson, InputDocumentUnchanged)
{
    const QJsonDocument doc = parse(R"({"nodes":[{"jobs":[{"jobUid":"u"}]},{"nodeId":"b"}]})");
    const QJsonDocument copy = doc;
    Utils::toOrderedJson(doc, true);
    EXPECT_EQ(doc, copy);
}

TEST(JsonPath, SetValueByPath)
{
    struct Case {
        const char* before;
        const char* path;
        QJsonValue value;
        const char* after;
    };
    const Case cases[] = {
        {R"({"nodes":[{"a":1}]})", "nodes[0].submitTime", 5, R"({"nodes":[{"a":1,"submitTime":5}]})"},
        {R"({"nodes":[{"a":1},{"b":2}]})", "nodes[1].b", true, R"({"nodes":[{"a":1},{"b":true}]})"},
        {R"({"nodes":[1,2]})", "nodes[0]", QJsonArray{9}, R"({"nodes":[9]})"},
        {R"({"a":1})", "datapoints", QJsonArray{}, R"({"a":1,"datapoints":[]})"},
        {R"({"a":{"b":{"c":1}}})", "a.b.d", 2, R"({"a":{"b":{"c":1,"d":2}}})"},
        {R"({"a":null})", "a.b", 2, R"({"a":{"b":2}})"},
        {R"({})", "x.y.z", "v", R"({"x":{"y":{"z":"v"}}})"},
        {R"({"a":"text"})", "a.b", 1, R"({"a":1})"},
        {R"({"nodes":[]})", "nodes[3].x", 1, R"({"nodes":[]})"},
        {R"({"nodes":[{"x":1}]})", "nodes[0].datasets", QJsonArray{QJsonObject{{"k", 1}}},
         R"({"nodes":[{"datasets":[{"k":1}],"x":1}]})"},
        {R"([{"x":1},{"x":2}])", "[1].y", 3, R"([{"x":1},{"x":2,"y":3}])"},
        {R"([{"x":1}])", "[4].y", 3, R"([{"x":1}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.path);
        QJsonDocument doc = parse(c.before);
        Utils::setJsonValueByPath(doc, c.path, c.value);
        EXPECT_EQ(doc.toJson(QJsonDocument::Compact), QByteArray(c.after));
    }
}

} // namespace
