// The OS patch worker's server side and job bookkeeping on fakes: the module
// gate, the configuration answers, the jobs answers, the job update text, the
// maintenance entry of a job, the distribution argument, the patch data and
// history submission, and configuration pushes racing heartbeats.

#include "ospatch_fixture.h"

#include "agent-common/commonutils_time.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"
#include "support/log_capture.h"

#include <QFile>

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace Corvanta::Test::OsPatch {
namespace {

using Common::PatchManagement::OSPatchingConfig;
using Common::PatchManagement::PMPatchMgmtLogRecord;
using Common::PatchManagement::PatchMap;
using Common::PatchManagement::PatchData::SoftwarePatchData;
using ::testing::HasSubstr;
namespace MM = Common::MaintenanceMode;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using OsPatchWorkerTest = OsPatchFixture;

TEST_F(OsPatchWorkerTest, GateAndAutomationRequests)
{
    struct Case {
        bool enabled;
        const char* osRelease;
        bool allowed;
        const char* reason;
    };
    const Case cases[] = {
        {false, kDebian, false, "This module is not allowed to run under the policy's current configuration"},
        {true, "ID=gentoo\n", false, "This module is not allowed to run due to the OS not being supported"},
        {true, kDebian, true, "untouched"},
        {true, "ID=\"rhel\"\nID_LIKE=\"fedora\"\n", true, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease);
        host.write("etc/os-release", c.osRelease);
        giveConfig(configAnswer(c.enabled));
        worker->scanRequested = false;
        worker->applyRequested = false;
        QString reason = "untouched";
        EXPECT_EQ(worker->isModuleAllowed(reason), c.allowed);
        EXPECT_EQ(reason.toStdString(), c.reason);
        reason = "untouched";
        EXPECT_EQ(worker->requestAutomationScan(reason), c.allowed);
        EXPECT_EQ(reason.toStdString(), c.reason);
        EXPECT_EQ(worker->scanRequested.load(), c.allowed);
        EXPECT_FALSE(worker->applyRequested.load());
        EXPECT_EQ(worker->requestAutomationApply(reason), c.allowed);
        EXPECT_EQ(worker->applyRequested.load(), c.allowed);
    }
}

TEST_F(OsPatchWorkerTest, DisabledTickAsksNothing)
{
    LogCapture log;
    giveConfig(configAnswer(false));
    internet->clear();
    worker->tick();
    EXPECT_TRUE(internet->gets.empty());
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(OsPatchWorkerTest, ConfigurationAnswers)
{
    const std::string saved = worker->savedConfigPath().toStdString();
    giveConfig(configAnswer(true));
    ASSERT_TRUE(worker->isEnabled());
    const std::string first = readText(saved);
    EXPECT_EQ(nlohmann::json::parse(first)["config"]["general"]["enabled"], true);
    EXPECT_NE(first.find("\n    "), std::string::npos) << "saved indented";

    struct Case {
        const char* name;
        std::string answer;
    };
    const Case keeping[] = {
        {"not JSON", "<html>gateway</html>"},
        {"enabled as a text", R"({"config":{"general":{"enabled":"false"}}})"},
        {"override that is not an object", R"({"config":{"general":{"enabled":false},"patchOverrides":[1]}})"},
        // Nested 100,000 deep (the copy, the pre/post scripts member and
        // the schedules recurse over the value): refused before it exists.
        {"nested 100,000 deep", "{\"config\":{\"general\":{\"enabled\":false},\"x\":" + std::string(100000, '[') +
                                    std::string(100000, ']') + "}}"},
        {"scripts member nested 100,000 deep",
         "{\"config\":{\"general\":{\"enabled\":false},\"controlPatchManagement\":{\"prePostPatchActionScript\":"
         "{\"preUpdateActionSet\":{\"enabled\":true,\"scripts\":[" + std::string(100000, '[') + std::string(100000, ']') +
             "]}}}}}"},
    };
    LogCapture log;
    for (const Case& c : keeping) {
        SCOPED_TRACE(c.name);
        giveConfig(c.answer);
        EXPECT_TRUE(worker->isEnabled()) << "the previous configuration stays in force";
        EXPECT_EQ(readText(saved), first) << "the saved answer stays";
    }
    EXPECT_THAT(log.text(), HasSubstr("OS patching config refused"));

    // A failed fetch changes nothing either.
    internet->documents.erase("/ws/agent/config/patchmanagement/0");
    worker->getConfig();
    EXPECT_TRUE(worker->isEnabled());
    EXPECT_THAT(log.text(), HasSubstr("Failed to read OS patching config | []"));

    giveConfig(configAnswer(false));
    EXPECT_FALSE(worker->isEnabled());

    // A member nested some hundred levels deep would be megabytes indented
    // (indentation grows with the square of the depth): the copy is compact
    // and still the answer.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 1; i < 600; ++i)
        deep = nlohmann::json::array({deep});
    nlohmann::json nested = nlohmann::json::parse(configAnswer(true));
    for (int i = 0; i < 20; ++i)
        nested["config"]["extra" + std::to_string(i)] = deep;
    giveConfig(nested.dump());
    EXPECT_TRUE(worker->isEnabled());
    const std::string copy = readText(saved);
    EXPECT_LE(copy.size(), 4 * nested.dump().size()) << "a copy of " << copy.size() << " bytes";
    EXPECT_EQ(nlohmann::json::parse(copy), nested);
}

TEST(OsPatchingConfigTest, OverrideMaps)
{
    OSPatchingConfig config;
    config.parse(R"({"config":{"general":{"enabled":true},
        "patchOverrides":{"p1":{"name":"one","action":"APPROVE"},"p2":{"name":"two","action":"DENY"}},
        "patchOverrideList":[{"id":"p1","action":"REJECT","name":"one"},{"id":"p3"},
                             {"id":"p2","action":"APPROVE"},{"id":"p4","action":"APPROVE","location":"L"}]}})");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.approvals, (std::map<std::string, std::string>{{"p1", "APPROVE"}, {"p2", "APPROVE"}, {"p4", "APPROVE"}}));
    EXPECT_EQ(config.rejections, (std::map<std::string, std::string>{{"p1", "REJECT"}, {"p2", "REJECT"}, {"p3", "REJECT"}}));
    ASSERT_EQ(config.overrides.size(), 4u);
    EXPECT_EQ(config.overrides[3].location, "L");
    EXPECT_EQ(config.overrides[1].action, "");

    OSPatchingConfig untouched;
    untouched.enabled = true;
    untouched.parse("{\"config\":{\"general\":{\"enabled\":false}}} trailing");
    untouched.parse("");
    untouched.parse(R"({"other":{}})");
    EXPECT_TRUE(untouched.enabled);

    OSPatchingConfig wrong;
    EXPECT_THROW(wrong.parse(R"({"config":{"general":{"enabled":"true"}}})"), nlohmann::json::type_error);
    EXPECT_THROW(wrong.parse(R"({"config":{"patchOverrides":{"x":{"action":5}}}})"), nlohmann::json::type_error);
    EXPECT_NO_THROW(wrong.parse(R"({"config":{"patchOverrides":[]}})"));
}

TEST_F(OsPatchWorkerTest, JobsAnswers)
{
    const auto job = [](const char* uid, const char* source = OSPatchWorkerPrivate::ScanSourceUid) {
        return nlohmann::json{{"jobUid", uid}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", "START_REQUESTED"},
                              {"sourceUid", source}};
    };
    const auto answer = [](const char* code, nlohmann::json jobs) {
        nlohmann::json a{{"resultCode", code}};
        if (!jobs.is_null())
            a["jobs"] = std::move(jobs);
        return QByteArray::fromStdString(a.dump());
    };
    d().processJobs(answer("success", nlohmann::json::array({job("a")})));
    d().processJobs(answer("SUCCESS", nullptr));
    d().processJobs(answer("SUCCESS", nlohmann::json{{"a", 1}}));
    d().processJobs("not json");
    EXPECT_TRUE(d().jobTable().empty());

    nlohmann::json first = job("a");
    first["message"] = "first";
    nlohmann::json second = job("a");
    second["message"] = "second";
    nlohmann::json invalid = job("b");
    invalid["jobUid"] = 12;
    d().processJobs(answer("SUCCESS", nlohmann::json::array({first, second, invalid, job("c")})));
    nlohmann::json third = job("a");
    third["message"] = "third";
    d().processJobs(answer("SUCCESS", nlohmann::json::array({third})));
    const auto table = d().jobTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("a")->message, "first");
    EXPECT_TRUE(table.count("c"));

    // The fetch: GET ".../0"; nothing while a job runs.
    internet->documents["/ws/agent/job/patch_management/0"] = answer("SUCCESS", nlohmann::json::array({job("d")})).toStdString();
    d().setJobRunning(true);
    LogCapture log;
    d().getJobsIfIdle();
    EXPECT_TRUE(internet->gets.empty());
    EXPECT_THAT(log.text(), HasSubstr("Will not get jobs: another job is currently running."));
    d().setJobRunning(false);
    registrator->handlers.clear();
    worker->registerHandlers();
    EXPECT_EQ(registrator->keys, (std::vector<std::string>{".fetch:ALL_CONFIG", ".fetch:PATCHMANAGEMENT_CONFIG",
                                                           ".fetch:PATCH_MANAGEMENT_JOB"}));
    registrator->handlers[".fetch:PATCH_MANAGEMENT_JOB"](nullptr);
    EXPECT_EQ(internet->gets, (std::vector<std::string>{"/ws/agent/job/patch_management/0"}));
    EXPECT_TRUE(d().jobTable().count("d"));
}

