// The software patch worker in the test's thread (never started), with a
// recording HTTP worker whose answers the test releases, a captured handler
// registrar and a recording platform part.

#include "qt-svclib/workers/thirdpartypatch/third_party_patch_worker.h"

#include "../wamp/fake_invocation.h"
#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace Corvanta::Test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HeldNet : public INetWorker {
public:
    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        int retries = -100;
        qint64 timestamp = -2;
        NetJobCallback callback;
        QPointer<QObject> receiver;
    };
    std::vector<Request> requests;

    int Iservice(const Common::Monitoring::Tracer&, HttpMethod method, QObject* receiver, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64 timestamp,
                 NetStopCallback) override
    {
        QNetworkRequest request;
        if (setup)
            setup(request);
        requests.push_back({method, path, payload, request.attribute(NetRequestAttribute::Retries).toInt(), timestamp,
                            std::move(callback), receiver});
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return true; }

    // Answers request `index` (0-based) as the HTTP worker would.
    void answer(std::size_t index, bool success, const QByteArray& body)
    {
        const Request& r = requests.at(index);
        auto job = std::make_shared<NetJob>(static_cast<int>(index + 1), r.method, r.receiver, r.payload, QDateTime(),
                                            false);
        job->success = success;
        job->httpCode = success ? 200 : 500;
        job->response = body;
        r.callback(job);
    }
};

class RecordingPlatform : public ThirdPartyPatchWorkerPrivate {
public:
    explicit RecordingPlatform(std::vector<std::string>* calls) : ThirdPartyPatchWorkerPrivate({}, nullptr), calls_(calls) {}
    bool isOsSupported() override { return osSupported; }
    bool isEnvironmentReady() override { return ready; }
    void getJobsIfIdle() override { calls_->push_back("getJobsIfIdle"); }
    void processAdHocJobs() override { calls_->push_back("processAdHocJobs"); }
    void checkScheduledApply() override { calls_->push_back("checkScheduledApply"); }
    void checkScheduledScan() override { calls_->push_back("checkScheduledScan"); }
    bool osSupported = true;
    bool ready = true;

private:
    std::vector<std::string>* calls_;
};

const QByteArray EnabledPolicy = R"({"general": {"enabled": true}, "applyImmediately": {"enabled": true}})";

class ThirdPartyPatchWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        verbose_ = AgentLogger::instance().verbose();
        AgentLogger::instance().setVerbose(true);
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        net = std::make_shared<HeldNet>();
        worker = std::make_unique<ThirdPartyPatchWorker>(manager, nullptr, nullptr);
        worker->setNetWorker(net);
        worker->setDataDirectory(QString::fromStdString(root.dataDir()));
        worker->setHandlerRegistrar([this](const char* key, QObject* owner, ThirdPartyPatchWorker::Handler h) {
            EXPECT_EQ(owner, worker.get());
            handlers[key] = std::move(h);
            order.push_back(key);
        });
    }
    void TearDown() override
    {
        worker.reset();
        manager->releaseWorkers();
        AgentLogger::instance().setVerbose(verbose_);
    }

    // Fetches and answers the policy.
    void applyPolicy(bool success, const QByteArray& body)
    {
        worker->UpdatePatchManagementConfig();
        net->answer(net->requests.size() - 1, success, body);
    }
    QByteArray savedPolicy() const
    {
        QFile f(worker->savedPolicyPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Calls a registered handler as the WAMP worker would; returns what went on the wire.
    std::vector<nlohmann::json> call(const std::string& key)
    {
        auto wire = std::make_shared<WireRecorder>();
        auto raw = makeInvocation(nlohmann::json::object(), nlohmann::json::array(), nullptr, wire);
        handlers.at(key)(std::make_shared<WAMP::Invocation>(raw));
        return wire->sent();
    }

    LogCapture logReady; // opens the test log before the debug switch is set
    ScopedCoreApplication app;
    ScopedRoot root;
    bool verbose_ = false;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<HeldNet> net;
    std::unique_ptr<ThirdPartyPatchWorker> worker;
    std::map<std::string, ThirdPartyPatchWorker::Handler> handlers;
    std::vector<std::string> order;
};

TEST_F(ThirdPartyPatchWorkerTest, BeforeAnyPolicyATickOnlyReportsTheDisabledModule)
{
    std::vector<std::string> calls;
    worker->setPlatformPart(std::make_unique<RecordingPlatform>(&calls));
    LogCapture log;
    worker->tick();
    worker->tick();
    const std::string text = log.text();
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 4) << text;
    EXPECT_THAT(text, HasSubstr("3PP TIMER is called "));
    EXPECT_THAT(text, HasSubstr("3PP Management Is Not Enabled."));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(net->requests.empty());
}

