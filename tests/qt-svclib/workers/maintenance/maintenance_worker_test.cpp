// The maintenance worker on a recording HTTP worker and a manual clock: the
// configuration fetch and its answers, the policy file, the heartbeat, the
// state report and its activities.

#include "maintenance_worker_fixture.h"

#include "qt-svclib/workers/wamp/fake_invocation.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "logging/vr_logger.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

using namespace Corvanta::Test;
using namespace Corvanta::Common::MaintenanceMode;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr const char* kFetchPath = "/ws/agent/config/maintenancemode";
constexpr const char* kReportPath = "/ws/agent/maintenancemode";

class MaintenanceWorkerTest : public MaintenanceWorkerFixture {};

TEST_F(MaintenanceWorkerTest, FetchAnswersOkAtOnceAndCarriesTheLastFetchTime)
{
    makeWorker();
    EXPECT_TRUE(worker->configFetchPending()) << "a fetch is due from the start";
    EXPECT_EQ(worker->lastConfigFetchTime(), T0);

    auto wire = std::make_shared<WireRecorder>();
    worker->onFetchConfigInvocation(std::make_shared<Corvanta::WAMP::Invocation>(
        makeInvocation({{"procedure", ".fetch:MAINTENANCEMODE_CONFIG"}}, nullptr, nullptr, wire, 3)));
    const auto sent = wire->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], json::array({"OK"})) << "answered before the fetch has an answer";

    const auto fetch = requestsTo(kFetchPath);
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0]->method, GET);
    EXPECT_EQ(fetch[0]->timestamp, T0);
    EXPECT_EQ(fetch[0]->retries(), 10);
    EXPECT_TRUE(fetch[0]->payload.isEmpty());

    // Failed: still pending, so the next heartbeat asks again.
    advance(30);
    ASSERT_TRUE(answerFetch("", 502, false));
    EXPECT_TRUE(worker->configFetchPending());
    EXPECT_EQ(worker->lastConfigFetchTime(), T0);
    worker->heartbeat();
    EXPECT_EQ(fetches(), 2u);

    // Answered: the next fetch says when the last one succeeded.
    advance(30);
    ASSERT_TRUE(answerFetch(R"({"resultCode":"NOT_CONFIGURED"})"));
    EXPECT_FALSE(worker->configFetchPending());
    EXPECT_EQ(worker->lastConfigFetchTime(), T0 + 60);
    worker->heartbeat();
    EXPECT_EQ(fetches(), 2u) << "no fetch is due after an answer";
    worker->GetServerConfig();
    EXPECT_EQ(requestsTo(kFetchPath).back()->timestamp, T0 + 60);
}

// An answer nested 100,000 deep (the worker writes the document back to
// text, which recurses) is refused before it exists: the window in force
// stays, and the refusal is named once however often the server repeats it.
TEST_F(MaintenanceWorkerTest, AnAnswerNestedTooDeeplyLeavesTheWindowInForce)
{
    makeWorker();
    worker->GetServerConfig();
    ASSERT_TRUE(answerFetch(scheduledWindow("w1", T0 - 60, T0 + 3600)));
    ASSERT_EQ(store().liveConfigs().size(), 1u);
    const json saved = policyFile();

    const std::string deep = "{\"type\":\"SCHEDULED\",\"uid\":\"w2\",\"x\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        worker->GetServerConfig();
        ASSERT_TRUE(answerFetch(deep));
    }
    const auto live = store().liveConfigs();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].uid, "w1");
    EXPECT_EQ(policyFile(), saved);
    const std::string text = log.text();
    const auto first = text.find("[MMC] maintenance configuration refused");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("[MMC] maintenance configuration refused", first + 1), std::string::npos) << text;
}

