// The WAMP worker against the development router: join, calls from the
// server's backend client (python3-autobahn), routing and its error paths,
// progress, caller roles, liveness, reconnection, registration errors, TLS
// trust, publishing, dumps and the shut-down handshake.

#include "logging/vr_log.h"

#include "agent-common/common_error.h"
#include "agent-common/worker_keys.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/network/net_settings.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "base/clock.h"
#include "devserver.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using Corvanta::Test::LogCapture;
using Corvanta::WAMP::InMemoryWampSessionStore;
using Corvanta::WAMP::WampSessionInputs;
using nlohmann::json;
using Manager = WorkerManager<QString, BaseWorker>;
using StrList = std::vector<std::string>;

// Real time, except that waits of a second or more (the reconnect back-off)
// pass at once; advance() moves time forward without waiting.
class FastClock : public Corvanta::Common::Clock {
public:
    SystemTime now() const override
    {
        return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_.load());
    }
    SteadyTime steadyNow() const override
    {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
    }
    void sleepFor(Millis duration) override
    {
        if (duration < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(duration);
            return;
        }
        longSleeps_++;
        advance(duration);
    }
    void advance(Millis duration)
    {
        offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    }
    int longSleeps() const { return longSleeps_.load(); }

private:
    std::atomic<long long> offset_{0};
    std::atomic<int> longSleeps_{0};
};

// The development server of the integration tests, spoken to in nlohmann JSON.
class Router {
public:
    Router() : server_(Corvanta::Test::DevServer::instance()) {}
    bool running() const { return server_.running(); }
    std::string wampUrl() const { return server_.info().value("wamp_url").toString().toStdString(); }
    std::string realm() const { return server_.info().value("realm").toString().toStdString(); }
    std::string caFile() const { return server_.caFile().toStdString(); }
    int httpsPort() const { return server_.httpsPort(); }

    json control(const std::string& method, const std::string& path, const json& body = json::object()) const
    {
        const QJsonObject request =
            QJsonDocument::fromJson(QByteArray::fromStdString(body.dump())).object();
        const QJsonValue answer =
            server_.control(QString::fromStdString(method), QString::fromStdString(path), request);
        const QJsonDocument doc = answer.isObject() ? QJsonDocument(answer.toObject()) : QJsonDocument(answer.toArray());
        return json::parse(doc.toJson(QJsonDocument::Compact).toStdString());
    }
    json call(const json& request) const { return control("POST", "/control/call", request); }
    json createNode() const
    {
        const QJsonObject node = server_.createNode();
        return json::parse(QJsonDocument(node).toJson(QJsonDocument::Compact).toStdString());
    }

private:
    Corvanta::Test::DevServer& server_;
};

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

class WampIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture start; // the log file exists before anything logs
        server = new Router();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server->running()) << "the development server did not start";
        WampWorkerNG::clearShutdownRequest();
        server->control("POST", "/control/router", {{"reset", true}});
        node = server->createNode();
        nodeId = node["nodeId"].get<int>();
        authId = node["wampAuthId"].get<std::string>();
        store = std::make_shared<InMemoryWampSessionStore>(WampSessionInputs{
            node["nodeUid"].get<std::string>(), server->wampUrl(), server->realm(),
            node["sessionKey"].get<std::string>() + "@agent.127.0.0.1", node["sessionKey"].get<std::string>()});
        timing.connection.aliveTimeoutSec = 180;
        timing.connection.pongWaitMs = 500;
        options.caBundle = server->caFile();
        manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>(), managerTiming());
        worker = manager->add<WampWorkerNG>(QString(Corvanta::Common::WORKER_WAMPNG), manager, nullptr, 20);
        worker->setSessionStore(store);
        worker->setExitApplication([this](int code) { exitCodes.push_back(code); });
    }

    void TearDown() override
    {
        stopWorker();
        server->control("POST", "/control/router", {{"reset", true}, {"close", true}});
        WampWorkerNG::setPayloadDumps(false);
        WampWorkerNG::setPayloadDumpFolder("");
        AgentLogger::instance().setVerbose(false);
        WampWorkerNG::clearShutdownRequest();
    }

    static Manager::Timing managerTiming()
    {
        Manager::Timing t;
        t.pollMs = 5;
        t.tries = 400;
        t.stopWaitMs = 5000;
        return t;
    }

    // Starts the worker the way the daemon does; handlers are registered before.
    void startWorker()
    {
        worker->setTiming(timing);
        worker->setConnectionOptions(options);
        manager->initAll();
        ASSERT_TRUE(manager->startAll());
        ASSERT_TRUE(manager->waitAllRunning());
        ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    }

    void stopWorker()
    {
        if (!manager)
            return;
        manager->stopAll();
        manager->releaseWorkers();
        worker.reset();
        manager.reset();
    }

    json routerView() const { return server->control("GET", "/control/router"); }

    int registrations() const
    {
        int n = 0;
        const json view = routerView();
        for (const auto& r : view["registrations"])
            if (r["procedure"] == authId + "." && r["match"] == "prefix")
                ++n;
        return n;
    }
    bool waitRegistered(int timeoutMs = 10000) const
    {
        return waitFor([&] { return registrations() == 1; }, timeoutMs);
    }
    std::vector<json> agentSessions() const
    {
        std::vector<json> ids;
        const json view = routerView();
        for (const auto& s : view["sessions"])
            if (s["nodeId"] == nodeId)
                ids.push_back(s["session"]);
        return ids;
    }
    int sessionsOfNode() const { return static_cast<int>(agentSessions().size()); }

    json call(const std::string& procedure, const json& args = json::array(), const json& extra = json::object()) const
    {
        json request = {{"node", nodeId}, {"procedure", procedure}, {"args", args}, {"timeout", 10}};
        request.update(extra);
        return server->call(request);
    }

    static Router* server;
    Corvanta::Test::ScopedCoreApplication app;
    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
    json node;
    int nodeId = 0;
    std::string authId;
    std::shared_ptr<InMemoryWampSessionStore> store;
    Corvanta::WAMP::WampWorkerTiming timing;
    Corvanta::WAMP::WampConnectionOptions options;
    std::shared_ptr<Manager> manager;
    std::shared_ptr<WampWorkerNG> worker;
    std::vector<int> exitCodes;
};

Router* WampIntegration::server = nullptr;

TEST_F(WampIntegration, JoinsWithTheNodeKeyAndAnswersInEveryExecutionMode)
{
    LogCapture log;
    auto threads = std::make_shared<std::vector<std::thread::id>>(3);
    worker->registerAsyncHandler(".ping", [threads](vemra_wamp_invocation i) {
        (*threads)[0] = std::this_thread::get_id();
        i->result(StrList{"OK"});
    });
    worker->registerWorkerHandler(".status", worker.get(), [threads](vemra_wamp_invocation i) {
        (*threads)[1] = std::this_thread::get_id();
        i->result(StrList{"OK"}, std::map<std::string, std::string>{{"state", "running"}});
    });
    worker->registerQtAsyncHandler(".get_idle_time", [threads](vemra_wamp_invocation i) {
        (*threads)[2] = std::this_thread::get_id();
        i->result(std::vector<int>{42});
    });
    startWorker();
    ASSERT_TRUE(waitRegistered()) << log.text();
    EXPECT_TRUE(log.contains("First wamp failure, reconnecting wamp immediately."));
    EXPECT_TRUE(log.contains("WAMP Router assigned authid"));

    EXPECT_EQ(call(".ping")["result"]["args"], json({"OK"}));
    const json status = call(".status");
    EXPECT_EQ(status["result"]["args"], json({"OK"}));
    EXPECT_EQ(status["result"]["kwargs"], json({{"state", "running"}}));
    EXPECT_EQ(call(".get_idle_time")["result"]["args"], json({42}));
    EXPECT_NE((*threads)[0], (*threads)[1]);
    EXPECT_NE((*threads)[1], (*threads)[2]);

    // Neither the node key nor the session key shows in the log.
    const std::string text = log.text();
    EXPECT_EQ(text.find(node["nodeUid"].get<std::string>()), std::string::npos);
    EXPECT_EQ(text.find(node["sessionKey"].get<std::string>()), std::string::npos);
}

