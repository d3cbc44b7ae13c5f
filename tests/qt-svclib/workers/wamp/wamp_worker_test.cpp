// The WAMP worker without a router: routing decisions that need no running
// call, the caller checks, the server's access check, the back-off series,
// server changes and the shut-down handshake.

#include "fake_invocation.h"

#include "logging/vr_log.h"
#include "logging/vr_logger.h"

#include "qt-svclib/workers/wamp/wamp_call_reading.h"
#include "qt-svclib/workers/wamp/wamp_context.h"
#include "qt-svclib/workers/wamp/wamp_payload_dump.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "base/clock.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using Corvanta::Test::makeInvocation;
using Corvanta::Test::WireRecorder;
using Corvanta::WAMP::InMemoryWampSessionStore;
using Corvanta::WAMP::WampSessionInputs;
using nlohmann::json;

// Nothing listens on port 1 of the loopback: connections fail at once.
const char* const kDeadUrlA = "wss://127.0.0.1:1/a";
const char* const kDeadUrlB = "wss://127.0.0.1:1/b";

struct Call {
    Call(json details, json args = nullptr, json kwargs = nullptr)
        : wire(std::make_shared<WireRecorder>()), raw(makeInvocation(details, args, kwargs, wire))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Corvanta::WAMP::Invocation>(raw); }
    std::shared_ptr<WireRecorder> wire;
    autobahn::wamp_invocation raw;
};

class FakeAuthorizer : public Corvanta::WAMP::IAccessAuthorizer {
public:
    bool requestAccess(const std::string& requestJson, std::string& replyBody) override
    {
        requests.push_back(json::parse(requestJson));
        replyBody = reply;
        return succeed;
    }
    std::vector<json> requests;
    std::string reply = R"({"allow": true})";
    bool succeed = true;
};

class FakeServerInfo : public Corvanta::WAMP::IServerInfoSource {
public:
    bool fetchServerInfo(std::string& replyBody) override
    {
        replyBody = body;
        return succeed;
    }
    std::string body;
    bool succeed = true;
};

class WampWorkerTest : public ::testing::Test {
protected:
    WampWorkerTest()
    {
        WampWorkerNG::clearShutdownRequest();
        worker = std::make_unique<WampWorkerNG>(nullptr, nullptr, 0);
        store = std::make_shared<InMemoryWampSessionStore>(
            WampSessionInputs{"node-uid", kDeadUrlA, "corvanta", "key@agent.127.0.0.1", "key"});
        worker->setSessionStore(store);
        Corvanta::WAMP::WampConnectionOptions options;
        options.caBundle = dir.path() + "/missing-ca.pem";
        worker->setConnectionOptions(options);
    }
    ~WampWorkerTest() override
    {
        worker.reset();
        WampWorkerNG::clearShutdownRequest();
    }

