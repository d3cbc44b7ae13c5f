// Session key records, version normalisation, the update window and the
// error names of the streamer peer.

#include "qt-svclib/workers/vlpeer/vl_peer_data.h"

#include <gtest/gtest.h>

namespace {

using VLPeer::KeyData;

QByteArray record(std::int64_t validTill, const QByteArray& name, char fill)
{
    QByteArray bytes(KeyData::kRecordSize, fill);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(validTill) >> (8 * i)) & 0xff);
    QByteArray field = name.left(32);
    field.append(QByteArray(32 - field.size(), '\0'));
    bytes.replace(8, 32, field);
    return bytes;
}

QString urlSafe(const QByteArray& bytes, bool padded)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding |
                                              (padded ? QByteArray::KeepTrailingEquals : QByteArray::OmitTrailingEquals)));
}

TEST(VLPeerKey, RecordsDecodeWithZerosForWhatIsMissing)
{
    const std::int64_t when = 1765000000123LL;
    const QByteArray full = record(when, "session-42", '\xab');
    struct Case {
        const char* name;
        QString key;
        std::int64_t validTill;
        QString sessionName;
        QString srcIp;
        QString keyHashTail; // the last 4 hexadecimal digits
    };
    const QString zeros32 = QString(32, '0');
    const std::vector<Case> cases = {
        {"empty", "", 0, "", zeros32, "0000"},
        {"not base64", "!!!not*base64!!!", 0, "", zeros32, "0000"},
        {"full, unpadded", urlSafe(full, false), when, "session-42", QString("ab").repeated(16),
         "abab"},
        {"full, padded", urlSafe(full, true), when, "session-42", QString("ab").repeated(16), "abab"},
        {"longer than the record", urlSafe(full + QByteArray(40, '\x01'), false), when, "session-42",
         QString("ab").repeated(16), "abab"},
        {"short: validity and part of the name", urlSafe(full.left(12), false), when, "sess", zeros32, "0000"},
        {"name filling its field", urlSafe(record(-1, QByteArray(32, 'n'), '\0'), false), -1, QString(32, 'n'),
         zeros32, "0000"},
    };
    for (const Case& c : cases) {
        const KeyData data = KeyData::decode(c.key);
        EXPECT_EQ(data.validTillEpochMSecs, c.validTill) << c.name;
        EXPECT_EQ(data.sessionName, c.sessionName) << c.name;
        const QJsonObject json = data.toJson();
        EXPECT_EQ(json.value("srcIp").toString(), c.srcIp) << c.name;
        EXPECT_EQ(json.value("params").toString().size(), 128) << c.name;
        EXPECT_EQ(json.value("paramsHash").toString().size(), 64) << c.name;
        EXPECT_EQ(json.value("keyBerpHash").toString().size(), 64) << c.name;
        EXPECT_TRUE(json.value("keyBerpHash").toString().endsWith(c.keyHashTail)) << c.name;
        EXPECT_EQ(json.value("validTillEpochMSecs").toString(), QString::number(c.validTill)) << c.name;
    }
}

TEST(VLPeerKey, FieldsAreTakenFromTheirOffsets)
{
    QByteArray bytes = record(7, "s", '\0');
    bytes[40] = '\x01';  // srcIp
    bytes[56] = '\x02';  // params
    bytes[120] = '\x03'; // paramsHash
    bytes[152] = '\x04'; // key hash
    bytes[183] = '\x05';
    const QJsonObject json = KeyData::decode(urlSafe(bytes, false)).toJson();
    EXPECT_TRUE(json.value("srcIp").toString().startsWith("01"));
    EXPECT_TRUE(json.value("params").toString().startsWith("02"));
    EXPECT_TRUE(json.value("paramsHash").toString().startsWith("03"));
    EXPECT_TRUE(json.value("keyBerpHash").toString().startsWith("04"));
    EXPECT_TRUE(json.value("keyBerpHash").toString().endsWith("05"));
}

TEST(VLPeerVersion, NormalisedToFourTextParts)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"1.2.3", "1.2.3.0"},       {" 1.2.3 ", "1.2.3.0"},  {"1.2.3.4", "1.2.3.4"}, {"01.2.3", "01.2.3.0"},
        {"2.0", "0.1.0.0"},         {"", "0.1.0.0"},         {"1.2.3.4.5", "0.1.0.0"}, {"0", "0.1.0.0"},
        {"a.b.c", "a.b.c.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLPeer::normaliseVersion(c.first), c.second) << c.first.toStdString();
}

TEST(VLPeerUpdateWindow, MinutesFollowTheWindowSetting)
{
    const std::uint32_t r = 1000;
    struct Case {
        const char* window;
        int minutes;
        int low;
        int high;
    };
    const std::vector<Case> cases = {
        {"", 120 + 1000 % 361, 120, 480},  {"abc", 120 + 1000 % 361, 120, 480}, {"0", 0, 0, 0},
        {"60", 1000 % 61, 0, 60},          {"1", 0, 0, 1},                      {"120", 1000 % 121, 0, 120},
        {"121", 120 + 1000 % 2, 120, 121}, {"200", 120 + 1000 % 81, 120, 200},  {"480", 120 + 1000 % 361, 120, 480},
        {"500", 120 + 1000 % 361, 120, 480}, {"-5", 120 + 1000 % 361, 120, 480},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VLPeer::autoUpdateDelayMinutes(c.window, r), c.minutes) << c.window;
        for (const std::uint32_t other : {0u, 1u, 359u, 360u, 361u, 2147483647u}) {
            const int m = VLPeer::autoUpdateDelayMinutes(c.window, other);
            EXPECT_GE(m, c.low) << c.window << " " << other;
            EXPECT_LE(m, c.high) << c.window << " " << other;
        }
    }
}

} // namespace
