#include "agent-common/monitoring/crashreporter.h"
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/storage/i_agent_setting.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Corvanta::Common;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

// Records what the monitor asks of the crash reporter. init is slow on
// purpose, so that concurrent first captures overlap inside the set-up.
class FakeReporter : public ICrashReporter {
public:
    bool init(const CrashReporterOptions& options) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(mutex);
        ++inits;
        this->options = options;
        return inits == 1;
    }
    void setTag(const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tags[key] = value;
    }
    void setUser(const nlohmann::ordered_json& user) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->user = user.dump();
    }
    void addBreadcrumb(const CrashBreadcrumb& crumb) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        crumbs.push_back(crumb);
    }
    std::string captureEvent(const CrashEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        return "id";
    }
    void shutdown() override { ++shutdowns; }

    std::mutex mutex;
    int inits = 0;
    std::atomic<int> shutdowns{0};
    CrashReporterOptions options;
    std::map<std::string, std::string> tags;
    std::string user;
    std::vector<CrashBreadcrumb> crumbs;
    std::vector<CrashEvent> events;
};

enum class Post { Completes, CompletesTwice, Refuses, Throws };

class DistressMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Test::makeDirs(data.file("jsonoutput"));
        DistressSignal::setDirectory(data.file("jsonoutput"));
        DistressSignal::setNotifier([this](const std::string& code, const DistressSignal& s, unsigned long count,
                                           DistressSignal::Done done) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                posted.push_back({code, count});
            }
            switch (post) {
            case Post::Refuses:
                return false;
            case Post::Throws:
                throw std::runtime_error("link down");
            case Post::CompletesTwice:
                done();
                done();
                return true;
            case Post::Completes:
                done();
                return true;
            }
            return false;
        });
        DistressMonitor::setSignalStore(&store);
        monitor = std::make_unique<DistressMonitor>(reporter);
        monitor->setDataDirectory(data.path());
        handlerSource = data.write("embedded/crashpad_handler", "#!handler v1\n");
        monitor->setCrashHandlerSource(handlerSource);
    }

    void TearDown() override
    {
        monitor.reset();
        DistressMonitor::setSignalStore(nullptr);
        DistressSignal::updateCommonFields([](DistressSignal& p) {
            p.tree_ = DistressSignal::Tree();
            p.path_.clear();
            p.at_save_ = [](const std::string&, const DistressSignal&, unsigned long, DistressSignal::Done) {
                return false;
            };
        });
    }

    void capture(const std::string& code, const std::string& message = "broken", bool stackTrace = false,
                 bool quiet = false, int level = 2)
    {
        monitor->captureDistress(level, "/src/app/foo.cpp", 12, code, message, stackTrace, quiet);
    }

    TempDir data;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    InMemoryAgentSetting store;
    std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
    std::unique_ptr<DistressMonitor> monitor;
    std::string handlerSource;
    Post post = Post::Completes;
    std::mutex mutex;
    std::vector<std::pair<std::string, unsigned long>> posted;
};

TEST_F(DistressMonitorTest, CaptureWhileDisabledPostsTheSignalOnly)
{
    LogCapture log;
    capture("AGENT_UNHEALTHY");
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, unsigned long>>{{"AGENT_UNHEALTHY", 1}}));
    EXPECT_TRUE(log.contains("Distress Signal[AGENT_UNHEALTHY]:(1) broken"));
    EXPECT_EQ(reporter->inits, 0);
    EXPECT_TRUE(reporter->events.empty());
    EXPECT_EQ(DistressMonitor::distressStateName(monitor->state()), std::string("disabled"));
}

TEST_F(DistressMonitorTest, HeldBackCaptureLeavesOnlyALogLine)
{
    monitor->enableCrashReporting();
    capture("AGENT_UNHEALTHY", "first");
    LogCapture log;
    clock->advance(std::chrono::seconds(100));
    capture("AGENT_UNHEALTHY", "second");
    EXPECT_TRUE(log.contains("Distress Signal[AGENT_UNHEALTHY]:(2) second"));
    capture("AGENT_UNHEALTHY", "third", false, /*quiet*/ true);
    EXPECT_FALSE(log.contains("third"));
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(reporter->events.size(), 1u);
    EXPECT_EQ(reporter->crumbs.size(), 1u);
    std::string count;
    ASSERT_TRUE(store.ReadSetting("AGENT_UNHEALTHY_count", count));
    EXPECT_EQ(count, "3");
}