    // Heartbeats (with real pauses, for the sockets) until pred holds.
    template <typename Pred>
    bool beatUntil(Pred pred, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            worker->processHeartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::TempDir dir;
    std::shared_ptr<InMemoryWampSessionStore> store;
    std::unique_ptr<WampWorkerNG> worker;
};

TEST_F(WampWorkerTest, CallsOutsideThePrefixOrWithoutHandlerAreRefused)
{
    // The whole texts, with the procedure and our authid ("node.1") as they are.
    const std::string tail = " (Return: wamp.error.no_such_procedure)";
    const auto disregard = [&](const std::string& procedure) {
        return "Silent Disregard: The wamp handler should not have received this procedure: unexpected" + procedure +
               " vs expectednode.1" + tail;
    };
    const auto notFound = [&](const std::string& procedure) {
        return "The wamp handler was not found: " + procedure + " vs node.1" + tail;
    };
    struct Case {
        const char* name;
        json details;
        json args;
        const char* distressCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        // The whole foreign procedure is shown, also when it is shorter or
        // longer than the authid.
        {"other authid", {{"procedure", "node.2.ping"}}, nullptr, "WAMP_ERROR_SHOULD_NOT_HAPPEN",
         disregard("node.2.ping")},
        {"short foreign procedure", {{"procedure", "x.ping"}}, nullptr, "WAMP_ERROR_SHOULD_NOT_HAPPEN",
         disregard("x.ping")},
        {"authid without dot", {{"procedure", "node.1ping"}}, nullptr, "WAMP_ERROR_SHOULD_NOT_HAPPEN",
         disregard("node.1ping")},
        {"no procedure", json::object(), nullptr, "WAMP_ERROR_SHOULD_NOT_HAPPEN", disregard("")},
        {"no handler", {{"procedure", "node.1.rmm.os.filesystem.dirlist"}}, nullptr,
         "WAMP_ERROR_NO_SUCH_PROCEDURE/_RMM_OS_FILESYSTEM_DIRLIST", notFound("node.1.rmm.os.filesystem.dirlist")},
        {"fetch without arguments", {{"procedure", "node.1.fetch"}}, json::array(), "WAMP_ERROR_NO_SUCH_PROCEDURE/_FETCH",
         notFound("node.1.fetch")},
        {"fetch of unknown kinds", {{"procedure", "node.1.fetch"}}, {"NOPE"}, "WAMP_ERROR_NO_SUCH_PROCEDURE/_FETCH",
         notFound("node.1.fetch")},
    };
    // The logger is set up first: setting it up lowers the verbose flag.
    Corvanta::Test::LogCapture setUp;
    const bool wasVerbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    for (const auto& c : cases) {
        Corvanta::Test::ScopedDistress distress;
        Corvanta::Test::LogCapture log;
        Call call(c.details, c.args);
        worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
        const auto sent = call.wire->sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0][0], 8) << c.name;
        EXPECT_EQ(sent[0][4], "wamp.error.no_such_procedure") << c.name;
        ASSERT_EQ(distress->captures().size(), 1u) << c.name;
        EXPECT_EQ(distress->captures()[0].code, c.distressCode) << c.name;
        EXPECT_EQ(distress->captures()[0].level, 2) << c.name;
        EXPECT_EQ(distress->captures()[0].message, c.message) << c.name;
    }
    // The debug lines of a routed call.
    Corvanta::Test::LogCapture log;
    Call call(json{{"procedure", "node.1.rmm.os.filesystem.dirlist"}});
    worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
    AgentLogger::instance().setVerbose(wasVerbose);
    EXPECT_TRUE(log.contains("WAMP Procedure invoked=node.1.rmm.os.filesystem.dirlist")) << log.text();
    EXPECT_TRUE(log.contains("WAMP authId=node.1")) << log.text();
    EXPECT_TRUE(log.contains("WAMP prefix=.rmm.os.filesystem.dirlist")) << log.text();
}

