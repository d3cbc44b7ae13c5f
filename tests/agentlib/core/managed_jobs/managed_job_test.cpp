#include "agentlib/core/managed_jobs/managed_actionset_job.h"
#include "agentlib/core/managed_jobs/managed_job.h"

#include "agentlib/scripting/actionset_schedule.h"
#include "base/clock.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <functional>

using namespace Corvanta::AgentLib::Core;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

struct ClockAt {
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000000)));
    Corvanta::Common::ScopedClock scope{clock};
};

class VerboseLog {
public:
    // The test log is set up first: setting it up resets the switch.
    VerboseLog() : was_((Corvanta::Test::LogCapture(), AgentLogger::instance().verbose()))
    {
        AgentLogger::instance().setVerbose(true);
    }
    ~VerboseLog() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(JobState, TransitionTable)
{
    // Per source state: what each target 0..8 does (S stay, M move, R refuse).
    const char* const rules[9] = {
        "SMRMMMRRR", "RSMMMMRRR", "RRSMMMRRR", "RRRSMRRRR", "RRRRSRRRR",
        "RRRRRSRRR", "RRRRRRRRR", "RRRRRRRRR", "MMMMMMRRR",
    };
    const char* const fromWords[9] = {"START_REQUSTED", "STARTED",   "INPROCESS", "CANCEL_REQUESTED", "CANCELLED",
                                      "COMPLETED",      "TRIGGERED", "RESET",     "INVALID"};
    for (int from = 0; from <= 8; ++from) {
        for (int target = -1; target <= 9; ++target) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(target));
            ManagedJob job;
            job.setState(static_cast<std::uint32_t>(from));
            ASSERT_EQ(job.stateType(), from);
            const char rule = target >= 0 && target <= 8 ? rules[from][target] : 'R';
            LogCapture log;
            const bool allowed = job.getState()->transitionTo(job, target);
            EXPECT_EQ(allowed, rule != 'R');
            EXPECT_EQ(job.stateType(), rule == 'M' ? target : from);
            if (rule == 'R') {
                const std::string line = "Invalid Transition Job ID " + job.getUid() + " from " + fromWords[from] +
                                         " To " + stateTypeName(target) + (from == 5 ? "\n" : " \n");
                EXPECT_THAT(log.text(), HasSubstr(line));
            } else {
                EXPECT_EQ(log.text(), "");
            }
        }
    }
}

