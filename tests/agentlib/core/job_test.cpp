#include "agentlib/core/job.h"

#include "agentlib/core/awptree.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "agentlib/json_tree.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace Corvanta::AgentLib::Core;
using Corvanta::AgentLib::awptree;
using Corvanta::AgentLib::toJsonText;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedDistress;
using Corvanta::Test::severityOf;
using Corvanta::Test::treeFromJsonText;
using ::testing::HasSubstr;
using ::testing::Not;
using Params = std::vector<std::pair<std::string, std::string>>;

namespace {

Corvanta::Common::Monitoring::Tracer tracer() { return VR_TRACER("T"); }

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool isLowerUuid(const std::string& s)
{
    if (s.size() != 36)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// What a reader is expected to leave in the job; unset members are not checked.
struct Expect {
    std::optional<std::string> uid = {}; // "" = a generated uid
    std::optional<JobSource> source = {};
    std::optional<std::int64_t> createTime = {};
    std::optional<std::int64_t> updateTime = {};
    std::optional<bool> internal = {};
    std::optional<std::string> status = {};
    std::optional<std::string> jobType = {};
    std::optional<std::string> content = {};
    std::optional<std::string> code = {};
    std::optional<Params> params = {};
    std::optional<std::string> resetReason = {};
    bool valid = true;
    std::vector<std::string> distressCodes = {};
    std::string distressMessagePrefix = {};
    std::string logNeedle = {};
};

void check(const Job& job, const Expect& e, ScopedDistress& distress, const LogCapture& log,
           const std::string& name)
{
    SCOPED_TRACE(name);
    if (e.uid) {
        if (e.uid->empty()) {
            EXPECT_TRUE(isLowerUuid(job.getUid())) << job.getUid();
        } else {
            EXPECT_EQ(job.getUid(), *e.uid);
        }
    }
    if (e.source) {
        EXPECT_EQ(job.getSource(), *e.source);
    }
    if (e.createTime) {
        EXPECT_EQ(job.createTime, *e.createTime);
    }
    if (e.updateTime) {
        EXPECT_EQ(job.updateTime, *e.updateTime);
    }
    if (e.internal) {
        EXPECT_EQ(job.internal, *e.internal);
    }
    if (e.status) {
        EXPECT_EQ(job.getStatus(), *e.status);
    }
    if (e.jobType) {
        EXPECT_EQ(job.jobType, *e.jobType);
    }
    if (e.content) {
        EXPECT_EQ(job.content, *e.content);
    }
    if (e.code) {
        EXPECT_EQ(job.dataMessage.key, *e.code);
    }
    if (e.params) {
        EXPECT_EQ(job.dataMessage.params, *e.params);
    }
    if (e.resetReason) {
        EXPECT_EQ(job.resetReason, *e.resetReason);
    }
    EXPECT_EQ(job.isValid(), e.valid);
    auto* sink = distress.operator->();
    EXPECT_EQ(sink->codes(), e.distressCodes);
    if (!e.distressMessagePrefix.empty()) {
        ASSERT_FALSE(sink->captures().empty());
        EXPECT_EQ(sink->captures()[0].message.rfind(e.distressMessagePrefix, 0), 0u) << sink->captures()[0].message;
    }
    if (!e.logNeedle.empty()) {
        EXPECT_THAT(log.text(), HasSubstr(e.logNeedle));
    }
}

const std::vector<std::string> kInvalid{"SERVER_INVALID_JOB_JSON"};

} // namespace

TEST(Job, ServerJsonReader)
{
    struct Case {
        const char* name;
        const char* input;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"all keys",
         R"({"jobUid":"u1","jobType":"ACTION","sourceUid":"su","sourceName":"sn","sourceConfigUid":"sc",
             "sourceIdentifier":"si","message":"m","jobResult":"SUCCESS","jobStatus":"COMPLETED","jobMessage":"jm",
             "createTime":100,"internal":true,"updateTime":200,"activityStatus":"as","content":{"b":1,"a":"\u00fc"},
             "data":{"message":{"code":"c","params":{"b":"2","a":"1"}},"resetReason":"rr"}})",
         {.uid = "u1", .source = JobSource::Server, .createTime = 100, .updateTime = 200, .internal = true,
          .status = "COMPLETED", .jobType = "ACTION", .content = "{\"a\":\"\xc3\xbc\",\"b\":1}", .code = "c",
          .params = Params{{"a", "1"}, {"b", "2"}}, .resetReason = "rr"}},
        {"no uid", R"({"jobStatus":"STARTED"})", {.uid = "", .source = JobSource::Agent, .status = "STARTED"}},
        {"ISO create time", R"({"jobUid":"u","createTime":"2024-01-02T03:04:05Z"})", {.createTime = 1704164645}},
        {"fractional create time", R"({"jobUid":"u","createTime":1.9})", {.createTime = 1}},
        {"boolean create time", R"({"jobUid":"u","createTime":true})", {.createTime = 0}},
        {"ISO update time with blank and fraction", R"({"jobUid":"u","updateTime":"2024-01-02 03:04:05.750"})",
         {.updateTime = 1704164645}},
        {"internal as text", R"({"jobUid":"u","internal":"true"})", {.internal = false}},
        {"params array", R"({"jobUid":"u","data":{"message":{"code":"c","params":["x","y"]}}})",
         {.params = Params{{"0", "x"}, {"1", "y"}}}},
        {"params plain text", R"({"jobUid":"u","data":{"message":{"params":"t"}}})", {.params = Params{{"", "t"}}}},
        {"params null", R"({"jobUid":"u","data":{"message":{"code":"c","params":null},"resetReason":"r"}})",
         {.params = Params{}, .resetReason = "r"}},
        {"params with a number",
         R"({"jobUid":"u","sourceName":"sn","message":"m","data":{"message":{"code":"c","params":{"a":1}},
             "resetReason":"r"}})",
         {.code = "c", .params = Params{}, .resetReason = "", .valid = false,
          .logNeedle = "on serialization of jobid: u, name: sn, message: m"}},
        {"absent status", R"({"jobUid":"u"})",
         {.status = "", .logNeedle = "Status changed to an unexpected, possibly unsupported value: [] to []"}},
        {"uid is a number", R"({"jobUid":5,"jobType":"ACTION"})",
         {.uid = "", .source = JobSource::Agent, .jobType = "", .valid = false, .distressCodes = kInvalid,
          .distressMessagePrefix = "Invalid job JSON."}},
        {"not an object", R"([{"jobUid":"u"}])",
         {.uid = "", .valid = false, .distressCodes = kInvalid, .distressMessagePrefix = "Invalid job JSON."}},
        {"job type is a number", R"({"jobUid":"u","jobType":5})",
         {.uid = "u", .jobType = "", .valid = false, .distressCodes = kInvalid}},
        {"unreadable ISO time keeps what was read", R"({"jobUid":"u","jobType":"A","createTime":"yesterday"})",
         {.createTime = 0, .jobType = "A", .valid = false, .distressCodes = kInvalid}},
    };
    for (const auto& c : cases) {
        ScopedDistress distress;
        LogCapture log;
        Job job(tracer(), nlohmann::json::parse(c.input));
        check(job, c.expect, distress, log, c.name);
    }
}