// A call judged from its procedure and details before its arguments are
// decoded: what the router refuses is answered the same way (the same
// message on the wire, distress and lines) from the header alone, which
// holds no arguments; what the router would run, or cannot judge without
// the arguments, is left to it.
TEST_F(WampWorkerTest, ACallTheRouterRefusesIsAnsweredAlikeBeforeItsArgumentsAreDecoded)
{
    struct Case {
        const char* name;
        json details;
        bool kwIsMap;
        bool dumps;
        bool screened;
    };
    const std::vector<Case> cases = {
        {"another node's procedure", {{"procedure", "node.2.ping"}}, true, false, true},
        {"no procedure", json::object(), true, false, true},
        {"a procedure without handler", {{"procedure", "node.1.rmm.os.filesystem.dirlist"}}, true, false, true},
        {"with progress asked for", {{"procedure", "node.1.nothing"}, {"receive_progress", true}}, true, false, true},
        {"a procedure with a handler", {{"procedure", "node.1.served"}}, true, false, false},
        {"a configuration push", {{"procedure", "node.1.fetch"}}, true, false, false},
        {"keyword arguments that are no map", {{"procedure", "node.1.nothing"}}, false, false, false},
        {"payload dumps on", {{"procedure", "node.1.nothing"}}, true, true, false},
    };
    worker->registerAsyncHandler(".served", [](vemra_wamp_invocation) {});
    Corvanta::Test::LogCapture setUp;
    const bool wasVerbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    // The lines both write, without their time and thread.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (const char* needle : {"WAMP Procedure invoked=", "WAMP authId=", "WAMP prefix=", "WAMP arg=",
                                   "WAMP handler not defined = "}) {
            const auto at = text.find(needle);
            out.push_back(at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at));
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::WAMP::PayloadDump::setEnabled(c.dumps);
        // The screen: the details alone, and the counts read from the header.
        Corvanta::Test::ScopedDistress screenDistress;
        Corvanta::Test::LogCapture screenLog;
        // A caller of its own for each path: a caller's repeated refusal is
        // one line per episode.
        json screenDetails = c.details;
        screenDetails["caller_authid"] = std::string("screen: ") + c.name;
        json routerDetails = c.details;
        routerDetails["caller_authid"] = std::string("router: ") + c.name;
        Call header(screenDetails);
        Corvanta::WAMP::WampCallHeader outline;
        outline.invocation = header.raw;
        outline.argumentCount = 2;
        int kwReads = 0;
        outline.kwArgumentCount = [&](std::size_t& count) {
            ++kwReads;
            count = 1;
            return c.kwIsMap;
        };
        const std::string procedure = header.raw->uri();
        const bool screened = worker->screenCall(procedure, "node.1", outline);
        Corvanta::WAMP::PayloadDump::setEnabled(false);
        EXPECT_EQ(screened, c.screened);
        // The arguments are walked over only for a call that is refused.
        EXPECT_EQ(kwReads, c.screened || (!c.kwIsMap && !c.dumps) ? 1 : 0);
        const std::string screenText = screenLog.text();
        if (!c.screened) {
            EXPECT_TRUE(header.wire->sent().empty());
            EXPECT_TRUE(screenDistress->captures().empty());
            EXPECT_EQ(lines(screenText), lines("")) << screenText;
            continue;
        }
        // The router, given the whole call.
        Corvanta::Test::ScopedDistress routerDistress;
        Corvanta::Test::LogCapture routerLog;
        Call whole(routerDetails, json::array({"a", "b"}), json{{"k", 1}});
        worker->wampInvocationRouter(whole.raw->uri(), "node.1", whole.raw);
        const std::string routerText = routerLog.text();
        ASSERT_EQ(header.wire->sent().size(), 1u);
        EXPECT_EQ(header.wire->sent(), whole.wire->sent());
        EXPECT_EQ(header.wire->sent()[0][4], "wamp.error.no_such_procedure");
        ASSERT_EQ(screenDistress->captures().size(), 1u);
        ASSERT_EQ(routerDistress->captures().size(), 1u);
        EXPECT_EQ(screenDistress->captures()[0].code, routerDistress->captures()[0].code);
        EXPECT_EQ(screenDistress->captures()[0].level, routerDistress->captures()[0].level);
        EXPECT_EQ(screenDistress->captures()[0].message, routerDistress->captures()[0].message);
        EXPECT_EQ(lines(screenText), lines(routerText)) << screenText << "\n----\n" << routerText;
    }
    AgentLogger::instance().setVerbose(wasVerbose);
}