TEST_F(MaintenanceWorkerTest, ServerWindowIsEnteredSavedAndReported)
{
    makeWorker();
    worker->GetServerConfig();
    ASSERT_TRUE(answerFetch(scheduledWindow("w1", T0 - 60, T0 + 3600)));

    const auto live = store().liveConfigs();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].uid, "w1");
    EXPECT_EQ(live[0].type, MaintenanceModeType::SCHEDULED);
    EXPECT_TRUE(store().GetActiveSettings(T0).disabledOptions & flag(MaintenanceModeOption::ALERTS));

    const json file = policyFile();
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["configurations"][0]["uid"], "w1");
    struct stat st {};
    ASSERT_EQ(::stat(policyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto report = requestsTo(kReportPath);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]->method, POST);
    EXPECT_EQ(report[0]->timestamp, -1);
    EXPECT_EQ(report[0]->retries(), 2);
    EXPECT_EQ(report[0]->payload.toStdString(), R"({
  "creationTime": 1700000000,
  "disabledOptions": [
    "NOTIFICATIONS",
    "ALERTS"
  ],
  "endTime": 1700003600,
  "scheduleSourceUid": "w1",
  "sources": [
    "SCHEDULED"
  ],
  "startTime": 1699999940,
  "state": "IN_MAINTENANCE"
})");

    const auto activities = takeActivities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0]["activityTime"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(activities[0]["activityType"], "MAINTENANCE_MODE");
    EXPECT_EQ(activities[0]["severity"], "INFORMATION");
    EXPECT_EQ(activities[0]["activityStatus"], "MAINTENANCE_MODE_ACTIVE");
    EXPECT_EQ(activities[0]["message"], "Maintenance Mode is Active, suppressing NOTIFICATIONS,ALERTS. The mode will "
                                        "last until 2023-11-14T23:13:20Z.");
    EXPECT_EQ(activities[0]["data"]["message"]["code"], "maintenance_mode_is_active");
    EXPECT_EQ(activities[0]["data"]["message"]["params"],
              (json{{"options", "NOTIFICATIONS,ALERTS"}, {"duration", "The mode will last until 2023-11-14T23:13:20Z"}}));

    // Accepted: nothing is reported while the server knows every window.
    ASSERT_TRUE(answerReport());
    EXPECT_FALSE(worker->stateReportInFlight());
    EXPECT_TRUE(store().GetUnsynchronizedConfigs().empty());
    worker->heartbeat();
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(MaintenanceWorkerTest, NotConfiguredEndsTheScheduledWindowAndTheFileGoesOnceReported)
{
    makeWorker();
    ASSERT_TRUE(worker->EnterMaintenanceMode([] {
        MaintenanceConfigSettings w;
        w.fromJsonString(scheduledWindow("w1", T0 - 60, T0 + 3600));
        return w;
    }()));
    ASSERT_TRUE(answerReport());
    takeActivities();
    ASSERT_TRUE(policyFileExists());

    advance(10);
    worker->GetServerConfig();
    ASSERT_TRUE(answerFetch(R"({"resultCode": "NOT_CONFIGURED"})"));
    EXPECT_TRUE(store().liveConfigs().empty());
    // Kept on disk until the server has heard of the end.
    ASSERT_TRUE(policyFileExists());
    EXPECT_EQ(policyFile()["disabled"][0]["uid"], "w1");
    EXPECT_EQ(reports().size(), 1u) << "reported by the next heartbeat";

    worker->heartbeat();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(net->requests.back().payload.toStdString(), R"({
  "creationTime": 1700000010,
  "disabledOptions": [],
  "scheduleSourceUid": "",
  "sources": [],
  "startTime": null,
  "state": "NOT_IN_MAINTENANCE"
})");
    const auto activities = takeActivities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0]["activityStatus"], "MAINTENANCE_MODE_COMPLETED");
    EXPECT_EQ(activities[0]["message"], "Maintenance Mode has completed.");
    EXPECT_EQ(activities[0]["data"]["message"]["code"], "maintenance_mode_is_completed");
    EXPECT_FALSE(activities[0]["data"]["message"].contains("params"));

    ASSERT_TRUE(answerReport());
    EXPECT_FALSE(policyFileExists());
    EXPECT_TRUE(store().disabledConfigs().empty());
}

