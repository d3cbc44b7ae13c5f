// The store of maintenance windows: activity, merging, the state report, the
// persisted document and concurrent use.

#include "qt-svclib/maintenance_mode/mm_config_manager.h"

#include "base/clock.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Corvanta::Common::MaintenanceMode;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

MaintenanceConfigSettings makeWindow(const std::string& uid, MaintenanceModeType type, MaintenanceModeOption option,
                                     std::int64_t start, std::int64_t end, std::int64_t created = 10)
{
    MaintenanceConfigSettings w;
    w.uid = uid;
    w.type = type;
    w.action = type == MaintenanceModeType::SCHEDULED ? MaintenanceModeAction::SCHEDULED : MaintenanceModeAction::NONE;
    w.disabledOptions = flag(option);
    w.creationTime = created;
    w.startTime = start;
    w.endTime = end;
    return w;
}

std::vector<std::string> uids(const std::vector<MaintenanceConfigSettings>& windows)
{
    std::vector<std::string> out;
    for (const auto& w : windows)
        out.push_back(w.uid);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { MaintenanceConfigManager::DestroyInstance(); }
    void TearDown() override { MaintenanceConfigManager::DestroyInstance(); }
    MaintenanceConfigManager& store() { return *MaintenanceConfigManager::instance(); }
    void add(const MaintenanceConfigSettings& w)
    {
        std::string error;
        ASSERT_TRUE(store().AddConfig(w, error)) << error;
    }

    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
};

} // namespace

TEST_F(StoreTest, ActiveWindowsAndMergedSettings)
{
    add(makeWindow("a", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 100, 200));
    add(makeWindow("n", MaintenanceModeType::PATCHING, MaintenanceModeOption::NOTIFICATIONS, 150, 300));

    const struct {
        std::int64_t t;
        std::vector<std::string> active;
        MaintenanceFlags options;
        MaintenanceFlags types;
        std::int64_t start, end;
    } cases[] = {
        {99, {}, 0, 0, 0, MaintenanceNoEnd},
        {100, {"a"}, flag(MaintenanceModeOption::ALERTS), flag(MaintenanceModeType::AUTOMATION), 100, 200},
        {160, {"a", "n"}, flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::NOTIFICATIONS),
         flag(MaintenanceModeType::AUTOMATION) | flag(MaintenanceModeType::PATCHING), 100, 300},
        {199, {"a", "n"}, flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::NOTIFICATIONS),
         flag(MaintenanceModeType::AUTOMATION) | flag(MaintenanceModeType::PATCHING), 100, 300},
        {200, {"n"}, flag(MaintenanceModeOption::NOTIFICATIONS), flag(MaintenanceModeType::PATCHING), 150, 300},
        {250, {"n"}, flag(MaintenanceModeOption::NOTIFICATIONS), flag(MaintenanceModeType::PATCHING), 150, 300},
        {300, {}, 0, 0, 0, MaintenanceNoEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(uids(store().GetActiveConfigs(c.t)), c.active);
        const MaintenanceConfigSettings merged = store().GetActiveSettings(c.t);
        EXPECT_EQ(merged.disabledOptions, c.options);
        EXPECT_EQ(flag(merged.type), c.types);
        EXPECT_EQ(merged.startTime, c.start);
        EXPECT_EQ(merged.endTime, c.end);
        EXPECT_EQ(merged.creationTime, 1700000000);
    }

    EXPECT_FALSE(store().DisableCompletedConfigs(199));
    EXPECT_TRUE(store().DisableCompletedConfigs(200));
    EXPECT_EQ(uids(store().liveConfigs()), std::vector<std::string>{"n"});
    const auto disabled = store().disabledConfigs();
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_FALSE(disabled[0].enabled);
    EXPECT_FALSE(disabled[0].synchronized);
}