TEST_F(ThirdPartyPatchWorkerTest, HandlersAnswerOkAtOnceAndFetchThePolicy)
{
    worker->registerHandlers();
    ASSERT_EQ(order, (std::vector<std::string>{".fetch:ALL_CONFIG", ".fetch:SOFTWAREPATCHMANAGEMENT_CONFIG",
                                               ".fetch:SOFTWARE_PATCH_MANAGEMENT_JOB"}));
    for (const std::string key : {".fetch:ALL_CONFIG", ".fetch:SOFTWAREPATCHMANAGEMENT_CONFIG"}) {
        SCOPED_TRACE(key);
        const std::size_t before = net->requests.size();
        const auto sent = call(key);
        // Answered while the policy request is still open.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0], 70); // YIELD
        EXPECT_EQ(sent[0][3], nlohmann::json::array({"OK"}));
        ASSERT_EQ(net->requests.size(), before + 1);
        const auto& r = net->requests.back();
        EXPECT_EQ(r.method, GET);
        EXPECT_EQ(r.path, QStringLiteral("/ws/agent/config/softwarePatchManagement"));
        EXPECT_EQ(r.timestamp, 0);
        EXPECT_EQ(r.retries, 5);
    }
    EXPECT_FALSE(worker->policy().enabled);
    net->answer(0, true, EnabledPolicy);
    EXPECT_TRUE(worker->policy().enabled);

    // The job push only asks the platform part; nothing is sent.
    std::vector<std::string> calls;
    worker->setPlatformPart(std::make_unique<RecordingPlatform>(&calls));
    const std::size_t before = net->requests.size();
    EXPECT_EQ(call(".fetch:SOFTWARE_PATCH_MANAGEMENT_JOB")[0][3], nlohmann::json::array({"OK"}));
    EXPECT_EQ(calls, std::vector<std::string>{"getJobsIfIdle"});
    EXPECT_EQ(net->requests.size(), before);
}

TEST_F(ThirdPartyPatchWorkerTest, PolicyAnswers)
{
    applyPolicy(true, EnabledPolicy);
    ASSERT_TRUE(worker->policy().enabled);
    EXPECT_TRUE(worker->policy().applyImmediately);
    const QByteArray saved = savedPolicy();
    EXPECT_EQ(nlohmann::json::parse(saved.toStdString()), nlohmann::json::parse(EnabledPolicy.toStdString()));
    EXPECT_THAT(saved.toStdString(), HasSubstr("\n    ")); // indented
    EXPECT_TRUE(worker->savedPolicyPath().endsWith(QStringLiteral("/policy/ws.agent.config.softwarePatchManagement.json")));

    struct Case {
        const char* name;
        bool success;
        QByteArray body;
        const char* logLine;
    };
    const Case cases[] = {
        {"http failure", false, "{\"errorMessage\":\"no\"}", "ERROR THIRDPARTYPATCHING CONFIG LAMBDA jobID#"},
        {"zero bytes", true, "", "Config document is empty"},
        {"not json", true, "{\"general\": {\"enabled\": fa", "Config document is not JSON"},
        {"trailing text", true, "{} {}", "Config document is not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        applyPolicy(c.success, c.body);
        EXPECT_TRUE(worker->policy().enabled);
        EXPECT_EQ(savedPolicy(), saved);
        EXPECT_THAT(log.text(), HasSubstr(c.logLine));
        EXPECT_THAT(log.text(), Not(HasSubstr("Process config...")));
    }

    // A valid document with a switch of the wrong type is not put in force.
    applyPolicy(true, R"({"general": {"enabled": false}, "updateSchedule": {"makeupMissed": 1}})");
    EXPECT_TRUE(worker->policy().enabled);

    // A valid disabling policy replaces the one in force.
    applyPolicy(true, R"({"general": {"enabled": false}})");
    EXPECT_FALSE(worker->policy().enabled);
    EXPECT_EQ(nlohmann::json::parse(savedPolicy().toStdString()), nlohmann::json::parse(R"({"general": {"enabled": false}})"));

    // A member nested some hundred levels deep would be megabytes indented
    // (indentation grows with the square of the depth): the copy is compact
    // and still the answer.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 1; i < 600; ++i)
        deep = nlohmann::json::array({deep});
    nlohmann::json nested = nlohmann::json::parse(EnabledPolicy.toStdString());
    for (int i = 0; i < 20; ++i)
        nested["extra" + std::to_string(i)] = deep;
    applyPolicy(true, QByteArray::fromStdString(nested.dump()));
    EXPECT_TRUE(worker->policy().enabled);
    const QByteArray copy = savedPolicy();
    EXPECT_LE(static_cast<std::size_t>(copy.size()), 4 * nested.dump().size()) << "a copy of " << copy.size() << " bytes";
    EXPECT_EQ(nlohmann::json::parse(copy.toStdString()), nested);
}

TEST_F(ThirdPartyPatchWorkerTest, RetryList)
{
    // A refused update without retry never enters the list, nor does an accepted one.
    worker->SendJobUpdate("{\"a\":1}", "job-1", false);
    ASSERT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->requests[0].method, POST);
    EXPECT_EQ(net->requests[0].path, QStringLiteral("/ws/agent/submit/job"));
    EXPECT_EQ(net->requests[0].payload, QByteArray("{\"a\":1}"));
    EXPECT_EQ(net->requests[0].retries, 10);
    EXPECT_EQ(net->requests[0].timestamp, -1);
    net->answer(0, false, "");
    worker->SendJobUpdate("{\"a\":2}", "job-1", false);
    net->answer(1, true, "");
    EXPECT_TRUE(worker->retryList().empty());

    // Two refused re-sends of one job id: one entry (the first payload), one line.
    LogCapture log;
    worker->SendJobUpdate("{\"b\":1}", "job-2", true);
    worker->SendJobUpdate("{\"b\":2}", "job-2", true);
    net->answer(2, false, "");
    net->answer(3, false, "");
    auto list = worker->retryList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at("job-2"), QByteArray("{\"b\":1}"));
    const std::string text = log.text();
    const std::string added = "Job update job-2 retry is added";
    ASSERT_NE(text.find(added), std::string::npos);
    EXPECT_EQ(text.find(added, text.find(added) + 1), std::string::npos) << text;

    // Accepted with retry for an unknown id: nothing removed, nothing said.
    log.reset();
    worker->SendJobUpdate("{}", "job-9", true);
    net->answer(4, true, "");
    EXPECT_EQ(worker->retryList().size(), 1u);
    EXPECT_THAT(log.text(), Not(HasSubstr("retry is removed")));

    // Accepted re-send removes the entry.
    worker->SendJobUpdate("{\"b\":1}", "job-2", true);
    net->answer(5, true, "");
    EXPECT_TRUE(worker->retryList().empty());
    EXPECT_THAT(log.text(), HasSubstr("Job update job-2 retry is removed"));
}