TEST_F(MaintenanceWorkerTest, ConfigurationAnswerForms)
{
    const struct {
        const char* name;
        std::string body;
        std::string uid; // "" : no window
        bool deprecatedLine;
        const char* errorLine;
    } cases[] = {
        {"deprecated form completed", R"({"startTime":1699999000,"endTime":1700009000,"disabledOptions":["ALERTS"]})",
         "Classic Configuration", true, nullptr},
        {"complete form", scheduledWindow("srv-7", T0 - 1, T0 + 10), "srv-7", false, nullptr},
        {"uuid without uid", R"({"type":"SCHEDULED","uuid":"u-9","action":"SCHEDULED","startTime":1699999000,)"
                             R"("endTime":1700009000,"disabledOptions":["ALERTS"]})",
         "u-9", false, nullptr},
        {"other result code is a window", R"({"resultCode":"SUCCESS","startTime":1699999000,"disabledOptions":["TASKS"]})",
         "Classic Configuration", true, nullptr},
        {"empty body", "", "", false, "[MMC] [GetServerConfig] Empty json received from server"},
        {"not an object", "[1,2]", "", false, "[MMC] The JSON document is not an object"},
        {"unparsable", "{nope", "", false, "[MMC] maintenance configuration refused"},
        {"no options", R"({"type":"SCHEDULED","uid":"x","action":"SCHEDULED","startTime":1699999000})", "", false,
         "[MMC] Error parsing config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(policyPath()));
        makeWorker();
        LogCapture log;
        worker->GetServerConfig();
        ASSERT_TRUE(answerFetch(c.body));
        EXPECT_FALSE(worker->configFetchPending());
        const auto live = store().liveConfigs();
        if (c.uid.empty()) {
            EXPECT_TRUE(live.empty());
        } else {
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(live[0].uid, c.uid);
            EXPECT_EQ(live[0].type, MaintenanceModeType::SCHEDULED);
            EXPECT_EQ(live[0].action, MaintenanceModeAction::SCHEDULED);
        }
        EXPECT_EQ(log.contains("Adding deprecated config"), c.deprecatedLine);
        EXPECT_FALSE(c.uid == "u-9" && log.contains("Classic Configuration"));
        if (c.errorLine) {
            EXPECT_TRUE(log.contains(c.errorLine)) << log.text();
        }
    }
}

// A window that cannot be read is logged as what was read of it: a real
// one whole, as before; one of a megabyte cut to a bounded line. Either way
// the store is left as it was.
TEST_F(MaintenanceWorkerTest, AConfigurationThatCannotBeReadIsLoggedAsABoundedLine)
{
    const std::string huge(1000000, 'u');
    const struct {
        const char* name;
        std::string body;
        std::string logged; // the whole line's text after "[MMC] json: '"
    } cases[] = {
        {"a real one", R"({"type":"SCHEDULED","uid":"x","action":"SCHEDULED","startTime":1699999000})",
         R"({"action":"SCHEDULED","startTime":1699999000,"type":"SCHEDULED","uid":"x"}')"},
        {"an option the agent does not know",
         R"({"type":"SCHEDULED","uid":"x","action":"SCHEDULED","startTime":1699999000,"disabledOptions":["FUTURE"]})",
         R"({"action":"SCHEDULED","disabledOptions":["FUTURE"],"startTime":1699999000,"type":"SCHEDULED","uid":"x"}')"},
        {"a megabyte", R"({"type":"SCHEDULED","uid":")" + huge + R"(","action":"SCHEDULED","startTime":1699999000})",
         R"({"action":"SCHEDULED","startTime":1699999000,"type":"SCHEDULED","uid":")" +
             std::string(4096 - 71, 'u') + "... [truncated]'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(policyPath()));
        makeWorker();
        LogCapture log;
        worker->GetServerConfig();
        ASSERT_TRUE(answerFetch(c.body));
        EXPECT_TRUE(store().liveConfigs().empty());
        const std::string text = log.text();
        EXPECT_NE(text.find("[MMC] Error parsing config"), std::string::npos) << text.substr(0, 2000);
        const std::string head = "[MMC] json: '";
        const auto at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
        const std::string line = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
        EXPECT_EQ(line, c.logged);
        EXPECT_LT(text.size(), 20000u) << "nothing else logs the document";
    }
}

TEST_F(MaintenanceWorkerTest, NodeNotApprovedStopsTheHeartbeatFetchesUntilTheNextFetchCall)
{
    makeWorker();
    worker->EnterMaintenanceMode([] {
        MaintenanceConfigSettings w;
        w.type = MaintenanceModeType::AUTOMATION;
        w.uid = "script-1";
        w.disabledOptions = flag(MaintenanceModeOption::ALERTS);
        w.startTime = T0;
        w.endTime = T0 + 100;
        return w;
    }());
    ASSERT_TRUE(answerReport());

    worker->heartbeat();
    ASSERT_EQ(fetches(), 1u);
    ASSERT_TRUE(answerFetch(R"({"errorMessage":"Node is not approved."})", 403, false));
    EXPECT_TRUE(worker->nodeNotApproved());
    EXPECT_TRUE(worker->configFetchPending());

    // No fetch, but the window still ends and is reported.
    advance(200);
    worker->heartbeat();
    EXPECT_EQ(fetches(), 1u);
    EXPECT_TRUE(store().liveConfigs().empty());
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports().back()["state"], "NOT_IN_MAINTENANCE");

    // A ".fetch" call fetches again, and the heartbeat resumes after it.
    auto wire = std::make_shared<WireRecorder>();
    worker->onFetchConfigInvocation(std::make_shared<Corvanta::WAMP::Invocation>(
        makeInvocation({{"procedure", ".fetch:ALL_CONFIG"}}, nullptr, nullptr, wire)));
    EXPECT_FALSE(worker->nodeNotApproved());
    EXPECT_EQ(fetches(), 2u);
}