// From the message's bytes to the answer: the header read as the
// connection reads it, then judged. The arguments announce two billion
// elements and hold two bytes no MessagePack value begins with: a call the
// router refuses is answered all the same (nothing reads them), one it
// would run, or one of another registration, is left to the library.
TEST_F(WampWorkerTest, ARefusedCallIsAnsweredFromItsHeaderWhateverItsArgumentsHold)
{
    worker->registerAsyncHandler(".served", [](vemra_wamp_invocation) {});
    const auto message = [](const std::string& procedure) {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        packer.pack_array(5);
        packer.pack(68);
        packer.pack(31);
        packer.pack(42);
        packer.pack_map(1);
        packer.pack(std::string("procedure"));
        packer.pack(procedure);
        std::string bytes(buffer.data(), buffer.size());
        bytes += std::string("\xdd\x7f\xff\xff\xff\xc1\xc1", 7);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string procedure;
        std::uint64_t registration;
        bool header;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"a procedure without handler", "node.1.nothing", 42, true, true},
        {"another node's procedure", "node.2.nothing", 42, true, true},
        {"a procedure with a handler", "node.1.served", 42, true, false},
        {"another registration", "node.1.nothing", 43, false, false},
        {"before the registration", "node.1.nothing", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::ScopedDistress distress;
        const std::string bytes = message(c.procedure);
        auto wire = std::make_shared<WireRecorder>();
        Corvanta::WAMP::WampCallHeader header;
        ASSERT_EQ(Corvanta::WAMP::readCallHeader(
                      bytes, c.registration,
                      [wire](const std::shared_ptr<autobahn::wamp_message>& m) { wire->add(*m); }, header),
                  c.header);
        if (!c.header)
            continue;
        EXPECT_EQ(header.argumentCount, 0x7fffffffu);
        EXPECT_EQ(worker->screenCall(header.invocation->uri(), "node.1", header), c.answered);
        if (!c.answered) {
            EXPECT_TRUE(wire->sent().empty());
            continue;
        }
        ASSERT_EQ(wire->sent().size(), 1u);
        EXPECT_EQ(wire->sent()[0], json::array({8, 68, 31, json::object(), "wamp.error.no_such_procedure"}));
        EXPECT_EQ(distress->captures().size(), 1u);
    }
}

TEST_F(WampWorkerTest, FetchWithANonTextArgumentFailsTheCall)
{
    worker->registerAsyncHandler(".fetch:A", [](vemra_wamp_invocation) {});
    Call call({{"procedure", "node.1.fetch"}}, json::array({"A", 5}));
    EXPECT_THROW(worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw), msgpack::type_error);
}

TEST_F(WampWorkerTest, CallsAreNotRunWithoutARegisteredConnection)
{
    Corvanta::Test::LogCapture log;
    std::atomic<int> ran{0};
    worker->registerAsyncHandler(".fetch:A", [&](vemra_wamp_invocation) { ++ran; });
    Call call({{"procedure", "node.1.fetch"}}, json::array({"A", "B"}));
    worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] { return log.contains("Wamp context disconnected. Invocation not processable: .fetch:A"); }, 5000));
    EXPECT_TRUE(log.contains("WAMP handler not defined = .fetch:B"));
    EXPECT_EQ(ran.load(), 0);
    // One of the keys had a handler: no error goes back, and the refused
    // execution answers nothing either.
    EXPECT_TRUE(call.wire->sent().empty());
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A configuration push costs at most one start per kind it names and one
// line for the kinds without a handler, whatever its arguments hold.
// One caller naming procedures that do not exist, call after call: each is
// answered, its line comes once per episode of that caller (another caller
// has its own), and the repeats are told in one line at the stop.
TEST_F(WampWorkerTest, ACallersUnknownProceduresWriteTheirLineOncePerEpisode)
{
    Corvanta::Test::ScopedDistress distress;
    Corvanta::Test::LogCapture log;
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        Call call(json{{"procedure", "node.1.nothing" + std::to_string(i)}, {"caller_authid", "backend.1"}});
        worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
        answered += call.wire->sent().size() == 1 && call.wire->sent()[0][4] == "wamp.error.no_such_procedure";
    }
    Call other(json{{"procedure", "node.1.nothing"}, {"caller_authid", "backend.2"}});
    worker->wampInvocationRouter(other.raw->uri(), "node.1", other.raw);
    EXPECT_EQ(answered, 1000);
    ASSERT_EQ(other.wire->sent().size(), 1u);
    EXPECT_EQ(distress->captures().size(), 1001u) << "each refusal is a capture; the monitor rates them";
    EXPECT_EQ(occurrences(log.text(), "WAMP handler not defined = .nothing0\n"), 1u) << log.text().substr(0, 2000);
    EXPECT_EQ(occurrences(log.text(), "WAMP handler not defined = "), 2u) << log.text().substr(0, 2000);
    worker->stop();
    EXPECT_EQ(occurrences(log.text(), "Not written again: 999 more \"WAMP handler not defined = \" lines of caller "
                                      "backend.1"),
              1u)
        << log.text().substr(log.text().size() > 2000 ? log.text().size() - 2000 : 0);
}