// What the alerting and monitoring workers ask: is an option held back now?
TEST_F(StoreTest, HoldsBackOnlyTheWindowsOptionsWhileItIsInForce)
{
    clock->setWall(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    add(makeWindow("a", MaintenanceModeType::SCHEDULED, MaintenanceModeOption::ALERTS, 900, 1100));
    EXPECT_TRUE(maintenanceHoldsBack(MaintenanceModeOption::ALERTS));
    EXPECT_FALSE(maintenanceHoldsBack(MaintenanceModeOption::NOTIFICATIONS));
    clock->setWall(std::chrono::system_clock::time_point(std::chrono::seconds(1100)));
    EXPECT_FALSE(maintenanceHoldsBack(MaintenanceModeOption::ALERTS)) << "the window has ended";
    clock->setWall(std::chrono::system_clock::time_point(std::chrono::seconds(899)));
    EXPECT_FALSE(maintenanceHoldsBack(MaintenanceModeOption::ALERTS)) << "not yet begun";
}

TEST_F(StoreTest, OpenEndStaysOpenInSettingsAndReport)
{
    add(makeWindow("open", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::TASKS, 100, MaintenanceNoEnd));
    add(makeWindow("short", MaintenanceModeType::PATCHING, MaintenanceModeOption::PATCHING, 120, 130));
    EXPECT_EQ(store().GetActiveSettings(125).endTime, MaintenanceNoEnd);
    MaintenanceConfigUpdate update;
    store().BuildUpdate(update, 125);
    EXPECT_EQ(update.state, MaintenanceModeState::IN_MAINTENANCE);
    EXPECT_FALSE(json::parse(update.toJson(false)).contains("endTime"));
    EXPECT_EQ(update.sources, flag(MaintenanceModeType::AUTOMATION) | flag(MaintenanceModeType::PATCHING));
}

TEST_F(StoreTest, ScheduledWindowsReplaceAndCancel)
{
    add(makeWindow("s1", MaintenanceModeType::SCHEDULED, MaintenanceModeOption::ALERTS, 100, 200, 10));
    add(makeWindow("p", MaintenanceModeType::PATCHING, MaintenanceModeOption::PATCHING, 100, 200, 20));
    store().MarkSynchronized(100);
    LogCapture log;
    add(makeWindow("s2", MaintenanceModeType::SCHEDULED, MaintenanceModeOption::TASKS, 150, 250, 30));
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Replaced scheduled config"));
    auto live = store().liveConfigs();
    ASSERT_EQ(uids(live), (std::vector<std::string>{"s2", "p"}));
    EXPECT_EQ(live[0].disabledOptions, flag(MaintenanceModeOption::TASKS));
    EXPECT_EQ(live[0].startTime, 150);
    EXPECT_FALSE(live[0].synchronized);
    EXPECT_TRUE(live[0].enabled);
    EXPECT_TRUE(live[1].synchronized);

    // A cancelling window disables every window created up to its time.
    MaintenanceConfigSettings cancel;
    cancel.type = MaintenanceModeType::SCHEDULED;
    cancel.action = MaintenanceModeAction::DISABLED;
    cancel.uid = "cancel";
    cancel.creationTime = 25;
    std::string error;
    EXPECT_TRUE(store().AddConfig(cancel, error));
    EXPECT_EQ(uids(store().liveConfigs()), std::vector<std::string>{"s2"});
    EXPECT_EQ(uids(store().disabledConfigs()), std::vector<std::string>{"p"});
    cancel.creationTime = 29;
    EXPECT_FALSE(store().AddConfig(cancel, error)); // nothing left that old
    EXPECT_TRUE(error.empty());
    cancel.creationTime = 30;
    EXPECT_TRUE(store().AddConfig(cancel, error));
    EXPECT_TRUE(store().liveConfigs().empty());
    EXPECT_EQ(uids(store().disabledConfigs()), (std::vector<std::string>{"p", "s2"}));

    MaintenanceConfigSettings invalid = makeWindow("", MaintenanceModeType::AUTOMATION,
                                                   MaintenanceModeOption::ALERTS, 1, 2);
    LogCapture refusal;
    EXPECT_FALSE(store().AddConfig(invalid, error));
    EXPECT_EQ(error, "Trying to add an invalid config");
    EXPECT_THAT(refusal.text(), HasSubstr("[MMC] Trying to add an invalid config"));
}

TEST_F(StoreTest, DisabledWindowGoesStraightToTheDisabledList)
{
    MaintenanceConfigSettings w = makeWindow("d", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9);
    w.enabled = false;
    LogCapture log;
    add(w);
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Trying to add a disabled config"));
    EXPECT_TRUE(store().liveConfigs().empty());
    EXPECT_EQ(uids(store().disabledConfigs()), std::vector<std::string>{"d"});

    // The document keeps it even with nothing live.
    const std::string text = store().toJson();
    ASSERT_FALSE(text.empty());
    const json document = json::parse(text);
    EXPECT_EQ(document["configurations"], json::array());
    EXPECT_EQ(document["disabled"].size(), 1u);
    MaintenanceConfigManager::DestroyInstance();
    EXPECT_TRUE(store().toJson().empty());
    EXPECT_TRUE(store().fromJsonString(text));
    EXPECT_EQ(uids(store().disabledConfigs()), std::vector<std::string>{"d"});
}

TEST_F(StoreTest, DisableFamily)
{
    add(makeWindow("a1", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9, 5));
    add(makeWindow("p1", MaintenanceModeType::PATCHING, MaintenanceModeOption::PATCHING, 1, 9, 6));
    add(makeWindow("a2", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9, 7));
    add(makeWindow("s", MaintenanceModeType::SCHEDULED, MaintenanceModeOption::ALERTS, 1, 9, 8));
    EXPECT_FALSE(store().DisableConfigsByUID("nope"));
    EXPECT_TRUE(store().DisableConfigsByType(MaintenanceModeType::AUTOMATION));
    EXPECT_EQ(uids(store().liveConfigs()), (std::vector<std::string>{"p1", "s"}));
    EXPECT_TRUE(store().DisableScheduledConfig());
    EXPECT_FALSE(store().DisableScheduledConfig());
    EXPECT_TRUE(store().DisableConfigsByUID("p1"));
    EXPECT_EQ(uids(store().disabledConfigs()), (std::vector<std::string>{"a1", "a2", "s", "p1"}));
    EXPECT_EQ(store().GetUnsynchronizedConfigs().size(), 4u);
}

TEST_F(StoreTest, StateReportChangesAndCreationTime)
{
    auto first = store().UpdateState(150);
    EXPECT_TRUE(first.second); // the initial state is NONE
    EXPECT_EQ(first.first.state, MaintenanceModeState::NOT_IN_MAINTENANCE);
    const std::int64_t created = first.first.creationTime;

    clock->advance(std::chrono::seconds(30));
    auto second = store().UpdateState(150);
    EXPECT_FALSE(second.second);
    EXPECT_EQ(second.first.creationTime, created);
    EXPECT_EQ(store().currentUpdate().creationTime, created);

    add(makeWindow("s", MaintenanceModeType::SCHEDULED, MaintenanceModeOption::ALERTS, 100, 200));
    add(makeWindow("a", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::TASKS, 120, 260));
    auto third = store().UpdateState(150);
    EXPECT_TRUE(third.second);
    EXPECT_EQ(third.first.creationTime, created + 30);
    EXPECT_EQ(third.first.state, MaintenanceModeState::IN_MAINTENANCE);
    EXPECT_EQ(third.first.scheduleSourceUid, "s");
    EXPECT_EQ(third.first.startTime, 100);
    EXPECT_EQ(third.first.endTime, 260);
    EXPECT_EQ(third.first.disabledOptions, flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::TASKS));
    EXPECT_TRUE(third.first.validate());
    EXPECT_EQ(store().currentUpdate(), third.first);
}