// A fetch the agent's stop cut, after a try the server had answered with an
// error, takes nothing from that answer: the node stays approved, the
// configuration type known, and the fetch stays due; no error line.
TEST_F(MaintenanceWorkerTest, AFetchCutByTheStopTakesNothingFromAnEarlierTry)
{
    struct Case {
        const char* name;
        int status;
        const char* body;
    } cases[] = {
        {"not approved", 403, R"({"errorMessage":"Node is not approved."})"},
        {"unknown type", 400, R"({"errorMessage":"Unknown config type MAINTENANCEMODE"})"},
    };
    const bool verbose = AgentLogger::instance().verbose();
    AgentLogger::instance().setVerbose(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeWorker();
        worker->GetServerConfig();
        LogCapture log;
        ASSERT_TRUE(net->cutByStop(c.status, c.body, QString::fromLatin1(kFetchPath)));
        EXPECT_FALSE(worker->nodeNotApproved());
        EXPECT_FALSE(worker->configTypeUnsupported());
        EXPECT_TRUE(worker->configFetchPending());
        EXPECT_TRUE(log.contains("The agent stops: the maintenance configuration is not fetched now")) << log.text();
        EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    }
    AgentLogger::instance().setVerbose(verbose);
}

TEST_F(MaintenanceWorkerTest, UnknownConfigTypeStopsOnlyTheFetches)
{
    makeWorker();
    worker->heartbeat();
    ASSERT_TRUE(answerFetch(R"({"errorMessage":"Unknown config type MAINTENANCEMODE"})", 400, false));
    EXPECT_TRUE(worker->configTypeUnsupported());

    worker->EnterMaintenanceMode([] {
        MaintenanceConfigSettings w;
        w.type = MaintenanceModeType::AUTOMATION;
        w.uid = "script-1";
        w.disabledOptions = flag(MaintenanceModeOption::ALERTS);
        w.startTime = T0;
        w.endTime = T0 + 100;
        return w;
    }());
    ASSERT_TRUE(answerReport());

    LogCapture log;
    advance(100);
    worker->heartbeat();
    EXPECT_TRUE(log.contains("[MMC] MaintenanceModeConfig marker unsupported. Will not check again."));
    EXPECT_EQ(fetches(), 1u);
    // An AUTOMATION window must not hold alerts back for good.
    EXPECT_TRUE(store().liveConfigs().empty());
    EXPECT_EQ(store().GetActiveSettings(T0 + 100).disabledOptions, 0);
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports().back()["state"], "NOT_IN_MAINTENANCE");
}