// A call whose procedure was past its bound when its outline was read
// (its details hold the excerpt) is refused by the screen even while payload
// dumps are on, under this node's prefix and outside it, with a bounded
// distress code.
TEST_F(WampWorkerTest, ACallOfAProcedurePastItsBoundIsNeverRouted)
{
    worker->registerAsyncHandler(".served", [](vemra_wamp_invocation) {});
    struct Row {
        const char* name;
        std::string procedure; // the excerpt the outline kept
        const char* code;      // the start of the distress code
    } rows[] = {
        {"this node's prefix", "node.1.served" + std::string(1011, 's') + "... [truncated]",
         "WAMP_ERROR_NO_SUCH_PROCEDURE/_SERVEDSSS"},
        {"another node's", "node.2.x" + std::string(1016, 'x') + "... [truncated]", "WAMP_ERROR_SHOULD_NOT_HAPPEN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Corvanta::WAMP::PayloadDump::setEnabled(true);
        Corvanta::Test::ScopedDistress distress;
        Call header(json{{"procedure", row.procedure}});
        Corvanta::WAMP::WampCallHeader outline;
        outline.invocation = header.raw;
        outline.procedureCut = 2000000;
        EXPECT_TRUE(worker->screenCall(row.procedure, "node.1", outline));
        Corvanta::WAMP::PayloadDump::setEnabled(false);
        ASSERT_EQ(header.wire->sent().size(), 1u);
        EXPECT_EQ(header.wire->sent()[0][4], "wamp.error.no_such_procedure");
        ASSERT_EQ(distress->captures().size(), 1u);
        EXPECT_EQ(distress->captures()[0].code.rfind(row.code, 0), 0u) << distress->captures()[0].code;
        EXPECT_LE(distress->captures()[0].code.size(), 29u + 128u);
    }
}

TEST_F(WampWorkerTest, APushStartsEachKindOnceAndLogsItsUnknownKindsOnce)
{
    const std::size_t bound = Corvanta::WAMP::kFetchKindBound;
    const auto repeated = [](const char* kind, int times) { return std::vector<std::string>(times, kind); };
    const auto distinct = [](const char* stem, std::size_t from, std::size_t to) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < to; ++i)
            out.push_back(stem + std::to_string(i));
        return out;
    };
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> kinds;
        std::size_t startsOfA;
        std::vector<std::string> lines; // each exactly once
        std::size_t unknownLines;       // lines naming kinds without handler
        bool pastBoundLine;
    };
    const std::vector<Case> cases = {
        {"a kind named 1,000 times starts once", repeated("A", 1000), 1, {}, 0, false},
        {"an unknown kind named 1,000 times is one line", join({{"A"}, repeated("B", 1000)}), 1,
         {"WAMP handler not defined = .fetch:B"}, 1, false},
        {"2,000 unknown kinds are one line with their number", join({distinct("u", 0, 2000), {"A"}}), 0,
         {"WAMP handler not defined = .fetch:u0 and 255 more kinds of this call",
          "WAMP call names 1745 more kinds than the 256 one call may name: they are not looked at"},
         1, true},
        {"unknown kinds and repeats within the bound", join({{"A"}, distinct("u", 0, 10), repeated("A", 50), distinct("u", 0, 10)}),
         1, {"WAMP handler not defined = .fetch:u0 and 9 more kinds of this call"}, 1, false},
        {"exactly the bound of distinct kinds", join({{"A"}, distinct("u", 1, bound)}), 1,
         {"WAMP handler not defined = .fetch:u1 and 254 more kinds of this call"}, 1, false},
        {"one past the bound", join({{"A"}, distinct("u", 1, bound + 1)}), 1,
         {"WAMP call names 1 more kinds than the 256 one call may name: they are not looked at"}, 1, true},
    };
    worker->registerAsyncHandler(".fetch:A", [](vemra_wamp_invocation) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        // A caller of its own for each case: a caller's repeated refusal is
        // one line per episode.
        Call call(json{{"procedure", "node.1.fetch"}, {"caller_authid", c.name}}, json(c.kinds));
        worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
        // Without a registered connection each start is one refusal line.
        const std::string started = "Wamp context disconnected. Invocation not processable: .fetch:A";
        if (c.startsOfA > 0) {
            ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return log.contains(started); }, 5000));
        }
        const std::string text = log.text();
        EXPECT_EQ(occurrences(text, started), c.startsOfA) << text.substr(0, 4000);
        for (const std::string& line : c.lines)
            EXPECT_EQ(occurrences(text, line), 1u) << line << "\n" << text.substr(0, 4000);
        EXPECT_EQ(occurrences(text, "WAMP handler not defined"), c.unknownLines) << text.substr(0, 4000);
        EXPECT_EQ(occurrences(text, "more kinds than the"), c.pastBoundLine ? 1u : 0u);
    }
}