TEST_F(StoreTest, LoadingDocuments)
{
    add(makeWindow("keep", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9));
    {
        LogCapture log;
        for (const char* text : {R"({"configurations": {"a": 1}})", R"({"disabled": []})", "[1]"})
            EXPECT_FALSE(store().fromJsonString(text)) << text;
        EXPECT_FALSE(store().fromJsonString("{}"));
        EXPECT_THAT(log.text(), HasSubstr("[MMC] Empty json provided"));
        EXPECT_EQ(uids(store().liveConfigs()), std::vector<std::string>{"keep"});
    }
    const std::string document = R"({
        "configurations": [
            {"type": "SCHEDULED", "action": "SCHEDULED", "uid": "s1", "creationTime": 10, "startTime": 100,
             "endTime": 200, "disabledOptions": ["ALERTS"]},
            {"type": "AUTOMATION", "uid": "bad"},
            {"type": "SCHEDULED", "action": "SCHEDULED", "uid": "s2", "creationTime": 11, "startTime": 150,
             "endTime": 250, "disabledOptions": ["TASKS"]}],
        "disabled": [
            {"type": "PATCHING", "uid": "old", "creationTime": 5, "startTime": 1, "endTime": 2,
             "disabledOptions": ["PATCHING"], "enabled": false},
            "junk"]})";
    LogCapture log;
    EXPECT_TRUE(store().fromJsonString(document));
    const auto live = store().liveConfigs();
    ASSERT_EQ(uids(live), std::vector<std::string>{"s2"}); // the later content in the first one's place
    EXPECT_EQ(live[0].startTime, 150);
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Invalid config for JSON '{\"type\":\"AUTOMATION\",\"uid\":\"bad\"}'"));
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Invalid disabled config for JSON '\"junk\"'"));
    EXPECT_EQ(uids(store().disabledConfigs()), std::vector<std::string>{"old"});

    // Loading again keeps the disabled windows of both loads.
    EXPECT_TRUE(store().fromJsonString(document));
    EXPECT_EQ(uids(store().disabledConfigs()), (std::vector<std::string>{"old", "old"}));
    EXPECT_EQ(uids(store().liveConfigs()), std::vector<std::string>{"s2"});

    // Written and loaded into a fresh store, the lists come back.
    const std::string saved = store().toJson();
    MaintenanceConfigManager::DestroyInstance();
    EXPECT_TRUE(store().fromJsonString(saved));
    EXPECT_EQ(uids(store().liveConfigs()), std::vector<std::string>{"s2"});
    EXPECT_EQ(uids(store().disabledConfigs()), (std::vector<std::string>{"old", "old"}));
}

