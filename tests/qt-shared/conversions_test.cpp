// Date-times in and out of JSON, permission names, directory removal and the
// small text helpers.

#include "qt-shared/utils.h"

#include "base/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

// Collects Qt's warning messages while it lives.
class QtWarnings {
public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::handle); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    QStringList take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        QStringList out = messages();
        messages().clear();
        return out;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList& messages()
    {
        static QStringList list;
        return list;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type != QtWarningMsg)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        messages() << text;
    }
    QtMessageHandler previous_;
};

QDateTime utc(const char* iso) { return QDateTime::fromString(QString(iso), Qt::ISODate).toUTC(); }

TEST(DateTimeJson, Reading)
{
    struct Case {
        const char* name;
        QJsonValue value;
        bool inMilliseconds;
        QDateTime expected; // invalid: unreadable
        bool warns;
    };
    const Case cases[] = {
        {"ISO with Z", "2024-05-01T10:20:30Z", false, utc("2024-05-01T10:20:30Z"), false},
        {"ISO with offset", "2024-05-01T10:20:30+02:00", true, utc("2024-05-01T08:20:30Z"), false},
        {"text that is no date", "yesterday", false, QDateTime(), false},
        {"seconds", 1.5e9, false, utc("2017-07-14T02:40:00Z"), false},
        {"seconds truncated", 1.9, false, utc("1970-01-01T00:00:01Z"), false},
        {"negative seconds wrap", -1, false, utc("2106-02-07T06:28:15Z"), false},
        {"seconds above 32 bits wrap", 4294967296.0 + 60, false, utc("1970-01-01T00:01:00Z"), false},
        {"milliseconds", 1700000000123.0, true, QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC), false},
        {"negative milliseconds", -1.5, true, QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC), false},
        {"null", QJsonValue(QJsonValue::Null), false, QDateTime(), true},
        {"bool", true, true, QDateTime(), true},
        {"object", QJsonObject{{"t", 1}}, false, QDateTime(), true},
        {"missing", QJsonValue(QJsonValue::Undefined), false, QDateTime(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtWarnings warnings;
        const QDateTime dt = Utils::dateTimeFromJson(c.value, c.inMilliseconds);
        EXPECT_EQ(dt.isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            EXPECT_EQ(dt.toMSecsSinceEpoch(), c.expected.toMSecsSinceEpoch());
            if (!c.value.isString()) {
                EXPECT_EQ(dt.timeSpec(), Qt::UTC);
            }
        }
        const QStringList lines = warnings.take();
        EXPECT_EQ(lines.size(), c.warns ? 1 : 0);
        if (c.warns && !lines.isEmpty()) {
            EXPECT_TRUE(lines[0].startsWith("Invalid date time")) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].endsWith(c.inMilliseconds ? "true" : "false")) << lines[0].toStdString();
        }
    }
}

TEST(DateTimeJson, Writing)
{
    const QDateTime zulu = utc("2024-05-01T10:20:30Z");
    const QDateTime offset = QDateTime::fromString("2024-05-01T10:20:30+02:00", Qt::ISODate);
    auto ms = [](qint64 v) { return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC); };
    struct Case {
        const char* name;
        QDateTime dt;
        bool asText, inMs, dateOnly;
        QJsonValue expected;
    };
    const Case cases[] = {
        {"invalid as text", QDateTime(), true, false, false, QJsonValue(QJsonValue::Null)},
        {"invalid as milliseconds", QDateTime(), false, true, false, QJsonValue(QJsonValue::Null)},
        {"invalid as seconds", QDateTime(), false, false, false, QJsonValue(QJsonValue::Null)},
        {"invalid date only", QDateTime(), true, false, true, QJsonValue(QJsonValue::Null)},
        {"ISO UTC", zulu, true, false, false, "2024-05-01T10:20:30Z"},
        {"ISO with offset", offset, true, true, false, "2024-05-01T10:20:30+02:00"},
        {"ISO date", offset, true, false, true, "2024-05-01"},
        {"ms multiple of 10000", ms(1700000000000LL), false, true, false, 1700000000001.0},
        {"ms zero", ms(0), false, true, false, 1.0},
        {"ms negative multiple", ms(-10000), false, true, false, -9999.0},
        {"ms ending in 1000", ms(1700000001000LL), false, true, false, 1700000001000.0},
        {"ms ending in 5000", ms(1700000005000LL), false, true, false, 1700000005000.0},
        {"ms other", ms(1700000000123LL), false, true, false, 1700000000123.0},
        {"seconds", ms(1500000000999LL), false, false, false, 1500000000.0},
        {"seconds before 1970", ms(-5000), false, false, false, 4294967295.0},
        {"seconds after 2106", ms(4294967296000LL), false, false, false, 4294967295.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::dateTimeToJson(c.dt, c.asText, c.inMs, c.dateOnly), c.expected);
    }
}

