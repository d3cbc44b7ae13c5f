// The two maintenance actions: the window the start action opens from its
// parameters, the outcome in the action's output, the end action, and both
// reached through the scripting worker's built-in identifiers.

#include "qt-svclib/scripting/common_action_library.h"

#include "../workers/maintenance/maintenance_worker_fixture.h"

#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Common::MaintenanceMode;
using Corvanta::AgentLib::Core::ActionOutput;
using Corvanta::AgentLib::Scripting::Action;
using nlohmann::json;

namespace {

constexpr std::uint16_t kCompleted = 4;
constexpr std::int32_t kSuccess = 1;
constexpr std::int32_t kFailure = 2;

Action maintenanceAction(const json& params)
{
    return Action(json{{"actionUid", "b142b40d-ca3f-4d4e-a567-bfa5fccd8709"}, {"actionName", "Maintenance"},
                       {"actionParams", params}},
                  Corvanta::AgentLib::Scripting::ACTION);
}

class MaintenanceActions : public MaintenanceWorkerFixture {
protected:
    void SetUp() override
    {
        MaintenanceWorkerFixture::SetUp();
        makeWorker();
    }
    ActionOutput output(const char* jobUid = "job-1") const { return ActionOutput(T0, jobUid); }
};

TEST_F(MaintenanceActions, DurationParameter)
{
    const json alerts = {{"alerts", true}};
    const struct {
        const char* name;
        json params;
        bool success;
        std::int64_t end; // of the window; 0: no window
        const char* logLine;
    } cases[] = {
        {"3600 seconds", {{"durationInSeconds", "3600"}, {"options", alerts}}, true, T0 + 3600, nullptr},
        {"a number", {{"durationInSeconds", 3600}, {"options", alerts}}, true, T0 + 3600, nullptr},
        {"null text", {{"durationInSeconds", "null"}, {"options", alerts}}, true, MaintenanceNoEnd, nullptr},
        {"absent", {{"options", alerts}}, true, MaintenanceNoEnd, nullptr},
        {"leading number", {{"durationInSeconds", " 90abc"}, {"options", alerts}}, true, T0 + 90, nullptr},
        {"letters", {{"durationInSeconds", "abc"}, {"options", alerts}}, true, MaintenanceNoEnd,
         "[MMC] Invalid durationInSeconds value: abc"},
        {"NULL in capitals", {{"durationInSeconds", "NULL"}, {"options", alerts}}, true, MaintenanceNoEnd,
         "[MMC] Invalid durationInSeconds value: NULL"},
        {"zero", {{"durationInSeconds", 0}, {"options", alerts}}, true, T0,
         "[MMC] Added new config IN THE PAST. Type: 'AUTOMATION', uid: 'job-1'"},
        {"largest 32-bit", {{"durationInSeconds", "2147483647"}, {"options", alerts}}, true, T0 + 2147483647, nullptr},
        {"beyond 32 bits", {{"durationInSeconds", "1099511627776"}, {"options", alerts}}, false, 0,
         "[MMC] durationInSeconds out of range: 1099511627776"},
        {"negative: refused", {{"durationInSeconds", "-5"}, {"options", alerts}}, false, 0,
         "[MMC] Error Entering Maintenance Mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MaintenanceConfigManager::DestroyInstance();
        LogCapture log;
        ActionOutput out = output();
        EXPECT_TRUE(Corvanta::Scripting::startMaintenanceMode(maintenanceAction(c.params), out, worker));
        EXPECT_EQ(out.status, kCompleted);
        EXPECT_EQ(out.result, c.success ? kSuccess : kFailure);
        if (c.success)
            EXPECT_EQ(out.outputMsg, "Successfully started Maintenance Mode");
        else
            EXPECT_NE(out.outputMsg.find("Couldn't start Maintenance Mode: "), std::string::npos) << out.outputMsg;
        const auto live = store().liveConfigs();
        if (c.end == 0) {
            EXPECT_TRUE(live.empty());
        } else {
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(live[0].endTime, c.end);
            EXPECT_EQ(live[0].startTime, T0);
            EXPECT_EQ(live[0].creationTime, T0);
            EXPECT_EQ(live[0].type, MaintenanceModeType::AUTOMATION);
            EXPECT_EQ(live[0].action, MaintenanceModeAction::NONE);
            EXPECT_EQ(live[0].uid, "job-1");
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        }
    }
}

TEST_F(MaintenanceActions, OptionsParameter)
{
    const struct {
        const char* name;
        json params;
        MaintenanceFlags options; // 0: refused, the action fails
        const char* message;
    } cases[] = {
        {"boolean and TRUE text", {{"options", {{"alerts", true}, {"notifications", "TRUE"}}}},
         static_cast<MaintenanceFlags>(flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::NOTIFICATIONS)),
         "Successfully started Maintenance Mode"},
        {"all three", {{"options", {{"alerts", "true"}, {"notifications", false}, {"notificationChannels", true}}}},
         static_cast<MaintenanceFlags>(flag(MaintenanceModeOption::ALERTS) |
                                       flag(MaintenanceModeOption::NOTIFICATION_CHANNELS)),
         "Successfully started Maintenance Mode"},
        {"yes is no boolean", {{"options", {{"alerts", "yes"}}}}, 0,
         "Couldn't start Maintenance Mode: Trying to add an invalid config"},
        {"all false", {{"options", {{"alerts", false}}}}, 0,
         "Couldn't start Maintenance Mode: Trying to add an invalid config"},
        {"options as text", {{"options", "alerts"}}, 0,
         "Couldn't start Maintenance Mode: Trying to add an invalid config"},
        {"options missing", {{"durationInSeconds", "60"}}, 0,
         "Couldn't start Maintenance Mode: the parameter \"options\" is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MaintenanceConfigManager::DestroyInstance();
        LogCapture log;
        ActionOutput out = output();
        EXPECT_TRUE(Corvanta::Scripting::startMaintenanceMode(maintenanceAction(c.params), out, worker));
        EXPECT_EQ(out.outputMsg, c.message);
        EXPECT_EQ(out.result, c.options ? kSuccess : kFailure);
        const auto live = store().liveConfigs();
        if (c.options) {
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(live[0].disabledOptions, c.options);
        } else {
            EXPECT_TRUE(live.empty());
        }
        EXPECT_EQ(log.contains("Unknown value for bool 'yes'"), std::string(c.name) == "yes is no boolean");
    }
}

TEST_F(MaintenanceActions, WithoutWorkerBothFail)
{
    LogCapture log;
    ActionOutput start = output();
    EXPECT_TRUE(Corvanta::Scripting::startMaintenanceMode(maintenanceAction({{"options", {{"alerts", true}}}}), start,
                                                          nullptr));
    EXPECT_EQ(start.status, kCompleted);
    EXPECT_EQ(start.result, kFailure);
    EXPECT_EQ(start.outputMsg, "Couldn't start Maintenance Mode due to worker failure");

    ActionOutput end = output();
    EXPECT_TRUE(Corvanta::Scripting::disableMaintenanceMode(maintenanceAction(json::object()), end, nullptr));
    EXPECT_EQ(end.result, kFailure);
    EXPECT_EQ(end.outputMsg, "Couldn't disable Maintenance Mode due to worker failure");
    EXPECT_TRUE(log.contains("[MMC] The Maintenance Worker is not initialized."));
    EXPECT_TRUE(store().liveConfigs().empty());
}

TEST_F(MaintenanceActions, DisableCancelsEveryWindowCreatedUpToTheActionsStart)
{
    const Action start = maintenanceAction({{"options", {{"alerts", true}}}});
    ActionOutput first = output("job-9");
    ActionOutput second = output("job-9");
    Corvanta::Scripting::startMaintenanceMode(start, first, worker);
    Corvanta::Scripting::startMaintenanceMode(start, second, worker);
    MaintenanceConfigSettings scheduled;
    scheduled.fromJsonString(scheduledWindow("srv", T0 - 10, T0 + 100));
    ASSERT_TRUE(worker->EnterMaintenanceMode(scheduled));
    ASSERT_EQ(store().liveConfigs().size(), 3u);

    // A window opened after the disable action started stays.
    ActionOutput disable = output("job-9");
    advance(5);
    ActionOutput later = output("job-10");
    Corvanta::Scripting::startMaintenanceMode(start, later, worker);

    EXPECT_TRUE(Corvanta::Scripting::disableMaintenanceMode(start, disable, worker));
    EXPECT_EQ(disable.result, kSuccess);
    EXPECT_EQ(disable.outputMsg, "Successfully disabled Maintenance Mode");
    const auto live = store().liveConfigs();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].uid, "job-10");

