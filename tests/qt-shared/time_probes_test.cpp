// Boot-time comparisons against an injected clock, expiry of remembered ids,
// delays, and the /proc readers over fixture trees.

#include "base/clock.h"
#include "qt-shared/utils.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include "platform_fixtures.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono;
using Corvanta::Common::Clock;
using Corvanta::Common::ManualClock;

namespace {

// 2024-05-01T12:00:00Z
const Clock::SystemTime kNow = Clock::SystemTime(seconds(1714564800));

} // namespace

TEST(BootTime, RecentWithinOneDayEitherWay)
{
    auto clock = std::make_shared<ManualClock>(kNow);
    Corvanta::Common::ScopedClock scoped(clock);
    struct Case {
        const char* bootTime;
        bool recent;
    };
    const Case cases[] = {
        {"2024-05-01T11:00:00Z", true},       // an hour ago
        {"2024-04-30T12:00:01Z", true},       // 86399 s
        {"2024-04-30T12:00:00Z", false},      // 86400 s
        {"2024-05-01T13:00:00Z", true},       // an hour in the future
        {"2024-05-02T12:00:00", false},       // a day in the future, no Z
        {"2024-05-01T11:59:59.750Z", true},   // fraction and Z
        {"2024-05-01T11:00:00+02:00", false}, // offsets are not understood
        {"yesterday", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bootTime);
        Corvanta::Test::QtMessageCapture qt;
        EXPECT_EQ(Utils::isBootTimeRecent(c.bootTime), c.recent);
    }
    Corvanta::Test::QtMessageCapture qt;
    Utils::isBootTimeRecent("2024-05-01T11:00:00Z");
    EXPECT_TRUE(qt.contains("bootTime[ \"2024-05-01T11:00:00Z\" ] vs current time are [ 3600 ]s apart.")) << qt.text();
    Utils::isBootTimeRecent("soon");
    EXPECT_TRUE(qt.contains("Failed to convert datetime checking if reboot activity should be sent, bootTime: soon"));
}

TEST(BootTime, MatchWithinSixtySeconds)
{
    struct Case {
        const char* first;
        const char* second;
        bool match;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:01:00Z", true},  // 60 s
        {"2024-05-01T10:00:00Z", "2024-05-01T10:01:01Z", false}, // 61 s
        {"2024-05-01T10:01:01Z", "2024-05-01T10:00:00Z", false},
        {"2024-05-01T10:00:00.900Z", "2024-05-01T10:01:00Z", true},
        {"", "2024-05-01T10:00:00Z", false},
        {"2024-05-01T10:00:00Z", "", false},
        {"garbage", "rubbish", true}, // unreadable pairs count as the same boot
        {"2024-05-01T10:00:00Z", "rubbish", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        Corvanta::Test::QtMessageCapture qt;
        EXPECT_EQ(Utils::bootTimesMatch(c.first, c.second), c.match);
    }
    Corvanta::Test::QtMessageCapture qt;
    Utils::bootTimesMatch("bad", "2024-05-01T10:00:00Z");
    EXPECT_TRUE(qt.contains("Failed to convert datetime when comparing boot times, dateTime1: bad dateTime2: "
                            "2024-05-01T10:00:00Z"))
        << qt.text();
}

TEST(AuthIds, ExpiredEntriesAreRemoved)
{
    auto clock = std::make_shared<ManualClock>(kNow);
    Corvanta::Common::ScopedClock scoped(clock);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1714564800, Qt::UTC);
    QHash<QString, QDateTime> ids{{QStringLiteral("old"), now.addSecs(-10)}, {QStringLiteral("new"), now.addSecs(-2)}};
    Corvanta::Test::QtMessageCapture qt;
    Utils::purgeExpiredAuthIds(5, ids);
    EXPECT_EQ(ids.keys(), QStringList{QStringLiteral("new")});
    EXPECT_TRUE(qt.contains("Removing authId since it has expired..")) << qt.text();
    Utils::purgeExpiredAuthIds(20, ids);
    EXPECT_EQ(ids.size(), 1);
}

TEST(Delays, DelaySecondsFollowsTheInjectedClockAndWaitMsServesEvents)
{
    Corvanta::Test::ScopedCoreApplication app;
    auto clock = std::make_shared<ManualClock>(kNow);
    Corvanta::Common::ScopedClock scoped(clock);
    const auto before = clock->steadyNow();
    Corvanta::Test::QtMessageCapture qt;
    Utils::delaySeconds(30);
    EXPECT_GE(clock->steadyNow() - before, seconds(30));
    EXPECT_LT(clock->steadyNow() - before, seconds(31));
    EXPECT_TRUE(qt.contains("Delaying for  30  seconds")) << qt.text();

    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; });
    Utils::waitMs(20);
    EXPECT_TRUE(fired);
}

TEST(ProcFacts, ProcessChainStopsAtInitAndReadsParentsAfterTheLastParenthesis)
{
    Corvanta::Test::MachineTree tree;
    tree.write("proc/500/cmdline", std::string("/usr/bin/python3\0-m\0tool\0", 26));
    // The command name holds a blank and a ")": a split at blanks would read the wrong field.
    tree.write("proc/500/stat", "500 (my) proc x) S 400 500 400 0 -1 4194560 ...\n");
    tree.write("proc/400/cmdline", std::string("bash\0", 5));
    tree.write("proc/400/stat", "400 (bash) S 1 400 400 34816 500 4194304 ...\n");
    tree.write("proc/1/cmdline", "init");

    const QMap<qint64, QString> chain = Utils::readProcessInfo(500);
    EXPECT_EQ(chain, (QMap<qint64, QString>{{500, QStringLiteral("/usr/bin/python3 -m tool")},
                                              {400, QStringLiteral("bash")}}));

    // A process whose parent is init gives itself alone; one without stat ends the walk.
    EXPECT_EQ(Utils::readProcessInfo(400).keys(), (QList<qint64>{400}));
    tree.write("proc/600/cmdline", "orphan");
    EXPECT_EQ(Utils::readProcessInfo(600).keys(), (QList<qint64>{600}));
    // A loop in the parents ends too.
    tree.write("proc/700/stat", "700 (a) S 701\n");
    tree.write("proc/701/stat", "701 (b) S 700\n");
    EXPECT_EQ(Utils::readProcessInfo(700).keys(), (QList<qint64>{700, 701}));
}

TEST(ProcFacts, ResidentMemoryAndQuotedList)
{
    Corvanta::Test::MachineTree tree;
    tree.write("proc/self/status", "Name:\tagent\nVmPeak:\t 9000 kB\nVmRSS:\t    2048 kB\n");
    EXPECT_EQ(Utils::residentMemoryBytes(), 2048 * 1024);
    tree.write("proc/self/status", "Name:\tagent\n");
    EXPECT_EQ(Utils::residentMemoryBytes(), -1024);

    EXPECT_EQ(Utils::toQuotedList({QStringLiteral("Alpha,"), QStringLiteral("BETA;")}), QStringLiteral("\"alpha,beta\""));
    EXPECT_EQ(Utils::toQuotedList({}), QStringLiteral("\"\""));
}