TEST(DateTimeJson, MillisecondRoundTrips)
{
    for (const qint64 m : {1700000000123LL, 1700000000000LL, 0LL}) {
        SCOPED_TRACE(m);
        const QJsonValue once = Utils::dateTimeToJson(Utils::dateTimeFromJson(double(m), true), false, true);
        const qint64 expected = m % 10000 == 0 ? m + 1 : m;
        EXPECT_EQ(once.toDouble(), double(expected));
        // The shifted count is no multiple of 10000 and stays as it is.
        const QJsonValue twice = Utils::dateTimeToJson(Utils::dateTimeFromJson(once, true), false, true);
        EXPECT_EQ(twice, once);
    }

    const qint64 midnight = utc("2024-05-01T00:00:00Z").toMSecsSinceEpoch();
    EXPECT_EQ(Utils::dateTimeJsonRoundTrip("2024-05-01T00:00:00Z", 0).toDouble(), double(midnight + 1));
    EXPECT_EQ(Utils::dateTimeJsonRoundTrip("2024-05-01T00:00:00Z", 7).toDouble(), double(midnight + 7000));
    EXPECT_EQ(Utils::dateTimeJsonRoundTrip(double(midnight / 1000 + 3), 0).toDouble(), double(midnight + 3000));
    EXPECT_TRUE(Utils::dateTimeJsonRoundTrip("not a date", 5).isNull());
}

TEST(DateTimeJson, CurrentTimeFromTheProcessClock)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::milliseconds(1714558830250LL)));
    Corvanta::Common::ScopedClock scope(clock);
    const QDateTime now = Utils::currentDateTimeUtc();
    EXPECT_EQ(now.toMSecsSinceEpoch(), 1714558830250LL);
    EXPECT_EQ(now.timeSpec(), Qt::UTC);
    EXPECT_EQ(now.offsetFromUtc(), 0);
}

TEST(DateTimeText, Conversions)
{
    EXPECT_EQ(Utils::isoToSpaceSeparated("2024-05-01T10:20:30Z"), "2024-05-01 10:20:30");
    EXPECT_EQ(Utils::isoToSpaceSeparated("2024-05-01 10:20:30"), "2024-05-01 10:20:30");
    EXPECT_EQ(Utils::isoToSpaceSeparated("T1Z2TZ"), " 12TZ");

    EXPECT_EQ(Utils::addDurationToIsoText("2024-05-01T23:30:00Z", "01:45:10.250"), "2024-05-02T01:15:10Z");
    EXPECT_EQ(Utils::addDurationToIsoText("2024-05-01T23:30:00Z", "00:00:00"), "2024-05-01T23:30:00Z");
    EXPECT_EQ(Utils::isoTextToUtcText("2024-05-01T10:20:30.123456"), "2024-05-01T10:20:30Z");

    EXPECT_EQ(Utils::dateToJson(QDate(2024, 5, 1), true, false), QJsonValue("2024-05-01"));
    EXPECT_EQ(Utils::dateToJson(QDate(), true, false), QJsonValue(QJsonValue::Null));
}

TEST(Permissions, Names)
{
    EXPECT_EQ(Utils::permissionsToString(0x7755),
              (QStringList{"ReadOwner", "WriteOwner", "ExeOwner", "ReadUser", "WriteUser", "ExeUser", "ReadGroup",
                           "ExeGroup", "ReadOther", "ExeOther"}));
    EXPECT_EQ(Utils::permissionsToString(QFile::WriteOther | QFile::ReadGroup), (QStringList{"ReadGroup", "WriteOther"}));
    EXPECT_TRUE(Utils::permissionsToString(0).isEmpty());
}