TEST(JobState, NamesAndSharedInstances)
{
    EXPECT_EQ(stateTypeFromName("IN_PROCESS"), 2);
    EXPECT_EQ(stateTypeFromName("INPROCESS"), 8);
    EXPECT_EQ(stateTypeFromName("in_process"), 8);
    EXPECT_EQ(stateTypeFromName(""), 8);
    EXPECT_EQ(stateTypeFromName("TRIGGERED"), 6);
    EXPECT_EQ(stateTypeName(9), "Invalid JostateEnum value passed in");
    EXPECT_EQ(stateTypeName(-1), "Invalid JostateEnum value passed in");
    EXPECT_EQ(stateTypeName(7), "RESET");
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        EXPECT_EQ(stateInstance(type)->type(), type);
        EXPECT_EQ(stateInstance(type).get(), stateInstance(type).get());
    }
    EXPECT_EQ(stateInstance(9)->type(), 8);
    EXPECT_EQ(stateInstance(-3).get(), stateInstance(8).get());
    EXPECT_EQ(stateName(*stateInstance(6)), "TRIGGERED");
    ManagedJob a, b;
    a.setState(4u);
    b.setState(4u);
    EXPECT_EQ(a.getState().get(), b.getState().get());

    LogCapture log;
    stateInstance(0)->onEnter();
    stateInstance(5)->onExit(); // debug: not written without verbose logging
    EXPECT_THAT(log.text(), HasSubstr("Entering job START_REQUESTED"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Exiting job COMPLETED")));
    VerboseLog verbose;
    stateInstance(2)->onExit();
    EXPECT_THAT(log.text(), HasSubstr("Exiting job INPROCESS"));
}

TEST(ManagedJob, JsonOfAFreshJobAndPayloads)
{
    ClockAt at;
    ManagedJob job;
    ManagedJob other;
    EXPECT_NE(job.getUid(), other.getUid());
    EXPECT_EQ(job.getLastUpdatedTime(), 0);
    EXPECT_EQ(job.getSynchronizedTime(), 0);
    EXPECT_EQ(job.toJsonString(), "{\"jobUid\":\"" + job.getUid() +
                                      "\",\"jobType\":\"\",\"createTime\":\"1700000000\",\"sourceIdentifier\":\"\","
                                      "\"updateTime\":\"2023-11-14T22:13:20Z\",\"jobStatus\":\"INVALID\","
                                      "\"internal\":\"false\"}");
    EXPECT_FALSE(job.isTriggered());

    job.setContent(R"({"b":1,"a":{"d":2,"c":3}})");
    job.setResultContent(R"({"b":1,"a":2})");
    job.setData(R"({"z":0,"y":1})");
    job.setInternal(true);
    job.setMessage("caf\xc3\xa9");
    job.setState(6u);
    const ojson j = job.toJson();
    EXPECT_EQ(j["content"].dump(), R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ(j["resultContent"].dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(j["data"].dump(), R"({"y":1,"z":0})");
    EXPECT_EQ(j["internal"], "true");
    EXPECT_EQ(j["jobStatus"], "TRIGGERED"); // written back as read
    EXPECT_TRUE(job.isTriggered());
    EXPECT_EQ(job.getLastUpdatedTime(), 5);

    job.setContent("plain words");
    job.setData("plain words");
    const ojson k = job.toJson();
    EXPECT_FALSE(k.contains("content"));
    EXPECT_EQ(k["data"], "plain words");

    // Text that is not UTF-8 is written with replacement characters.
    job.setMessage("bad \xff byte");
    EXPECT_NO_THROW((void)job.toJsonString());
    EXPECT_THAT(job.toJsonString(), HasSubstr("bad \xef\xbf\xbd byte"));

    job.setNodeId(4294967295u);
    EXPECT_THAT(job.toServerJsonString(), HasSubstr(R"({"nodes":[{"nodeId":"4294967295","jobs":[{"jobUid")"));

    job.setLastUpdatedTime(5);
    job.setSynchronizedTime(2);
    job.markSynchronized(5);
    EXPECT_EQ(job.getLastUpdatedTime(), 0);
    EXPECT_EQ(job.getSynchronizedTime(), 0);
    EXPECT_EQ(job.synchronizedStateType(), 5);
    EXPECT_EQ(job.stateType(), 6);
}

namespace {

class JobTable {
public:
    JobTable(bool withData = true)
    {
        std::string columns =
            "type TEXT, uuid TEXT, status TEXT, synchronized_status TEXT, create_time INTEGER, "
            "status_update_time INTEGER, synchronized_time INTEGER, source_uuid TEXT, source_name TEXT, "
            "source_config_uuid TEXT, source_identifier TEXT, message TEXT, content TEXT, result_content TEXT, "
            "result TEXT, app_user_id INTEGER, node_id INTEGER, internal INTEGER, last_updated_time INTEGER";
        if (withData)
            columns += ", data TEXT";
        sql << "CREATE TABLE jobs (" + columns + ")";
    }
    // Inserts a row of NULLs with the given columns set (SQL literals).
    void insert(const std::vector<std::pair<std::string, std::string>>& values)
    {
        std::string names, literals;
        for (const auto& [name, literal] : values) {
            names += (names.empty() ? "" : ",") + name;
            literals += (literals.empty() ? "" : ",") + literal;
        }
        sql << "INSERT INTO jobs (" + names + ") VALUES (" + literals + ")";
    }
    template <typename F>
    void withRow(const std::string& uuid, F f)
    {
        soci::row row;
        sql << "SELECT * FROM jobs WHERE uuid = '" + uuid + "'", soci::into(row);
        f(row);
    }
    soci::session sql{soci::sqlite3, ":memory:"};
};

} // namespace

TEST(ManagedJob, RowReader)
{
    ClockAt at;
    JobTable table;
    table.insert({{"uuid", "'a'"}, {"status", "'STARTED'"}, {"message", "'m'"}});
    table.insert({{"uuid", "'b'"}, {"status", "'COMPLETED'"}, {"synchronized_status", "'IN_PROCESS'"},
                  {"last_updated_time", "7"}, {"synchronized_time", "7"}, {"create_time", "1600000000"},
                  {"status_update_time", "1600000100"}, {"node_id", "4294967295"}, {"internal", "1"},
                  {"content", "'{\"x\":1}'"}, {"app_user_id", "12"}});
    table.insert({{"uuid", "'c'"}, {"status", "'RESET'"}});
    table.insert({{"uuid", "'d'"}, {"status", "'BOGUS'"}});
    table.insert({{"uuid", "'e'"}, {"status", "'STARTED'"}, {"synchronized_status", "'nope'"}});
    table.insert({{"uuid", "''"}, {"status", "'STARTED'"}});

    table.withRow("a", [](const soci::row& row) {
        const auto job = ManagedJob::fromSqlRow<ManagedJob>(row);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->stateType(), 1);
        EXPECT_EQ(job->synchronizedStateType(), 1); // NULL synchronized status: the status
        EXPECT_EQ(job->getLastUpdatedTime(), 3);    // message, internal and one for the missing revision
        EXPECT_EQ(job->getSynchronizedTime(), 0);
        EXPECT_EQ(job->getCreateTime(), 1700000000LL * 1000000000); // create_time NULL: construction time
        EXPECT_FALSE(job->getInternal());
    });
    table.withRow("b", [](const soci::row& row) {
        const auto job = ManagedJob::fromSqlRow<ManagedJob>(row);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->getLastUpdatedTime(), 7);
        EXPECT_EQ(job->getSynchronizedTime(), 7);
        EXPECT_EQ(job->synchronizedStateType(), 2);
        EXPECT_EQ(job->getCreateTime(), 1600000000LL * 1000000000);
        EXPECT_EQ(job->getNodeId(), 4294967295u);
        EXPECT_EQ(job->getAppUserId(), 12);
        EXPECT_TRUE(job->getInternal());
        EXPECT_EQ(job->getContent(), R"({"x":1})");
    });
    table.withRow("c", [](const soci::row& row) {
        const auto job = ManagedJob::fromSqlRow<ManagedJob>(row);
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->isReset());
        EXPECT_EQ(job->toJson()["jobStatus"], "RESET");
    });
    const std::pair<const char*, const char*> refused[] = {
        {"d", "Trying to parse a job row with a invalid state BOGUS"},
        {"e", "Trying to parse a job row with a invalid synchronized state nope"},
        {"", "Job cannot be parsed because it has no uuid"},
    };
    for (const auto& [uuid, line] : refused) {
        LogCapture log;
        table.withRow(uuid, [](const soci::row& row) { EXPECT_FALSE(ManagedJob::fromSqlRow<ManagedJob>(row)); });
        EXPECT_THAT(log.text(), HasSubstr(line));
    }

    // A table without one of the columns: no job, one error line.
    JobTable partial(false);
    partial.insert({{"uuid", "'a'"}, {"status", "'STARTED'"}});
    LogCapture log;
    partial.withRow("a", [](const soci::row& row) { EXPECT_FALSE(ManagedJob::fromSqlRow<ManagedJob>(row)); });
    EXPECT_EQ(countOf(log.text(), "Trying to parse a job row that cannot be read: "), 1u);
    EXPECT_THAT(log.text(), HasSubstr("Column 'data' not found"));
}