TEST_F(ThirdPartyPatchWorkerTest, EnabledTickCallsThePlatformThenResends)
{
    std::vector<std::string> calls;
    auto platform = std::make_unique<RecordingPlatform>(&calls);
    RecordingPlatform* p = platform.get();
    worker->setPlatformPart(std::move(platform));
    applyPolicy(true, EnabledPolicy);
    worker->SendJobUpdate("{\"c\":1}", "job-3", true);
    net->answer(net->requests.size() - 1, false, "");
    ASSERT_EQ(worker->retryList().size(), 1u);
    const std::size_t before = net->requests.size();

    // Unsupported, then not ready: no platform call and no re-send.
    p->osSupported = false;
    worker->tick();
    p->osSupported = true;
    p->ready = false;
    LogCapture log;
    worker->tick();
    EXPECT_THAT(log.text(), HasSubstr("3PP Patch Management enabled. Environment is not ready."));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(net->requests.size(), before);

    p->ready = true;
    worker->tick();
    EXPECT_EQ(calls, (std::vector<std::string>{"getJobsIfIdle", "processAdHocJobs", "checkScheduledApply",
                                               "checkScheduledScan"}));
    ASSERT_EQ(net->requests.size(), before + 1);
    EXPECT_EQ(net->requests.back().payload, QByteArray("{\"c\":1}"));
    // The re-send stays listed until it is accepted.
    EXPECT_EQ(worker->retryList().size(), 1u);
    net->answer(net->requests.size() - 1, true, "");
    EXPECT_TRUE(worker->retryList().empty());
}

TEST_F(ThirdPartyPatchWorkerTest, LinuxPlatformPartIsSupportedReadyAndIdle)
{
    // The real Linux part: an enabled tick sends nothing when nothing waits.
    applyPolicy(true, EnabledPolicy);
    const std::size_t before = net->requests.size();
    LogCapture log;
    worker->tick();
    EXPECT_EQ(net->requests.size(), before);
    EXPECT_THAT(log.text(), Not(HasSubstr("Not Enabled")));
    EXPECT_THAT(log.text(), Not(HasSubstr("not ready")));
}

} // namespace
} // namespace Corvanta::Test
