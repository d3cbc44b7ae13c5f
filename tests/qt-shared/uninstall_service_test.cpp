// The uninstall decision: package family, systemd or cron, and what happens
// when the unit cannot be written. Built-in files come from a test reader;
// the scheduler is never run for real (the command runner is a fake).

#include "qt-shared/utils.h"

#include "agent-common/resource_reader.h"
#include "base/clock.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

using Corvanta::Test::FakeAnswer;

namespace {

class UninstallService : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Test::makeDirs(scoped_.root().file("lib/systemd/system"));
        Corvanta::Test::makeDirs(programFiles());
        debianWithCron(*fake_.operator->());
    }

    void TearDown() override { Corvanta::Test::LogCapture::reattach(); }

    // "which" answers through the fake runner: dpkg-query and crontab found,
    // anything else not.
    static void debianWithCron(Corvanta::Test::FakeCommandRunner& fake, bool cron = true)
    {
        fake.on("which", {"dpkg-query"}, FakeAnswer::output("/usr/bin/dpkg-query\n"));
        if (cron)
            fake.on("which", {"crontab"}, FakeAnswer::output("/usr/bin/crontab\n"));
        fake.otherwise(FakeAnswer::exit(1));
    }

    // The scheduler runs that were asked for: (program, arguments).
    static std::vector<std::pair<std::string, QStringList>> schedulerRuns(Corvanta::Test::FakeCommandRunner& fake)
    {
        std::vector<std::pair<std::string, QStringList>> runs;
        for (const auto& call : fake.calls())
            if (call.program.contains("harakiri"))
                runs.emplace_back(call.program.toStdString(), call.arguments);
        return runs;
    }
    std::vector<std::pair<std::string, QStringList>> schedulerRuns() { return schedulerRuns(*fake_.operator->()); }
    std::string programFiles() const { return scoped_.root().file("opt/CorvantaAgent/programfiles"); }
    std::string unitFile() const { return scoped_.root().file("lib/systemd/system/corvanta-uninstall.service"); }

    // The uninstall log set-up re-opens the logger, which pauses a second
    // on the clock.
    Corvanta::Common::ScopedClock clock_{std::make_shared<Corvanta::Common::ManualClock>()};
    Corvanta::Test::ScopedSettings scoped_;
    Corvanta::Common::ScopedResourceReader resources_{[](const QString& path) -> std::optional<QByteArray> {
        return QByteArray("#!/bin/sh\n# ") + path.toUtf8() + "\n";
    }};
    Corvanta::Test::ScopedFakeCommands fake_;
    Corvanta::Test::ScopedDistress distress_;
};

TEST_F(UninstallService, CronAvailableSchedulesWithoutUnit)
{
    Utils::installUninstallService("agent");
    const auto runs = schedulerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, programFiles() + "/vemra-deb-harakiri.sh");
    EXPECT_TRUE(runs[0].second.isEmpty());
    EXPECT_NE(::access((programFiles() + "/vemra-deb-uninstall.sh").c_str(), X_OK), -1);
    EXPECT_NE(::access(unitFile().c_str(), F_OK), 0) << "no unit in cron mode";
}

TEST_F(UninstallService, BothFamiliesCountAsRpmAndSystemdFlagDeploysTheUnit)
{
    fake_->on("which", {"rpm"}, FakeAnswer::output("/usr/bin/rpm\n"));
    scoped_.settings().set(SettingsType::Agent, "SystemdTimersFlagOn", true);
    Utils::installUninstallService("agent");
    const auto runs = schedulerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, programFiles() + "/vemra-rpm-harakiri.sh");
    EXPECT_EQ(runs[0].second, QStringList{"systemd"});
    EXPECT_NE(Corvanta::Test::readFile(unitFile()).find(":/linux/corvanta-rpm-uninstall.service"), std::string::npos);
    EXPECT_TRUE(distress_->codes().empty());
}

TEST_F(UninstallService, UnitThatCannotBeWritten)
{
    // A folder where the unit file should be.
    Corvanta::Test::makeDirs(unitFile() + "/blocked");

    // With cron at hand: a distress, then the scheduler in cron mode.
    scoped_.settings().set(SettingsType::Agent, "SystemdTimersFlagOn", true);
    Utils::installUninstallService("agent");
    EXPECT_EQ(distress_->codes(), std::vector<std::string>{"UNINSTALL_SYSTEMD_FILE_CHECK_FAILED"});
    ASSERT_EQ(schedulerRuns().size(), 1u);
    EXPECT_TRUE(schedulerRuns()[0].second.isEmpty());

    // Without cron: both distress codes and nothing is run.
    scoped_.settings().set(SettingsType::Agent, "SystemdTimersFlagOn", false);
    Corvanta::Test::ScopedFakeCommands noCron;
    debianWithCron(*noCron.operator->(), false);
    Corvanta::Test::ScopedDistress distress;
    Utils::installUninstallService("agent");
    EXPECT_EQ(distress->codes(),
              (std::vector<std::string>{"UNINSTALL_SYSTEMD_FILE_CHECK_FAILED", "UNINSTALL_CRON_CHECK_FAILED"}));
    EXPECT_TRUE(schedulerRuns(*noCron.operator->()).empty());
}

} // namespace
