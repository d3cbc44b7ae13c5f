// The daemon's distress wiring without a server link: signals stay pending,
// identity fields come from the settings, the watchdog expiry aborts.

#include "qt-svclib/daemon/distress_setup.h"

#include "agent-common/globals.h"
#include "agent-common/monitoring/distresssignal.h"
#include "qt-svclib/application_context.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

using Corvanta::Common::DistressSignal;

namespace {

TEST(DistressSetup, WithoutHttpWorkerSignalsStayPendingOnDisk)
{
    Corvanta::Test::ScopedSettings scoped;
    auto& s = scoped.settings();
    s.set(SettingsType::Agent, "NodeId", "4711");
    s.set(SettingsType::Agent, "Version", "1.2.3");
    s.set(SettingsType::Server, "DivisionUID", "division-0001");
    s.set(SettingsType::Server, "ClientUID", "client-0001");

    Globals globals("LINUX_AGENT");
    globals.dataPath = scoped.root().file("data");
    Corvanta::Test::makeDirs(globals.dataPath);
    Globals::setInstance(&globals);

    configure_distress_signal(std::make_shared<ApplicationContext>());
    setDistressIdentity();
    // Not taken: no HTTP worker to hand it to.
    EXPECT_FALSE(DistressSignal::send("TEST_DISTRESS_SIGNAL", "no link yet", 1, [] { FAIL() << "done without a post"; }));

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(globals.dataPath + "/jsonoutput"))
        files.push_back(e.path().filename().string());
    ASSERT_FALSE(files.empty());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], files[0] + ".pending") << "an untaken signal is marked for a later resend";
    const std::string text = Corvanta::Test::readFile(globals.dataPath + "/jsonoutput/" + files.front());
    EXPECT_NE(text.find("\"nodeId\""), std::string::npos);
    EXPECT_NE(text.find("4711"), std::string::npos);
    EXPECT_NE(text.find("division-0001"), std::string::npos);
    EXPECT_EQ(s.get(SettingsType::Agent, "LastSignalTimestamp").toString(), QString());

    DistressSignal::setNotifier(nullptr);
    Globals::setInstance(nullptr);
}

TEST(DistressSetup, WatchdogExpiryWaitsThenAborts)
{
    Corvanta::Test::LogCapture log;
    std::vector<std::string> steps;
    setWatchdogExpiryActions([&] { steps.push_back("wait"); }, [&] { steps.push_back("abort"); });
    watchdogExpired();
    EXPECT_EQ(steps, (std::vector<std::string>{"wait", "abort"}));
    EXPECT_TRUE(log.contains("Aborting the agent in 2 minutes (Watchdog Signal)."));
}

} // namespace