TEST(Job, QtJsonReader)
{
    struct Case {
        const char* name;
        const char* input;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"all keys",
         R"({"jobUid":"q1","jobType":"ACTION","jobStatus":"STARTED","createTime":7,"updateTime":"9",
             "internal":true,"jobResult":"SUCCESS","content":{"a":1}})",
         {.uid = "q1", .source = JobSource::Server, .createTime = 7, .updateTime = 9, .internal = true,
          .status = "STARTED", .jobType = "ACTION", .content = ""}},
        {"no uid", R"({"jobType":"A"})", {.uid = "", .source = JobSource::Agent}},
        {"internal as text", R"({"jobUid":"q","internal":"true"})", {.internal = false}},
        {"type of another kind reads as empty", R"({"jobUid":"q","jobType":5})", {.jobType = ""}},
    };
    for (const auto& c : cases) {
        ScopedDistress distress;
        LogCapture log;
        Job job(tracer(), QJsonDocument::fromJson(QByteArray(c.input)).object());
        check(job, c.expect, distress, log, c.name);
    }
}

TEST(Job, PropertyTreeReader)
{
    struct Case {
        const char* name;
        const char* input;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"all keys",
         R"({"jobUid":"t1","jobType":"ACTION","sourceName":"sn","createTime":"100","updateTime":"200",
             "internal":" 1 ","jobStatus":"IN_PROCESS",
             "content":{"skipIfOffline":"true","scheduledTaskStartAt":"55"},
             "data":{"message":{"code":"c","params":{"b":"2","a":"1"}},"resetReason":"rr"}})",
         {.uid = "t1", .source = JobSource::Agent, .createTime = 100, .updateTime = 200, .internal = true,
          .status = "IN_PROCESS", .jobType = "ACTION",
          .content = "{\"skipIfOffline\":\"true\",\"scheduledTaskStartAt\":\"55\"}\n", .code = "c",
          .params = Params{{"b", "2"}, {"a", "1"}}, .resetReason = "rr", .logNeedle = "to [t1]"}},
        {"internal as the text true", R"({"jobUid":"t","jobType":"A","createTime":"1","internal":"true"})",
         {.internal = true}},
        {"internal not a flag", R"({"jobUid":"t","jobType":"A","createTime":"1","internal":"yes"})",
         {.internal = false}},
        {"update time not an integer", R"({"jobUid":"t","jobType":"A","createTime":"1","updateTime":"2x"})",
         {.updateTime = 0}},
        {"no create time", R"({"jobUid":"t","jobType":"A"})",
         {.uid = "t", .jobType = "A", .valid = false, .distressCodes = kInvalid,
          .distressMessagePrefix = "Invalid job JSON :{\"jobUid\":\"t\",\"jobType\":\"A\"}"}},
        {"create time not an integer", R"({"jobUid":"t","jobType":"A","createTime":"1x"})",
         {.valid = false, .distressCodes = kInvalid}},
        {"content a plain value", R"({"jobUid":"t","jobType":"A","createTime":"1","content":"x"})",
         {.valid = false, .distressCodes = kInvalid}},
        {"no job type", R"({"jobUid":"t","createTime":"1"})", {.uid = "t", .valid = false, .distressCodes = kInvalid}},
    };
    for (const auto& c : cases) {
        ScopedDistress distress;
        LogCapture log;
        Job job(tracer(), treeFromJsonText(c.input));
        check(job, c.expect, distress, log, c.name);
    }
}

