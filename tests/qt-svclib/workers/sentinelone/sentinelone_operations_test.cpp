// SentinelOne's Linux operations with the command-runner fake, a private
// root (where sentinelctl appears) and a clock that records the waits.

#include "qt-svclib/workers/sentinelone/sentinelone_operations.h"

#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/sentinelone/sentinelone_install_state.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/scoped_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::SentinelOneInstallState;

// Records each wait; the tool appears at the given wait (0: never).
class WaitingClock : public Corvanta::Common::Clock {
public:
    std::function<void(int)> onSleep;
    std::vector<Millis> sleeps;
    SystemTime now() const override { return SystemTime(std::chrono::seconds(1700000000)); }
    SteadyTime steadyNow() const override { return SteadyTime(); }
    void sleepFor(Millis d) override
    {
        sleeps.push_back(d);
        if (onSleep)
            onSleep(static_cast<int>(sleeps.size()));
    }
};

class SentinelOneOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        SentinelOneWorkerPrivate::resetIdentityCache();
        SentinelOneInstallState = {};
        args.installerPath = "/x/SentinelAgent.deb";
        args.managementToken = "tok-SECRET-123";
        args.waitLimit = 20;
    }
    void placeTool() { root.dataDir(); writeTool(); }
    void writeTool()
    {
        const std::string path = Corvanta::Common::rootedPath("/opt/sentinelone/bin/sentinelctl");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
    }

    ScopedRoot root;
    ScopedFakeCommands fake;
    std::shared_ptr<WaitingClock> clock = std::make_shared<WaitingClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
    SentinelOneInstallArgs args;
    QString message, code;
};

TEST_F(SentinelOneOps, ToolPresentAtOnceRunsCommandsWithoutWaiting)
{
    placeTool();
    const QString tool = SentinelOneWorkerPrivate::sentinelctlPath();
    fake->onProgram("dpkg", FakeAnswer::output("ok"));
    fake->on(tool, {"management", "token", "set", "tok-SECRET-123"}, FakeAnswer::output("token set"));
    fake->on(tool, {"control", "start"}, FakeAnswer::output("started"));
    SentinelOneInstallState.controlOutput = "Service still exists: SentinelDeviceControl"; // stale
    SentinelOneWorkerPrivate ops;
    EXPECT_TRUE(ops.cuInstallCallback(args, message, code));
    EXPECT_TRUE(clock->sleeps.empty());
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].program, "dpkg");
    EXPECT_EQ(calls[0].arguments, QStringList({"-i", "/x/SentinelAgent.deb"}));
    EXPECT_EQ(calls[0].timeoutMs, 600000);
    EXPECT_EQ(calls[1].arguments, QStringList({"management", "token", "set", "tok-SECRET-123"}));
    EXPECT_EQ(calls[2].arguments, QStringList({"control", "start"}));
    EXPECT_EQ(code, "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED");
    EXPECT_EQ(message, "Installation successful.");
    EXPECT_EQ(SentinelOneInstallState.controlOutput, "started");
    EXPECT_TRUE(SentinelOneInstallState.succeeded);
}

TEST_F(SentinelOneOps, PackageManagerByEnding)
{
    placeTool();
    fake->otherwise(FakeAnswer::output(""));
    struct Case {
        const char* path;
        const char* program;
        QStringList arguments;
    };
    const Case cases[] = {
        {"/x/a.rpm", "rpm", {"-i", "--nodigest", "/x/a.rpm"}},
        {"/x/a.deb", "dpkg", {"-i", "/x/a.deb"}},
        {"/x/a.DEB", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fake->clearCalls();
        args.installerPath = c.path;
        SentinelOneWorkerPrivate().cuInstallCallback(args, message, code);
        const auto calls = fake->calls();
        ASSERT_FALSE(calls.empty());
        if (c.program) {
            EXPECT_EQ(calls[0].program, c.program);
            EXPECT_EQ(calls[0].arguments, c.arguments);
        } else {
            EXPECT_EQ(calls[0].program, SentinelOneWorkerPrivate::sentinelctlPath()) << "no package manager";
        }
    }
}

TEST_F(SentinelOneOps, WaitsForTheTool)
{
    fake->otherwise(FakeAnswer::output(""));
    clock->onSleep = [this](int n) {
        if (n == 3)
            writeTool();
    };
    EXPECT_TRUE(SentinelOneWorkerPrivate().cuInstallCallback(args, message, code));
    // The look before the third sleep misses; the one before the fourth finds it.
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(15)));
}

TEST_F(SentinelOneOps, ToolNeverAppears)
{
    fake->otherwise(FakeAnswer::output(""));
    SentinelOneInstallState.succeeded = true;
    EXPECT_FALSE(SentinelOneWorkerPrivate().cuInstallCallback(args, message, code));
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::milliseconds>(20, std::chrono::seconds(15)));
    EXPECT_EQ(message, "File does not exist.");
    EXPECT_EQ(code, "SENTINEL_ONE_AGENT_INSTALLATION_FAILED");
    EXPECT_FALSE(SentinelOneInstallState.succeeded);
}