TEST(ManagedJob, JsonReader)
{
    ClockAt at;
    struct Case {
        const char* name;
        const char* input;
        std::function<void(const ManagedJob&)> check; // null: no job
        std::string log = {};
    };
    const std::vector<Case> cases = {
        {"identity and status only", R"({"jobUid":"u","jobStatus":"COMPLETED"})",
         [](const ManagedJob& j) {
             EXPECT_TRUE(j.isCompleted());
             EXPECT_EQ(j.getLastUpdatedTime(), 0);
             EXPECT_EQ(j.synchronizedStateType(), 8);
             EXPECT_EQ(j.getUid(), "u");
         }},
        {"update time only", R"({"jobUid":"u","jobStatus":"STARTED","updateTime":1})",
         [](const ManagedJob& j) {
             EXPECT_EQ(j.getStatusUpdateTime(), 1000000000);
             EXPECT_EQ(j.getCreateTime(), 1700000000LL * 1000000000);
         }},
        {"payloads", R"({"jobUid":"u","jobStatus":"STARTED","content":{"b":1,"a":2},"data":"x","resultContent":null})",
         [](const ManagedJob& j) {
             EXPECT_EQ(j.getContent(), R"({"a":2,"b":1})");
             EXPECT_EQ(j.getData(), "\"x\"");
             EXPECT_EQ(j.getResultContent(), "");
             EXPECT_EQ(j.getLastUpdatedTime(), 2);
         }},
        {"node id true", R"({"jobUid":"u","jobStatus":"STARTED","nodeId":true})",
         [](const ManagedJob& j) { EXPECT_EQ(j.getNodeId(), 1u); }},
        {"node id 3.9", R"({"jobUid":"u","jobStatus":"STARTED","nodeId":3.9})",
         [](const ManagedJob& j) { EXPECT_EQ(j.getNodeId(), 3u); }},
        {"largest node id", R"({"jobUid":"u","jobStatus":"STARTED","nodeId":4294967295})",
         [](const ManagedJob& j) { EXPECT_EQ(j.getNodeId(), 4294967295u); }},
        {"what toJson writes", R"({"jobUid":"u","jobStatus":"TRIGGERED","createTime":"1600000000",
                                   "updateTime":"2024-01-02T03:04:05Z","internal":"true"})",
         [](const ManagedJob& j) {
             EXPECT_EQ(j.getCreateTime(), 1600000000LL * 1000000000);
             EXPECT_EQ(j.getStatusUpdateTime(), 1704164645LL * 1000000000);
             EXPECT_TRUE(j.getInternal());
             EXPECT_TRUE(j.isTriggered());
         }},
        {"null message", R"({"jobUid":"u","jobStatus":"STARTED","message":null})", nullptr,
         "Trying to parse a job json with a null message"},
        {"null uid", R"({"jobUid":null,"jobStatus":"STARTED"})", nullptr,
         "Trying to parse a job json that doesn't have a jobUid"},
        {"no status", R"({"jobUid":"u"})", nullptr, "Trying to parse a job json that doesn't have a status"},
        {"unknown status", R"({"jobUid":"u","jobStatus":"DONE"})", nullptr,
         "Trying to parse a job json with a invalid state DONE"},
        {"not an object", R"([1])", nullptr, "Trying to parse a job json that doesn't have a jobUid"},
        {"name a number", R"({"jobUid":"u","jobStatus":"STARTED","sourceName":5})", nullptr,
         "Trying to parse a job json that cannot be read: [json.exception.type_error.302] type must be string, but "
         "is number"},
        {"internal a number", R"({"jobUid":"u","jobStatus":"STARTED","internal":1})", nullptr,
         "type must be boolean, but is number"},
        {"create time after the year 2262", R"({"jobUid":"u","jobStatus":"STARTED","createTime":92872235045})", nullptr,
         "time 92872235045 out of range"},
        {"update time beyond 64 bits", R"({"jobUid":"u","jobStatus":"STARTED","updateTime":1e300})", nullptr,
         "out of the range of a 64-bit integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto job = ManagedJob::fromJson<ManagedJob>(json::parse(c.input));
        if (c.check) {
            ASSERT_TRUE(job);
            c.check(*job);
        } else {
            EXPECT_FALSE(job);
            EXPECT_THAT(log.text(), HasSubstr(c.log));
            EXPECT_EQ(countOf(log.text(), " E "), 1u) << log.text();
        }
    }

    // A job written by toJson reads back.
    ManagedJob original;
    original.setState(2u);
    original.setSourceName("s");
    original.setMessage("m");
    original.setInternal(true);
    original.setResult("SUCCESS");
    original.setContent(R"({"k":[1,2]})");
    original.setNodeId(77);
    const auto back = ManagedJob::createFromJsonString(original.toJsonString());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toJsonString(), original.toJsonString());
}

