// An object text read a member and a list element at a time reads as Qt
// reads the whole text: the same members, the same elements in order, the
// last of a repeated key, and a refusal of every text Qt or the one intake
// refuses.

#include "agent-common/json_object_text.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using Corvanta::Common::JsonObjectText;

// The document as the reader hands it over, put together again.
QJsonObject reassembled(const JsonObjectText& text)
{
    QJsonObject out = text.members();
    if (text.hasList()) {
        QJsonArray list;
        JsonObjectText::Cursor cursor = text.elements();
        JsonObjectText::Element element;
        while (cursor.next(element)) {
            if (element.scalarText.isEmpty())
                list.append(element.value);
            else
                list.append(QJsonDocument::fromJson("[" + element.scalarText + "]").array().at(0));
        }
        EXPECT_EQ(cursor.taken(), list.size());
        out.insert(text.listKey(), list);
    }
    return out;
}

TEST(JsonObjectText, ReadsAsQtReadsTheWholeText)
{
    const struct {
        const char* name;
        QByteArray text;
        bool list; // the list member is an array
    } cases[] = {
        {"a list of jobs", R"({"resultCode":"SUCCESS","jobs":[{"jobUid":"a"},{"jobUid":"b","n":[1,{}]}],"updateTime":"7"})", true},
        {"white space everywhere", " \n{ \"jobs\" :\t[ 1 ,\r\n \"x\" , null,true , false,-2.5e3 , { } , [ ] ] , \"z\" : { \"a\" : [ ] } }\n", true},
        {"brackets and quotes in texts", R"({"jobs":["]","}","\"]","\\",{"k":"{[\"}"}],"a]":"}"})", true},
        {"an escaped key", R"({"jo\u0062s":[1,2],"\"q\"":1})", true},
        {"the list repeated: the last holds", R"({"jobs":[1],"jobs":[2,3]})", true},
        {"a list, then no list", R"({"jobs":[1],"jobs":{"a":1}})", false},
        {"no list, then a list", R"({"jobs":"x","jobs":[4]})", true},
        {"a key repeated in an element", R"({"jobs":[{"a":[1],"a":2}]})", true},
        {"an empty list", R"({"jobs":[]})", true},
        {"the list is no array", R"({"jobs":{"jobUid":"a"}})", false},
        {"no list", R"({"resultCode":"SUCCESS"})", false},
        {"an empty object", "{}", false},
        {"scalars Qt writes otherwise", R"({"jobs":[-0,1.50,1e2,12345678901234567,0.0,"a\/b","\u00e9",-12,"plain"]})", true},
        {"a member that holds the list's stand-in", "{\"a\":\"\\u0001list\",\"b\":[\"\\u0001list\\u0001\"],\"jobs\":[1]}", true},
        {"half a surrogate pair escaped (Qt reads it)", R"({"jobs":[{"jobUid":"lone-\ud800"},"\\ud801","\ud83d\ude00"]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObjectText text;
        ASSERT_TRUE(text.open(c.text, "jobs"));
        EXPECT_EQ(text.hasList(), c.list);
        const QJsonObject whole = QJsonDocument::fromJson(c.text).object();
        EXPECT_EQ(QJsonDocument(reassembled(text)).toJson(), QJsonDocument(whole).toJson());
        EXPECT_EQ(text.compactText(), QJsonDocument(whole).toJson(QJsonDocument::Compact));
        if (c.list)
            EXPECT_FALSE(text.members().contains("jobs"));
    }
}

TEST(JsonObjectText, RefusesWhatTheOneIntakeRefuses)
{
    QByteArray deep = R"({"jobs":[)";
    for (int i = 0; i < 1100; ++i)
        deep += '[';
    for (int i = 0; i < 1100; ++i)
        deep += ']';
    deep += "]}";
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"malformed", R"({"jobs":[1,2})"},
        {"a trailing comma", R"({"jobs":[1,2,]})"},
        {"text after the object", R"({"jobs":[]} x)"},
        {"an array", "[1,2]"},
        {"a number", "7"},
        {"empty", ""},
        {"nested too deep", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObjectText text;
        EXPECT_FALSE(text.open(c.text, "jobs"));
        EXPECT_FALSE(text.hasList());
        EXPECT_TRUE(text.members().isEmpty());
    }
}

} // namespace
