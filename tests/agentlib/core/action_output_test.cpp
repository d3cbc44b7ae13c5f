#include "agentlib/core/action_output.h"

#include "agentlib/core/awptree.h"
#include "base/clock.h"
#include "agentlib/json_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Corvanta::AgentLib::Core;
using Corvanta::AgentLib::awptree;
using Corvanta::Test::treeFromJsonText;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

struct ClockAt {
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000000)));
    Corvanta::Common::ScopedClock scope{clock};
};

ActionOutput sample()
{
    ActionOutput o(1000, "job-1");
    o.isConditionAction = true;
    o.processId = 4294967296ULL;
    o.exitCode = 3;
    o.status = 4;
    o.result = 2;
    o.outputMsg = "out \"quoted\"";
    o.actionScheduleName = "sched";
    o.actionName = "Act";
    o.actionUid = "a-1";
    o.actionFileName = "/s/f.sh";
    o.outputFileName = "/s/f.sh-output.txt";
    o.actionFileName1 = "f1";
    o.deleteFilePaths = {"/z", "/a", "/m"};
    o.sendToServer = false;
    o.actionVariables = L"K = caf\u00e9 \U0001F600";
    return o;
}

} // namespace

TEST(ActionOutput, ConstructionAndComplete)
{
    ClockAt at;
    ActionOutput o;
    EXPECT_EQ(o.startTime, 1700000000);
    EXPECT_EQ(o.endTime, 1700000005);
    EXPECT_EQ(o.exitCode, -1);
    EXPECT_TRUE(o.sendToServer);
    EXPECT_TRUE(o.complete(1700000100, false, "done"));
    EXPECT_EQ(std::make_tuple(o.status, o.result, o.endTime, o.outputMsg),
              std::make_tuple(4, 2, std::int64_t{1700000105}, std::string("done")));
    EXPECT_FALSE(o.completedWithSuccess());
    o.complete(1, true, "");
    EXPECT_TRUE(o.completedWithSuccess());
}

TEST(ActionOutput, JsonReadTable)
{
    ClockAt at;
    struct Case {
        const char* name;
        std::string input;
        std::function<void(const ActionOutput&)> check;
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"empty object", "{}",
         [](const ActionOutput& o) {
             EXPECT_EQ(o.jobUid, "caller");
             EXPECT_EQ(o.startTime, 1700000000);
             EXPECT_EQ(o.endTime, 1700000005);
             EXPECT_EQ(o.exitCode, -1);
             EXPECT_EQ(o.status, 0);
             EXPECT_EQ(o.result, 0);
             EXPECT_TRUE(o.sendToServer);
             EXPECT_TRUE(o.deleteFilePaths.empty());
             EXPECT_EQ(o.actionName, "");
         }},
        {"not an object", "[1]", [](const ActionOutput& o) { EXPECT_EQ(o.jobUid, "caller"); }},
        {"round trip", sample().toJson().dump(),
         [](const ActionOutput& o) {
             const ActionOutput s = sample();
             EXPECT_EQ(o.jobUid, "caller"); // never read from the document
             EXPECT_EQ(o.startTime, s.startTime);
             EXPECT_EQ(o.endTime, s.endTime);
             EXPECT_EQ(o.isConditionAction, s.isConditionAction);
             EXPECT_EQ(o.processId, s.processId);
             EXPECT_EQ(o.exitCode, s.exitCode);
             EXPECT_EQ(o.status, s.status);
             EXPECT_EQ(o.result, s.result);
             EXPECT_EQ(o.outputMsg, s.outputMsg);
             EXPECT_EQ(o.actionScheduleName, s.actionScheduleName);
             EXPECT_EQ(o.actionName, s.actionName);
             EXPECT_EQ(o.actionUid, s.actionUid);
             EXPECT_EQ(o.actionFileName, s.actionFileName);
             EXPECT_EQ(o.outputFileName, s.outputFileName);
             EXPECT_EQ(o.actionFileName1, s.actionFileName1);
             EXPECT_EQ(o.deleteFilePaths, s.deleteFilePaths);
             EXPECT_EQ(o.sendToServer, s.sendToServer);
             EXPECT_EQ(o.actionVariables, s.actionVariables);
         }},
        {"null members are absent", R"({"endTime":null,"actionName":null,"exitCode":null,"deleteFilePaths":null})",
         [](const ActionOutput& o) {
             EXPECT_EQ(o.endTime, 1700000005);
             EXPECT_EQ(o.exitCode, -1);
         }},
        {"exit code true", R"({"exitCode":true,"startTime":12.9})",
         [](const ActionOutput& o) {
             EXPECT_EQ(o.exitCode, 1);
             EXPECT_EQ(o.startTime, 12);
         }},
        {"status true", R"({"status":true})", nullptr,
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"name a number", R"({"actionName":5})", nullptr, "type must be string, but is number"},
        {"send flag a text", R"({"sendToServer":"true"})", nullptr, "type must be boolean, but is string"},
        {"paths an object", R"({"deleteFilePaths":{}})", nullptr, "type must be array, but is object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.check) {
            c.check(ActionOutput::fromJson(json::parse(c.input), "caller"));
        } else {
            try {
                ActionOutput::fromJson(json::parse(c.input), "caller");
                ADD_FAILURE() << "no exception";
            } catch (const json::type_error& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.error));
            }
        }
    }
}

