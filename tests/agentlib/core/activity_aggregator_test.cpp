#include "agentlib/core/activity_aggregator.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <thread>

using namespace Corvanta::AgentLib::Core;
using Corvanta::Test::LogCapture;
using Corvanta::Test::severityOf;

namespace {

ActivityPtr makeActivity(const std::string& message, const std::string& status = "MAINTENANCE_MODE_ACTIVE",
                         const std::string& key = "maintenance_mode_is_active")
{
    auto a = std::make_shared<Activity>();
    a->activityType = "MAINTENANCE_MODE";
    a->message = message;
    a->activityStatus = status;
    a->data.key = key;
    return a;
}

ActivityAggregator makeAggregator(std::size_t cap = ActivityAggregator::DefaultMaxActivities)
{
    return ActivityAggregator([] { return std::string("1700000000001"); }, cap);
}

// Messages of the activities of a submission document, in order.
std::vector<std::string> messagesOf(const std::string& document)
{
    std::vector<std::string> out;
    const auto doc = nlohmann::json::parse(document);
    for (const auto& a : doc["nodes"][0]["activities"])
        out.push_back(a["message"].get<std::string>());
    return out;
}

TEST(ActivityAggregator, DocumentTextIsExact)
{
    auto aggregator = makeAggregator();
    auto installed = makeActivity("Patch \"x\" installed / ok", "PATCH_MANAGEMENT_INSTALLED",
                                  "agent_act_pm_update_complete");
    installed->activityType = "PATCH_MANAGEMENT";
    installed->data.addParam("options", "a");
    installed->data.addParam("duration", "5");
    auto maintenance = makeActivity("caf\xc3\xa9\nend");
    maintenance->activityTime = "42";
    maintenance->severity = "WARNING";
    aggregator.add(installed);
    aggregator.add(maintenance);

    std::string out;
    ASSERT_TRUE(aggregator.serialize(7, out));
    EXPECT_EQ(out, "{\"nodes\":[{\"nodeId\":\"7\",\"activities\":["
                   "{\"activityTime\":\"1700000000001\",\"activityType\":\"PATCH_MANAGEMENT\","
                   "\"message\":\"Patch \\\"x\\\" installed \\/ ok\",\"severity\":\"INFORMATION\","
                   "\"activityStatus\":\"PATCH_MANAGEMENT_INSTALLED\",\"internal\":\"false\","
                   "\"data\":{\"message\":{\"code\":\"agent_act_pm_update_complete\","
                   "\"params\":{\"options\":\"a\",\"duration\":\"5\"}}}},"
                   "{\"activityTime\":\"42\",\"activityType\":\"MAINTENANCE_MODE\","
                   "\"message\":\"caf\xc3\xa9\\nend\",\"severity\":\"WARNING\","
                   "\"activityStatus\":\"MAINTENANCE_MODE_ACTIVE\",\"internal\":\"false\","
                   "\"data\":{\"message\":{\"code\":\"maintenance_mode_is_active\"}}}"
                   "]}]}\n");
}

TEST(ActivityAggregator, LeavesAreStringsAndParametersNestByDots)
{
    auto aggregator = makeAggregator();
    auto a = makeActivity("ok\xff\xfe!"); // malformed UTF-8 is dropped on the way through the tree
    a->data.addParam("a.b", "1");
    a->data.addParam("a.c", "2");
    a->data.addParam("x", "3");
    a->data.addParam("x", "4"); // a repeated name replaces the earlier value
    aggregator.add(a);
    std::string out;
    ASSERT_TRUE(aggregator.serialize(-5, out));
    const auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["nodes"][0]["nodeId"], "-5");
    const auto& activity = doc["nodes"][0]["activities"][0];
    EXPECT_EQ(activity["message"], "ok!");
    EXPECT_EQ(activity["internal"], "false");
    EXPECT_EQ(activity["data"]["message"]["params"],
              nlohmann::json::parse(R"({"a":{"b":"1","c":"2"},"x":"4"})"));

    aggregator.add(makeActivity("zero"));
    ASSERT_TRUE(aggregator.serialize(0, out));
    EXPECT_EQ(nlohmann::json::parse(out)["nodes"][0]["nodeId"], "0");
}