TEST(Job, SecretsOfAJobDocumentReachNeitherLogNorDistress)
{
    const std::string input =
        R"({"jobUid":"s1","jobType":"A","password":"hunter2-secret",
            "content":{"scriptVariables":[{"name":"K","type":"SECURE","value":"s3cr3t-value"}]}})";
    ScopedDistress distress;
    LogCapture log;
    {
        Job fromTree(tracer(), treeFromJsonText(input)); // no createTime: the distress dumps the input
        Job fromServer(tracer(), nlohmann::json::parse(input));
        EXPECT_FALSE(fromTree.isValid());
        EXPECT_THAT(fromServer.content, HasSubstr("s3cr3t-value")); // kept for the script runner
    }
    ASSERT_EQ(distress->captures().size(), 1u);
    EXPECT_THAT(distress->captures()[0].message, HasSubstr("Invalid job JSON :"));
    for (const std::string secret : {"hunter2-secret", "s3cr3t-value"}) {
        EXPECT_THAT(distress->captures()[0].message, Not(HasSubstr(secret)));
        EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
    }
}

TEST(Job, WritersGolden)
{
    Job job(tracer(), "u1");
    job.jobType = "ACTION";
    job.createTime = 100;
    job.sourceName = "sn";
    job.sourceIdentifier = "si";
    job.sourceUid = "x";
    job.message = "m";
    job.internal = true;
    job.errorMessage = "e";
    job.content = "{\"a\":1}";
    job.resetReason = "r";
    job.setStatusAndResult(tracer(), "COMPLETED", "SUCCESS");
    job.dataMessage.key = "k";
    job.dataMessage.addParam("b", "2");
    job.dataMessage.addParam("a", "1");
    job.dataMessage.addParam("b", "3");
    job.conditionOutputs.push_back(std::make_shared<ConditionOutput>(ConditionOutput{"cc", "cu", "s", "o"}));

    EXPECT_EQ(job.toJson().dump(),
              R"({"content":"{\"a\":1}","createTime":100,"data":{"message":{"code":"k","params":{"a":"1","b":"3"}}},)"
              R"("internal":true,"jobResult":"SUCCESS","jobStatus":"COMPLETED","jobType":"ACTION","jobUid":"u1",)"
              R"("message":"m","resultContent":{"errorMessage":"e"},"sourceIdentifier":"si","sourceName":"sn",)"
              R"("sourceUid":"x"})");
    awptree tree;
    job.toPropertyTree(tree);
    EXPECT_EQ(toJsonText(tree),
              R"({"jobUid":"u1","jobType":"ACTION","createTime":"100","sourceName":"sn","sourceUid":"x",)"
              R"("sourceIdentifier":"si","jobResult":"SUCCESS","jobStatus":"COMPLETED","message":"m",)"
              R"("content":"{\"a\":1}","internal":"true","resultContent":{"errorMessage":"e"},)"
              R"("data":{"message":{"code":"k","params":{"b":"3","a":"1","conditions":[{"conditionConfigUid":"cc",)"
              R"("conditionUid":"cu","scriptName":"s","outputMessage":"o"}]}},"resetReason":"r"}})"
              "\n");

}