TEST_F(MaintenanceWorkerTest, LeftoverPatchingWindowIsDisabledAtStartWithoutActivity)
{
    writePolicyFile(R"({"configurations":[{"type":"PATCHING","uid":"OSPatchWorker_job-1","action":"NONE",
        "creationTime":1699990000,"startTime":1699990000,"disabledOptions":["PATCHING","ALERTS"]}],"disabled":[]})");

    makeWorker();
    EXPECT_TRUE(store().liveConfigs().empty());
    ASSERT_EQ(store().disabledConfigs().size(), 1u);
    EXPECT_EQ(store().currentUpdate().state, MaintenanceModeState::NOT_IN_MAINTENANCE) << "primed at start";

    worker->heartbeat();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["state"], "NOT_IN_MAINTENANCE");
    EXPECT_TRUE(takeActivities().empty()) << "the state the agent started in is no change";
    ASSERT_TRUE(answerReport());
    EXPECT_FALSE(policyFileExists());
}

TEST_F(MaintenanceWorkerTest, WindowAddedWhileAReportIsInFlightIsReportedLater)
{
    makeWorker();
    auto window = [](const char* uid, MaintenanceFlags options) {
        MaintenanceConfigSettings w;
        w.type = MaintenanceModeType::AUTOMATION;
        w.uid = uid;
        w.disabledOptions = options;
        w.startTime = T0;
        return w;
    };
    ASSERT_TRUE(worker->EnterMaintenanceMode(window("a", flag(MaintenanceModeOption::ALERTS))));
    EXPECT_TRUE(worker->stateReportInFlight());

    advance(1);
    const bool verbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    LogCapture log;
    ASSERT_TRUE(worker->EnterMaintenanceMode(window("b", flag(MaintenanceModeOption::TASKS))));
    EXPECT_TRUE(log.contains(
        "[MMC] The state cannot be sent to the server because a previous state is currently being sent."));
    AgentLogger::instance().setVerbose(verbose);
    EXPECT_EQ(reports().size(), 1u);

    ASSERT_TRUE(answerReport());
    ASSERT_EQ(store().GetUnsynchronizedConfigs().size(), 1u) << "b came after the report";
    EXPECT_EQ(store().GetUnsynchronizedConfigs()[0].uid, "b");

    worker->heartbeat();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1]["disabledOptions"], json({"ALERTS", "TASKS"}));
    const auto activities = takeActivities();
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0]["message"],
              "Maintenance Mode is Active, suppressing ALERTS. The mode will last until manually disabled.");
    EXPECT_EQ(activities[1]["activityStatus"], "MAINTENANCE_MODE_UPDATED");
    EXPECT_EQ(activities[1]["message"],
              "Maintenance Mode has been updated, suppressing ALERTS,TASKS. The mode will last until manually "
              "disabled.");
    EXPECT_EQ(activities[1]["data"]["message"]["code"], "maintenance_mode_is_updated");
}