TEST_F(DistressMonitorTest, CrashSetUpHappensOnceUnderConcurrentCaptures)
{
    monitor->enableCrashReporting();
    constexpr int kThreads = 8;
    std::mutex gate;
    std::condition_variable open;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(gate);
                open.wait(lock, [&] { return go; });
            }
            capture("CODE_" + std::to_string(i), "message " + std::to_string(i), false, false, 3);
        });
    {
        std::lock_guard<std::mutex> lock(gate);
        go = true;
    }
    open.notify_all();
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(reporter->inits, 1);
    ASSERT_EQ(reporter->events.size(), static_cast<std::size_t>(kThreads));
    std::set<std::string> messages;
    for (const auto& e : reporter->events) {
        EXPECT_EQ(e.logger, "foo.cpp:12");
        EXPECT_EQ(e.level, 3);
        messages.insert(e.message);
    }
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads)) << "each event names its code";
    EXPECT_EQ(messages.count("CODE_0"), 1u);
    EXPECT_EQ(reporter->crumbs.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(reporter->options.databasePath, data.file("sentry_db"));
    EXPECT_EQ(reporter->options.handlerPath, data.file("crashpad_handler"));
    EXPECT_EQ(reporter->options.environment, "Unknown");
}

TEST_F(DistressMonitorTest, CrashReportIdentityComesFromTheFirstSetUp)
{
    struct Case {
        std::string host;
        std::string environment;
    } cases[] = {
        {"", "Unknown"},
        {"https://srv.example.com/", "srv.example.com"},
        {"http://srv.example.com/", "http:srv.example.com"},
        {"srv/a/b", "srvab"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeReporter>();
        DistressMonitor m(fake);
        m.setDataDirectory(data.path());
        m.setCrashHandlerSource(handlerSource);
        m.setIdentity(c.host, "1.0", "N", "D", "C");
        EXPECT_EQ(fake->inits, 0) << "crash reporting is off until enabled";
        m.enableCrashReporting();
        m.setIdentity("", "2.0", "", "", ""); // the version is kept once known
        EXPECT_EQ(fake->inits, 1);
        EXPECT_EQ(fake->options.environment, c.environment) << c.host;
        EXPECT_EQ(fake->options.release, "1.0");
        EXPECT_EQ(fake->tags["device.uuid"], "D:N");
        EXPECT_EQ(fake->user, nlohmann::ordered_json({{"host", c.host},
                                                      {"nodeUid", "N"},
                                                      {"nodeId", 0},
                                                      {"divisionUid", "D"},
                                                      {"clientUid", "C"},
                                                      {"agentVersion", "1.0"}})
                                  .dump());
        // Later identities change the fields, not what the reporter holds.
        m.setIdentity("https://other/", "", "N2", "D2", "C2");
        EXPECT_EQ(fake->inits, 1);
        EXPECT_EQ(fake->tags["device.uuid"], "D:N");
        EXPECT_EQ(fake->shutdowns.load(), 0);
    }
}

TEST_F(DistressMonitorTest, UserCarriesPatcherVersionOnlyWhenKnown)
{
    monitor->setVersionInfo("", "2.0", 7);
    monitor->fillOrganization("D", "C", "h");
    monitor->fillOrganization("X", "Y", "Z"); // fills only what is empty
    monitor->enableCrashReporting();
    monitor->setIdentity("", "", "N", "", "");
    EXPECT_EQ(reporter->user, R"({"host":"h","nodeUid":"N","nodeId":7,"divisionUid":"D","clientUid":"C",)"
                              R"("agentVersion":"","patcherVersion":"2.0"})");
    monitor.reset();
    EXPECT_EQ(reporter->shutdowns.load(), 1) << "the closers shut the reporter down";
}

TEST_F(DistressMonitorTest, DoneIsCalledExactlyOnceWithTheOutcome)
{
    struct Case {
        const char* name;
        Post post;
        bool breakDirectory;
        bool sendTwice;
        bool expected;
    } cases[] = {
        {"posted", Post::Completes, false, false, true},
        {"completion reported twice", Post::CompletesTwice, false, false, true},
        {"link refuses", Post::Refuses, false, false, false},
        {"held back", Post::Completes, false, true, false},
        {"file not written", Post::Completes, true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string code = "AGENT_UNABLE_TO_PERFORM_STARTUP_REQUEST_" + std::to_string(n++);
        post = c.post;
        DistressSignal::setDirectory(c.breakDirectory ? data.file("missing") : data.file("jsonoutput"));
        bool heldBack = false;
        if (c.sendTwice)
            monitor->SendDistressSignal(false, &code, "first", heldBack, "start");
        std::vector<bool> calls;
        monitor->SendDistressSignal(false, &code, "failed", heldBack, "start", [&](bool sent) { calls.push_back(sent); });
        EXPECT_EQ(calls, std::vector<bool>{c.expected}) << c.name;
        EXPECT_EQ(heldBack, c.sendTwice) << c.name;
    }
}

TEST_F(DistressMonitorTest, EarlySignalsKeepTheRateLimitAcrossARestart)
{
    // Before the server link exists nothing is taken: the signal stays
    // pending, and its code still counts as sent.
    post = Post::Refuses;
    capture("TEST_DISTRESS_SIGNAL");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(store.ContainsSetting("TEST_DISTRESS_SIGNAL"));
    const long long stamp = monitor->lastSentTime("TEST_DISTRESS_SIGNAL");
    EXPECT_GT(stamp, 0);

    clock->advance(std::chrono::milliseconds(300));
    capture("TEST_DISTRESS_SIGNAL");
    EXPECT_EQ(posted.size(), 1u) << "a repeat within the interval is held back";

    // The next start: the link takes the pending signal, and a new capture
    // of the code is still held back, only raising the count.
    post = Post::Completes;
    posted.clear();
    monitor = std::make_unique<DistressMonitor>(reporter);
    EXPECT_EQ(DistressSignal::sendPending(), 1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::make_pair(std::string("TEST_DISTRESS_SIGNAL"), 1UL));
    clock->advance(std::chrono::seconds(1));
    capture("TEST_DISTRESS_SIGNAL");
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(monitor->lastSentTime("TEST_DISTRESS_SIGNAL"), stamp);
    std::string count;
    ASSERT_TRUE(store.ReadSetting("TEST_DISTRESS_SIGNAL_count", count));
    EXPECT_EQ(count, "3");

    // Once the interval has passed the code goes out with the held-back count.
    clock->advance(std::chrono::seconds(86400));
    capture("TEST_DISTRESS_SIGNAL");
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1], std::make_pair(std::string("TEST_DISTRESS_SIGNAL"), 3UL));
    EXPECT_GT(monitor->lastSentTime("TEST_DISTRESS_SIGNAL"), stamp);
}