TEST(Job, CodeWithoutParameters)
{
    Job job(tracer(), "u2");
    job.dataMessage.key = "k";
    job.conditionOutputs.push_back(std::make_shared<ConditionOutput>(ConditionOutput{"cc", "cu", "s", "o"}));
    const auto j = job.toJson();
    EXPECT_EQ(j["data"].dump(), R"({"message":{"code":"k","params":null}})");
    EXPECT_FALSE(j.contains("updateTime"));
    awptree tree;
    job.toPropertyTree(tree);
    EXPECT_EQ(toJsonText(tree.get_child("data")), "{\"message\":{\"code\":\"k\"}}\n");

    LogCapture log;
    Job bare(tracer(), "u3");
    bare.message = "plain";
    awptree bareTree;
    bare.toPropertyTree(bareTree);
    EXPECT_FALSE(bareTree.get_child_optional("data"));
    EXPECT_FALSE(bare.toJson().contains("data"));
    EXPECT_EQ(severityOf(log.text(), "Unlocalized job found: plain jobid: u3"), 'E');
}

TEST(Job, NodesPayloadOnAManualClock)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000000)));
    Corvanta::Common::ScopedClock scope(clock);
    Job job(tracer(), "n1");
    const std::string text = job.toNodesPayload(42);
    EXPECT_EQ(job.updateTime, 1700000000);
    EXPECT_EQ(text.rfind("{\"nodes\":[{\"nodeId\":\"42\",\"jobs\":[{", 0), 0u) << text;
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["nodes"][0]["jobs"][0]["updateTime"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(doc["nodes"][0]["jobs"][0].dump(), job.toJson().dump());
    EXPECT_EQ(text.substr(text.size() - 3), "}]}");
}

TEST(Job, EmptiedUidIsRegeneratedAndLogged)
{
    Job job(tracer(), "u4");
    job.setUid(tracer(), "");
    LogCapture log;
    const std::string uid = job.toJson()["jobUid"];
    EXPECT_TRUE(isLowerUuid(uid)) << uid;
    EXPECT_THAT(log.text(), HasSubstr(job.tracer->marker() + " created with UID: [" + uid + "]"));

    job.setUid(tracer(), "");
    awptree tree;
    job.toPropertyTree(tree);
    EXPECT_TRUE(isLowerUuid(job.getUid()));
    EXPECT_NE(job.getUid(), uid);
    EXPECT_EQ(tree.get<std::string>("jobUid"), job.getUid());
}

TEST(Job, ConstructionLogLines)
{
    {
        LogCapture log;
        Job job(tracer(), "");
        const std::string text = log.text();
        EXPECT_EQ(job.getSource(), JobSource::Agent);
        const auto uidLine = text.find("n/a created with UID: [" + job.getUid() + "]");
        const auto createdLine = text.find("Created Job: [AGTJOB:" + job.getUid() + ":T:");
        ASSERT_NE(uidLine, std::string::npos) << text;
        ASSERT_NE(createdLine, std::string::npos) << text;
        EXPECT_LT(uidLine, createdLine);
        EXPECT_THAT(text, HasSubstr(" from Agent ID: " + job.getUid()));
    }
    {
        LogCapture log;
        Job job(tracer(), "abc");
        EXPECT_EQ(job.getSource(), JobSource::Server);
        EXPECT_THAT(log.text(), Not(HasSubstr("created with UID")));
        EXPECT_THAT(log.text(), HasSubstr(" from Server ID: abc"));
    }
    {
        LogCapture log;
        { Job job(tracer(), "gone"); }
        EXPECT_THAT(log.text(), HasSubstr("Removing Job: [AGTJOB:gone:T:"));
        EXPECT_THAT(log.text(), HasSubstr("UID: [gone] status:  result:  \n"));
    }
}