TEST_F(WampWorkerTest, RoleChecksTrustOnlyTheDisclosedBackendRoles)
{
    struct Case {
        const char* name;
        json details;
        bool trusted;
        bool trustedOrMsp;
    };
    const std::vector<Case> cases = {
        {"absent", json::object(), false, false},
        {"empty", {{"caller_authrole", ""}}, false, false},
        {"backend", {{"caller_authrole", "backend"}}, true, true},
        {"Backend", {{"caller_authrole", "Backend"}}, false, false},
        {"msp_agent", {{"caller_authrole", "msp_agent"}}, false, true},
        {"agent", {{"caller_authrole", "agent"}}, false, false},
        {"not text", {{"caller_authrole", 1}}, false, false},
    };
    for (const auto& c : cases) {
        Call call(c.details);
        EXPECT_EQ(worker->isTrustedOrigin(call.answer()), c.trusted) << c.name;
        EXPECT_EQ(worker->isTrustedOriginOrMspAgent(call.answer()), c.trustedOrMsp) << c.name;
    }
}

TEST_F(WampWorkerTest, AccessCheckSendsTheCompletedRequestAndReadsAllow)
{
    auto authorizer = std::make_shared<FakeAuthorizer>();
    worker->setAccessAuthorizer(authorizer);

    Call call({{"procedure", "node.1.rmm.os.filesystem.rename"},
               {"caller", 77},
               {"caller_authid", "a.b.c.user42"},
               {"caller_authrole", "backend"}},
              nullptr, {{"authorization", "  token-1  "}, {"nodeEndpoint", " /home "}});
    EXPECT_TRUE(worker->checkInvocationAuthorization(
        call.answer(), {{"action", "RENAME"}, {"uri", "preset"}, {"resource", "given"}, {"caller", "x"}}));
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0], json({{"action", "RENAME"},
                                            {"uri", "preset"},
                                            {"resource", "given"},
                                            {"caller", "77"},
                                            {"caller_authid", "a.b.c.user42"},
                                            {"caller_authrole", "backend"},
                                            {"authorization", "token-1"}}));

    // The caller's endpoint names the resource only when the handler gave none.
    EXPECT_TRUE(worker->checkInvocationAuthorization(call.answer(), {{"action", "RENAME"}}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), "/home");

    // Defaults: action "call", uri from the procedure, blank texts left out.
    Call plain({{"procedure", "node.1.ping"}}, nullptr, {{"authorization", "   "}});
    EXPECT_TRUE(worker->checkInvocationAuthorization(plain.answer()));
    EXPECT_EQ(authorizer->requests.back(), json({{"action", "call"}, {"uri", "node.1.ping"}}));

    Call badCaller(json{{"procedure", "node.1.ping"}, {"caller", "seven"}});
    EXPECT_THROW(worker->checkInvocationAuthorization(badCaller.answer()), msgpack::type_error);
}