TEST_F(DistressMonitorTest, FailedPostKeepsTheStamp)
{
    for (const Post failure : {Post::Refuses, Post::Throws}) {
        InMemoryAgentSetting fresh;
        DistressMonitor::setSignalStore(&fresh);
        post = failure;
        try {
            capture("AGENT_UNHEALTHY");
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(fresh.ContainsSetting("AGENT_UNHEALTHY"));
        post = Post::Completes;
        posted.clear();
        capture("AGENT_UNHEALTHY");
        EXPECT_TRUE(posted.empty()) << "held back, not sent again";
        DistressMonitor::setSignalStore(&store);
    }
}

TEST_F(DistressMonitorTest, NullCodeCountsAsEmptyCode)
{
    bool heldBack = true;
    monitor->SendDistressSignal(false, nullptr, "m", heldBack, "");
    EXPECT_FALSE(heldBack);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "");
}

TEST_F(DistressMonitorTest, StackTraceOnlyWhenAsked)
{
    monitor->enableCrashReporting();
    capture("TEST_DISTRESS_SIGNAL", "Testing", /*stackTrace*/ true);
    capture("AGENT_UNHEALTHY", "m", false);
    ASSERT_EQ(reporter->events.size(), 2u);
    EXPECT_GT(reporter->events[0].stackTrace.size(), 1u);
    EXPECT_TRUE(reporter->events[1].stackTrace.empty());
}

TEST_F(DistressMonitorTest, Breadcrumbs)
{
    LogCapture log;
    monitor->addBreadcrumb(1, "/x/bar.cpp", 7, "logged only", true);
    monitor->addBreadcrumb(1, "/x/bar.cpp", 7, "dropped", false);
    monitor->addBreadcrumb(-1, "/x/bar.cpp", 7, "debug line", true);
    EXPECT_TRUE(log.contains("logged only"));
    EXPECT_FALSE(log.contains("debug line")) << "debug lines need the verbose flag";
    EXPECT_TRUE(reporter->crumbs.empty());

    monitor->enableCrashReporting();
    monitor->addBreadcrumb(1, "/x/bar.cpp", 7, "kept", false);
    monitor->addBreadcrumb(1, "/x/bar.cpp", 7, "", true);
    ASSERT_EQ(reporter->crumbs.size(), 1u);
    EXPECT_EQ(reporter->crumbs[0].message, "kept");
    EXPECT_EQ(reporter->crumbs[0].category, "bar.cpp:7");
    EXPECT_EQ(reporter->crumbs[0].level, "warning");
    EXPECT_FALSE(log.contains("kept"));
}

TEST_F(DistressMonitorTest, StateNames)
{
    EXPECT_STREQ(DistressMonitor::distressStateName(0), "disabled");
    EXPECT_STREQ(DistressMonitor::distressStateName(1), "enabled");
    EXPECT_STREQ(DistressMonitor::distressStateName(2), "???");
    LogCapture log;
    monitor->enableCrashReporting();
    EXPECT_EQ(monitor->state(), 1);
    EXPECT_TRUE(log.contains("Enabled Sentry."));
}