TEST_F(StoreTest, SynchronisationMarksAndRemoval)
{
    add(makeWindow("live-old", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9, 5));
    add(makeWindow("gone", MaintenanceModeType::PATCHING, MaintenanceModeOption::PATCHING, 1, 9, 6));
    add(makeWindow("live-new", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 1, 9, 50));
    store().DisableConfigsByUID("gone");
    store().MarkSynchronized(10);
    EXPECT_EQ(uids(store().GetUnsynchronizedConfigs()), std::vector<std::string>{"live-new"});
    LogCapture log;
    store().RemoveSynchronizedDisabledConfigs();
    EXPECT_EQ(uids(store().liveConfigs()), (std::vector<std::string>{"live-old", "live-new"}));
    EXPECT_TRUE(store().disabledConfigs().empty());
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Removing config gone"));
}

TEST_F(StoreTest, ConcurrentReadersSeeOnlyWholeStates)
{
    const MaintenanceConfigSettings a =
        makeWindow("a", MaintenanceModeType::AUTOMATION, MaintenanceModeOption::ALERTS, 100, 200);
    const MaintenanceConfigSettings n =
        makeWindow("n", MaintenanceModeType::PATCHING, MaintenanceModeOption::NOTIFICATIONS, 150, 300);
    struct State {
        MaintenanceFlags options;
        std::int64_t start, end;
    };
    // What a reader at 160 may see: no window, a alone, n alone, both.
    const State allowed[] = {{0, 0, MaintenanceNoEnd},
                             {flag(MaintenanceModeOption::ALERTS), 100, 200},
                             {flag(MaintenanceModeOption::NOTIFICATIONS), 150, 300},
                             {flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::NOTIFICATIONS), 100,
                              300}};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::atomic<int> readersStarted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ++readersStarted;
            while (!stop) {
                const MaintenanceConfigSettings s = MaintenanceConfigManager::instance()->GetActiveSettings(160);
                bool ok = false;
                for (const auto& state : allowed)
                    ok = ok || (s.disabledOptions == state.options && s.startTime == state.start &&
                                s.endTime == state.end);
                if (!ok)
                    ++bad;
                ++reads;
            }
        });
    }
    for (const MaintenanceConfigSettings* w : {&a, &n}) {
        threads.emplace_back([&, w] {
            while (readersStarted < 4)
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                std::string error;
                MaintenanceConfigManager::instance()->AddConfig(*w, error);
                MaintenanceConfigManager::instance()->DisableConfigsByUID(w->uid);
            }
        });
    }
    threads.emplace_back([&] {
        while (readersStarted < 4)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            MaintenanceConfigUpdate update;
            MaintenanceConfigManager::instance()->BuildUpdate(update, 160);
            EXPECT_EQ(update.state == MaintenanceModeState::IN_MAINTENANCE, update.disabledOptions != 0);
            MaintenanceConfigManager::instance()->RemoveSynchronizedDisabledConfigs();
        }
    });
    for (std::size_t i = 4; i < threads.size(); ++i)
        threads[i].join();
    stop = true;
    for (std::size_t i = 0; i < 4; ++i)
        threads[i].join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(store().liveConfigs().empty());
    EXPECT_EQ(store().disabledConfigs().size(), 4000u);
}