// At start a job must not run before the server's maintenance configuration
// is known: a window that holds patching back would come too late. The
// fetch waits until the maintenance worker's first fetch has ended, whether
// it brought a window, none, or failed.
TEST_F(OsPatchWorkerTest, JobsWaitForTheFirstMaintenanceConfiguration)
{
    auto net2 = std::make_shared<ScriptedNetWorker>(nullptr);
    auto fresh = std::make_shared<MaintenanceWorker>(nullptr, maintenanceActivities, 90000);
    fresh->setNetWorker(net2);
    OSPatchWorker::Needs needs;
    needs.maintenance = Services::Need<IMaintenanceWindows>::bound(fresh, "WORKER_MAINT");
    worker->setNeeds(needs);
    internet->documents["/ws/agent/job/patch_management/0"] =
        R"({"resultCode":"SUCCESS","jobs":[{"jobUid":"w","jobType":"PATCH_MANAGEMENT","jobStatus":"START_REQUESTED"}]})";

    LogCapture log;
    d().getJobsIfIdle();
    fresh->GetServerConfig();
    d().getJobsIfIdle();
    EXPECT_TRUE(internet->gets.empty()) << "asked, not answered yet";
    EXPECT_THAT(log.text(), HasSubstr("Will not get jobs: the maintenance configuration of the server is not known yet."));

    // The refused fetch (a push is not repeated) is remembered; the poll
    // makes it once the configuration is known, though patching is off and
    // no heartbeat fetches.
    EXPECT_TRUE(worker->jobFetchRemembered());
    worker->pollPending();
    EXPECT_TRUE(internet->gets.empty());
    ASSERT_TRUE(net2->answer(0, QByteArray(), false)); // a failed fetch settles it too
    ASSERT_FALSE(worker->isEnabled());
    worker->tick();
    EXPECT_TRUE(internet->gets.empty());
    worker->pollPending();
    worker->pollPending();
    EXPECT_EQ(internet->gets, (std::vector<std::string>{"/ws/agent/job/patch_management/0"}));
    EXPECT_FALSE(worker->jobFetchRemembered());
    EXPECT_TRUE(d().jobTable().count("w"));
    worker->setNeeds({});
    fresh.reset();
}