TEST_F(WampIntegration, AWrongKeyIsRefused)
{
    LogCapture log;
    auto in = store->load();
    in.nodeUid = "not-" + in.nodeUid;
    store->set(in);
    startWorker();
    ASSERT_TRUE(waitFor([&] { return log.contains("WAMP failed to join realm: wamp.error.not_authorized"); }))
        << log.text();
    EXPECT_TRUE(waitFor([&] { return log.contains("Connection Expired due to wamp handler being closed."); }));
    EXPECT_EQ(registrations(), 0);
}

TEST_F(WampIntegration, FetchFansOutToEveryHandlerOfEveryKind)
{
    LogCapture log;
    auto counts = std::make_shared<std::array<std::atomic<int>, 3>>();
    worker->registerAsyncHandler(".fetch:ALL_CONFIG", [counts](vemra_wamp_invocation i) {
        ++(*counts)[0];
        i->result(StrList{"OK"});
    });
    worker->registerWorkerHandler(".fetch:ALL_CONFIG", worker.get(), [counts](vemra_wamp_invocation i) {
        ++(*counts)[1];
        i->result(StrList{"OK"});
    });
    worker->registerQtAsyncHandler(".fetch:TRAYICON_CONFIG", [counts](vemra_wamp_invocation i) {
        ++(*counts)[2];
        i->result(StrList{"OK"});
    });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    const json out = call(".fetch", {"ALL_CONFIG", "TRAYICON_CONFIG"});
    EXPECT_EQ(out["result"]["args"], json({"OK"})) << out.dump();
    ASSERT_TRUE(waitFor([&] { return (*counts)[0] + (*counts)[1] + (*counts)[2] == 3; }, 5000));
    EXPECT_EQ((*counts)[0], 1);
    EXPECT_EQ((*counts)[1], 1);
    EXPECT_EQ((*counts)[2], 1);

    // A kind nobody registered is only a warning when another kind is served.
    const json partly = call(".fetch", {"TRAYICON_CONFIG", "NOPE"});
    EXPECT_TRUE(partly["error"].is_null()) << partly.dump();
    EXPECT_TRUE(waitFor([&] { return log.contains("WAMP handler not defined = .fetch:NOPE"); }));
}