TEST(ManagedActionSetJob, ProgressDocument)
{
    ClockAt at;
    {
        ManagedActionSetJob job;
        LogCapture log;
        ActionOutput output(100, "");
        job.setActionOutput(2, output);
        EXPECT_THAT(log.text(),
                    HasSubstr("Trying to update the ActionOutput of a ManagedActionSetJob " + job.getUid()));
        EXPECT_TRUE(job.actionOutputs.empty());
        EXPECT_EQ(job.currentActionIndex(), -1);
        EXPECT_EQ(job.getContent(), "");
        EXPECT_THROW(job.toActionSetSchedule(), nlohmann::json::type_error);
    }
    ManagedActionSetJob job;
    job.setContent(R"({"other":true})");
    const int countBefore = job.getLastUpdatedTime();
    ActionOutput output(100, "");
    output.actionName = "three";
    job.setActionOutput(3, output);
    EXPECT_EQ(output.jobUid, job.getUid()); // the caller's record is changed too
    EXPECT_EQ(job.getLastUpdatedTime(), countBefore + 1);
    EXPECT_EQ(job.currentActionIndex(), 3);
    ActionOutput one(200, "");
    one.actionName = "one";
    job.setActionOutput(1, one);
    EXPECT_EQ(job.currentActionIndex(), 1);
    ActionOutput again(300, "");
    again.actionName = "three again";
    job.setActionOutput(3, again);

    const ojson document = ojson::parse(job.getContent());
    std::vector<std::string> order;
    for (const auto& [key, value] : document.items())
        order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"other", "actionOutputs", "actionStatus"}));
    std::vector<std::string> indexes;
    for (const auto& [key, value] : document["actionOutputs"].items())
        indexes.push_back(key);
    EXPECT_EQ(indexes, (std::vector<std::string>{"3", "1"})); // "3" replaced where it stood
    EXPECT_EQ(document["actionOutputs"]["3"]["actionName"], "three again");
    EXPECT_EQ(document["actionStatus"]["currActionIndex"], "3");
    EXPECT_EQ(job.actionOutputs.size(), 2u);

    job.setState(5u);
    job.setResult("SUCCESS");
    const ojson batch = job.toServerJson();
    const ojson& jobs = batch["nodes"][0]["jobs"];
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_FALSE(jobs[0]["content"].contains("actionOutputs"));
    EXPECT_TRUE(jobs[0]["content"].contains("actionStatus"));
    EXPECT_EQ(jobs[1]["sourceName"], "one");
    EXPECT_EQ(jobs[2]["sourceName"], "three again");
    EXPECT_EQ(jobs[1].dump(),
              "{\"jobUid\":\"" + job.getUid() +
                  "\",\"jobType\":\"ACTION\",\"createTime\":\"200\",\"sourceName\":\"one\",\"sourceUid\":\"\","
                  "\"sourceIdentifier\":\"\",\"updateTime\":\"1700000000\",\"jobResult\":\"SUCCESS\","
                  "\"jobStatus\":\"COMPLETED\",\"message\":\"Action completed: one\",\"content\":\"\","
                  "\"internal\":\"false\",\"resultContent\":{\"errorMessage\":\"\"},\"data\":{\"message\":{\"code\":"
                  "\"agent_action_completed\",\"params\":{\"action_name\":\"one\",\"output\":\"\",\"result\":"
                  "\"SUCCESS\"}}}}");

    const auto schedule = job.toActionSetSchedule();
    EXPECT_EQ(schedule.kind, "ACTIONSET");
    EXPECT_EQ(schedule.uid.size(), 36u);
}