TEST_F(OsPatchWorkerTest, JobUpdateText)
{
    auto job = Common::PatchManagement::PatchManagementJob::create(VR_TRACER("t"), OSPatchWorkerPrivate::ScanSourceUid, 1700000000);
    job->setUid(VR_TRACER("t"), "U-1");
    OSPatchWorkerPrivate::setMessageCode(job, "agent_act_pm_scan_failed_err", {{"error", "disk \"full\""}});
    d().UpdateJob(job, "Patch management scan has completed.", "COMPLETED", "FAILURE",
                  "PATCH_MANAGEMENT_SCAN_COMPLETED");
    const auto posts = internet->postsTo("/ws/agent/submit/job");
    ASSERT_EQ(posts.size(), 1u);
    const std::string text = std::regex_replace(posts[0].body, std::regex(R"("updateTime":"[^"]*")"),
                                                R"("updateTime":"T")");
    EXPECT_EQ(text,
              R"({"nodes":[{"nodeId":"4711","jobs":[{"jobUid":"U-1","jobType":"PATCH_MANAGEMENT",)"
              R"("createTime":"1700000000","sourceName":"","sourceUid":"16c45430-0d74-4405-be7a-8db1f27fe927",)"
              R"("sourceIdentifier":"","updateTime":"T","jobResult":"FAILURE","jobStatus":"COMPLETED",)"
              R"("message":"Patch management scan has completed.","internal":"false",)"
              R"("resultContent":{"errorMessage":""},"activityStatus":"PATCH_MANAGEMENT_SCAN_COMPLETED",)"
              R"("data":{"message":{"code":"agent_act_pm_scan_failed_err","params":{"error":"disk \"full\""}}},)"
              R"("content":{"processId":"0","processName":""}}]}]})" "\n");
}