TEST_F(WampIntegration, EveryErrorPathReachesTheCaller)
{
    Corvanta::Test::ScopedDistress distress;
    worker->registerAsyncHandler(".boom", [](vemra_wamp_invocation) { throw std::runtime_error("disk on fire"); });
    worker->registerAsyncHandler(".silent", [](vemra_wamp_invocation) {});
    worker->registerAsyncHandler(".coded",
                                 [](vemra_wamp_invocation) { throw Corvanta::Common::Error("E_CODE", "bad thing"); });
    worker->registerAsyncHandler(".weird", [](vemra_wamp_invocation) { throw 7; });
    worker->registerAsyncHandler(".late", [](vemra_wamp_invocation i) {
        i->result(StrList{"OK"});
        throw std::runtime_error("after the answer");
    });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    struct Case {
        const char* procedure;
        json args;
        const char* error; // null: a result
        json expected;     // error kwargs, or result args
    };
    const std::vector<Case> cases = {
        {".nothing", json::array(), "wamp.error.no_such_procedure", json::object()},
        {".fetch", json::array(), "wamp.error.no_such_procedure", json::object()},
        {".boom", json::array(), "wamp.error.runtime_error", {{"what", "disk on fire"}}},
        {".silent", json::array(), "wamp.error.procedure_not_handled", json::object()},
        {".weird", json::array(), "wamp.error.runtime_error.unknown", json::object()},
        {".fetch", {5}, "wamp.error.runtime_error", {{"what", "std::bad_cast"}}},
        {".coded", json::array(), nullptr, {"ERROR"}},
        {".late", json::array(), nullptr, {"OK"}},
    };
    for (const auto& c : cases) {
        const json out = call(c.procedure, c.args);
        if (c.error) {
            ASSERT_TRUE(out["error"].is_object()) << c.procedure << " " << out.dump();
            EXPECT_EQ(out["error"]["error"], c.error) << c.procedure;
            EXPECT_EQ(out["error"]["kwargs"], c.expected) << c.procedure;
        } else {
            EXPECT_TRUE(out["error"].is_null()) << c.procedure << " " << out.dump();
            EXPECT_EQ(out["result"]["args"], c.expected) << c.procedure;
        }
    }
    EXPECT_EQ(call(".coded")["result"]["kwargs"], json({{"error", "E_CODE"}, {"errorMessage", "bad thing"}}));

    const auto codes = distress->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), "WAMP_ERROR_NO_SUCH_PROCEDURE/_NOTHING"), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), "WAMP_ERROR_NO_SUCH_PROCEDURE/_SILENT"), codes.end());
}

TEST_F(WampIntegration, ProgressResultsReachCallersThatAskForThem)
{
    worker->registerAsyncHandler(".copy", [](vemra_wamp_invocation i) {
        for (const char* stage : {"start", "copy", "done"})
            i->progress(StrList{"OK"}, std::map<std::string, std::string>{{"op_id", "17"}, {"op_stage", stage}});
        i->result(StrList{"OK"});
    });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    const json listening = call(".copy", json::array(), {{"receive_progress", true}});
    ASSERT_EQ(listening["progress"].size(), 3u) << listening.dump();
    EXPECT_EQ(listening["progress"][1]["kwargs"], json({{"op_id", "17"}, {"op_stage", "copy"}}));
    EXPECT_EQ(listening["result"]["args"], json({"OK"}));

    const json quiet = call(".copy", json::array(), {{"receive_progress", false}});
    EXPECT_TRUE(quiet["progress"].empty());
    EXPECT_EQ(quiet["result"]["args"], json({"OK"}));
}

TEST_F(WampIntegration, TwoHandlersRacingGiveEachCallExactlyOneResult)
{
    for (const char* name : {"A", "B"})
        worker->registerAsyncHandler(".race", [name](vemra_wamp_invocation i) { i->result(StrList{name}); });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    LogCapture log;
    constexpr int kCalls = 1000;
    constexpr int kClients = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int n = 0; n < kCalls / kClients; ++n) {
                const json out = call(".race");
                const json args = out["result"].is_object() ? out["result"]["args"] : json();
                if (out["error"].is_null() && (args == json({"A"}) || args == json({"B"})))
                    ++good;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), kCalls);
    // Every call had one answer discarded: the loser's.
    ASSERT_TRUE(waitFor(
        [&] { return countOf(log.text(), "Discarding RPC invocation, sent result already or error occurs...") >= kCalls; },
        5000));
    EXPECT_EQ(countOf(log.text(), "Discarding RPC invocation, sent result already or error occurs..."), kCalls);
    EXPECT_EQ(countOf(log.text(), "procedure_not_handled"), 0);
}

