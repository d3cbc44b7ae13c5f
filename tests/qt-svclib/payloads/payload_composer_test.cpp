// Bodies of the submissions: exact texts, member order, prefixes gone from
// key names only.

#include "qt-svclib/payloads/payload_composer.h"
#include "qt-svclib/payloads/payload_sender.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "base/clock.h"
#include "qt-svclib/network/net_settings.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace Corvanta::Common;
using namespace Corvanta::Common::Net;

class PayloadComposerTest : public ::testing::Test {
protected:
    PayloadComposerTest()
        // 2026-12-15T15:50:44Z
        : clock(std::make_shared<ManualClock>(ManualClock::SystemTime(std::chrono::seconds(1797349844)))),
          scopedClock(clock), scopedSettings(settings)
    {
        settings->setValue(NetStore::Agent, "NodeId", "1234");
    }

    static QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

    std::shared_ptr<ManualClock> clock;
    ScopedClock scopedClock;
    std::shared_ptr<InMemoryNetSettings> settings = std::make_shared<InMemoryNetSettings>();
    ScopedNetSettings scopedSettings;
    PayloadComposer& composer = PayloadComposer::instance();
};

TEST_F(PayloadComposerTest, ActivityBodyIsExact)
{
    EXPECT_EQ(PayloadComposer::timeStamp(), "2026-12-15T15:50:44Z");
    EXPECT_EQ(composer.composeActivityPayload("CONDITION", "Disk low", "INFORMATION", "BLOCKED", false, {}),
              R"({"nodes":[{"nodeId":"1234","activities":[{"activityTime":"2026-12-15T15:50:44Z",)"
              R"("activityType":"CONDITION","message":"Disk low","severity":"INFORMATION",)"
              R"("activityStatus":"BLOCKED","internal":"false","data":{}}]}]})");
    EXPECT_TRUE(composer.composeActivityPayload("A", "m", "S", "X", true, {}).contains(R"("internal":"true")"));
}

TEST_F(PayloadComposerTest, PrefixLikeTextInValuesStaysAndDataComesOutSorted)
{
    const QByteArray body = composer.composeActivityPayload(
        "ACTION", "keep __3 and ___ and _1 and \"__2quoted\":", "INFORMATION", "EVALUATION_FAILURE", false,
        object(R"({"zeta":"_z1","alpha":"__1x","mid":{"b":1,"a":"___nodeId___"}})"));
    EXPECT_TRUE(body.contains(R"("message":"keep __3 and ___ and _1 and \"__2quoted\":")")) << body.constData();
    EXPECT_TRUE(body.contains(R"("data":{"alpha":"__1x","mid":{"a":"___nodeId___","b":1},"zeta":"_z1"})"))
        << body.constData();
}

TEST_F(PayloadComposerTest, JobResponseTakesTheNodeIdFromTheJob)
{
    struct Case {
        const char* job;
        const char* nodeId;
    };
    for (const Case& c : {Case{R"({"nodeId":42})", "42"}, Case{R"({"nodeId":"77"})", "77"},
                          Case{R"({"nodeId":42.9})", "42"}, Case{R"({})", "0"}, Case{R"({"nodeId":true})", "0"},
                          // The 64-bit edge, and a number past it (its cast was undefined).
                          Case{R"({"nodeId":-9223372036854775808})", "-9223372036854775808"},
                          Case{R"({"nodeId":9223372036854775808})", "0"}, Case{R"({"nodeId":1e300})", "0"}}) {
        SCOPED_TRACE(c.job);
        const QJsonObject response = composer.createJobResponse(object(c.job));
        EXPECT_EQ(response["nodes"].toArray()[0].toObject()["__1nodeId"].toString(), c.nodeId);
    }
}

TEST_F(PayloadComposerTest, JobResultOrdersTheEntryAndKeepsOwnValuesForEmptyArguments)
{
    const QJsonObject job = object(R"({"jobUid":"u-1","jobType":"SCRIPT","jobResult":"OLD","message":"own",
        "nodeId":5,"content":"not an object","resultContent":{"r":1},"activityType":"ACTION",
        "activityStatus":"DONE","data":{"k":"v"},"sourceName":"src","ignored":1})");
    EXPECT_EQ(composer.composeJobResult("COMPLETED", "", "", job),
              R"({"nodes":[{"nodeId":"5","jobs":[{"activityStatus":"DONE","activityType":"ACTION","content":{},)"
              R"("data":{"k":"v"},"jobResult":"OLD","jobStatus":"COMPLETED","jobType":"SCRIPT","jobUid":"u-1",)"
              R"("message":"own","resultContent":{"r":1}}]}]})");
    const QByteArray replaced = composer.composeJobResult("FAILED", "FAILURE", "new text", job);
    EXPECT_TRUE(replaced.contains(R"("jobResult":"FAILURE","jobStatus":"FAILED")")) << replaced.constData();
    EXPECT_TRUE(replaced.contains(R"("message":"new text")"));
}