TEST_F(OsPatchWorkerTest, MaintenanceEntryPerJob)
{
    auto* store = MM::MaintenanceConfigManager::instance();
    giveConfig(configAnswer(true, R"({"updateSchedule":{"maintenanceMode":{"enabled":true,"disabledOptions":["ALERTS","PATCHING"]}}})"));
    ASSERT_TRUE(worker->config().policy.maintenanceMode.enabled);

    d().enterMaintenanceMode("A");
    d().enterMaintenanceMode("B");
    auto live = store->liveConfigs();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].uid, "OSPatchWorker_A");
    EXPECT_EQ(live[0].type, MM::MaintenanceModeType::PATCHING);
    EXPECT_EQ(live[0].disabledOptions, worker->config().policy.maintenanceMode.disabledOptions);
    EXPECT_EQ(live[0].endTime, MM::MaintenanceNoEnd);
    EXPECT_TRUE(d().maintenanceFlag());
    EXPECT_TRUE(OSPatchWorkerPrivate::patchingBlockedByMaintenance());

    d().endMaintenanceMode();
    EXPECT_TRUE(store->liveConfigs().empty());
    ASSERT_EQ(store->disabledConfigs().size(), 1u);
    EXPECT_EQ(store->disabledConfigs()[0].uid, "OSPatchWorker_A");
    EXPECT_FALSE(d().maintenanceFlag());

    // A policy without maintenance mode opens nothing; the end still asks
    // for the last job's entry, which the store no longer has.
    giveConfig(configAnswer(true));
    LogCapture log;
    d().enterMaintenanceMode("C");
    EXPECT_FALSE(d().maintenanceFlag());
    EXPECT_TRUE(store->liveConfigs().empty());
    d().endMaintenanceMode();
    EXPECT_THAT(log.text(), HasSubstr("[MMC] Config with uid = 'OSPatchWorker_A' not found"));

    // Without a maintenance worker nothing is opened.
    setMaintenancePresent(false);
    giveConfig(configAnswer(true, R"({"updateSchedule":{"maintenanceMode":{"enabled":true,"disabledOptions":["PATCHING"]}}})"));
    d().enterMaintenanceMode("D");
    EXPECT_TRUE(store->liveConfigs().empty());
}