TEST(ManagedActionSetJob, IndexesAndLoading)
{
    const auto withContent = [](const std::string& content) {
        auto job = std::make_shared<ManagedActionSetJob>();
        job->setContent(content);
        return job;
    };
    EXPECT_EQ(withContent(R"({"actionStatus":{"currActionIndex":"7 "}})")->currentActionIndex(), 7);
    EXPECT_EQ(withContent(R"({"actionStatus":{"currActionIndex":7}})")->currentActionIndex(), -1);
    {
        LogCapture log;
        EXPECT_EQ(withContent(R"({"actionStatus":{"currActionIndex":"x"}})")->currentActionIndex(), -1);
        EXPECT_THAT(log.text(), HasSubstr("has an action index that is not a number"));
    }
    const auto out = [](const char* name) { return ActionOutput(1, "").toJson().dump(); };
    auto noStatus = withContent(std::string(R"({"actionOutputs":{"0":)") + out("a") + "}}");
    noStatus->loadActionOutputs();
    EXPECT_TRUE(noStatus->actionOutputs.empty());
    auto array = withContent(std::string(R"({"actionStatus":{},"actionOutputs":[)") + out("a") + "," + out("b") + "]}");
    array->loadActionOutputs();
    ASSERT_EQ(array->actionOutputs.size(), 2u);
    EXPECT_EQ(array->actionOutputs.begin()->first, 0);
    EXPECT_EQ(array->actionOutputs.rbegin()->first, 1);
    EXPECT_EQ(array->actionOutputs.at(1).jobUid, array->getUid());
    EXPECT_EQ(ojson::parse(array->getContent())["actionStatus"]["currActionIndex"], "1");
}