TEST_F(WampIntegration, RolesDisclosedByTheRouterDecideTrust)
{
    worker->registerAsyncHandler(".who", [w = worker.get()](vemra_wamp_invocation i) {
        i->result(std::vector<bool>{w->isTrustedOrigin(i), w->isTrustedOriginOrMspAgent(i)});
    });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    struct Case {
        const char* name;
        json extra;
        bool disclose;
        json expected;
    };
    const std::vector<Case> cases = {
        {"backend", {{"role", "backend"}}, true, {true, true}},
        {"Backend", {{"role", "Backend"}}, true, {false, false}},
        {"msp_agent", {{"role", "msp_agent"}}, true, {false, true}},
        {"empty", {{"role", ""}}, true, {false, false}},
        {"absent", {{"role", "backend"}}, false, {false, false}},
    };
    for (const auto& c : cases) {
        server->control("POST", "/control/router", {{"disclose_caller", c.disclose}});
        const json out = call(".who", json::array(), c.extra);
        EXPECT_EQ(out["result"]["args"], c.expected) << c.name << " " << out.dump();
    }

    // The remote debug switch obeys the same rule.
    server->control("POST", "/control/router", {{"disclose_caller", true}});
    EXPECT_EQ(call(".enable_debug", json::array(), {{"role", "msp_agent"}})["result"]["args"],
              json({"ERROR", "not_authorized"}));
    EXPECT_FALSE(AgentLogger::isVerbose());
    EXPECT_EQ(call(".enable_debug")["result"]["args"], json({"OK"}));
    EXPECT_TRUE(AgentLogger::isVerbose());
}

TEST_F(WampIntegration, ReconnectsWhenTheRouterDropsTheConnection)
{
    worker->registerAsyncHandler(".ping", [](vemra_wamp_invocation i) { i->result(StrList{"OK"}); });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    for (const char* how : {"close", "abort"}) {
        LogCapture log;
        const int sleepsBefore = clock->longSleeps();
        server->control("POST", "/control/router", {{how, true}, {"node", nodeId}});
        ASSERT_TRUE(waitFor([&] { return log.contains("Reinitialize wamp context"); })) << how << log.text();
        ASSERT_TRUE(waitRegistered()) << how << log.text();
        EXPECT_EQ(call(".ping")["result"]["args"], json({"OK"})) << how;
        // Not the first failure: the reconnect waited (instantly, on the fast clock).
        EXPECT_GT(clock->longSleeps(), sleepsBefore) << how;
        EXPECT_TRUE(log.contains("Waiting ")) << how;
    }
    EXPECT_GT(worker->reconnectDelay(), 0);

    // Five healthy minutes end the failure series.
    LogCapture log;
    clock->advance(std::chrono::seconds(301));
    ASSERT_TRUE(waitFor([&] { return log.contains("Wamp reconnected successfully, last disconnect"); })) << log.text();
    EXPECT_EQ(worker->reconnectDelay(), 0);
    EXPECT_EQ(call(".ping")["result"]["args"], json({"OK"}));
}

TEST_F(WampIntegration, TeardownWaitsForRunningCallsUpToItsLimit)
{
    timing.connection.teardownWaitSec = 1;
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    worker->registerAsyncHandler(".quick", [](vemra_wamp_invocation i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        i->result(StrList{"OK"});
    });
    worker->registerAsyncHandler(".stuck", [open](vemra_wamp_invocation i) {
        open.wait_for(std::chrono::seconds(10));
        i->result(StrList{"OK"});
    });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    // A call that finishes soon: the teardown waits for it, and its end is
    // counted although the teardown is running.
    LogCapture log;
    auto quick = std::async(std::launch::async, [&] { return call(".quick"); });
    ASSERT_TRUE(waitFor([&] { return log.contains("Invocation added : .quick"); }));
    server->control("POST", "/control/router", {{"close", true}, {"node", nodeId}});
    ASSERT_TRUE(waitFor([&] { return log.contains("Wamp disconnect complete."); }, 5000)) << log.text();
    EXPECT_TRUE(log.contains("Waiting for invocations to complete: 1"));
    EXPECT_TRUE(log.contains("Active Invocations 0"));
    quick.get();
    ASSERT_TRUE(waitRegistered());

    // A call that does not finish: the teardown gives up at its limit.
    log.reset();
    auto stuck = std::async(std::launch::async, [&] { return call(".stuck"); });
    ASSERT_TRUE(waitFor([&] { return log.contains("Invocation added : .stuck"); }));
    server->control("POST", "/control/router", {{"close", true}, {"node", nodeId}});
    ASSERT_TRUE(waitFor([&] { return log.contains("Wamp disconnect complete."); }, 5000)) << log.text();
    EXPECT_TRUE(log.contains("Active Invocations 1"));
    gate->set_value();
    stuck.get();
}