TEST_F(OsPatchWorkerTest, DistributionArgument)
{
    struct Case {
        const char* osRelease;
        const char* which; // nullptr: no output
        const char* ls;
        bool supported;
        const char* argument;
    };
    const Case cases[] = {
        {kDebian, nullptr, nullptr, true, "deb"},
        {"ID=\"sles\"\nID_LIKE=\"suse\"\n", nullptr, nullptr, true, "suse"},
        {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", nullptr, nullptr, true, "suse"},
        {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", "/usr/bin/yum\n", "-rwxr-xr-x 1 root root 801 /usr/bin/yum\n", true, "rh_yum"},
        {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "/usr/bin/yum\n", "lrwxrwxrwx 1 root root 5 /usr/bin/yum -> dnf-3\n", true, "rh_dnf"},
        {"ID=fedora\n", nullptr, nullptr, true, "rh_dnf"},
        {"ID=gentoo\n", nullptr, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease);
        ScopedFakeCommands commands;
        commands->on("which", {"yum"}, FakeAnswer::output(c.which ? c.which : ""));
        if (c.ls)
            commands->on("ls", {"-l", "/usr/bin/yum"}, FakeAnswer::output(c.ls));
        host.write("etc/os-release", c.osRelease);
        OSPatchWorker fresh(OSPatchWorker::HelperInterfaces{}, OSPatchWorker::kHeartBeatMs);
        EXPECT_EQ(fresh.platform().isOsSupported(), c.supported);
        if (c.supported)
            EXPECT_TRUE(fresh.platform().isEnvironmentReady());
        EXPECT_EQ(fresh.platform().distributionArgument(), c.argument);
        EXPECT_TRUE(commands->unmatchedCalls().empty());
    }
}

// ---- patch data and history submission ----

SoftwarePatchData patch(const std::string& id, const std::string& status = "APPROVED")
{
    SoftwarePatchData p(id, "prod", id + "-name", id + " title", "impact", "High", "PATCH", {"CVE-1"}, false, "");
    p.setStatus(status);
    return p;
}

PMPatchMgmtLogRecord historyRecord(const std::string& id, const std::string& status)
{
    SoftwarePatchData p = patch(id);
    p.installResult = status == "INSTALLED" ? 0 : 1;
    PMPatchMgmtLogRecord r;
    Common::PatchManagement::makePatchLogRecord(r, p, "1700000000");
    return r;
}

nlohmann::json dataSet(const nlohmann::json& document, const std::string& name)
{
    for (const auto& set : document["nodes"][0]["datasets"])
        if (set["dataspecName"] == name)
            return set;
    return nullptr;
}

TEST_F(OsPatchWorkerTest, SubmissionSendsChangesAndKeepsFilesInStep)
{
    const std::string records = d().recordsPath();
    const std::string history = d().historyPath();
    PatchMap results{{"p1", patch("p1")}, {"p2", patch("p2")}};

    // First run: everything new; the two files follow the accepted post.
    d().buildPatchDataToSend(results, {}, {historyRecord("p1", "INSTALLED"), historyRecord("p9", "FAILED")}, false);
    auto posts = internet->postsTo("/ws/agent/submit/data");
    ASSERT_EQ(posts.size(), 1u);
    nlohmann::json doc = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(doc["nodes"][0]["nodeId"], "4711");
    EXPECT_EQ(dataSet(doc, "patchData")["datapoints"][0]["action"], "insert");
    nlohmann::json point = dataSet(doc, "patchMgmtHistory")["datapoints"][0];
    EXPECT_TRUE(std::regex_match(point["monTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << point["monTime"];
    // p9 failed and is not among the results: sent once as "delete".
    ASSERT_EQ(point["data"].size(), 2u);
    EXPECT_EQ(point["data"][1]["identifier"], "p9");
    EXPECT_EQ(point["data"][1]["_action_"], "delete");
    EXPECT_EQ(point["independentData"], (nlohmann::json{{"failedCount", 0}, {"installedCount", 1}}));
    std::vector<PMPatchMgmtLogRecord> stored;
    ASSERT_TRUE(Common::PatchManagement::readHistoryRecords(stored, history));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].identifier, "p1");
    EXPECT_EQ(Common::PatchManagement::readPatchLogRecords(records).size(), 2u);

    // The same run again changes nothing: nothing is sent, no file is written.
    const std::string before = readText(history);
    internet->clear();
    d().buildPatchDataToSend(results, {}, {historyRecord("p1", "INSTALLED")}, false);
    EXPECT_TRUE(internet->postsTo("/ws/agent/submit/data").empty());
    EXPECT_EQ(readText(history), before);

    // p2 leaves the results: only patch data changes; the history data set
    // is still sent, with null data and the current counts.
    PatchMap fewer{{"p1", patch("p1")}};
    d().buildPatchDataToSend(fewer, {}, {}, false);
    posts = internet->postsTo("/ws/agent/submit/data");
    ASSERT_EQ(posts.size(), 1u);
    doc = nlohmann::json::parse(posts[0].body);
    point = dataSet(doc, "patchMgmtHistory")["datapoints"][0];
    EXPECT_TRUE(point["data"].is_null());
    EXPECT_EQ(point["independentData"]["installedCount"], 1);
    const auto rows = dataSet(doc, "patchData")["datapoints"][0]["data"];
    EXPECT_NE(rows.dump().find(R"("_action_":"delete")"), std::string::npos) << rows;
    EXPECT_EQ(Common::PatchManagement::readPatchLogRecords(records).count("p2"), 0u);
}

TEST_F(OsPatchWorkerTest, SubmissionMergeRules)
{
    const std::string history = d().historyPath();
    PatchMap results{{"p1", patch("p1")}, {"p3", patch("p3", "REJECTED")}};
    // Seed: p1 installed, p3 installed, p4 installed.
    d().buildPatchDataToSend(results, {}, {historyRecord("p1", "INSTALLED"), historyRecord("p3", "INSTALLED"),
                                           historyRecord("p4", "INSTALLED")},
                             false);
    internet->clear();

    // p5 failed as not applicable: dropped. p1 again: updates the stored
    // record. p4 rejected and gone from the results: deleted; p3 rejected
    // but still among the results: stays.
    PMPatchMgmtLogRecord again = historyRecord("p1", "FAILED");
    d().buildPatchDataToSend(results, {{"p5", "NOT_APPLICABLE"}, {"p4", "REJECTED"}, {"p3", "REJECTED"}},
                             {historyRecord("p5", "FAILED"), again}, false);
    const auto posts = internet->postsTo("/ws/agent/submit/data");
    ASSERT_EQ(posts.size(), 1u);
    const nlohmann::json point = dataSet(nlohmann::json::parse(posts[0].body), "patchMgmtHistory")["datapoints"][0];
    std::map<std::string, std::string> sent;
    for (const auto& r : point["data"])
        sent[r["identifier"]] = r["_action_"].get<std::string>() + "/" + r["status"].get<std::string>();
    // p1 took the FAILED status, has an outcome? no: it is among the results,
    // so it stays (updated); p4 goes.
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"p1", "update/FAILED"}, {"p4", "delete/INSTALLED"}}));
    EXPECT_EQ(point["independentData"], (nlohmann::json{{"failedCount", 1}, {"installedCount", 1}}));
    std::vector<PMPatchMgmtLogRecord> stored;
    ASSERT_TRUE(Common::PatchManagement::readHistoryRecords(stored, history));
    std::vector<std::string> ids;
    for (const auto& r : stored)
        ids.push_back(r.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p3"}));
}