TEST(ManagedActionSetJob, MessageCut)
{
    ManagedJob job;
    job.setState(5u);
    struct Row {
        const char* name;
        std::string message;
        std::string expected;
    };
    const std::string e = "\xc3\xa9";
    const Row rows[] = {
        {"1000 bytes", std::string(1000, 'a'), std::string(1000, 'a')},
        {"1001 bytes", std::string(1001, 'a'), std::string(1000, 'a') + "..."},
        {"a character across the cut", std::string(999, 'a') + e + "zz", std::string(999, 'a') + "..."},
        {"a character ending at the cut", std::string(998, 'a') + e + "z", std::string(998, 'a') + e + "..."},
    };
    for (const auto& row : rows) {
        ActionOutput output(1, "");
        output.outputMsg = row.message;
        EXPECT_EQ(output.toServerJson(job)["message"], row.expected) << row.name;
    }
    ActionOutput unnamed(0, "");
    unnamed.actionVariables = L"V = 1";
    const ojson entry = unnamed.toServerJson(job);
    EXPECT_EQ(entry["message"], "Action completed: Unknown action");
    EXPECT_EQ(entry["sourceName"], "Unknown action");
    EXPECT_EQ(entry["createTime"], std::to_string(job.getCreateTime() / 1000000000));
    EXPECT_EQ(entry["data"]["message"]["code"], "agent_script_action_result_completed");
    EXPECT_EQ(entry["data"]["message"]["params"].size(), 4u);
}