TEST_F(WampIntegration, LivenessPingsKeepAnAnsweringRouterAndDropASilentOne)
{
    timing.connection.aliveTimeoutSec = 1;
    timing.connection.pongWaitMs = 300;
    worker->registerAsyncHandler(".ping", [](vemra_wamp_invocation i) { i->result(StrList{"OK"}); });
    startWorker();
    ASSERT_TRUE(waitRegistered());

    // The router stops pinging but answers the agent's pings.
    LogCapture log;
    server->control("POST", "/control/router", {{"send_pings", false}});
    ASSERT_TRUE(waitFor([&] { return countOf(log.text(), "WAMPRTR PONG HANDLER") >= 2; }, 5000)) << log.text();
    EXPECT_FALSE(log.contains("Connection Expired"));
    EXPECT_EQ(call(".ping")["result"]["args"], json({"OK"}));

    // Now it answers nothing either: the connection expires and is rebuilt.
    log.reset();
    server->control("POST", "/control/router", {{"answer_pings", false}});
    ASSERT_TRUE(waitFor([&] { return log.contains("WAMP will reconnect. Connection Expired... Last ping:"); }, 5000))
        << log.text();
    EXPECT_TRUE(waitFor([&] { return log.contains("Create WAMP context"); }, 5000));
}

TEST_F(WampIntegration, AWelcomeWithoutAuthidExpiresTheConnection)
{
    LogCapture log;
    server->control("POST", "/control/router", {{"welcome_without_authid", true}});
    startWorker();
    ASSERT_TRUE(
        waitFor([&] { return log.contains("WAMP Error: Realm welcome message must contain authid in details"); }))
        << log.text();
    ASSERT_TRUE(waitFor([&] { return log.contains("WAMP will reconnect. Failed to connect."); }));
    EXPECT_EQ(registrations(), 0);

    server->control("POST", "/control/router", {{"welcome_without_authid", false}});
    EXPECT_TRUE(waitRegistered());
}

TEST_F(WampIntegration, RegistrationErrorsRaiseTheirDistressCodes)
{
    Corvanta::Test::ScopedDistress distress;
    LogCapture log;
    server->control("POST", "/control/router",
                    {{"register_error", "wamp.error.procedure_already_exists"}, {"register_error_times", 1}});
    startWorker();
    ASSERT_TRUE(waitRegistered()) << log.text(); // the second attempt goes through
    ASSERT_FALSE(distress->captures().empty());
    EXPECT_EQ(distress->captures()[0].code, "WAMP_PROCEDURE_EXISTS");
    EXPECT_EQ(distress->captures()[0].level, VR_DISTRESS_FATAL);

    // A bad authid is tolerated three times; the fourth ends the agent.
    server->control("POST", "/control/router",
                    {{"register_error", "com.vemramsp.no_such_user"}, {"register_error_times", -1}, {"close", true}});
    ASSERT_TRUE(waitFor([&] { return !exitCodes.empty(); })) << log.text();
    EXPECT_EQ(exitCodes[0], 1);
    int badAuth = 0;
    std::string lastMessage;
    for (const auto& c : distress->captures()) {
        if (c.code == "WAMP_BAD_AUTH_ID") {
            ++badAuth;
            lastMessage = c.message;
        }
    }
    EXPECT_GE(badAuth, 4);
    EXPECT_NE(lastMessage.find("maximum allowed connection attempts"), std::string::npos);
}