TEST_F(PayloadComposerTest, NodeProductBodyEnablesOnlyInstalledProducts)
{
    EXPECT_EQ(composer.composeNodeProductPayload("S1", "LIC", "INSTALLED", "ACTIVE", object(R"({"v":"1"})")),
              R"({"nodeId":"1234","productCode":"S1","licenseKey":"LIC","installationStatus":"INSTALLED",)"
              R"("activationStatus":"ACTIVE","enabled":true,"expired":false,"content":{"v":"1"}})");
    EXPECT_TRUE(composer.composeNodeProductPayload("S1", "", "installed", "", {}).contains(R"("enabled":false)"));
}

TEST_F(PayloadComposerTest, DataBodyStripsTheLongestPrefix)
{
    const QJsonObject dataSet = object(R"({"_1dataspecName":"cpu","_12late":1,"_2datapoints":[],"_z0tail":"_12"})");
    EXPECT_EQ(composer.composeDataPayload(dataSet),
              R"({"nodes":[{"nodeId":"1234","submitTime":"2026-12-15T15:50:44Z","datasets":[)"
              R"({"late":1,"dataspecName":"cpu","datapoints":[],"tail":"_12"}]}]})");
}

TEST(PayloadKeyPrefixes, OnlyKeyNamesChangeEvenAroundEscapes)
{
    const QByteArray in = R"({"_1a":"_1b \"_1c\":","_12d":["_1e",{"_2f":"\\"}],"___nodeId___":"___x___"})";
    EXPECT_EQ(PayloadComposer::stripKeyPrefixes(in, {"_1", "_12", "_2"}, true),
              R"({"a":"_1b \"_1c\":","d":["_1e",{"f":"\\"}],"nodeId":"___x___"})");
}

// ---- sender -------------------------------------------------------------------

class ScriptedAccess : public Interfaces::IInternetAccess {
public:
    bool answer = true;
    std::string body = "{\"resultCode\":\"SUCCESS\"}";
    std::vector<std::string> calls;

    bool Post(const std::string& tag, const std::string& url, const std::string& payload,
              std::string& response) override
    {
        calls.push_back(tag + " " + url + " " + payload);
        if (answer)
            response = body;
        return answer;
    }
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&, Interfaces::HttpResponse&,
                      bool) override
    {
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 0; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }
};

TEST(PayloadSender, CallsBackOnlyAfterASuccessfulPost)
{
    auto access = std::make_shared<ScriptedAccess>();
    PayloadSender sender(access);
    std::vector<std::string> answers;
    const auto callback = [&](std::string& response) { answers.push_back(response); };

    sender.SendPayload("{\"a\":1}", "/ws/agent/submit/job", callback, "", true, 86400);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], access->body);

    access->answer = false;
    sender.SendPayload("{\"a\":2}", "/ws/agent/submit/job", callback, "", true, 86400);
    EXPECT_EQ(answers.size(), 1u);

    EXPECT_EQ(access->calls, (std::vector<std::string>{"PAYLOAD /ws/agent/submit/job {\"a\":1}",
                                                        "PAYLOAD /ws/agent/submit/job {\"a\":2}"}));
}

} // namespace