TEST(ManagedJob, Factories)
{
    JobTable table;
    table.insert({{"uuid", "'n'"}, {"status", "'STARTED'"}});
    table.insert({{"uuid", "'e'"}, {"status", "'STARTED'"}, {"type", "''"}});
    table.insert({{"uuid", "'s'"}, {"status", "'STARTED'"}, {"type", "'ACTIONSET'"}});
    table.insert({{"uuid", "'x'"}, {"status", "'STARTED'"}, {"type", "'ACTION'"}});
    for (const char* uuid : {"n", "e"}) {
        table.withRow(uuid, [](const soci::row& row) {
            const auto job = ManagedJob::createFromSqlRow(row);
            ASSERT_TRUE(job);
            EXPECT_EQ(job->jobType(), "");
        });
    }
    table.withRow("s", [](const soci::row& row) {
        const auto job = ManagedJob::createFromSqlRow(row);
        ASSERT_TRUE(job);
        EXPECT_TRUE(std::dynamic_pointer_cast<ManagedActionSetJob>(job));
    });
    {
        LogCapture log;
        table.withRow("x", [](const soci::row& row) { EXPECT_FALSE(ManagedJob::createFromSqlRow(row)); });
        EXPECT_THAT(log.text(), HasSubstr("Unrecognized jobType given ACTION when parsing SQL"));
        table.withRow("n", [](const soci::row& row) { EXPECT_FALSE(ManagedActionSetJob::createFromSqlRow(row)); });
        EXPECT_THAT(log.text(), HasSubstr("Trying to parse a job SQL that should be ACTIONSET but is \n"));
    }

    struct Case {
        const char* name;
        std::string input;
        bool job;
        std::string log = {};
    };
    const std::vector<Case> cases = {
        {"empty type reads like none", R"({"jobUid":"u","jobStatus":"STARTED","jobType":""})", true},
        {"no type", R"({"jobUid":"u","jobStatus":"STARTED","message":"m"})", true},
        {"other type", R"({"jobUid":"u","jobStatus":"STARTED","jobType":"ACTION"})", false,
         "Unrecognized jobType given \"ACTION\" when parsing Json"},
        {"action set", R"({"jobUid":"u","jobStatus":"STARTED","jobType":"ACTIONSET"})", true},
        {"not JSON", "{nope", false, "Trying to parse a job json that is not correctly formatted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto job = ManagedJob::createFromJsonString(c.input);
        EXPECT_EQ(job != nullptr, c.job);
        if (job) {
            EXPECT_EQ(job->getLastUpdatedTime(), 0);
            EXPECT_EQ(job->synchronizedStateType(), job->stateType());
            EXPECT_THAT(log.text(), HasSubstr("Job u "));
        } else {
            EXPECT_THAT(log.text(), HasSubstr(c.log));
        }
    }

    const std::string good = R"({"jobUid":"g","jobStatus":"STARTED"})";
    const std::string outputs = std::string(R"({"jobUid":"o","jobStatus":"IN_PROCESS","jobType":"ACTIONSET",)") +
                                R"("content":{"actionStatus":{"currActionIndex":"1"},"actionOutputs":{"0":)" +
                                ActionOutput(5, "").toJson().dump() + R"(,"1":)" + ActionOutput(6, "").toJson().dump() +
                                "}}}";
    struct ListCase {
        const char* name;
        std::string input;
        std::vector<std::string> uids;
        int total;
        int failed;
        std::string log = {};
    };
    const std::vector<ListCase> lists = {
        {"empty array", R"({"jobs":[]})", {}, 0, 0},
        {"one good, one without uid", R"({"jobs":[)" + good + R"(,{"jobStatus":"STARTED"}]})", {"g"}, 2, 1},
        {"object in key order", R"({"jobs":{"b":{"jobUid":"2","jobStatus":"STARTED"},"a":)" + good + "}}", {"g", "2"},
         2, 0},
        {"top level array", "[1]", {}, 0, 0, "Trying to parse a jobs json that doesnt have a job field"},
        {"not JSON", "nope", {}, 0, 0, "Trying to parse a jobs json that is not correctly formatted"},
        {"bad action index counted as failed",
         R"({"jobs":[)" + good + R"(,{"jobUid":"bad","jobStatus":"STARTED","jobType":"ACTIONSET",)" +
             R"("content":{"actionStatus":{"currActionIndex":"x"},"actionOutputs":{}}},)" + outputs + "]}",
         {"g", "o"}, 3, 1, "Trying to parse a job json with an action index that is not a number"},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::int32_t total = -1, failed = -1;
        const auto jobs = ManagedJob::createJobsFromJsonString(c.input, total, failed);
        std::vector<std::string> uids;
        for (const auto& job : jobs)
            uids.push_back(job->getUid());
        EXPECT_EQ(uids, c.uids);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(failed, c.failed);
        if (!c.log.empty()) {
            EXPECT_THAT(log.text(), HasSubstr(c.log));
        }
    }

    // A job from the server with two outputs: map rebuilt, content rewritten,
    // counters 0, synchronized with itself.
    const auto job = std::dynamic_pointer_cast<ManagedActionSetJob>(ManagedJob::createFromJsonString(outputs));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->actionOutputs.size(), 2u);
    EXPECT_EQ(job->getLastUpdatedTime(), 0);
    EXPECT_EQ(job->synchronizedStateType(), 2);
    EXPECT_EQ(job->currentActionIndex(), 1);
    EXPECT_EQ(job->getContent().find(' '), std::string::npos);
}