TEST_F(WampIntegration, OnlyTheRightCertificateAuthorityIsTrusted)
{
    Corvanta::Test::TempDir otherCa;
    const std::string script = std::string("import sys; sys.path.insert(0, '") + CORVANTA_SOURCE_DIR +
                               "/tools/devserver'); from devserver import ca; ca.ensure_certificates(sys.argv[1])";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\" " + otherCa.path()).c_str()), 0);

    struct Case {
        std::string bundle;
        const char* certsLoaded;
    };
    for (const Case& c : {Case{otherCa.path() + "/ca.pem", "Certs loaded from bundle: true"},
                          Case{otherCa.path() + "/missing.pem", "Certs loaded from bundle: false"}}) {
        Corvanta::Test::ScopedDistress distress;
        LogCapture log;
        options.caBundle = c.bundle;
        startWorker();
        ASSERT_TRUE(waitFor([&] { return !distress->captures().empty(); })) << log.text();
        EXPECT_EQ(distress->captures()[0].code, "WAMP_FAIL_HANDLER");
        EXPECT_TRUE(waitFor([&] { return log.contains(c.certsLoaded); })) << log.text();
        EXPECT_EQ(registrations(), 0);
        stopWorker();
        manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>(), managerTiming());
        worker = manager->add<WampWorkerNG>(QString(Corvanta::Common::WORKER_WAMPNG), manager, nullptr, 20);
        worker->setSessionStore(store);
    }
}

TEST_F(WampIntegration, PublishesUnderTheAgentsPrefix)
{
    startWorker();
    ASSERT_TRUE(waitRegistered());
    worker->publish("live", json({{"cpu", 3}}));
    worker->publish(std::string("live.proc"), std::vector<int>{1, 2});
    json events;
    ASSERT_TRUE(waitFor([&] {
        events = server->control("GET", "/control/events")["events"];
        return events.size() >= 2;
    }));
    EXPECT_EQ(events[0]["topic"], authId + ".live");
    EXPECT_EQ(events[0]["args"], json::array({{{"cpu", 3}}}));
    EXPECT_EQ(events[1]["topic"], authId + ".live.proc");
    EXPECT_EQ(events[1]["args"], json::array({{1, 2}}));
}

TEST_F(WampIntegration, DumpsRecordAnsweredAndRefusedCalls)
{
    Corvanta::Test::TempDir logs;
    WampWorkerNG::setPayloadDumpFolder(logs.path());
    WampWorkerNG::setPayloadDumps(true);
    worker->registerAsyncHandler(".ping", [](vemra_wamp_invocation i) { i->result(StrList{"OK"}); });
    startWorker();
    ASSERT_TRUE(waitRegistered());
    call(".ping");
    call(".nothing");

    std::string ping, nothing;
    ASSERT_TRUE(waitFor([&] {
        if (DIR* d = ::opendir((logs.path() + "/payloads").c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 15 && n.compare(n.size() - 15, 15, "WAMP._ping.json") == 0)
                    ping = n;
                if (n.find("ERR.WAMP._nothing.json") != std::string::npos)
                    nothing = n;
            }
            ::closedir(d);
        }
        return !ping.empty() && !nothing.empty();
    }));
    const json pingDoc = json::parse(Corvanta::Test::readFile(logs.path() + "/payloads/" + ping));
    EXPECT_EQ(pingDoc["invocation"]["sendable"], false);
    EXPECT_FALSE(pingDoc.contains("errorMessage"));
    const json refused = json::parse(Corvanta::Test::readFile(logs.path() + "/payloads/" + nothing));
    EXPECT_EQ(refused["invocation"]["sendable"], true);
    // The router's authid for this node, as the server knows it.
    EXPECT_EQ(refused["errorMessage"], "The wamp handler was not found: " + authId + ".nothing vs " + authId +
                                           " (Return: wamp.error.no_such_procedure)");
}

