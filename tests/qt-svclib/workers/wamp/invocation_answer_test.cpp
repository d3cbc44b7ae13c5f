// The answer object: one final answer per call whatever the handlers do, the
// wire form of each answer, progress only for callers that asked for it.

#include "fake_invocation.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace {

using Corvanta::Test::makeInvocation;
using Corvanta::Test::WireRecorder;
using Corvanta::WAMP::Invocation;
using nlohmann::json;

using StrMap = std::map<std::string, std::string>;
using StrList = std::vector<std::string>;

struct Call {
    explicit Call(bool progress = true, json args = json::array(), json kwargs = json::object())
        : wire(std::make_shared<WireRecorder>()),
          raw(makeInvocation({{"procedure", "node.1.ping"}, {"receive_progress", progress}}, args, kwargs, wire, 42))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Invocation>(raw); }
    std::shared_ptr<WireRecorder> wire;
    autobahn::wamp_invocation raw;
};

TEST(InvocationAnswer, EmptyInvocationIsRefused)
{
    try {
        Invocation invocation(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Expected valid wamp_invocation.");
    }
}

TEST(InvocationAnswer, AnswersHaveTheirWireForm)
{
    struct Case {
        const char* name;
        std::function<void(Invocation&)> answer;
        json expected;
    };
    const std::vector<Case> cases = {
        {"result", [](Invocation& i) { i.result(StrList{"OK"}); }, json::array({70, 42, json::object(), {"OK"}})},
        {"result with keywords",
         [](Invocation& i) { i.result(StrList{"ERROR"}, StrMap{{"error", "E1"}}); },
         json::array({70, 42, json::object(), {"ERROR"}, {{"error", "E1"}}})},
        {"progress",
         [](Invocation& i) { i.progress(StrList{"P"}, StrMap{{"op_id", "9"}, {"op_stage", "copy"}}); },
         json::array({70, 42, {{"progress", true}}, {"P"}, {{"op_id", "9"}, {"op_stage", "copy"}}})},
        {"error", [](Invocation& i) { i.error("wamp.error.no_such_procedure"); },
         json::array({8, 68, 42, json::object(), "wamp.error.no_such_procedure"})},
        {"error with what",
         [](Invocation& i) { i.error("wamp.error.runtime_error", std::vector<int>{}, StrMap{{"what", "boom"}}); },
         json::array({8, 68, 42, json::object(), "wamp.error.runtime_error", json::array(), {{"what", "boom"}}})},
    };
    for (const auto& c : cases) {
        Call call;
        auto answer = call.answer();
        c.answer(*answer);
        const auto sent = call.wire->sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], c.expected) << c.name;
    }
}

TEST(InvocationAnswer, StatusDocumentAndStageAnswersHaveTheirWireForm)
{
    struct Case {
        const char* name;
        std::function<void(Invocation&)> answer;
        json expected;
    };
    const std::vector<Case> cases = {
        {"status", [](Invocation& i) { i.answer("OK"); }, json::array({70, 42, json::object(), {"OK"}})},
        {"status and code", [](Invocation& i) { i.answer("ERROR", "not_implemented"); },
         json::array({70, 42, json::object(), {"ERROR", "not_implemented"}})},
        {"document",
         [](Invocation& i) {
             msgpack::zone zone;
             i.answerDocument(msgpack::object(std::map<std::string, int>{{"count", 5}}, zone));
         },
         json::array({70, 42, json::object(), {"OK"}, {{"count", 5}}})},
        {"execute stage", [](Invocation& i) { i.progressExecute("op-1", 66); },
         json::array({70, 42, {{"progress", true}}, {"OK"}, {{"op_id", "op-1"}, {"op_stage", "execute"}, {"progress", 66}}})},
        {"finish stage", [](Invocation& i) { i.progressFinish("op-1"); },
         json::array({70, 42, {{"progress", true}}, {"OK"}, {{"op_id", "op-1"}, {"op_stage", "finish"}}})},
    };
    for (const auto& c : cases) {
        Call call;
        auto answer = call.answer();
        c.answer(*answer);
        const auto sent = call.wire->sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], c.expected) << c.name;
    }
    // Stages are progress: nothing for a caller that did not ask, the call stays open.
    Call quiet(false);
    auto answer = quiet.answer();
    answer->progressExecute("op-2", 50);
    answer->progressFinish("op-2");
    EXPECT_TRUE(quiet.wire->sent().empty());
    answer->answer("OK");
    EXPECT_EQ(quiet.wire->sent().size(), 1u);
}

