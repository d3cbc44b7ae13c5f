// The HTTP worker's rules that need no server: settings, refusals, job ids,
// the session key, the stall watch and the upgrade follow-up. Requests on the
// wire are covered by the integration tests against the development server.

#include "qt-svclib/workers/net/net_worker_ng.h"

#include "agent-common/translations/localized_message.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/network/net_settings.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <set>
#include <thread>

namespace {

using namespace Corvanta::Common;
using namespace Corvanta::Common::Net;
using Manager = WorkerManager<QString, BaseWorker>;

// Settings whose lock can be made to look busy.
class ProbeSettings : public INetSettings {
public:
    QString value(NetStore s, const QString& k, const QString& d) const override { return inner.value(s, k, d); }
    void setValue(NetStore s, const QString& k, const QString& v) override { inner.setValue(s, k, v); }
    QString host() const override { return inner.host(); }
    bool lockAvailable() override { return !lockBusy; }

    InMemoryNetSettings inner;
    bool lockBusy = false;
};

class TickingNetWorker : public NetWorkerNG {
public:
    using NetWorkerNG::NetWorkerNG;
    void tick() { timerEvent(nullptr); }
};

class VerboseScope {
public:
    VerboseScope() : was_(AgentLogger::isVerbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

class NetWorkerUnitTest : public ::testing::Test {
protected:
    NetWorkerUnitTest() : scopedSettings(settings) {}

    int submit(NetWorkerNG& worker, const QString& path, QObject* receiver = nullptr)
    {
        return worker.Iservice(makeTracer(__FILE__, __LINE__, "test"), GET, receiver, QByteArray(), path, {}, {}, -1,
                               {});
    }

    Corvanta::Test::ScopedCoreApplication app;
    std::shared_ptr<ProbeSettings> settings = std::make_shared<ProbeSettings>();
    ScopedNetSettings scopedSettings;
};

TEST_F(NetWorkerUnitTest, ServerAddressRules)
{
    struct PortCase {
        const char* stored;
        int port;
    };
    for (const PortCase& c : {PortCase{nullptr, 443}, PortCase{"", 443}, PortCase{"0", 443}, PortCase{"abc", 443},
                              PortCase{"70000", 443}, PortCase{" 8443 ", 8443}}) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        if (c.stored)
            settings->setValue(NetStore::Server, "Port", c.stored);
        EXPECT_EQ(serverPort(), c.port);
    }

    struct HostCase {
        const char* memory;
        const char* override_;
        const char* server;
        const char* proto;
        const char* expected;
    };
    for (const HostCase& c : {HostCase{"", "", "srv.example/", "", "https://srv.example"},
                              HostCase{"", "", "srv.example", "http://", "http://srv.example"},
                              HostCase{"", "over.example", "srv.example", "", "https://over.example"},
                              HostCase{"https://mem.example/", "over.example", "srv.example", "", "https://mem.example"},
                              HostCase{"", "", "", "", ""}}) {
        SCOPED_TRACE(c.expected);
        settings->setValue(NetStore::Memory, "Host", c.memory);
        settings->setValue(NetStore::Server, "AgentHostOverride", c.override_);
        settings->setValue(NetStore::Server, "Host", c.server);
        settings->setValue(NetStore::Server, "DefaultHTTPProto", c.proto);
        EXPECT_EQ(settings->host(), c.expected);
    }
}

TEST_F(NetWorkerUnitTest, BeforeLoginOnlyVersionSignalAndRelativeRequestsAreAccepted)
{
    settings->setValue(NetStore::Server, "Host", "https://srv.example");
    NetWorkerNG worker(nullptr);
    EXPECT_FALSE(worker.isLoggedOn());

    struct Case {
        const char* path;
        bool accepted;
    };
    for (const Case& c : {Case{"https://srv.example/ws/agent/config", false},
                          Case{"https://srv.example/ws/agent/version/LINUX/c/1", true},
                          Case{"https://srv.example/ws/agent/signal", true}, Case{"agent/config", true},
                          Case{"https://other.example/files/x", true}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(submit(worker, c.path) > 0, c.accepted);
    }

    worker.setSessionKey("key-1");
    EXPECT_TRUE(worker.isLoggedOn());
    EXPECT_GT(submit(worker, "https://srv.example/ws/agent/config"), 0);

    worker.stop();
    EXPECT_EQ(submit(worker, "agent/config"), 0); // a stopped worker takes nothing
}

TEST_F(NetWorkerUnitTest, JobIdsAreUniqueAcrossThreads)
{
    NetWorkerNG worker(nullptr);
    std::vector<int> a, b;
    auto issue = [&](std::vector<int>& ids) {
        for (int i = 0; i < 200; ++i)
            ids.push_back(submit(worker, "agent/x"));
    };
    std::thread t1(issue, std::ref(a));
    std::thread t2(issue, std::ref(b));
    t1.join();
    t2.join();
    std::set<int> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(all.count(0), 0u);
}

TEST_F(NetWorkerUnitTest, SessionKeyChangeIsSignalledOncePerNewKey)
{
    NetWorkerNG worker(nullptr);
    int changes = 0;
    QObject::connect(&worker, &NetWorkerNG::sessionKeyChanged, [&] { ++changes; });
    worker.setSessionKey("a");
    worker.setSessionKey("a");
    worker.setSessionKey("b");
    EXPECT_EQ(changes, 2);
}

TEST_F(NetWorkerUnitTest, StallReportAndDistressShareOneThrottle)
{
    VerboseScope verbose;
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    Corvanta::Test::ScopedDistress distress;
    TickingNetWorker worker(nullptr);
    NetWorkerNG::markReplyFinished();

    Corvanta::Test::LogCapture log;
    clock->advance(std::chrono::seconds(300));
    worker.tick(); // exactly 300 s: not stalled
    clock->advance(std::chrono::seconds(1));
    for (int i = 0; i < 11; ++i)
        worker.tick();
    EXPECT_EQ(occurrences(log.text(), "no requests for 301 seconds, m_mtx avail, SETTINGS avail"), 1) << log.text();

    // Past two hours with the settings lock busy: the distress signal follows
    // the log line's throttle, every tenth stalled heartbeat.
    settings->lockBusy = true;
    clock->advance(std::chrono::seconds(7000));
    for (int i = 0; i < 9; ++i)
        worker.tick();
    EXPECT_TRUE(distress->codes().empty());
    worker.tick();
    ASSERT_EQ(distress->codes(), std::vector<std::string>{"NWNG_ERROR_STALL"});
    EXPECT_EQ(distress->captures()[0].message, "no requests for 7301 seconds, m_mtx avail, SETTINGS locked");
    for (int i = 0; i < 10; ++i)
        worker.tick();
    EXPECT_EQ(distress->codes().size(), 2u);

    // A free lock: the line, but no signal.
    settings->lockBusy = false;
    for (int i = 0; i < 10; ++i)
        worker.tick();
    EXPECT_EQ(distress->codes().size(), 2u);
}

TEST_F(NetWorkerUnitTest, UpgradeFollowUpRunsOnceInTheMainThread)
{
    auto context = std::make_shared<ApplicationContext>();
    auto manager = std::make_shared<Manager>(context);
    TickingNetWorker worker(manager);
    int runs = 0;
    worker.setUpgradeFollowUp([&] { ++runs; });

    worker.tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0); // no upgrade happened

    settings->setValue(NetStore::Agent, "OldAgentJustAutoUpgraded", "true");
    worker.tick();
    worker.tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(settings->value(NetStore::Agent, "OldPatcherUpgradeHandled", ""), "true");
}

class LonelyWorker : public BaseWorker {
public:
    using BaseWorker::BaseWorker;
};

TEST_F(NetWorkerUnitTest, SubmissionsWithoutAnHttpWorkerAreDropped)
{
    auto manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>());
    LonelyWorker worker("LONELY", manager);
    LocalizedMessage localizer;
    localizer.key = "code";
    Corvanta::Test::LogCapture log;
    worker.sendActivityStatus("DONE", "m", localizer, "ACTION");
    worker.sendUnifiedJobsResult(QJsonArray{QJsonObject{{"jobUid", "u"}}});
    EXPECT_EQ(occurrences(log.text(), "No HTTP worker to send LONELY to"), 2) << log.text();
}

TEST(HttpDownloaderNames, TargetNamesMustStayInTheirFolder)
{
    for (const char* bad : {"", "..", "../x", "a/b", "/abs", "x..y"})
        EXPECT_FALSE(HttpDownloader::isPlainFileName(bad)) << bad;
    EXPECT_FALSE(HttpDownloader::isPlainFileName(std::string("a\0b", 3)));
    for (const char* good : {"file.bin", ".hidden", "a-b_c.tar.gz"})
        EXPECT_TRUE(HttpDownloader::isPlainFileName(good)) << good;
}

TEST(HttpDownloaderWithoutWorker, EveryCallFailsAtOnce)
{
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::TempDir dir;
    auto manager = std::make_shared<Manager>(std::make_shared<ApplicationContext>());
    HttpDownloader downloader(manager);
    std::string response = "before";
    EXPECT_FALSE(downloader.Get("T", "agent/x", response));
    EXPECT_FALSE(downloader.Post("T", "agent/x", "{}", response));
    EXPECT_EQ(response, "before");

    Corvanta::Test::LogCapture log;
    bool success = true;
    EXPECT_EQ(downloader.RequestWithResponse("agent/x", "", response, success), 0);
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("Cannot make download because there's no underlying networker"));

    Interfaces::HttpResponse answer;
    EXPECT_FALSE(downloader.DownloadFile("https://h/x", dir.file("new/dir"), "f.bin", answer, false));
    EXPECT_EQ(answer.httpCode, -1);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(dir.file("new/dir"))).isDir());
    EXPECT_FALSE(downloader.DownloadFile("https://h/x", dir.path(), "../escape"));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("escape"))));
}

} // namespace