TEST_F(OsPatchWorkerTest, FailedPostWritesNoFile)
{
    internet->postsSucceed = false;
    d().buildPatchDataToSend({{"p1", patch("p1")}}, {}, {historyRecord("p1", "INSTALLED")}, false);
    EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").size(), 1u);
    EXPECT_TRUE(worker->getPatchHistoryRecords().empty());
    EXPECT_TRUE(Common::PatchManagement::readPatchLogRecords(d().recordsPath()).empty());

    // With both save flags off the data is posted and nothing written.
    internet->postsSucceed = true;
    PatchMap data{{"p1", patch("p1")}};
    std::vector<PMPatchMgmtLogRecord> list{historyRecord("p1", "INSTALLED")};
    worker->SubmitDataToServer("{}", data, list, false, false, d().recordsPath(), d().historyPath());
    EXPECT_EQ(internet->postsTo("/ws/agent/submit/data").size(), 2u);
    EXPECT_TRUE(worker->getPatchHistoryRecords().empty());
}

TEST_F(OsPatchWorkerTest, UnreadableHistoryGivesNoRecords)
{
    writeFile(d().historyPath(), "{\"data\":[");
    LogCapture log;
    EXPECT_TRUE(worker->getPatchHistoryRecords().empty());
    EXPECT_THAT(log.text(), HasSubstr("OS patch history cannot be read"));
}

