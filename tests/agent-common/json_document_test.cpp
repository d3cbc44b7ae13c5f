// JSON text into Qt's JSON classes without the memory Qt 5.15 loses on
// repeated keys (scripts/sanitize.sh runs these cases under LeakSanitizer).

#include "agent-common/json_document.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using Corvanta::Common::mayRepeatObjectKey;
using Corvanta::Common::parseJsonDocument;

namespace {

QByteArray compact(const QJsonDocument& document)
{
    return document.toJson(QJsonDocument::Compact);
}

TEST(JsonDocument, FindsKeysAnObjectRepeats)
{
    const struct {
        const char* text;
        bool repeats;
    } cases[] = {
        {R"({"a":1,"b":2})", false},
        {R"({"a":1,"a":2})", true},
        {R"({"a":{"x":1},"b":{"x":1}})", false},            // one key in two objects
        {R"([{"a":1},{"a":1}])", false},                     // two objects in a list
        {R"({"a":[{"b":1,"c":{"d":[],"d":{}}}]})", true},    // deep inside
        {R"({"k":"a","a":"k"})", false},                     // values are no keys
        {R"({"s":"x,\"y\":1","y":1})", false},               // a comma and a quote inside a text
        {R"({"a\u0062":1,"ab":2})", true},                   // an escaped key may be the same key
        {R"({"a":[1,{"a":2}],"b":1})", false},
        {R"({"a":[)", false},                                // not well-formed: no repetition yet
        {R"({"a":1,"a")", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mayRepeatObjectKey(c.text), c.repeats) << c.text;
}

// Qt's own reading, for comparison. Qt loses the containers a repeated key
// replaces (the reason the agent reads outside JSON itself); under the leak
// checker that loss is Qt's, not the code under test.
static QJsonDocument readWithQt(const char* text, QJsonParseError* error)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler qtLosesRepeatedKeys;
#endif
    return QJsonDocument::fromJson(text, error);
}

TEST(JsonDocument, SameDocumentsAsQt)
{
    const char* texts[] = {
        R"({"b":[1,2.5,-3e2,true,null,"x"],"a":{"c":"\u00e9\n"}})",
        R"([{"a":1},{"a":1}])",
        // Repeated keys: the last value wins, the earlier containers are dropped.
        R"({"a":[{"":"L"}],"yp":"N","a":[{}]})",
        R"({"a":{"x":[1]},"a":{"x":[2]},"a":3})",
        R"({"a\u0062":[1],"ab":[2]})",
        R"({"n":12345678901234567890123,"n":0.1})",
    };
    for (const char* text : texts) {
        QJsonParseError ours{};
        QJsonParseError qt{};
        const QJsonDocument expected = readWithQt(text, &qt);
        ASSERT_EQ(qt.error, QJsonParseError::NoError) << text;
        EXPECT_EQ(compact(parseJsonDocument(text, &ours)), compact(expected)) << text;
        EXPECT_EQ(ours.error, QJsonParseError::NoError) << text;
    }
    EXPECT_EQ(parseJsonDocument(R"({"a":[1],"a":[2,3]})").object().value("a").toArray(), (QJsonArray{2, 3}));
}

TEST(JsonDocument, ErrorsWithoutQtReadingTheText)
{
    const char* broken[] = {
        R"({"a":[{}],"a":[{}]}x)", // garbage after a document that repeats a key
        R"({"a":[{}],"a":[{})",   // unterminated
        R"({"a":1,"a":})",
        R"({"a":1,"a":429e4967295})", // a number no double holds
        "",
        "not json",
    };
    for (const char* text : broken) {
        QJsonParseError error{};
        const QJsonDocument document = parseJsonDocument(text, &error);
        EXPECT_NE(error.error, QJsonParseError::NoError) << text;
        EXPECT_TRUE(document.isNull()) << text;
    }

    // Qt's nesting limit, told before anything is read.
    for (const int depth : {1024, 1025}) {
        const QByteArray text = QByteArray(depth, '[') + QByteArray(depth, ']');
        QJsonParseError ours{};
        QJsonParseError qt{};
        (void)QJsonDocument::fromJson(text, &qt);
        (void)parseJsonDocument(text, &ours);
        EXPECT_EQ(ours.error, qt.error) << depth;
        EXPECT_EQ(ours.offset, qt.offset) << depth;
    }
    const QByteArray deepWithRepeats = R"({"a":[],"a":[],"b":)" + QByteArray(1100, '[');
    QJsonParseError error{};
    EXPECT_TRUE(parseJsonDocument(deepWithRepeats, &error).isNull());
    EXPECT_EQ(error.error, QJsonParseError::DeepNesting);
}

} // namespace