TEST_F(SentinelOneOps, FailedCommandsFailAtOnceAndNeverLogTheToken)
{
    const QString tool = SentinelOneWorkerPrivate::sentinelctlPath();
    struct Case {
        const char* name;
        bool toolPresent;
        FakeAnswer dpkg, token, start;
        std::size_t calls;
        const char* inMessage;
    };
    const Case cases[] = {
        {"dpkg fails", false, FakeAnswer::exit(1, "dependency problems"), FakeAnswer::output(""), FakeAnswer::output(""),
         1, "dependency problems"},
        {"token refused", true, FakeAnswer::output(""), FakeAnswer::exit(2, "invalid token"), FakeAnswer::output(""), 2,
         "invalid token"},
        {"token times out", true, FakeAnswer::output(""), FakeAnswer::timeout(), FakeAnswer::output(""), 2, ""},
        {"start fails", true, FakeAnswer::output(""), FakeAnswer::output("ok"), FakeAnswer::exit(1, "cannot start"), 3,
         "cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tool.toStdString());
        if (c.toolPresent)
            writeTool();
        ScopedFakeCommands local;
        local->onProgram("dpkg", c.dpkg);
        local->on(tool, {"management", "token", "set", "tok-SECRET-123"}, c.token);
        local->on(tool, {"control", "start"}, c.start);
        clock->sleeps.clear();
        LogCapture log;
        message.clear();
        EXPECT_FALSE(SentinelOneWorkerPrivate().cuInstallCallback(args, message, code));
        EXPECT_EQ(local->calls().size(), c.calls);
        EXPECT_TRUE(clock->sleeps.empty());
        EXPECT_EQ(code, "SENTINEL_ONE_AGENT_INSTALLATION_FAILED");
        EXPECT_TRUE(message.contains(c.inMessage)) << message.toStdString();
        EXPECT_FALSE(SentinelOneInstallState.succeeded);
        EXPECT_TRUE(log.contains("Running: ")) << "the failure is logged: " << log.text();
        EXPECT_FALSE(log.contains("tok-SECRET-123")) << log.text();
    }
}

TEST_F(SentinelOneOps, VersionAndIdParsing)
{
    const QString tool = SentinelOneWorkerPrivate::sentinelctlPath();
    SentinelOneWorkerPrivate ops;
    EXPECT_EQ(ops.getInstallationVersion(), "") << "no tool: nothing run";
    EXPECT_TRUE(fake->calls().empty());
    placeTool();
    fake->on(tool, {"version"}, FakeAnswer::output("Agent Version: 23.4.1.7\n  AGENT VERSION:   24.1.2.6-GA  \nother\n"));
    fake->on(tool, {"management", "status"},
             FakeAnswer::output("Connectivity: On\nUUID  1A2B-3C\nuuid: ignored-prefix?\nUuId DEADBEEF\n"));
    EXPECT_EQ(ops.getInstallationVersion(), "24.1.2.6-ga");
    auto id = ops.getInstallationID(false);
    EXPECT_EQ(id.first, "deadbeef");
    EXPECT_EQ(id.second, "24.1.2.6-ga");
    EXPECT_TRUE(ops.isInstalled());

    // Cached: no further commands unless forced; a status without uuid keeps the id.
    fake->clearCalls();
    ops.getInstallationID(false);
    EXPECT_TRUE(fake->calls().empty());
    fake->on(tool, {"management", "status"}, FakeAnswer::output("Connectivity: Off\n"));
    EXPECT_EQ(ops.getInstallationID(true).first, "deadbeef");
    EXPECT_FALSE(fake->calls().empty());

    SentinelOneWorkerPrivate::resetIdentityCache();
    EXPECT_FALSE(ops.isInstalled()) << "a tool that never gave an id";
}

TEST_F(SentinelOneOps, IsInstalledFromTwoThreads)
{
    placeTool();
    const QString tool = SentinelOneWorkerPrivate::sentinelctlPath();
    fake->on(tool, {"version"}, FakeAnswer::output("agent version: 1.2\n"));
    fake->on(tool, {"management", "status"}, FakeAnswer::output("UUID abc\n"));
    std::atomic<int> yes{0};
    auto probe = [&] {
        SentinelOneWorkerPrivate ops;
        for (int i = 0; i < 200; ++i)
            yes += ops.isInstalled() ? 1 : 0;
    };
    std::thread a(probe), b(probe);
    a.join();
    b.join();
    EXPECT_EQ(yes.load(), 400);
    EXPECT_EQ(SentinelOneWorkerPrivate().getInstallationID(false), std::make_pair(QString("abc"), QString("1.2")));
}

} // namespace