TEST(ActionOutput, WrittenForms)
{
    const ActionOutput o = sample();
    EXPECT_EQ(o.toJson().dump(),
              R"({"jobUid":"job-1","startTime":1000,"endTime":1005,"isConditionAction":true,"processId":4294967296,)"
              R"("exitCode":3,"status":4,"result":2,"outputMsg":"out \"quoted\"","actionScheduleName":"sched",)"
              R"("actionName":"Act","actionUid":"a-1","actionFileName":"/s/f.sh","outputFileName":"/s/f.sh-output.txt",)"
              R"("actionFileName1":"f1","deleteFilePaths":["/z","/a","/m"],"sendToServer":false,)"
              "\"actionVariables\":\"K = caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
    EXPECT_EQ(o.toActionStatusJson(2).dump(),
              R"({"currActionIndex":"2","jobUid":"job-1","startTime":"1000","endTime":"1005",)"
              R"("isConditionAction":"true","processId":"4294967296","actionScheduleName":"sched","actionName":"Act",)"
              R"("actionUid":"a-1","actionFileName":"/s/f.sh","outputFileName":"/s/f.sh-output.txt",)"
              R"("actionFileName1":"f1"})");
    EXPECT_EQ(o.toContentJson().dump(),
              R"({"actionFileName":"/s/f.sh","actionFileName1":"f1","actionName":"Act","actionScheduleName":"sched",)"
              R"("actionUid":"a-1","endTime":1005,"isConditionAction":true,"jobUid":"job-1",)"
              R"("outputFileName":"/s/f.sh-output.txt","processId":4294967296,"startTime":1000})");
    awptree tree;
    o.toContentPropertyTree(tree);
    EXPECT_EQ(Corvanta::AgentLib::toJsonText(tree),
              R"({"jobUid":"job-1","startTime":"1000","endTime":"1005","isConditionAction":"true",)"
              R"("processId":"4294967296","actionScheduleName":"sched","actionName":"Act","actionUid":"a-1",)"
              R"("actionFileName":"\/s\/f.sh","outputFileName":"\/s\/f.sh-output.txt","actionFileName1":"f1"})"
              "\n");
    ActionOutput back(0, "");
    ActionOutput::fromContentPropertyTree(tree, back);
    EXPECT_EQ(back.toContentJson(), o.toContentJson());
}

TEST(ActionOutput, ContentTreeReader)
{
    ActionOutput o(0, "");
    o.actionFileName = "keep";
    o.processId = 9;
    ActionOutput::fromContentPropertyTree(
        treeFromJsonText(R"({"jobUid":"j","startTime":"1","endTime":"2","isConditionAction":"false",
                             "actionName":"n","actionUid":"u","actionFileName":"null","processId":"x",
                             "actionScheduleName":"s"})"),
        o);
    EXPECT_EQ(o.actionFileName, "keep");
    EXPECT_EQ(o.processId, 9u);
    EXPECT_EQ(o.actionScheduleName, "s");
    EXPECT_EQ(o.endTime, 2);
    ActionOutput::fromContentPropertyTree(
        treeFromJsonText(R"({"jobUid":"j","startTime":"1","endTime":"2","isConditionAction":"true",
                             "actionName":"n","actionUid":"u","processId":"77 "})"),
        o);
    EXPECT_EQ(o.processId, 77u);
    EXPECT_THROW(ActionOutput::fromContentPropertyTree(
                     treeFromJsonText(R"({"jobUid":"j","startTime":"1","endTime":"2","isConditionAction":"true",
                                          "actionName":"n"})"),
                     o),
                 boost::property_tree::ptree_bad_path);
    EXPECT_THROW(ActionOutput::fromContentPropertyTree(
                     treeFromJsonText(R"({"jobUid":"j","startTime":"x","endTime":"2","isConditionAction":"true",
                                          "actionName":"n","actionUid":"u"})"),
                     o),
                 boost::property_tree::ptree_bad_data);
}