TEST_F(WampWorkerTest, AccessIsGrantedOnlyByAJsonTrue)
{
    auto authorizer = std::make_shared<FakeAuthorizer>();
    struct Case {
        const char* reply;
        bool succeed;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {R"({"allow": true})", true, true},  {R"({"allow": false})", true, false},
        {R"({"allow": "true"})", true, false}, {R"({"allow": 1})", true, false},
        {R"({"other": true})", true, false}, {"{}", true, false},
        {"", true, false},                   {"not json", true, false},
        {"[true]", true, false},             {R"({"allow": true})", false, false},
    };
    Call call(json{{"procedure", "node.1.ping"}});
    EXPECT_FALSE(worker->checkInvocationAuthorization(call.answer())) << "no authorizer";
    worker->setAccessAuthorizer(authorizer);
    for (const auto& c : cases) {
        authorizer->reply = c.reply;
        authorizer->succeed = c.succeed;
        EXPECT_EQ(worker->checkInvocationAuthorization(call.answer()), c.allowed) << c.reply << " " << c.succeed;
    }
}

TEST_F(WampWorkerTest, AppUserIdComesFromTheCallerAuthidFirst)
{
    struct Case {
        json details;
        json kwargs;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"caller_authid", "org.site.app.user-7"}}, nullptr, "user-7"},
        {{{"caller_authid", "org.site.app.user-7.extra"}}, nullptr, "user-7"},
        {{{"caller_authid", "a..b."}}, nullptr, ""},
        {{{"caller_authid", "a...d"}}, nullptr, "d"},
        {{{"caller_authid", "org.site.app"}}, {{"app_user_id", "u1"}}, ""},
        {json::object(), {{"app_user_id", "u1"}}, "u1"},
        {json::object(), nullptr, ""},
    };
    for (const auto& c : cases) {
        Call call(c.details, nullptr, c.kwargs);
        EXPECT_EQ(WampWorkerNG::callerAppUserId(call.answer()), c.expected) << c.details.dump();
    }
}

TEST_F(WampWorkerTest, ReconnectWaitsGrowInStepsOfThreeUpToSixteen)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    worker = std::make_unique<WampWorkerNG>(nullptr, nullptr, 0); // its watches run on the manual clock
    worker->setSessionStore(store);
    Corvanta::Test::LogCapture log;

    worker->processHeartbeat();
    EXPECT_TRUE(log.contains("WAMP context not alive, deleting context - detected Expiration!"));
    EXPECT_TRUE(log.contains("existing WAMP context deleted"));
    EXPECT_TRUE(log.contains("First wamp failure, reconnecting wamp immediately."));
    EXPECT_TRUE(clock->sleeps().empty());

    ASSERT_TRUE(beatUntil([&] { return clock->sleeps().size() >= 8; }));
    const auto sleeps = clock->sleeps();
    const int lower[] = {1, 4, 7, 10, 13, 16, 16, 16};
    for (int i = 0; i < 8; ++i) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(sleeps[i]).count();
        EXPECT_GE(s, lower[i]) << "wait " << i;
        EXPECT_LE(s, lower[i] + 3) << "wait " << i;
    }
    EXPECT_TRUE(log.contains("Setting failed to connect time:"));
    EXPECT_EQ(log.text().find("node-uid"), std::string::npos); // the secret never shows
    EXPECT_EQ(log.text().find("key@agent"), std::string::npos);
}

TEST_F(WampWorkerTest, MissingConnectionSettingsStillExpireAndRetry)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    worker = std::make_unique<WampWorkerNG>(nullptr, nullptr, 0);
    store->set(WampSessionInputs{});
    worker->setSessionStore(store);
    Corvanta::Test::LogCapture log;
    // No URL means no websocket and no handler that could report the failure.
    ASSERT_TRUE(beatUntil([&] { return clock->sleeps().size() >= 2; }, 5000)) << log.text();
    EXPECT_TRUE(log.contains("Error on load WAMP connection params"));
    EXPECT_TRUE(log.contains("connect failed"));
}

