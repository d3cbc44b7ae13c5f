#include "agentlib/core/notification_silencer.h"
#include "agentlib/core/notification_silencer_storage_qsettings.h"

#include "base/clock.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <map>

using namespace Corvanta::AgentLib::Core;
using Corvanta::Common::ManualClock;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t Day = 86400000;

class MapStorage : public NotificationSilencer::storage {
public:
    std::string get(const std::string& key) override
    {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    void set(const std::string& key, const std::string& value) override { values[key] = value; }
    std::map<std::string, std::string> values;
};

struct SilencerFixture : ::testing::Test {
    std::shared_ptr<MapStorage> store = std::make_shared<MapStorage>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    NotificationSilencer silencer{store, Day, clock};
};

TEST_F(SilencerFixture, SilencedKeyStaysQuietForOneIntervalThenOpens)
{
    EXPECT_TRUE(silencer.check("cond-a", false));
    EXPECT_TRUE(store->values.empty()) << "a check without restart writes nothing";

    silencer.silence("cond-a");
    EXPECT_EQ(store->values["cond-a"], std::to_string(clock->nowMs() + Day));
    EXPECT_FALSE(silencer.check("cond-a", false));
    EXPECT_TRUE(silencer.check("cond-b", false)) << "keys are silenced one by one";

    clock->advance(milliseconds(Day - 1));
    EXPECT_FALSE(silencer.check("cond-a", false));
    clock->advance(milliseconds(1));
    EXPECT_TRUE(silencer.check("cond-a", false)) << "a deadline equal to now has passed";
}

TEST_F(SilencerFixture, CheckWithRestartSilencesOnlyWhenOpen)
{
    EXPECT_TRUE(silencer.check("k", true));
    const std::string firstDeadline = store->values["k"];
    EXPECT_EQ(firstDeadline, std::to_string(clock->nowMs() + Day));

    clock->advance(milliseconds(1000));
    EXPECT_FALSE(silencer.check("k", true));
    EXPECT_EQ(store->values["k"], firstDeadline) << "a silenced key is not pushed further out";

    clock->advance(milliseconds(Day));
    EXPECT_TRUE(silencer.check("k", true));
    EXPECT_EQ(store->values["k"], std::to_string(clock->nowMs() + Day));
}

TEST_F(SilencerFixture, DeadlinesFollowTheWallClockNotTheMonotonicOne)
{
    silencer.silence("k");
    // Only the wall clock moves (as across a reboot, where the monotonic
    // clock starts again from zero).
    clock->setWall(clock->now() + milliseconds(Day));
    EXPECT_TRUE(silencer.check("k", false));
}

TEST_F(SilencerFixture, ClockSetBackNeverSilencesForLongerThanOneInterval)
{
    silencer.silence("k");
    // Set back by a year: the stored deadline is a year and a day ahead.
    clock->setWall(clock->now() - milliseconds(365 * Day));
    EXPECT_FALSE(silencer.check("k", false)) << "a set-back clock does not reopen the key at once";
    EXPECT_EQ(store->values["k"], std::to_string(clock->nowMs() + Day)) << "the deadline is cut back to one interval";

    clock->advance(milliseconds(Day - 1));
    EXPECT_FALSE(silencer.check("k", false));
    clock->advance(milliseconds(1));
    EXPECT_TRUE(silencer.check("k", false));
}

TEST_F(SilencerFixture, UnreadableStoredValuesCountAsNoDeadline)
{
    const std::int64_t future = clock->nowMs() + 1000;
    const struct {
        std::string stored;
        bool open;
    } cases[] = {
        {"", true},
        {"abc", true},
        {"12abc", true},
        {" " + std::to_string(future), true},
        {"9223372036854775807", true},  // maximal
        {"99999999999999999999", true}, // out of range
        {"-5", true},
        {std::to_string(future), false},
    };
    for (const auto& c : cases) {
        store->values["k"] = c.stored;
        EXPECT_EQ(silencer.check("k", false), c.open) << "stored \"" << c.stored << "\"";
    }
}

TEST(NotificationSilencer, DeadlineOutlivesTheSilencerAndUsesTheProcessClockByDefault)
{
    auto clock = std::make_shared<ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    auto store = std::make_shared<MapStorage>();
    NotificationSilencer(store, 60000).silence("k");

    NotificationSilencer again(store, 60000);
    EXPECT_FALSE(again.check("k", false));
    clock->advance(milliseconds(60000));
    EXPECT_TRUE(again.check("k", false));
}

TEST(NotificationSilencer, RefusesToRunWithoutStorage)
{
    EXPECT_THROW(NotificationSilencer(nullptr, 1000), std::invalid_argument);
}

TEST(NotificationSilencerStorageQSettings, KeepsTextsInTheAgentSettingsFile)
{
    Corvanta::Test::ScopedSettings settings;
    NotificationSilencer_storage_QSettings storage;
    EXPECT_EQ(storage.get("6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest"), "");

    storage.set("6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest", "1700086400000");
    EXPECT_EQ(storage.get("6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest"), "1700086400000");

    // A fresh store reads the file again: the value outlived the process copy.
    Settings::resetInstance();
    EXPECT_EQ(NotificationSilencer_storage_QSettings().get("6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest"),
              "1700086400000");
    EXPECT_EQ(settings.settings().get(SettingsType::Agent, "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest").toString(),
              "1700086400000");
    EXPECT_FALSE(settings.settings().contains(SettingsType::Server, "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d|digest"));
}

TEST(NotificationSilencerStorageQSettings, SilencerThroughTheSettingsFileSurvivesARestart)
{
    Corvanta::Test::ScopedSettings settings;
    auto clock = std::make_shared<ManualClock>();
    NotificationSilencer(std::make_shared<NotificationSilencer_storage_QSettings>(), Day, clock).silence("cond");

    Settings::resetInstance();
    NotificationSilencer restarted(std::make_shared<NotificationSilencer_storage_QSettings>(), Day, clock);
    EXPECT_FALSE(restarted.check("cond", false));
    clock->advance(milliseconds(Day));
    EXPECT_TRUE(restarted.check("cond", false));
}

} // namespace