// ---------------------------------------------------------------------------
// Crash handler extraction

struct FileInfo {
    bool exists = false;
    bool regular = false;
    ino_t inode = 0;
    mode_t mode = 0;
};

FileInfo info(const std::string& path)
{
    struct stat st;
    FileInfo i;
    if (::lstat(path.c_str(), &st) == 0) {
        i.exists = true;
        i.regular = S_ISREG(st.st_mode);
        i.inode = st.st_ino;
        i.mode = st.st_mode & 07777;
    }
    return i;
}

TEST_F(DistressMonitorTest, ExtractionUsesAnExistingHandlerOnlyWhenItsDigestMatches)
{
    const std::string embedded = Corvanta::Test::readFile(handlerSource);
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> prepare;
        bool result;
        bool replaced; // the target now holds a fresh copy with mode 0550
        bool needsRoot = false;
    } cases[] = {
        {"missing", [](const std::string&) {}, true, true},
        {"same content", [&](const std::string& t) { Corvanta::Test::writeFile(t, embedded); ::chmod(t.c_str(), 0700); },
         true, false},
        {"other content, however new",
         [](const std::string& t) { Corvanta::Test::writeFile(t, "#!old handler\n"); }, true, true},
        {"link to the same content",
         [&](const std::string& t) {
             Corvanta::Test::writeFile(t + ".real", embedded);
             ::symlink((t + ".real").c_str(), t.c_str());
         },
         true, true},
        {"a folder in the way", [](const std::string& t) { Corvanta::Test::makeDirs(t + "/x"); }, false, false},
        // The right content, but a file another user could rewrite before
        // the crash that runs it as root.
        {"same content, another user's",
         [&](const std::string& t) {
             Corvanta::Test::writeFile(t, embedded);
             ::chmod(t.c_str(), 0755);
             ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         },
         true, true, true},
        {"same content, writable by others",
         [&](const std::string& t) {
             Corvanta::Test::writeFile(t, embedded);
             ::chmod(t.c_str(), 0777);
         },
         true, true},
        {"same content, a second name of another file",
         [&](const std::string& t) {
             Corvanta::Test::writeFile(t + ".other", embedded);
             ::chmod((t + ".other").c_str(), 0550);
             ASSERT_EQ(::link((t + ".other").c_str(), t.c_str()), 0);
         },
         true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const std::string target = data.file("case" + std::to_string(n++) + "/crashpad_handler");
        Corvanta::Test::makeDirs(data.file("case" + std::to_string(n - 1)));
        c.prepare(target);
        const FileInfo before = info(target);
        EXPECT_EQ(monitor->extractCrashHandler(target), c.result) << c.name;
        const FileInfo after = info(target);
        if (c.replaced) {
            EXPECT_TRUE(after.regular) << c.name;
            EXPECT_EQ(after.mode, 0550u) << c.name;
            EXPECT_EQ(Corvanta::Test::readFile(target), embedded) << c.name;
            EXPECT_NE(after.inode, before.inode) << c.name << ": a fresh file";
        } else {
            EXPECT_EQ(after.inode, before.inode) << c.name;
            EXPECT_EQ(after.mode, before.mode) << c.name;
        }
    }
}

TEST_F(DistressMonitorTest, MissingHandlerResourceStillStartsReporting)
{
    const std::string target = data.write("crashpad_handler", "#!stale\n");
    monitor->setCrashHandlerSource(data.file("no-such-resource"));
    EXPECT_FALSE(monitor->extractCrashHandler(target));
    EXPECT_EQ(Corvanta::Test::readFile(target), "#!stale\n");

    monitor->enableCrashReporting();
    capture("AGENT_UNHEALTHY");
    EXPECT_EQ(reporter->inits, 1);
    EXPECT_EQ(reporter->options.handlerPath, "") << "a handler that is not ours is never run";
    EXPECT_EQ(reporter->options.databasePath, data.file("sentry_db"));
    EXPECT_EQ(reporter->events.size(), 1u);
}

// ---------------------------------------------------------------------------
// The capture statement of every module

TEST_F(DistressMonitorTest, CaptureStatementReachesTheProcessMonitorAndNeverThrows)
{
    setDistressSink(nullptr); // the default route
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_WRITE_SETTINGS_FAILURE", "cannot write");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "SECURE_WRITE_SETTINGS_FAILURE");

    LogCapture log;
    post = Post::Throws;
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_READ_SETTINGS_FAILURE", "cannot read");
    EXPECT_TRUE(log.contains("FIX ME! Failed to capture distress message!"));
    EXPECT_TRUE(store.ContainsSetting("SECURE_READ_SETTINGS_FAILURE"))
        << "the signal stays pending, so its code stays stamped";
}

} // namespace