TEST(Directories, RemoveTreeNeverFollowsLinks)
{
    TempDir outside;
    const std::string kept = outside.write("precious/file.txt", "keep");
    TempDir dir;
    dir.write("tree/a/b/deep.txt", "x");
    dir.write("tree/.hidden", "x");
    ASSERT_EQ(::symlink(outside.file("precious").c_str(), dir.file("tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(kept.c_str(), dir.file("tree/filelink").c_str()), 0);

    EXPECT_TRUE(Utils::removeDirectoryTree(QString::fromStdString(dir.file("tree"))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("tree"))));
    EXPECT_EQ(Corvanta::Test::readFile(kept), "keep");
    EXPECT_TRUE(Utils::removeDirectoryTree(QString::fromStdString(dir.file("never-there"))));

    dir.write("other/x/y.txt", "x");
    Utils::removeDirectory(QString::fromStdString(dir.file("other")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("other"))));
}

TEST(Directories, RemoveMatchingFiles)
{
    TempDir dir;
    dir.write("d/a.log", "x");
    dir.write("d/b.log", "x");
    dir.write("d/c.txt", "x");
    dir.write("d/sub.log/inner", "x");
    LogCapture log;
    EXPECT_TRUE(Utils::removeDirectoryContents(QString::fromStdString(dir.file("d")), "*.log"));
    EXPECT_TRUE(log.contains("Successfully removed: a.log"));
    EXPECT_TRUE(log.contains("Successfully removed: b.log"));
    EXPECT_EQ(QDir(QString::fromStdString(dir.file("d"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"c.txt", "sub.log"}));
    EXPECT_TRUE(Utils::removeDirectoryContents(QString::fromStdString(dir.file("none")), "*"));
}

TEST(SmallHelpers, TextAndJson)
{
    EXPECT_EQ(Utils::escapeNonPrintable(QByteArray("a\x01~\x7f\xff\n", 6)), "a\\x01~\\x7f\\xff\\x0a");
    EXPECT_EQ(Utils::monthNameToNumber("Jan"), "1");
    EXPECT_EQ(Utils::monthNameToNumber("Dec"), "12");
    EXPECT_TRUE(Utils::monthNameToNumber("jan").isNull());
    EXPECT_EQ(Utils::ordinalName(5), "penultimate");
    EXPECT_TRUE(Utils::ordinalName(7).isEmpty());
    EXPECT_EQ(Utils::quotedTimeText(7, 5), "\"07:05\"");
    EXPECT_EQ(Utils::quotedTimeText(13, 45), "\"13:45\"");
    EXPECT_EQ(Utils::lowerWithoutLastChar("ABC"), "ab");
    EXPECT_EQ(Utils::lowerWithoutLastChar(""), "");
    EXPECT_EQ(Utils::appendRequiresReboot("Product"), "Product requires a reboot.");

    EXPECT_EQ(Utils::jsonValueToInt(42), 42);
    EXPECT_EQ(Utils::jsonValueToInt("17"), 17);
    EXPECT_EQ(Utils::jsonValueToInt("x"), 0);

    const QJsonObject o{{"a", QJsonObject{{"b", QJsonObject{{"c", 3}}}}}, {"s", "t"}};
    EXPECT_EQ(Utils::jsonValueAtPath(o, "a.b.c", -1).toInt(), 3);
    EXPECT_EQ(Utils::jsonValueAtPath(o, "a.x.c", -1).toInt(), -1);
    EXPECT_EQ(Utils::jsonValueAtPath(o, "s.t", -1).toInt(), -1);

    QJsonObject parsed{{"old", 1}};
    EXPECT_FALSE(Utils::parseJsonObject("{}", parsed));
    EXPECT_FALSE(Utils::parseJsonObject("[1]", parsed));
    EXPECT_EQ(parsed, (QJsonObject{{"old", 1}}));
    EXPECT_TRUE(Utils::parseJsonObject(QString::fromUtf8("{\"k\":\"é\"}"), parsed));
    EXPECT_EQ(parsed.value("k").toString(), QString::fromUtf8("é"));

    QString text = "untouched";
    EXPECT_TRUE(Utils::jsonObjectToString(QJsonObject{{"b", 1}, {"a", "x"}}, text));
    EXPECT_EQ(text, R"({"a":"x","b":1})");
}

TEST(SmallHelpers, RandomInRange)
{
    for (int i = 0; i < 200; ++i) {
        const unsigned v = Utils::randomInRange(10, 13);
        EXPECT_GE(v, 11u);
        EXPECT_LE(v, 13u);
    }
    // An empty range has no number above low; answer low instead of dividing by zero.
    EXPECT_EQ(Utils::randomInRange(5, 5), 5u);
}

} // namespace
