// Property lists: dictionaries, arrays, every scalar kind and the odd cases.

#include "qt-svclib/plist/plistparser.h"

#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>

namespace {

QVariant parse(const QByteArray& xml)
{
    QByteArray data = xml;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return PListParser::parsePList(&buffer);
}

TEST(PListParser, DictionaryWithEveryScalar)
{
    const QVariant v = parse(R"(<?xml version="1.0"?><plist version="1.0"><dict>
        <key>name</key><string>Editor</string>
        <key>blob</key><data>aGVsbG8=</data>
        <key>count</key><integer>42</integer>
        <key>big</key><integer>4294967296</integer>
        <key>ratio</key><real>0.1</real>
        <key>on</key><true/><key>off</key><false/>
        <key>when</key><date>2024-01-02T03:04:05Z</date>
        <key>list</key><array><integer>1</integer><string>two</string></array>
        <key>twice</key><integer>1</integer><integer>2</integer>
        <key></key><string>dropped? no: key stays "twice"</string>
        <key>last</key>
    </dict></plist>)");
    const QVariantMap m = v.toMap();
    EXPECT_EQ(m.value("name").toString(), "Editor");
    EXPECT_EQ(m.value("blob").toByteArray(), QByteArray("hello"));
    EXPECT_EQ(m.value("count").toInt(), 42);
    EXPECT_EQ(m.value("big").toInt(), 0);
    EXPECT_EQ(m.value("ratio").toFloat(), 0.1f);
    EXPECT_TRUE(m.value("on").toBool());
    EXPECT_FALSE(m.value("off").toBool());
    EXPECT_EQ(m.value("when").toDateTime(), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC));
    EXPECT_EQ(m.value("list").toList(), (QVariantList{1, QString("two")}));
    // An empty key element sets the current key to empty: the value after it
    // is dropped, and "twice" keeps its last value.
    EXPECT_EQ(m.value("twice").toInt(), 2);
    EXPECT_FALSE(m.contains("last"));
    EXPECT_FALSE(m.contains(""));
}

TEST(PListParser, OddDocuments)
{
    EXPECT_EQ(parse("not xml <").toMap(), QVariantMap());
    Corvanta::Test::QtMessageCapture messages;
    const QVariant v = parse("<plist><!-- first --><dict/></plist>");
    EXPECT_FALSE(v.isValid());
    EXPECT_TRUE(messages.contains("PListParser Warning: Invalid tag found: "));
    const QVariantMap m = parse("<plist><dict><integer>1</integer><key>k</key><bogus>x</bogus></dict></plist>").toMap();
    EXPECT_EQ(m.size(), 1);
    EXPECT_FALSE(m.value("k").isValid());
}

} // namespace
