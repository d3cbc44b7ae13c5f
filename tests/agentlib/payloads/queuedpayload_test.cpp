#include "agentlib/payloads/queuedpayload.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Corvanta::AgentLib::Payloads::QueuedPayload;
using Corvanta::Test::LogCapture;

namespace {

struct Call {
    std::string payload, endpoint, key;
    bool flag;
    int seconds;
};

class QueuedPayloadTest : public ::testing::Test {
protected:
    void TearDown() override { QueuedPayload::setAddPayloadFunction({}); }
};

TEST_F(QueuedPayloadTest, WithoutFunctionOnlyLogs)
{
    LogCapture log;
    EXPECT_FALSE(QueuedPayload::hasAddPayloadFunction());
    bool answered = false;
    QueuedPayload::addPayload("{}", "/ws/agent/submit/job", [&](std::string&) { answered = true; }, "", true, 86400);
    EXPECT_TRUE(log.contains("Can't call add payload yet."));
    EXPECT_FALSE(answered);
}

TEST_F(QueuedPayloadTest, ArgumentsReachTheInstalledFunctionAndASecondReplacesIt)
{
    std::vector<Call> first, second;
    QueuedPayload::setAddPayloadFunction([&](const std::string& p, const std::string& e,
                                             const QueuedPayload::AnswerCallback& cb, const std::string& k, bool f,
                                             int s) {
        first.push_back({p, e, k, f, s});
        std::string answer = "ok";
        cb(answer);
    });
    EXPECT_TRUE(QueuedPayload::hasAddPayloadFunction());
    std::string answered;
    QueuedPayload::addPayload("body", "/ws/agent/submit/job", [&](std::string& a) { answered = a; }, "k1", true, 86400);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload, "body");
    EXPECT_EQ(first[0].endpoint, "/ws/agent/submit/job");
    EXPECT_EQ(first[0].key, "k1");
    EXPECT_TRUE(first[0].flag);
    EXPECT_EQ(first[0].seconds, 86400);
    EXPECT_EQ(answered, "ok");

    LogCapture log;
    QueuedPayload::setAddPayloadFunction([&](const std::string& p, const std::string&,
                                             const QueuedPayload::AnswerCallback&, const std::string&, bool f,
                                             int s) { second.push_back({p, "", "", f, s}); });
    QueuedPayload::addPayload("next", "/x", [](std::string&) {}, "", false, 5);
    EXPECT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].payload, "next");
    const std::string text = log.text();
    const std::string line = "Replacing existing add payload function.";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

TEST_F(QueuedPayloadTest, ReplacingWhileOthersSendLosesNoPayload)
{
    std::atomic<int> calls{0};
    auto counter = [&](const std::string&, const std::string&, const QueuedPayload::AnswerCallback&,
                       const std::string&, bool, int) { ++calls; };
    QueuedPayload::setAddPayloadFunction(counter);
    constexpr int payloads = 2000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < payloads; ++i)
            QueuedPayload::addPayload("p", "/e", [](std::string&) {}, "", false, 0);
        done = true;
    });
    int replacements = 0;
    while (!done || replacements == 0) {
        QueuedPayload::setAddPayloadFunction(counter);
        ++replacements;
    }
    sender.join();
    EXPECT_EQ(calls.load(), payloads);
}

} // namespace