    // Nothing left to cancel: still a success.
    LogCapture log;
    ActionOutput again = ActionOutput(T0 - 100, "job-11");
    EXPECT_TRUE(Corvanta::Scripting::disableMaintenanceMode(start, again, worker));
    EXPECT_EQ(again.outputMsg, "Successfully disabled Maintenance Mode");
    EXPECT_TRUE(log.contains("[MMC] No settings found to disable"));
}

int serverAhead() { return 120; }

TEST_F(MaintenanceActions, DisableCancelsTheJobsWindowWhenTheServerClockRunsAhead)
{
    setServerClockOffsetSource(serverAhead);
    ActionOutput start = output();
    Corvanta::Scripting::startMaintenanceMode(maintenanceAction({{"options", {{"alerts", true}}}}), start, worker);
    ASSERT_EQ(store().liveConfigs().size(), 1u);
    EXPECT_EQ(store().liveConfigs()[0].creationTime, T0 + 120);

    ActionOutput disable = output(); // the local clock's start
    Corvanta::Scripting::disableMaintenanceMode(maintenanceAction(json::object()), disable, worker);
    setServerClockOffsetSource(nullptr);
    EXPECT_TRUE(store().liveConfigs().empty());
}

// Reached through the scripting worker's built-in identifiers, with the
// worker's success taken from the output.
TEST_F(MaintenanceActions, ScriptingWorkerRunsThemUnderTheirIdentifiers)
{
    auto scripting = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    ScriptingWorker::Needs needs;
    needs.maintenance = Corvanta::Services::Need<IMaintenanceWindows>::bound(worker, "WORKER_MAINT");
    scripting->setNeeds(needs);
    scripting->init();

    auto run = [&](const char* uid, const json& params, QString& text) {
        const Action action(json{{"actionUid", uid}, {"actionName", "M"}, {"actionParams", params}},
                            Corvanta::AgentLib::Scripting::ACTION);
        return scripting->runInternalAction(action, "job-3", text);
    };
    QString text;
    EXPECT_EQ(scripting->disabledMaintenanceOptions(), 0u);
    EXPECT_TRUE(run("153a4da2-580a-4825-aa7c-222d4be9dcdc", {{"options", {{"notifications", true}}}}, text));
    EXPECT_EQ(text, "Successfully started Maintenance Mode");
    ASSERT_EQ(store().liveConfigs().size(), 1u);
    EXPECT_EQ(store().liveConfigs()[0].uid, "job-3");
    // The scripting worker sees the window in force.
    EXPECT_EQ(scripting->disabledMaintenanceOptions(), flag(MaintenanceModeOption::NOTIFICATIONS));

    EXPECT_FALSE(run("b142b40d-ca3f-4d4e-a567-bfa5fccd8709", {{"options", {{"alerts", "yes"}}}}, text));
    EXPECT_EQ(text, "Couldn't start Maintenance Mode: Trying to add an invalid config");

    advance(1);
    EXPECT_TRUE(run("38b43ea4-4cd8-4b96-b777-b22b444ac440", json::object(), text));
    EXPECT_EQ(text, "Successfully disabled Maintenance Mode");
    EXPECT_TRUE(store().liveConfigs().empty());
    EXPECT_EQ(scripting->disabledMaintenanceOptions(), 0u);

    // Without a maintenance worker (the server did not grant it).
    scripting->setNeeds(ScriptingWorker::Needs{});
    EXPECT_FALSE(run("fc899cc0-2c1d-4729-a713-537d7a3b8a04", json::object(), text));
    EXPECT_EQ(text, "Couldn't disable Maintenance Mode due to worker failure");
    EXPECT_FALSE(run("153a4da2-580a-4825-aa7c-222d4be9dcdc", {{"options", {{"alerts", true}}}}, text));
    EXPECT_EQ(text, "Couldn't start Maintenance Mode due to worker failure");
}

} // namespace