// The alerting engine's last-patch condition reads the history through the
// worker's history interface, with install times as UTC texts.
TEST_F(OsPatchWorkerTest, HistoryInterfaceGivesNamesStatusesAndUtcTimes)
{
    IOsPatchHistory& history = *worker;
    giveConfig(configAnswer(false));
    EXPECT_FALSE(history.osPatchManagementEnabled());
    giveConfig(configAnswer(true));
    EXPECT_TRUE(history.osPatchManagementEnabled());

    EXPECT_TRUE(history.patchRecords().empty()) << "no history file yet";
    PMPatchMgmtLogRecord oddTime = historyRecord("p2", "FAILED");
    oddTime.installedAt = "not a time";
    std::vector<PMPatchMgmtLogRecord> written{historyRecord("p1", "INSTALLED"), oddTime};
    Common::PatchManagement::writeHistoryRecords(written, d().historyPath());
    const std::vector<IOsPatchHistory::Record> records = history.patchRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].name.empty());
    EXPECT_EQ(records[0].status, "INSTALLED");
    EXPECT_EQ(records[0].timeUtc, CommonUtils::isoUtcTime(1700000000));
    const auto [seconds, ok] = CommonUtils::tryIsoUtcToEpoch(records[0].timeUtc);
    EXPECT_TRUE(ok);
    EXPECT_EQ(seconds, 1700000000);
    EXPECT_EQ(records[1].status, "FAILED");
    EXPECT_EQ(records[1].timeUtc, "not a time") << "passed on for the condition to refuse";
}

TEST_F(OsPatchWorkerTest, ConfigurationPushesRaceHeartbeats)
{
    internet->documents["/ws/agent/config/patchmanagement/0"] = configAnswer(true);
    internet->documents["/ws/agent/job/patch_management/0"] = R"({"resultCode":"SUCCESS","jobs":[]})";
    worker->registerHandlers();
    auto push = registrator->handlers.at(".fetch:PATCHMANAGEMENT_CONFIG");
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (int i = 0; i < 1000; ++i)
            push(nullptr);
        done = true;
    });
    std::thread gate([&] {
        while (!done) {
            QString reason;
            worker->isModuleAllowed(reason);
            (void)worker->config();
        }
    });
    int ticks = 0;
    while (!done) {
        worker->tick();
        ++ticks;
    }
    pusher.join();
    gate.join();
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(worker->isEnabled());
}

} // namespace
} // namespace Corvanta::Test::OsPatch
