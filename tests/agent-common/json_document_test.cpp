// JSON text into Qt's JSON classes without the memory Qt 5.15 loses on
// repeated keys (scripts/sanitize.sh runs these cases under LeakSanitizer).

#include "agent-common/json_document.h"
#include "support/log_capture.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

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
        {R"({"a\u0062":1,"ac":2})", false},                  // ... and is compared by its text
        {"{\"\\ud83d\\ude00\":1,\"\xf0\x9f\x98\x80\":2}", true},  // a pair is the character written raw
        {R"({"\n":1,"\u000a":2})", true},
        {R"({"\q":1})", true},                               // no escape of JSON: the slow path refuses it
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

// The nlohmann-json readers refuse what nests deeper than the bound before
// a value exists: the library reads any depth, but its copies, its writer
// and the agent's visitors recurse, and 100,000 levels overrun a thread's
// stack.
TEST(JsonDocument, NlohmannReadersRefuseDeepNestingBeforeAValueExists)
{
    using Corvanta::Common::jsonNestsTooDeep;
    using Corvanta::Common::parseJson;
    using Corvanta::Common::parseOrderedJson;
    using Corvanta::Common::readJson;
    using Corvanta::Common::readOrderedJson;
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close,
                           const std::string& inner = "1") {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    const struct {
        const char* name;
        std::string text;
        bool tooDeep;
    } cases[] = {
        {"arrays at the bound", nested(1024, "[", "]"), false},
        {"arrays one past the bound", nested(1025, "[", "]"), true},
        {"objects one past the bound", nested(1025, "{\"a\":", "}"), true},
        {"a member 100,000 deep", "{\"config\":" + nested(100000, "[", "]") + "}", true},
        {"100,000 deep and cut short", nested(100000, "{\"a\":", ""), true},
        // Brackets inside strings (and escaped quotes) are text.
        {"brackets in strings", "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", false},
        {"mixed, closed and reopened", nested(1000, "[", "]") + "," + nested(1000, "[", "]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestsTooDeep(c.text), c.tooDeep);
        if (c.tooDeep) {
            EXPECT_THROW(parseJson(c.text), nlohmann::json::parse_error);
            EXPECT_THROW(parseOrderedJson(c.text), nlohmann::json::parse_error);
            std::istringstream in(c.text);
            EXPECT_THROW(parseJson(in), nlohmann::json::parse_error);
            EXPECT_TRUE(readJson(c.text, "test document").is_discarded());
            EXPECT_TRUE(readOrderedJson(c.text, "test document").is_discarded());
        } else if (c.text.front() == '[' && c.text.back() == ']' && c.text.find("],[") == std::string::npos) {
            const nlohmann::json value = parseJson(c.text);
            EXPECT_EQ(readJson(c.text, "test document"), value);
            EXPECT_EQ(nlohmann::json(parseOrderedJson(c.text)), value);
        }
    }
    // A text of exactly the size bound (whitespace after a number here) is
    // read, as a text and as a stream; one byte more is refused, however
    // flat.
    std::string large(Corvanta::Common::kMaximumJsonBytes, ' ');
    large[0] = '1';
    EXPECT_EQ(parseJson(large), nlohmann::json(1));
    EXPECT_EQ(readJson(large, "test document"), nlohmann::json(1));
    {
        std::istringstream in(large);
        EXPECT_EQ(parseJson(in), nlohmann::json(1));
        QJsonParseError atBound{};
        parseJsonDocument(QByteArray::fromStdString("[" + large.substr(2) + "]"), &atBound);
        EXPECT_EQ(atBound.error, QJsonParseError::NoError);
    }
    large += ' ';
    {
        std::istringstream in(large);
        EXPECT_THROW(parseJson(in), nlohmann::json::parse_error);
    }
    EXPECT_THROW(parseJson(large), nlohmann::json::parse_error);
    EXPECT_TRUE(readJson(large, "test document").is_discarded());
    QJsonParseError error{};
    EXPECT_TRUE(parseJsonDocument(QByteArray::fromStdString(large), &error).isNull());
    EXPECT_EQ(error.error, QJsonParseError::DocumentTooLarge);
    // Malformed text: the library's own errors.
    EXPECT_THROW(parseJson("{nope"), nlohmann::json::parse_error);
    EXPECT_TRUE(readJson("", "test document").is_discarded());
    EXPECT_EQ(parseJson(R"({"a":[1,{"b":null}]})"), nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
}

// A member whose name holds an escape of an unpaired surrogate is left out
// alone, with the comma that joined it, wherever it stands; the rest of the
// document is read as it was (values with such escapes included: Qt keeps
// them, and job uids are read from them exactly).
TEST(JsonDocument, AMemberWhoseNameIsNoTextIsLeftOutAlone)
{
    const struct {
        const char* text;
        const char* read;
    } cases[] = {
        {R"({"\ud800":1})", R"({})"},
        {R"({"\ud800":1,"a":2})", R"({"a":2})"},
        {R"({"a":1, "\udc00x" : [1,{"b":2}] })", R"({"a":1})"},
        {R"({"a":1,"\ud800":2,"b":3})", R"({"a":1,"b":3})"},
        {R"({"a":1,"\ud800":2,"\uDBFF":3})", R"({"a":1})"},
        {R"({"\ud800":{"\udfff":1},"a":{"x":1,"\ud800\u0041":2}})", R"({"a":{"x":1}})"},
        {R"([{"\ud800":1},{"c":{"\ud83d":"\ud83d\ude00"}}])", R"([{},{"c":{}}])"},
        // A pair is text, and so is a lone surrogate in a value.
        {R"({"\ud83d\ude00":1,"u":"\ud800"})", nullptr},
        // Repeated keys beside such a member: the last value still wins.
        {R"({"a":[1],"\ud800":0,"a":[2]})", R"({"a":[2]})"},
        // Commas and braces inside texts are no part of the structure.
        {R"({"s":"},{\"\ud800\":","\ud800":"{,}","t":1})", R"({"s":"},{\"\ud800\":","t":1})"},
    };
    for (const auto& c : cases) {
        Corvanta::Test::LogCapture log;
        QJsonParseError error{};
        const QJsonDocument document = parseJsonDocument(c.text, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << c.text;
        if (!c.read) {
            QJsonParseError qt{};
            EXPECT_EQ(compact(document), compact(readWithQt(c.text, &qt))) << c.text;
            EXPECT_EQ(log.text().find("left out"), std::string::npos) << log.text();
            continue;
        }
        EXPECT_EQ(compact(document), compact(QJsonDocument::fromJson(c.read))) << c.text;
        EXPECT_NE(log.text().find("A member of a JSON document is left out: its name \"\\ud"), std::string::npos)
            << log.text();
    }
    // The same text read again (by another reader of one answer, or fetched
    // again) is left out the same way without another line.
    Corvanta::Test::LogCapture again;
    EXPECT_EQ(compact(parseJsonDocument(cases[1].text)), QByteArray(R"({"a":2})"));
    EXPECT_EQ(again.text().find("left out"), std::string::npos) << again.text();
}

// Every reader of the intake leaves such a member out the same way: the
// nlohmann-json readers refused the whole text before (their parser takes
// no unpaired surrogate), so one such key lost a whole document.
TEST(JsonDocument, EveryReaderLeavesOutTheSameMember)
{
    const std::string text = R"({"a":1,"\udfff-bad":{"b":2},"c":[3,{"\ud801":0,"d":4}]})";
    const nlohmann::json expected = nlohmann::json::parse(R"({"a":1,"c":[3,{"d":4}]})");
    struct Keys : nlohmann::json::json_sax_t {
        std::string seen;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t& k) override
        {
            seen += k + ",";
            return true;
        }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
        {
            return false;
        }
    };
    EXPECT_EQ(Corvanta::Common::parseJson(text), expected);
    EXPECT_EQ(Corvanta::Common::readJson(text, "surrogate-key test"), expected);
    EXPECT_EQ(Corvanta::Common::parseOrderedJson(text).dump(), R"({"a":1,"c":[3,{"d":4}]})");
    EXPECT_EQ(Corvanta::Common::readOrderedJson(text, "surrogate-key test").dump(), R"({"a":1,"c":[3,{"d":4}]})");
    std::istringstream stream(text);
    EXPECT_EQ(Corvanta::Common::parseJson(stream), expected);
    Keys keys;
    EXPECT_TRUE(Corvanta::Common::readJsonEvents(text, "surrogate-key test", keys));
    EXPECT_EQ(keys.seen, "a,c,d,");
    EXPECT_EQ(compact(parseJsonDocument(QByteArray::fromStdString(text))), QByteArray(R"({"a":1,"c":[3,{"d":4}]})"));
    // A text with none is read as it is (and a lone surrogate in a value
    // is still refused by nlohmann-json's parser, as before).
    EXPECT_FALSE(Corvanta::Common::withoutUnreadableMembers(R"({"a":"\u00e9","\ud83d\ude00":1})"));
    EXPECT_FALSE(Corvanta::Common::withoutUnreadableMembers(R"({"a":"\\ud800"})"));
    EXPECT_THROW(Corvanta::Common::parseJson(R"({"a":"\ud800"})"), nlohmann::json::parse_error);
}

// A document of many such members names the first ten and counts the rest,
// and what it names of each is bounded.
TEST(JsonDocument, UnreadableNamesAreNamedBoundedly)
{
    std::string text = "{\"a\":1";
    for (int i = 0; i < 500; ++i)
        text += ",\"\\ud800" + std::string(static_cast<std::size_t>(i == 0 ? 5000 : 1), 'x') + std::to_string(i) +
                "\":" + std::to_string(i);
    text += "}";
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(compact(parseJsonDocument(QByteArray::fromStdString(text))), QByteArray(R"({"a":1})"));
    const std::string logged = log.text();
    std::size_t lines = 0;
    for (auto at = logged.find("is left out: its name"); at != std::string::npos;
         at = logged.find("is left out: its name", at + 1))
        ++lines;
    EXPECT_EQ(lines, 10u);
    EXPECT_NE(logged.find("490 more members of that JSON document are left out"), std::string::npos) << logged;
    EXPECT_LT(logged.size(), 8000u);
}

// A server that keeps answering the same refused document is named once;
// another document is named again.
TEST(JsonDocument, ARefusedDocumentIsLoggedOncePerDistinctText)
{
    using Corvanta::Common::readJson;
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const std::string other = std::string(3000, '[') + std::string(3000, ']');
    Corvanta::Test::LogCapture log;
    const auto count = [&log](const std::string& needle) {
        const std::string text = log.text();
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(readJson(deep, "once-test document").is_discarded());
    EXPECT_EQ(count("once-test document refused (4000 bytes)"), 1) << log.text();
    EXPECT_NE(log.text().find("1024"), std::string::npos) << log.text();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(readJson(other, "once-test document").is_discarded());
    EXPECT_EQ(count("once-test document refused (6000 bytes)"), 1) << log.text();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(readJson("{nope", "once-test document").is_discarded());
    EXPECT_EQ(count("once-test document refused (5 bytes)"), 1) << log.text();
}

// The events reader refuses what the document reader refuses, with the
// same line (once per distinct text), and hands on the values of every other
// text without building a document; a reader that ends the reading itself
// gets false without a refusal.
TEST(JsonDocument, TheEventsReaderRefusesAsTheDocumentReaderDoes)
{
    using Corvanta::Common::readJson;
    using Corvanta::Common::readJsonEvents;
    struct Counting : nlohmann::json::json_sax_t {
        int values = 0;
        int stopAt = -1; // ends the reading at this value
        bool count()
        {
            return ++values != stopAt;
        }
        bool null() override { return count(); }
        bool boolean(bool) override { return count(); }
        bool number_integer(number_integer_t) override { return count(); }
        bool number_unsigned(number_unsigned_t) override { return count(); }
        bool number_float(number_float_t, const string_t&) override { return count(); }
        bool string(string_t&) override { return count(); }
        bool binary(binary_t&) override { return count(); }
        bool start_object(std::size_t) override { return count(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return count(); }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
        {
            return false;
        }
    };
    std::string large(Corvanta::Common::kMaximumJsonBytes + 1, ' ');
    large[0] = '1';
    const struct {
        const char* name;
        std::string text;
        int values; // -1: refused
    } cases[] = {
        {"a document", R"({"a":[1,-2,3.5,"x",null,true,{"b":{}}]})", 10},
        {"malformed", "{nope", -1},
        {"trailing text", "[1] 2", -1},
        {"cut short", R"({"a":[1,)", -1},
        {"too deep", std::string(1025, '[') + std::string(1025, ']'), -1},
        {"number out of range", "[1e400]", -1},
        {"too large", large, -1},
        {"empty", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(readJson(c.text, "whole events-test").is_discarded(), c.values < 0);
        const std::string whole = log.text();
        log.reset();
        Counting events;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(readJsonEvents(c.text, "events-test", events), c.values >= 0);
        const std::string read = log.text();
        if (c.values >= 0) {
            EXPECT_EQ(events.values, 3 * c.values);
            EXPECT_EQ(read, "");
            continue;
        }
        // The document reader's line, named for the caller, and only once.
        const auto line = [](const std::string& text, const std::string& what) {
            const auto at = text.find(what + " refused (");
            return at == std::string::npos ? std::string() : text.substr(at + what.size(), text.find('\n', at) - at - what.size());
        };
        ASSERT_NE(line(whole, "whole events-test"), "") << whole;
        EXPECT_EQ(line(read, "events-test"), line(whole, "whole events-test")) << read;
        EXPECT_EQ(read.find("events-test refused", read.find("events-test refused") + 1), std::string::npos) << read;
    }
    Corvanta::Test::LogCapture log;
    Counting ends;
    ends.stopAt = 3;
    EXPECT_FALSE(readJsonEvents("[1,2,3,4]", "ended events-test", ends));
    EXPECT_EQ(ends.values, 3);
    EXPECT_FALSE(log.contains("refused")) << log.text();
}

} // namespace

// A log line shows a document whole while it is short, and only its first
// bytes, marked, once it is not; a cut never splits a character.
TEST(JsonDocument, AnExcerptIsTheDocumentUpToItsBoundAndThenMarked)
{
    using Corvanta::Common::jsonExcerpt;
    using Corvanta::Common::textExcerpt;
    const std::string marker = "... [truncated]";
    const nlohmann::json small = {{"a", 1}, {"b", "two"}};
    EXPECT_EQ(jsonExcerpt(small), small.dump());
    EXPECT_EQ(jsonExcerpt(nlohmann::ordered_json::parse(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");

    const std::string exact = nlohmann::json(std::string(14, 'x')).dump(); // 16 bytes with the quotes
    EXPECT_EQ(jsonExcerpt(nlohmann::json(std::string(14, 'x')), 16), exact);
    EXPECT_EQ(jsonExcerpt(nlohmann::json(std::string(15, 'x')), 16), "\"" + std::string(15, 'x') + marker);

    // "é" is two bytes: a cut inside it keeps neither.
    const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9";
    EXPECT_EQ(textExcerpt(accents, 3), "\xc3\xa9" + marker);
    EXPECT_EQ(textExcerpt(accents, 6), accents);
    EXPECT_EQ(jsonExcerpt(nlohmann::json(accents), 4), "\"\xc3\xa9" + marker);

    // A large document: the excerpt stays at its bound whatever its size.
    nlohmann::json large = nlohmann::json::array();
    for (int i = 0; i < 200000; ++i)
        large.push_back({{"key", i}, {"value", std::string(20, 'v')}});
    const std::string cut = jsonExcerpt(large);
    EXPECT_EQ(cut.size(), Corvanta::Common::kLogExcerptBytes + marker.size());
    EXPECT_EQ(cut.compare(0, 20, large.dump().substr(0, 20)), 0);
    // Text that is not valid UTF-8 is shown replaced, never thrown over.
    EXPECT_NO_THROW(jsonExcerpt(nlohmann::json(std::string("\xff\xfe"))));
}

// A stream is read only one byte past the reader's bound: one that never
// ends is refused instead of being read for good.
TEST(JsonDocument, AStreamPastTheBoundIsRefusedWithoutReadingItWhole)
{
    struct Endless : std::streambuf {
        char spaces[4096];
        std::size_t given = 0;
        Endless() { std::fill(std::begin(spaces), std::end(spaces), ' '); }
        int_type underflow() override
        {
            given += sizeof spaces;
            setg(spaces, spaces, spaces + sizeof spaces);
            return traits_type::to_int_type(spaces[0]);
        }
    } endless;
    std::istream in(&endless);
    EXPECT_THROW(Corvanta::Common::parseJson(in), nlohmann::json::parse_error);
    EXPECT_LE(endless.given, Corvanta::Common::kMaximumJsonBytes + 2 * 64 * 1024);
}