TEST(InvocationAnswer, OnlyTheFirstFinalAnswerGoesOut)
{
    struct Case {
        const char* name;
        std::function<void(Invocation&)> first;
        std::function<void(Invocation&)> second;
        const char* discardLine;
    };
    const std::vector<Case> cases = {
        {"result after result", [](Invocation& i) { i.result(StrList{"OK"}); },
         [](Invocation& i) { i.result(StrList{"AGAIN"}); },
         "Discarding RPC invocation, sent result already or error occurs..."},
        {"keyword result after error", [](Invocation& i) { i.error("wamp.error.runtime_error"); },
         [](Invocation& i) { i.result(StrList{"OK"}, StrMap{{"a", "b"}}); },
         "Discarding RPC invocation, sent response already."},
        {"progress after result", [](Invocation& i) { i.result(StrList{"OK"}); },
         [](Invocation& i) { i.progress(StrList{"late"}, StrMap{}); },
         "Discarding RPC invocation, progress not sent..."},
    };
    for (const auto& c : cases) {
        Call call;
        // Two answer objects of one call, as two handlers of one key hold.
        auto a = call.answer();
        auto b = call.answer();
        Corvanta::Test::LogCapture log;
        c.first(*a);
        c.second(*b);
        EXPECT_EQ(call.wire->sent().size(), 1u) << c.name;
        EXPECT_TRUE(log.contains(c.discardLine)) << c.name << "\n" << log.text();
        EXPECT_FALSE(a->sendable());
        EXPECT_FALSE(b->sendable());
    }
}

TEST(InvocationAnswer, ProgressGoesOnlyToCallersThatAskedAndKeepsTheCallOpen)
{
    Call quiet(false);
    auto answer = quiet.answer();
    answer->progress(StrList{"P"}, StrMap{});
    EXPECT_TRUE(quiet.wire->sent().empty());
    EXPECT_TRUE(answer->sendable());
    answer->result(StrList{"OK"});
    ASSERT_EQ(quiet.wire->sent().size(), 1u);
    EXPECT_EQ(quiet.wire->sent()[0][2], json::object());

    Call listening(true);
    auto a = listening.answer();
    a->progress(StrList{"1"}, StrMap{});
    a->progress(StrList{"2"}, StrMap{});
    a->result(StrList{"OK"});
    const auto sent = listening.wire->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][2], json({{"progress", true}}));
    EXPECT_EQ(sent[1][3], json({"2"}));
    EXPECT_EQ(sent[2][2], json::object());
}

TEST(InvocationAnswer, ConcurrentAnswersOfOneCallSendExactlyOne)
{
    for (int round = 0; round < 300; ++round) {
        Call call;
        auto a = call.answer();
        auto b = call.answer();
        std::atomic<bool> go{false};
        std::thread t1([&] {
            while (!go) {
            }
            a->result(StrList{"A"});
        });
        std::thread t2([&] {
            while (!go) {
            }
            b->result(StrList{"B"}, StrMap{{"k", "v"}});
        });
        go = true;
        t1.join();
        t2.join();
        ASSERT_EQ(call.wire->sent().size(), 1u) << "round " << round;
    }
}

TEST(InvocationAnswer, ReadsTheCall)
{
    Call call(true, json::array({"ALL_CONFIG", 5}), json({{"force", "yes"}, {"n", 3}}));
    auto answer = call.answer();
    EXPECT_EQ(answer->procedure(), "node.1.ping");
    EXPECT_EQ(answer->argumentCount(), 2u);
    EXPECT_EQ(answer->kwArgumentCount(), 2u);
    EXPECT_TRUE(answer->progressiveResultsExpected());
    EXPECT_EQ(answer->argument<std::string>(0), "ALL_CONFIG");
    EXPECT_EQ(answer->kwArgument<int>("n"), 3);
    EXPECT_EQ(answer->kwArgumentOr<std::string>("missing", "no"), "no");
    EXPECT_EQ(answer->detailOr<std::string>("procedure", ""), "node.1.ping");
    EXPECT_THROW(answer->argument<int>(0), msgpack::type_error);
    EXPECT_THROW(answer->argument<int>(2), std::out_of_range);
    EXPECT_EQ(answer->findDetail("caller_authrole"), nullptr);

    Call bare(false, nullptr, nullptr);
    auto none = bare.answer();
    EXPECT_EQ(none->argumentCount(), 0u);
    EXPECT_EQ(none->kwArgumentCount(), 0u);
    EXPECT_EQ(none->findKwArgument("x"), nullptr);
}

} // namespace

namespace {

TEST(InvocationAnswer, TheObserverHearsOfEveryAnswerHandedOverAndOnlyThose)
{
    Call call(true);
    auto answer = call.answer();
    std::vector<std::size_t> onWire; // messages on the wire when the observer was told
    answer->setAnswerObserver([&] { onWire.push_back(call.wire->sent().size()); });
    // A copy shares the observer, as the answer objects of one call do.
    Invocation copy = *answer;

    answer->progress(StrList{"P"}, StrMap{{"op_stage", "start"}});
    copy.result(StrList{"OK"});
    answer->result(StrList{"again"});
    copy.error("wamp.error.runtime_error");
    answer->progress(StrList{"late"}, StrMap{});

    EXPECT_EQ(call.wire->sent().size(), 2u);
    EXPECT_EQ(onWire, (std::vector<std::size_t>{1, 2}));

    // Without an observer an answer goes out all the same.
    Call plain;
    plain.answer()->error("wamp.error.no_such_procedure");
    EXPECT_EQ(plain.wire->sent().size(), 1u);
}

} // namespace