TEST_F(WampIntegration, AccessChecksAndServerChangesGoThroughTheHttpWorker)
{
    using Corvanta::Common::Net::NetStore;
    auto settings = std::make_shared<Corvanta::Common::Net::InMemoryNetSettings>();
    Corvanta::Common::Net::ScopedNetSettings scopedSettings{settings};
    settings->setValue(NetStore::Server, "Host", "https://127.0.0.1");
    settings->setValue(NetStore::Server, "Port", QString::number(server->httpsPort()));
    settings->setValue(NetStore::Server, "DivisionUID", QString::fromStdString(node["divisionUid"].get<std::string>()));
    settings->setValue(NetStore::Agent, "NodeId", QString::number(nodeId));
    settings->setValue(NetStore::Server, "ExtraCaFile", QString::fromStdString(server->caFile()));
    auto net = manager->add<NetWorkerNG>(QString(Corvanta::Common::WORKER_NETNG), manager);
    net->setHeartBeatInterval(20);
    net->setSessionKey(QString::fromStdString(node["sessionKey"].get<std::string>()));
    manager->setStopLast(QString(Corvanta::Common::WORKER_NETNG));

    server->control("POST", "/control/authorize",
                    {{"default", true}, {"rules", {{{"match", {{"action", "RENAME"}}}, {"allow", false}}}}});
    for (const char* action : {"RENAME", "LIST"}) {
        const std::string key = std::string(".rmm.os.filesystem.") + action;
        worker->registerAsyncHandler(key.c_str(), [w = worker.get(), action](vemra_wamp_invocation i) {
            if (w->checkInvocationAuthorization(i, {{"action", action}}))
                i->result(StrList{"OK"});
            else
                i->result(StrList{"ERROR", "not_authorized"});
        });
    }
    startWorker();
    ASSERT_TRUE(waitRegistered());

    EXPECT_EQ(call(".rmm.os.filesystem.RENAME")["result"]["args"], json({"ERROR", "not_authorized"}));
    EXPECT_EQ(call(".rmm.os.filesystem.LIST")["result"]["args"], json({"OK"}));
    const json asked = server->control("GET", "/control/requests?path=/ws/agent/access/authorize")["requests"];
    ASSERT_EQ(asked.size(), 2u);
    const json body = asked[1]["json"];
    EXPECT_EQ(body["action"], "LIST");
    EXPECT_EQ(body["uri"], authId + ".rmm.os.filesystem.LIST");
    EXPECT_EQ(body["caller_authid"], "backend");
    EXPECT_EQ(body["caller_authrole"], "backend");
    EXPECT_TRUE(body["caller"].is_string());

    // The server tells where the router is; a forced change reconnects there.
    LogCapture log;
    const auto firstSession = agentSessions();
    std::promise<void> changed;
    worker->requestServerChange([&changed] { changed.set_value(); }, true);
    ASSERT_EQ(changed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << log.text();
    EXPECT_TRUE(waitFor([&] { return agentSessions().size() == 1 && agentSessions() != firstSession; }));
    EXPECT_EQ(store->load().url, server->wampUrl());
    stopWorker(); // before the settings go
}

TEST_F(WampIntegration, ShutdownLeavesTheRealmWithinItsLimit)
{
    startWorker();
    ASSERT_TRUE(waitRegistered());
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    WampWorkerNG::shutdown(*worker);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(worker->isEnabled());
    EXPECT_TRUE(log.contains("Wamp disconnect begin."));
    EXPECT_TRUE(log.contains("Wampworker successfully shut down: Time took 0 seconds."));
    EXPECT_TRUE(waitFor([&] { return sessionsOfNode() == 0; }, 3000));
    EXPECT_EQ(registrations(), 0);
}

} // namespace
