// Patch jobs: server objects, the tree form both ways, scheduled jobs.

#include "qt-svclib/patchmanagement/shared/patch_management_job.h"

#include "agentlib/core/awptree.h"
#include "agentlib/json_tree.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::awptree;
using Corvanta::AgentLib::wideToUtf8;
using Corvanta::Test::ScopedDistress;
using Corvanta::Test::treeFromJsonText;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> topKeys(const awptree& tree)
{
    std::vector<std::string> keys;
    for (const auto& [key, child] : tree)
        keys.push_back(key);
    return keys;
}

constexpr char TreeBase[] = R"("jobUid": "j-1", "jobType": "PATCH_MANAGEMENT", "createTime": "1700000000")";

std::string treeText(const std::string& rest)
{
    return std::string("{") + TreeBase + (rest.empty() ? "" : ", " + rest) + "}";
}

} // namespace

TEST(PatchManagementJob, ServerObjectsContentKinds)
{
    const struct {
        const char* name;
        const char* content; // value of "content"; nullptr: absent
        std::vector<std::string> patches;
    } cases[] = {
        {"no content", nullptr, {}},
        {"content a string", R"("{\"patchesToApply\": [\"a\"]}")", {}},
        {"content an array", R"([{"patchesToApply": ["a"]}])", {}},
        {"content null", "null", {}},
        {"patches an object", R"({"patchesToApply": {"a": "b"}})", {}},
        {"patches absent", R"({"other": 1})", {}},
        {"patches empty", R"({"patchesToApply": []})", {}},
        {"string number string", R"({"patchesToApply": ["KB1", 7, "KB\u00e9"]})", {"KB1", "", "KB\xC3\xA9"}},
        {"duplicates kept in order", R"({"patchesToApply": ["b", "a", "b", null]})", {"b", "a", "b", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDistress distress;
        json object = {{"jobUid", "server-1"}, {"jobType", "PATCH_MANAGEMENT"}, {"sourceUid", "src"}};
        if (c.content)
            object["content"] = json::parse(c.content);
        PatchManagementJob job(VR_TRACER(""), object);
        EXPECT_EQ(job.patchesToApply, c.patches);
        EXPECT_EQ(job.getUid(), "server-1");
        EXPECT_EQ(job.sourceUid, "src");
        EXPECT_FALSE(job.recoveryJob);
        EXPECT_TRUE(distress->captures().empty());
    }
}

TEST(PatchManagementJob, ToTreeLeavesOneContentSubtreeLast)
{
    PatchManagementJob job(VR_TRACER(""), json{{"jobUid", "s-2"}, {"content", {{"patchesToApply", {"x"}}}}});
    job.processId = 4242;
    job.processName = L"apt-get \u00fc";
    awptree tree;
    tree.push_back({"content", awptree(L"first")});
    tree.push_back({"content", awptree(L"second")});
    job.toPropertyTree(tree);

    const auto keys = topKeys(tree);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "content"), 1);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "content");
    const awptree& content = tree.get_child("content");
    EXPECT_EQ(topKeys(content), (std::vector<std::string>{"processId", "processName"}));
    EXPECT_EQ(content.get<std::string>("processId"), "4242");
    EXPECT_EQ(content.get<std::string>("processName"), "apt-get \xC3\xBC");
    EXPECT_EQ(tree.get<std::string>("jobUid"), "s-2");

    // A fresh job writes "0" and an empty name.
    awptree fresh;
    PatchManagementJob::create(VR_TRACER(""), "scan-source", 5)->toPropertyTree(fresh);
    EXPECT_EQ(fresh.get<std::string>("content.processId"), "0");
    EXPECT_EQ(fresh.get<std::string>("content.processName"), "");
}

TEST(PatchManagementJob, CreateMakesScheduledAgentJob)
{
    const auto first = PatchManagementJob::create(VR_TRACER(""), "scheduled-update", 1700000123);
    const auto second = PatchManagementJob::create(VR_TRACER(""), "scheduled-update", 1700000123);
    EXPECT_FALSE(first->getUid().empty());
    EXPECT_NE(first->getUid(), second->getUid());
    EXPECT_EQ(first->getSource(), Corvanta::AgentLib::Core::JobSource::Agent);
    EXPECT_EQ(first->sourceUid, "scheduled-update");
    EXPECT_EQ(first->createTime, 1700000123);
    EXPECT_EQ(first->getStatus(), "START_REQUESTED");
    EXPECT_EQ(first->jobType, "PATCH_MANAGEMENT");
    EXPECT_EQ(first->processId, 0u);
    EXPECT_TRUE(first->patchesToApply.empty());

    Corvanta::Common::ScopedClock clock{std::make_shared<Corvanta::Common::ManualClock>()};
    PatchManagementJob server(VR_TRACER(""), json{{"jobUid", "s-3"}, {"jobType", "OTHER"}});
    EXPECT_EQ(server.jobType, "OTHER");
    server.setStarted();
    EXPECT_EQ(server.jobType, "PATCH_MANAGEMENT");
    EXPECT_EQ(server.updateTime, 1700000000);
    EXPECT_EQ(server.getStatus(), "STARTED");
}

TEST(PatchManagementJob, TreeFormReading)
{
    const struct {
        const char* name;
        std::string tree;
        bool valid;
        std::uint64_t processId;
        const char* processName;
        const char* label;
        bool distress;
    } cases[] = {
        {"process data", treeText(R"("content": {"processId": "77", "processName": "dpkg"})"), true, 77, "dpkg", "",
         false},
        {"no content", treeText(""), true, 0, "", "", false},
        {"content without process name", treeText(R"("content": {"processId": "77"})"), false, 77, "", "", true},
        {"process id not a number", treeText(R"("content": {"processId": "x", "processName": "n"})"), false, 0, "", "",
         true},
        {"second params has the user", treeText(R"("appUserId": "12", "data": {"message": {"code": "c",
            "params": {"other": "1"}, "params": {"appUserName": "Ana"}}})"),
         true, 0, "", "Corvanta: Ana [12]", false},
        {"user id not an integer", treeText(R"("content": {"processId": "5", "processName": "p"}, "appUserId": "abc",
            "data": {"message": {"params": {"appUserName": "Ana"}}})"),
         true, 5, "p", "", true},
        {"user id not read without a named user", treeText(R"("appUserId": "abc", "data": {"message": {"params": {}}})"),
         true, 0, "", "", false},
        {"base incomplete: nothing more read", R"({"jobUid": "j", "content": {"processId": "9", "processName": "n"}})",
         false, 0, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDistress distress;
        PatchManagementJob job(VR_TRACER(""), treeFromJsonText(c.tree));
        EXPECT_EQ(job.processId, c.processId);
        EXPECT_EQ(wideToUtf8(job.processName), c.processName);
        EXPECT_EQ(wideToUtf8(job.appUserLabel), c.label);
        const auto captures = distress->captures();
        ASSERT_EQ(captures.size(), c.distress ? 1u : 0u);
        if (c.distress) {
            EXPECT_EQ(captures[0].code, "SERVER_INVALID_JOB_JSON");
            EXPECT_THAT(captures[0].message, HasSubstr("Invalid job JSON :{"));
            EXPECT_THAT(captures[0].message, HasSubstr("\"jobUid\":\"j"));
        }
        // The user-id failure comes after the flag was set.
        if (std::string(c.name) != "user id not an integer")
            EXPECT_EQ(job.isValid(), c.valid);
    }
}