TEST(ActivityAggregator, ParametersThatCannotBeJsonDropOnlyTheirActivity)
{
    auto aggregator = makeAggregator();
    auto bad = makeActivity("bad");
    bad->data.addParam("a", "1");
    bad->data.addParam("a.b", "2"); // "a" would be a value and an object at once
    aggregator.add({makeActivity("before"), bad, makeActivity("after")});
    LogCapture log;
    std::string out;
    ASSERT_TRUE(aggregator.serialize(1, out));
    EXPECT_EQ(messagesOf(out), (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(log.contains("Activity dropped"));
}

TEST(ActivityAggregator, EmptyAggregatorSerializesNothing)
{
    auto aggregator = makeAggregator();
    std::string out = "stale";
    EXPECT_FALSE(aggregator.serialize(1, out));
    EXPECT_EQ(out, "");
    aggregator.add(makeActivity("one"));
    aggregator.add(ActivityPtr()); // ignored
    aggregator.add(std::vector<ActivityPtr>{});
    EXPECT_TRUE(aggregator.serialize(1, out));
    out = "stale";
    EXPECT_FALSE(aggregator.serialize(1, out));
    EXPECT_EQ(out, "");
}

TEST(ActivityAggregator, OrderDuplicatesAndTimeFill)
{
    auto aggregator = makeAggregator();
    auto first = makeActivity("first");
    auto timed = makeActivity("timed");
    timed->activityTime = "5";
    aggregator.add(first);
    aggregator.add({timed, ActivityPtr(), first});
    aggregator.add(makeActivity("last"));
    EXPECT_EQ(first->activityTime, "1700000000001"); // visible through the producer's reference
    EXPECT_EQ(timed->activityTime, "5");
    std::string out;
    ASSERT_TRUE(aggregator.serialize(1, out));
    EXPECT_EQ(messagesOf(out), (std::vector<std::string>{"first", "timed", "first", "last"}));
}

TEST(ActivityAggregator, LogLineSeverityFollowsFailStatus)
{
    auto aggregator = makeAggregator();
    LogCapture log;
    aggregator.add(makeActivity("m1", "PATCH_MANAGEMENT_INSTALL_FAILED"));
    aggregator.add(makeActivity("m2", "MAINTENANCE_MODE_ACTIVE"));
    aggregator.add(makeActivity("m3", "install failed"));
    const std::string text = log.text();
    EXPECT_EQ(severityOf(text, "Activity Category: MAINTENANCE_MODE, SubCategory: PATCH_MANAGEMENT_INSTALL_FAILED, "
                               "ActivityTime: 1700000000001, Message: m1"),
              'E');
    EXPECT_EQ(severityOf(text, "SubCategory: MAINTENANCE_MODE_ACTIVE, ActivityTime: 1700000000001, Message: m2"), 'I');
    EXPECT_EQ(severityOf(text, "Message: m3"), 'I');
}

TEST(ActivityAggregator, ConcurrentProducersLoseAndDuplicateNothing)
{
    auto aggregator = makeAggregator();
    constexpr int perThread = 500;
    std::atomic<int> running{2};
    auto produce = [&](const std::string& prefix) {
        for (int i = 0; i < perThread; ++i)
            aggregator.add(makeActivity(prefix + std::to_string(i)));
        --running;
    };
    std::thread a(produce, "a");
    std::thread b(produce, "b");
    std::map<std::string, int> seen;
    auto collect = [&] {
        std::string out;
        if (aggregator.serialize(3, out)) {
            for (const auto& m : messagesOf(out))
                ++seen[m];
        }
    };
    while (running > 0)
        collect();
    a.join();
    b.join();
    collect();
    EXPECT_EQ(seen.size(), 2u * perThread);
    for (const auto& [message, count] : seen)
        ASSERT_EQ(count, 1) << message;
}

TEST(ActivityAggregator, FailedPostRequeuesInFrontOfNewerActivities)
{
    auto aggregator = makeAggregator();
    aggregator.add({makeActivity("a"), makeActivity("b")});

    std::string firstAttempt;
    EXPECT_EQ(aggregator.submit(9, [&](const std::string& doc) {
        firstAttempt = doc;
        aggregator.add(makeActivity("c")); // arrives while the post is under way
        return false;
    }),
              IActivityAggregator::SubmitResult::Requeued);
    EXPECT_EQ(messagesOf(firstAttempt), (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(aggregator.submit(9, [](const std::string&) -> bool { throw std::runtime_error("network"); }),
              IActivityAggregator::SubmitResult::Requeued);

    std::string posted;
    EXPECT_EQ(aggregator.submit(9, [&](const std::string& doc) {
        posted = doc;
        return true;
    }),
              IActivityAggregator::SubmitResult::Sent);
    EXPECT_EQ(messagesOf(posted), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(aggregator.submit(9, [](const std::string&) { return true; }),
              IActivityAggregator::SubmitResult::NothingToSend);
}

TEST(ActivityAggregator, SizeCapDropsOldestFirst)
{
    auto aggregator = makeAggregator(3);
    LogCapture log;
    for (const char* m : {"1", "2", "3", "4"})
        aggregator.add(makeActivity(m));
    EXPECT_EQ(aggregator.size(), 3u);
    EXPECT_TRUE(log.contains("Activity aggregator full: dropped 1 oldest activities"));

    // A requeue that overflows keeps the newest activities as well.
    EXPECT_EQ(aggregator.submit(1, [&](const std::string&) {
        aggregator.add({makeActivity("5"), makeActivity("6")});
        return false;
    }),
              IActivityAggregator::SubmitResult::Requeued);
    std::string out;
    ASSERT_TRUE(aggregator.serialize(1, out));
    EXPECT_EQ(messagesOf(out), (std::vector<std::string>{"4", "5", "6"}));
}

TEST(ActivityAggregator, ConstructorNeedsTimeProvider)
{
    EXPECT_THROW(ActivityAggregator(ActivityAggregator::TimeProvider()), std::invalid_argument);
}

TEST(Activity, JsonFormHasTheSameKeys)
{
    Activity a;
    a.activityTime = "1";
    a.activityType = "T";
    a.message = "m";
    a.activityStatus = "S";
    a.data.key = "k";
    nlohmann::json out;
    a.toJson(out);
    EXPECT_EQ(out, nlohmann::json::parse(R"({"activityTime":"1","activityType":"T","message":"m",
        "severity":"INFORMATION","activityStatus":"S","internal":false,
        "data":{"message":{"code":"k","params":null}}})"));
    a.data.addParam("options", "o");
    a.toJson(out);
    EXPECT_EQ(out["data"]["message"]["params"], nlohmann::json::parse(R"({"options":"o"})"));
}

} // namespace
