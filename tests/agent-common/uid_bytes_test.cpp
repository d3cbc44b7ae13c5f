#include "agent-common/uid_bytes.h"

#include "agent-common/json_document.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <set>

using Corvanta::Common::uidBytes;
using Corvanta::Common::uidText;

namespace {

// The uids as the one JSON reader gives them from the server's text.
QJsonArray read(const char* text)
{
    return Corvanta::Common::parseJsonDocument(QByteArray(text)).array();
}

} // namespace

// Uids that differ only in an escape no other pairs with stay apart as
// bytes, and read back to the very text the reader gave.
TEST(UidBytes, UidsThatDifferOnlyInAnUnpairedSurrogateStayTwo)
{
    const QJsonArray uids = read(R"(["s\ud800","s\ud801","s\udc00","s\ud800\ud800","s\udc00\ud800","s\ud800x",)"
                                 R"("s\ud83d\ude00","s?","s\ufffd","s\u0000t","plain-uid","\u00e9\u4e2d"])");
    ASSERT_EQ(uids.size(), 12);
    std::set<std::string> seen;
    for (const QJsonValue& v : uids) {
        const QString uid = v.toString();
        SCOPED_TRACE(uid.toUtf8().toHex().toStdString());
        const std::string bytes = uidBytes(uid);
        EXPECT_TRUE(seen.insert(bytes).second) << "two uids became one";
        EXPECT_EQ(uidText(bytes), uid);
        // Where toStdString is exact (valid text), the bytes are its own: an
        // entry an earlier agent wrote is found under the same key.
        if (QString::fromStdString(uid.toStdString()) == uid)
            EXPECT_EQ(bytes, uid.toStdString());
    }
    // toStdString alone makes the first two one.
    EXPECT_EQ(uids.at(0).toString().toStdString(), uids.at(1).toString().toStdString());
    EXPECT_EQ(uidBytes(uids.at(0).toString()), std::string("s\xed\xa0\x80"));
    EXPECT_EQ(uidBytes(uids.at(6).toString()), std::string("s\xf0\x9f\x98\x80"));
}

TEST(UidBytes, BytesNoUidGaveReadAsTheReaderReadsThem)
{
    const struct {
        const char* name;
        std::string bytes;
        QString text;
    } cases[] = {
        {"a lone continuation byte", std::string("a\x80" "b"), QString("a") + QChar(0xFFFD) + "b"},
        {"a cut sequence at the end", std::string("a\xe4\xb8"), QString("a") + QChar(0xFFFD) + QChar(0xFFFD)},
        {"an overlong slash", std::string("\xc0\xaf"), QString(2, QChar(0xFFFD))},
        {"past U+10FFFF", std::string("\xf4\x90\x80\x80"), QString(4, QChar(0xFFFD))},
        {"empty", std::string(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uidText(c.bytes), c.text);
    }
}

// Written as JSON, every uid reads back (by the one reader) as the very
// text the server sent; valid text stays as it is, an unpaired surrogate
// becomes its escape, and only such bytes are no UTF-8.
TEST(UidBytes, AUidWrittenAsJsonReadsBackAsTheServersText)
{
    const QJsonArray uids = read(R"(["s\ud800","s\udbff","s\udc00\ud800","s\ud83d\ude00","q\"b\\s\/","c\u0001\n\u001f",)"
                                 R"("s\u0000t","\u00e9\u4e2d","plain-uid"])");
    ASSERT_EQ(uids.size(), 9);
    for (int i = 0; i < uids.size(); ++i) {
        const QString uid = uids.at(i).toString();
        SCOPED_TRACE(uid.toUtf8().toHex().toStdString());
        const std::string bytes = uidBytes(uid);
        const std::string json = Corvanta::Common::uidJson(bytes);
        const QJsonArray back = read(("[" + json + "]").c_str());
        ASSERT_EQ(back.size(), 1) << json;
        EXPECT_EQ(back.at(0).toString(), uid) << json;
        EXPECT_EQ(Corvanta::Common::uidIsUtf8(bytes), i > 2) << json;
    }
    EXPECT_EQ(Corvanta::Common::uidJson(uidBytes(uids.at(0).toString())), "\"s\\ud800\"");
    EXPECT_EQ(Corvanta::Common::uidJson("\xc3\xa9"), "\"\xc3\xa9\"");
    // Bytes no uid gave: as uidText reads them.
    EXPECT_FALSE(Corvanta::Common::uidIsUtf8(std::string("a\x80")));
    EXPECT_EQ(read(("[" + Corvanta::Common::uidJson(std::string("a\x80")) + "]").c_str()).at(0).toString(),
              uidText(std::string("a\x80")));
}