TEST(Job, StatusSetterLogLines)
{
    Job job(tracer(), "j");
    struct Row {
        const char* status;
        bool error;
        const char* errorText;
    };
    const Row rows[] = {
        {"RESET", false, ""},
        {"reset", true, "Status changed to an unexpected, possibly unsupported value: [RESET] to [reset]"},
        {"", true, "Status changed to an unexpected, possibly unsupported value: [reset] to []"},
        {"WAITING_FOR_USER_RESPONSE", false, ""},
    };
    for (const auto& row : rows) {
        LogCapture log;
        job.setStatus(tracer(), row.status);
        EXPECT_EQ(job.getStatus(), row.status);
        const std::string text = log.text();
        EXPECT_EQ(text.find("unexpected") != std::string::npos, row.error) << row.status << "\n" << text;
        if (row.error) {
            EXPECT_EQ(severityOf(text, row.errorText), 'E') << text;
        }
    }
}

TEST(Job, ResultSetterLogLines)
{
    Job job(tracer(), "r");
    LogCapture log;
    job.setResult(tracer(), "SUCCESS");
    EXPECT_EQ(log.text(), "");

    log.reset();
    job.setResult(tracer(), "FAILURE");
    EXPECT_EQ(severityOf(log.text(), "Result changed without status change: [SUCCESS] to [FAILURE] -> status[]"), 'I');
    EXPECT_THAT(log.text(), Not(HasSubstr("unexpected")));

    log.reset();
    job.setResult(tracer(), "UNCOMPLETED");
    EXPECT_EQ(severityOf(log.text(), "Result changed to an unexpected, possibly unsupported value: [FAILURE] to "
                                     "[UNCOMPLETED]"),
              'E');
    EXPECT_EQ(job.getResult(), "UNCOMPLETED");

    log.reset();
    job.setResult(tracer(), "");
    EXPECT_THAT(log.text(), Not(HasSubstr("unexpected")));
}

TEST(Job, StatusAndResultWriteOneStatusLine)
{
    Job job(tracer(), "sr");
    job.sourceName = "cond";
    LogCapture log;
    job.setStatusAndResult(tracer(), "COMPLETED", "SUCCESS");
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "status["), 1u) << text;
    EXPECT_THAT(text, HasSubstr("uid[sr] name[cond] status[COMPLETED] result[SUCCESS] "));
    EXPECT_THAT(text, HasSubstr("[AGTJOB:sr:T:"));
}

TEST(Job, ChangedUidLineCarriesTheOldUid)
{
    Job job(tracer(), "a");
    LogCapture log;
    job.setUid(tracer(), "x");
    EXPECT_EQ(job.getUid(), "x");
    EXPECT_EQ(job.getSource(), JobSource::Server);
    EXPECT_THAT(log.text(), ::testing::ContainsRegex(R"(\[AGTJOB:a:T:job_test\.cpp:[0-9]+:[0-9]+\] changed UIDs: \[a\] to \[x\])"));
    // Each setter call draws a new trace number.
    log.reset();
    job.setStatus(tracer(), "STARTED");
    job.setStatus(tracer(), "STARTED");
    const std::string text = log.text();
    const auto first = text.find("[AGTJOB:x:T:");
    const auto second = text.find("[AGTJOB:x:T:", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.substr(first, text.find(']', first) - first), text.substr(second, text.find(']', second) - second));
}

TEST(Job, CodeNames)
{
    const std::pair<int, const char*> statuses[] = {{0, "unknown"},  {1, "START_REQUESTED"}, {2, "STARTED"},
                                                    {3, "IN_PROCESS"}, {4, "COMPLETED"},     {5, "unknown"},
                                                    {6, "unknown"},  {7, "CANCEL_REQUESTED"}, {8, "CANCELLED"},
                                                    {9, "unknown"},  {-1, "unknown"}};
    for (const auto& [code, name] : statuses)
        EXPECT_EQ(Job::statusCodeName(code), name) << code;
    const std::pair<int, const char*> results[] = {{0, ""}, {1, "SUCCESS"}, {2, "FAILURE"},
                                                   {3, "UNSUPPORTED"}, {4, "UNCOMPLETED"}, {5, ""}};
    for (const auto& [code, name] : results)
        EXPECT_EQ(Job::resultCodeName(code), name) << code;
}