TEST_F(WampWorkerTest, ServerChangeAppliesOnlyACompleteAnswer)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    struct Case {
        const char* name;
        std::string body;
        bool force;
        bool applied;
    };
    const std::string same = std::string(R"({"connect": {"url": ")") + kDeadUrlA + R"(", "realm": "r2"}})";
    const std::string other = std::string(R"({"connect": {"url": ")") + kDeadUrlB + R"(", "realm": "r2"}})";
    const std::vector<Case> cases = {
        {"same url", same, false, false},
        {"same url forced", same, true, true},
        {"new url", other, false, true},
        {"no url", R"({"connect": {"realm": "r2"}})", true, false},
        {"no realm", std::string(R"({"connect": {"url": ")") + kDeadUrlB + R"("}})", true, false},
        {"no connect", R"({"server": {}})", true, false},
        {"empty answer", "", true, false},
    };
    for (const auto& c : cases) {
        store->set(WampSessionInputs{"node-uid", kDeadUrlA, "corvanta", "key@agent.127.0.0.1", "key"});
        worker = std::make_unique<WampWorkerNG>(nullptr, nullptr, 0);
        worker->setSessionStore(store);
        auto info = std::make_shared<FakeServerInfo>();
        info->body = c.body;
        worker->setServerInfoSource(info);
        Corvanta::Test::LogCapture log;
        int called = 0;
        worker->requestServerChange([&] { ++called; }, c.force);
        worker->processHeartbeat();
        EXPECT_TRUE(log.contains("change_server detected")) << c.name;
        EXPECT_EQ(called, c.applied ? 1 : 0) << c.name;
        const auto now = store->load();
        EXPECT_EQ(now.realm, c.applied ? "r2" : "corvanta") << c.name;
        if (!c.applied) {
            EXPECT_TRUE(log.contains("forceReinit")) << c.name << "\n" << log.text();
        }
        // The change is made once.
        called = 0;
        worker->processHeartbeat();
        EXPECT_EQ(called, 0) << c.name;
    }
}

TEST_F(WampWorkerTest, WithoutConnectionNothingIsPublished)
{
    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(worker->isConnected());
    worker->publish("live", json({{"cpu", 3}}));
    EXPECT_TRUE(log.contains("WAMP context was destroyed or expired... message to live skipped."));
    worker->publish(std::string("live"), std::vector<int>{1, 2});
    EXPECT_TRUE(log.contains("WAMP context was destroyed. Published data wasn't delivered."));
}

TEST_F(WampWorkerTest, ShutdownEndsWhenTheHeartbeatDropsTheConnection)
{
    worker->registerAsyncHandler(".ping", [](vemra_wamp_invocation i) { i->result(std::vector<std::string>{"OK"}); });
    worker->processHeartbeat();
    Corvanta::Test::LogCapture log;
    auto done = std::async(std::launch::async, [&] { WampWorkerNG::shutdown(*worker); });
    ASSERT_TRUE(beatUntil([&] { return !worker->isEnabled(); }, 5000));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(log.contains("Wamp worker processing agent shutdown request."));
    // Whole seconds: a loaded machine may round up to 1.
    EXPECT_TRUE(log.contains("Wampworker successfully shut down: Time took "));
    EXPECT_FALSE(log.contains("never processed"));

    // The registry is empty now: even ".ping" is unknown.
    Call call(json{{"procedure", "node.1.ping"}});
    worker->wampInvocationRouter(call.raw->uri(), "node.1", call.raw);
    ASSERT_EQ(call.wire->sent().size(), 1u);
    EXPECT_EQ(call.wire->sent()[0][4], "wamp.error.no_such_procedure");
}

TEST_F(WampWorkerTest, ShutdownGivesUpWhenTheHeartbeatNeverComes)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    Corvanta::Test::LogCapture log;
    WampWorkerNG::shutdown(*worker);
    EXPECT_TRUE(log.contains("Wampworker shutdown expired, never processed shutdown."));
    EXPECT_TRUE(log.contains("Wampworker successfully shut down: Time took 5 seconds."));
    // A worker created after the request starts disabled.
    WampWorkerNG late(nullptr, nullptr, 0);
    EXPECT_FALSE(late.isEnabled());
}

} // namespace