TEST_F(MaintenanceWorkerTest, ReportRefusedBeforeQueuingIsSentLater)
{
    makeWorker();
    net->accept = false;
    MaintenanceConfigSettings w;
    w.type = MaintenanceModeType::AUTOMATION;
    w.uid = "a";
    w.disabledOptions = flag(MaintenanceModeOption::NOTIFICATIONS);
    w.startTime = T0;
    ASSERT_TRUE(worker->EnterMaintenanceMode(w));
    EXPECT_FALSE(worker->stateReportInFlight()) << "nothing was queued, so no answer can release the flag";

    net->accept = true;
    worker->heartbeat();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["state"], "IN_MAINTENANCE");
    EXPECT_TRUE(worker->stateReportInFlight());
    ASSERT_TRUE(answerReport(false));
    EXPECT_FALSE(worker->stateReportInFlight());
    EXPECT_EQ(store().GetUnsynchronizedConfigs().size(), 1u) << "a failed report leaves the window unsynchronized";
    worker->heartbeat();
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(MaintenanceWorkerTest, DisablingAndRefusals)
{
    makeWorker();
    MaintenanceConfigSettings patch;
    patch.type = MaintenanceModeType::PATCHING;
    patch.uid = "OSPatchWorker_42";
    patch.disabledOptions = flag(MaintenanceModeOption::PATCHING);
    patch.startTime = T0;
    ASSERT_TRUE(worker->EnterMaintenanceMode(patch));
    ASSERT_TRUE(answerReport());

    MaintenanceConfigSettings noOptions = patch;
    noOptions.uid = "bad";
    noOptions.disabledOptions = 0;
    std::string error;
    EXPECT_FALSE(worker->EnterMaintenanceMode(noOptions, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(reports().size(), 1u) << "a refused window is neither saved nor reported";

    LogCapture log;
    worker->DisableConfigByUid("unknown");
    EXPECT_TRUE(log.contains("[MMC] Config with uid = 'unknown' not found"));
    EXPECT_EQ(reports().size(), 1u);

    worker->DisableConfigByUid("OSPatchWorker_42");
    EXPECT_TRUE(log.contains("[MMC] Disabled config with uid = 'OSPatchWorker_42'"));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1]["state"], "NOT_IN_MAINTENANCE");
    ASSERT_TRUE(answerReport());

    worker->DisableAllConfigs(T0);
    EXPECT_TRUE(log.contains("[MMC] No settings found to disable"));
}

TEST_F(MaintenanceWorkerTest, WindowsEndAtTheirEndTimeOnTheHeartbeat)
{
    makeWorker();
    MaintenanceConfigSettings w;
    w.type = MaintenanceModeType::AUTOMATION;
    w.uid = "short";
    w.disabledOptions = flag(MaintenanceModeOption::ALERTS);
    w.startTime = T0;
    w.endTime = T0;
    LogCapture log;
    ASSERT_TRUE(worker->EnterMaintenanceMode(w));
    EXPECT_TRUE(log.contains("[MMC] Added new config IN THE PAST. Type: 'AUTOMATION', uid: 'short'"));
    ASSERT_TRUE(answerReport());
    EXPECT_TRUE(takeActivities().empty()) << "never in force";

    worker->heartbeat();
    EXPECT_TRUE(store().liveConfigs().empty());
    ASSERT_EQ(reports().size(), 2u);
    ASSERT_TRUE(answerReport());
    EXPECT_FALSE(policyFileExists());
}

TEST(MaintenanceDurationText, FourForms)
{
    const struct {
        std::int64_t end;
        MaintenanceFlags sources;
        const char* text;
    } cases[] = {
        {1700003600, flag(MaintenanceModeType::PATCHING), "The mode will last until 2023-11-14T23:13:20Z"},
        {MaintenanceNoEnd, flag(MaintenanceModeType::PATCHING), "The mode will last until patching is complete"},
        {MaintenanceNoEnd, flag(MaintenanceModeType::PATCHING) | flag(MaintenanceModeType::AUTOMATION),
         "The mode will last until patching is complete or manually disabled"},
        {MaintenanceNoEnd, flag(MaintenanceModeType::SCHEDULED) | flag(MaintenanceModeType::AUTOMATION),
         "The mode will last until manually disabled"},
    };
    for (const auto& c : cases) {
        MaintenanceConfigUpdate update;
        update.endTime = c.end;
        update.sources = c.sources;
        EXPECT_EQ(maintenanceDurationText(update), c.text);
    }
}

TEST(MaintenanceOptionsText, SetBitsInOrderNoneNeverWritten)
{
    EXPECT_EQ(maintenanceOptionsToString(0), "");
    EXPECT_EQ(maintenanceOptionsToString(flag(MaintenanceModeOption::TASKS) | flag(MaintenanceModeOption::ALERTS) |
                                         flag(MaintenanceModeOption::NOTIFICATIONS)),
              "NOTIFICATIONS|ALERTS|TASKS");
    EXPECT_EQ(maintenanceOptionsToString(0x7F), "NOTIFICATIONS|NOTIFICATION_CHANNELS|ALERTS|PATCHING|AVSCANS|TASKS");
}

} // namespace
