// Deploying and switching the updater's schedule: the script and units come
// from the agent's resources into a temporary root, the real script runs
// against fake crontab, systemctl and rpm programs (on a PATH that holds
// nothing else), and every exit code's handling shows in the settings, the
// distress signals and root's (fake) crontab.

#include "agent_test_env.h"

#include "app/unix-agent/patcher_timer.h"

#include "qt-svclib/daemon/daemon_start.h"

#include "base/host_files.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedEnv;

namespace {

const char* kFakeCrontab = R"SH(#!/bin/bash
f="$FAKE_STATE/crontab"
case "$1" in
  -l) if [ -f "$f" ]; then cat "$f"; else echo "no crontab for root" >&2; exit 1; fi ;;
  -) if [ -f "$FAKE_STATE/crontab-readonly" ]; then cat >/dev/null; else cat > "$f"; fi ;;
  *) exit 2 ;;
esac
)SH";

const char* kFakeSystemctl = R"SH(#!/bin/bash
echo "$*" >> "$FAKE_STATE/systemctl.log"
a="$FAKE_STATE/timer-active"
case "$1 $2" in
  "start corvanta-patcher.timer") [ -f "$FAKE_STATE/timer-never-active" ] || touch "$a" ;;
  "stop corvanta-patcher.timer") [ -f "$FAKE_STATE/timer-stuck" ] || rm -f "$a" ;;
  "status corvanta-patcher.timer") if [ -f "$a" ]; then echo "   Active: active (waiting)"; else echo "   Active: inactive (dead)"; fi ;;
esac
exit 0
)SH";

std::string flag(const char* key)
{
    return Settings::instance()->get(SettingsType::Agent, QString::fromLatin1(key), QStringLiteral("unset")).toString().toStdString();
}

int modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string resource(const char* name)
{
    QFile f(QString::fromLatin1(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

class PatcherTimerDeploy : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = std::make_unique<LogCapture>(); // a ready logger for everything below
        env_ = std::make_unique<AgentTestEnvironment>();
        const auto& dir = env_->dir;
        dir.write("host/etc/os-release", "ID=debian\n");
        hostRoot_ = std::make_unique<Corvanta::Common::ScopedHostRoot>(dir.file("host"));
        Corvanta::Test::linkSystemTools(dir.file("tools"), {"bash", "grep", "cat", "rm", "touch", "which", "sh"});
        dir.write("fake/systemctl", kFakeSystemctl, 0755);
        dir.write("fake/crontab", kFakeCrontab, 0755);
        Corvanta::Test::makeDirs(dir.file("state"));
        Corvanta::Test::makeDirs(dir.file("root/opt/CorvantaAgent/programfiles"));
        Corvanta::Test::makeDirs(dir.file("root/lib/systemd/system"));
        // Nothing of the machine's own: no real crontab or systemctl can be
        // reached, and "no crontab command" is reproducible.
        vars_.push_back(std::make_unique<ScopedEnv>("PATH", (dir.file("fake") + ":" + dir.file("tools")).c_str()));
        vars_.push_back(std::make_unique<ScopedEnv>("FAKE_STATE", dir.file("state").c_str()));
        vars_.push_back(std::make_unique<ScopedEnv>("CORVANTA_ROOT", dir.file("root").c_str()));
    }
    void TearDown() override
    {
        vars_.clear();
        hostRoot_.reset();
        env_.reset();
    }

    std::string state(const std::string& name) const { return env_->dir.read("state/" + name); }
    void setState(const std::string& name, const std::string& content = {}) const
    {
        env_->dir.write("state/" + name, content);
    }
    std::string root(const std::string& path) const { return env_->dir.file("root") + path; }
    std::string patcher() const { return root("/opt/CorvantaAgent/programfiles/corvanta-dadezozo-patcher"); }
    std::string cronLine() const { return "*/5 * * * * " + patcher() + " > /dev/null  2>&1\n"; }

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<AgentTestEnvironment> env_;
    std::unique_ptr<Corvanta::Common::ScopedHostRoot> hostRoot_;
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

TEST_F(PatcherTimerDeploy, FreshInstallationDeploysButRunsOnlyWhenForced)
{
    Corvanta::Test::ScopedDistress distress;
    setState("crontab", "0 1 * * * /usr/bin/other\n");
    // Nothing was in place and nothing is forced: the script is put in
    // place, and root's crontab and the timer are left alone.
    deployPatcherTimer(false, false, false);
    EXPECT_EQ(state("crontab"), "0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(state("systemctl.log"), "");
    EXPECT_EQ(flag("SystemdTimersFlagOn"), "unset");
    const std::string script = root("/opt/CorvantaAgent/programfiles/vemra-systemd-patcher.sh");
    EXPECT_EQ(Corvanta::Test::readFile(script), resource(":/scripts/vemra-systemd-patcher.sh"));
    EXPECT_EQ(modeOf(script), 0755);
    EXPECT_EQ(modeOf(root("/lib/systemd/system/corvanta-patcher.timer")), -1) << "cron mode deploys no units";

    // Forced: it runs, adds the line once, and a second forced run does not
    // add it twice.
    deployPatcherTimer(false, true, false);
    EXPECT_EQ(state("crontab"), cronLine() + "0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(flag("SystemdTimersFlagOn"), "false");
    deployPatcherTimer(false, true, false);
    EXPECT_EQ(state("crontab"), cronLine() + "0 1 * * * /usr/bin/other\n");
    EXPECT_TRUE(distress->captures().empty());
}

TEST_F(PatcherTimerDeploy, StartupDecisionTable)
{
    enum Files { Fresh, InPlace, UnitEdited };
    struct Row {
        const char* label;
        const char* forced; // nullptr, "SystemdTimersForceOn" or "SystemdTimersForceOff"
        bool saved;
        bool serverFlag;
        const char* stored; // "SystemdTimersFlagOn" before the start; nullptr: unset
        const char* which;  // output of "which crontab"; nullptr: the lookup fails
        Files files;
        bool whichAsked;
        const char* run;    // nullptr: the script does not run; else its arguments
        const char* flagAfter;
        bool scriptInPlace;
    } rows[] = {
        {"forced on", "SystemdTimersForceOn", true, false, nullptr, "/usr/bin/crontab\n", Fresh, false, nullptr, "unset", false},
        {"forced off", "SystemdTimersForceOff", true, true, nullptr, "/usr/bin/crontab\n", Fresh, false, nullptr, "unset", false},
        {"login not saved", nullptr, false, true, nullptr, "/usr/bin/crontab\n", Fresh, false, nullptr, "unset", false},
        {"first installation, flag on", nullptr, true, true, nullptr, "/usr/bin/crontab\n", Fresh, false, "systemd", "true", true},
        {"first installation, flag off, cron found", nullptr, true, false, nullptr, "/usr/bin/crontab\n", Fresh, true, nullptr,
         "unset", true},
        {"flag off, no cron", nullptr, true, false, nullptr, nullptr, Fresh, true, "systemd", "true", true},
        {"flag off, which finds no crontab, timer in place", nullptr, true, false, "true", "no crontab in (/usr/bin)\n",
         InPlace, true, nullptr, "true", true},
        {"flag on, in place", nullptr, true, true, "true", "/usr/bin/crontab\n", InPlace, false, nullptr, "true", true},
        {"flag on, unit edited by hand", nullptr, true, true, "true", "/usr/bin/crontab\n", UnitEdited, false, "systemd",
         "true", true},
        {"flag turned off, cron found", nullptr, true, false, "true", "/usr/bin/crontab\n", InPlace, true, "", "false", true},
    };
    for (const Row& r : rows) {
        TearDown();
        SetUp();
        SCOPED_TRACE(r.label);
        if (r.forced)
            Settings::instance()->set(SettingsType::Agent, QString::fromLatin1(r.forced), true);
        if (r.stored)
            Settings::instance()->set(SettingsType::Agent, QStringLiteral("SystemdTimersFlagOn"), QString::fromLatin1(r.stored) == "true");
        const std::string script = root("/opt/CorvantaAgent/programfiles/vemra-systemd-patcher.sh");
        if (r.files != Fresh) {
            Corvanta::Test::writeFile(script, resource(":/scripts/vemra-systemd-patcher.sh"));
            for (const char* unit : {"corvanta-patcher.service", "corvanta-patcher.timer"})
                Corvanta::Test::writeFile(root(std::string("/lib/systemd/system/") + unit),
                                          resource((std::string(":/linux/") + unit).c_str()));
            if (r.files == UnitEdited)
                Corvanta::Test::writeFile(root("/lib/systemd/system/corvanta-patcher.timer"), "[Timer]\nOnUnitActiveSec=1m\n");
        }
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("which", {"crontab"}, r.which ? FakeAnswer::output(r.which) : FakeAnswer::exit(1));
        fake->onProgram(QString::fromStdString(script), FakeAnswer::exit(0));

        Corvanta::Daemon::reconcileUpdaterTimer(r.saved, r.serverFlag, deployPatcherTimer);

        EXPECT_EQ(fake->wasCalled("which", {"crontab"}), r.whichAsked);
        const auto runs = fake->callsOf(QString::fromStdString(script));
        if (r.run) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].arguments.join(' ').toStdString(), r.run);
        } else {
            EXPECT_TRUE(runs.empty());
        }
        EXPECT_EQ(flag("SystemdTimersFlagOn"), r.flagAfter);
        EXPECT_EQ(modeOf(script) != -1, r.scriptInPlace);
    }
}

TEST_F(PatcherTimerDeploy, RpmMachinesGetTheRpmLine)
{
    LogCapture log;
    env_->dir.write("fake/rpm", "#!/bin/sh\nexit 0\n", 0755);
    deployPatcherTimer(false, true, false);
    EXPECT_EQ(state("crontab"), "*/5 * * * * PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin ; "
                                "DAEMON_RUN=1 && " + patcher() + " > /dev/null 2>&1\n");
    EXPECT_TRUE(log.contains("Detected RPM Linux, adding rpm argument."));

    // dpkg beside rpm: not an rpm machine.
    ::unlink(env_->dir.file("state/crontab").c_str());
    env_->dir.write("fake/dpkg-query", "#!/bin/sh\nexit 0\n", 0755);
    deployPatcherTimer(false, true, false);
    EXPECT_EQ(state("crontab"), cronLine());
}

TEST_F(PatcherTimerDeploy, SystemdDeploysTheUnitsAndRemovesTheCronLines)
{
    setState("crontab", "# keep\n*/5 * * * * /x/corvanta-agent-patcher\n" + cronLine());
    deployPatcherTimer(true, true, false);
    EXPECT_EQ(state("crontab"), "# keep\n");
    EXPECT_EQ(flag("SystemdTimersFlagOn"), "true");
    for (const char* unit : {"corvanta-patcher.service", "corvanta-patcher.timer"}) {
        const std::string path = root(std::string("/lib/systemd/system/") + unit);
        EXPECT_EQ(Corvanta::Test::readFile(path), resource((std::string(":/linux/") + unit).c_str())) << unit;
        EXPECT_EQ(modeOf(path), 0755) << unit;
    }
    EXPECT_NE(state("systemctl.log").find("enable corvanta-patcher.timer\nstart corvanta-patcher.timer\n"),
              std::string::npos);
}

TEST_F(PatcherTimerDeploy, FailedSystemdSwitchRevertsToCronWithTheRealScript)
{
    Corvanta::Test::ScopedDistress distress;
    setState("timer-never-active");
    deployPatcherTimer(true, true, false);
    EXPECT_EQ(state("crontab"), cronLine());
    EXPECT_EQ(flag("SystemdTimersFlagOn"), "false");
    EXPECT_EQ(flag("SystemdTimersForceOff"), "true");
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"SYSTEMD_SCRIPT_FAILED"});
}

TEST_F(PatcherTimerDeploy, ExitCodeHandling)
{
    struct Case {
        const char* label;
        bool systemd;
        int code;
        int revertCode; // -1: no revert expected
        const char* flagOn;
        const char* forceOff;
        const char* forceOn;
        std::vector<std::string> distress;
        const char* line;
    } cases[] = {
        {"systemd 0", true, 0, -1, "true", "unset", "unset", {}, "Systemd/cron script ran successfully!"},
        {"cron 0", false, 0, -1, "false", "unset", "unset", {}, "Systemd/cron script ran successfully!"},
        {"systemd 1", true, 1, -1, "false", "true", "unset", {"SYSTEMD_SCRIPT_FAILED"},
         "Cron timers were not disabled, no revert action taken."},
        {"systemd 5", true, 5, -1, "false", "true", "unset", {"SYSTEMD_SCRIPT_FAILED"},
         "Cron timers were not disabled, no revert action taken."},
        {"systemd 2, cron revert works", true, 2, 0, "false", "true", "unset", {"SYSTEMD_SCRIPT_FAILED"},
         "Systemd timers were not enabled correctly, reverting to cron..."},
        {"systemd 2, cron revert fails", true, 2, 4, "false", "false", "false",
         {"SYSTEMD_SCRIPT_FAILED", "SYSTEMD_SCRIPT_FAILED", "SYSTEMD_SCRIPT_REVERT_FAILED"},
         "Systemd timers were not enabled correctly, reverting to cron..."},
        {"systemd 9", true, 9, -1, "false", "true", "unset", {"SYSTEMD_SCRIPT_FAILED"},
         "Unknown script error detected! Exit Code: 9"},
        {"cron 3", false, 3, -1, "true", "unset", "true", {"SYSTEMD_SCRIPT_FAILED"},
         "Systemd timers were not disabled, no revert action taken."},
        {"cron 6", false, 6, -1, "true", "unset", "true", {"SYSTEMD_SCRIPT_FAILED"},
         "Systemd timers were not disabled, no revert action taken."},
        {"cron 4, systemd revert works", false, 4, 0, "true", "unset", "true", {"SYSTEMD_SCRIPT_FAILED"},
         "Cron timers were not enabled correctly, reverting to systemd..."},
        {"cron 4, systemd revert fails", false, 4, 2, "true", "false", "false",
         {"SYSTEMD_SCRIPT_FAILED", "SYSTEMD_SCRIPT_FAILED", "SYSTEMD_SCRIPT_REVERT_FAILED"},
         "Cron timers were not enabled correctly, reverting to systemd..."},
        {"cron 1", false, 1, -1, "true", "unset", "true", {"SYSTEMD_SCRIPT_FAILED"},
         "Unknown script error detected! Exit Code: 1"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        LogCapture log;
        Corvanta::Test::ScopedDistress distress;
        Corvanta::Test::ScopedFakeCommands fake;
        const QString script = QString::fromStdString(root("/opt/CorvantaAgent/programfiles/vemra-systemd-patcher.sh"));
        const int systemdCode = c.systemd ? c.code : c.revertCode;
        const int cronCode = c.systemd ? c.revertCode : c.code;
        fake->on(script, {"systemd"}, FakeAnswer::exit(systemdCode));
        fake->on(script, {}, FakeAnswer::exit(cronCode));

        deployPatcherTimer(c.systemd, true, false);

        EXPECT_EQ(fake->callsOf(script).size(), c.revertCode < 0 ? 1u : 2u) << c.label;
        EXPECT_EQ(flag("SystemdTimersFlagOn"), c.flagOn) << c.label;
        EXPECT_EQ(flag("SystemdTimersForceOff"), c.forceOff) << c.label;
        EXPECT_EQ(flag("SystemdTimersForceOn"), c.forceOn) << c.label;
        EXPECT_EQ(distress->codes(), c.distress) << c.label;
        EXPECT_TRUE(log.contains(c.line)) << c.label << "\n" << log.text();
        const auto captures = distress->captures();
        if (!captures.empty()) {
            EXPECT_EQ(captures[0].message, "Systemd/cron script exited with non-zero code: " + std::to_string(c.code) +
                                               ". Systemd timers may not function, or may be out of sync with "
                                               "feature flag.")
                << c.label;
            EXPECT_EQ(captures[0].level, 2) << c.label;
        }
        if (captures.size() == 3) {
            EXPECT_EQ(captures[2].message, std::string("Systemd/cron script failed to revert to ") +
                                               (c.systemd ? "cron." : "systemd."))
                << c.label;
        }
    }
}

TEST_F(PatcherTimerDeploy, ScriptThatCrashesFailsToStartOrHangs)
{
    const char* sync = "Systemd timers may not function, or may be out of sync with feature flag.";
    struct Case {
        const char* label;
        FakeAnswer answer;
        std::string warning;
        std::string distressMessage;
        const char* flagOn;
    } cases[] = {
        {"success", FakeAnswer::exit(0, "ignored", "note on stderr"), "", "", "true"},
        {"crash", FakeAnswer::signal(9), std::string("Systemd/cron script crashed! ") + sync,
         std::string("Systemd/cron script crashed! ") + sync, "unset"},
        {"no start", FakeAnswer::startFailure(), std::string("Failed to start systemd/cron patcher script. ") + sync,
         std::string("Failed to start the systemd/cron patcher script. ") + sync, "unset"},
        {"time-out", FakeAnswer::timeout(), std::string("Systemd/cron patcher script timed out. ") + sync,
         std::string("Systemd/cron patcher script timed out. ") + sync, "unset"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        LogCapture log;
        Corvanta::Test::ScopedDistress distress;
        Corvanta::Test::ScopedFakeCommands fake;
        const std::string script = root("/opt/CorvantaAgent/programfiles/vemra-systemd-patcher.sh");
        fake->on(QString::fromStdString(script), {"systemd"}, c.answer);
        deployPatcherTimer(true, true, false);

        ASSERT_EQ(fake->callsOf(QString::fromStdString(script)).size(), 1u) << c.label;
        EXPECT_EQ(flag("SystemdTimersFlagOn"), c.flagOn) << c.label;
        if (c.warning.empty()) {
            EXPECT_TRUE(distress->captures().empty()) << c.label;
            EXPECT_TRUE(log.contains("Systemd/cron script ran successfully!")) << c.label;
            EXPECT_TRUE(log.contains("STDERR output while running systemd/cron patcher script: note on stderr"));
            continue;
        }
        EXPECT_TRUE(log.contains(c.warning)) << c.label << "\n" << log.text();
        ASSERT_FALSE(distress->captures().empty()) << c.label;
        EXPECT_EQ(distress->captures()[0].code, "SYSTEMD_SCRIPT_FAILED") << c.label;
        EXPECT_EQ(distress->captures()[0].message, c.distressMessage) << c.label;
        EXPECT_EQ(distress->captures()[0].level, 2) << c.label;
    }
}

TEST_F(PatcherTimerDeploy, ChangedFilesAndFailedDeployments)
{
    const QString script = QString::fromStdString(root("/opt/CorvantaAgent/programfiles/vemra-systemd-patcher.sh"));
    const std::string timer = root("/lib/systemd/system/corvanta-patcher.timer");
    Corvanta::Test::ScopedFakeCommands fake;
    fake->onProgram(script, FakeAnswer::exit(0));

    deployPatcherTimer(true, false, false); // first deployment: nothing replaced
    EXPECT_EQ(fake->callsOf(script).size(), 0u);
    deployPatcherTimer(true, true, false); // forced
    ASSERT_EQ(fake->callsOf(script).size(), 1u);
    deployPatcherTimer(true, false, false); // all equal
    EXPECT_EQ(fake->callsOf(script).size(), 1u);

    // A unit edited by hand is replaced, and the script runs although the
    // flag did not change.
    Corvanta::Test::writeFile(timer, "[Timer]\nOnUnitActiveSec=1m\n");
    deployPatcherTimer(true, false, false);
    EXPECT_EQ(fake->callsOf(script).size(), 2u);
    EXPECT_EQ(Corvanta::Test::readFile(timer), resource(":/linux/corvanta-patcher.timer"));

    // With file checks off an edited file is kept and nothing runs.
    Settings::instance()->set(SettingsType::Agent, QStringLiteral("FileCheckOverride"), true);
    Corvanta::Test::writeFile(timer, "edited\n");
    deployPatcherTimer(true, false, false);
    EXPECT_EQ(fake->callsOf(script).size(), 2u);
    EXPECT_EQ(Corvanta::Test::readFile(timer), "edited\n");
    Settings::instance()->set(SettingsType::Agent, QStringLiteral("FileCheckOverride"), false);

    // A unit folder that cannot hold the units: reported, nothing run.
    LogCapture log;
    Corvanta::Test::ScopedDistress distress;
    std::filesystem::remove_all(root("/lib/systemd/system"));
    Corvanta::Test::writeFile(root("/lib/systemd/system"), "not a folder");
    deployPatcherTimer(true, true, false);
    EXPECT_EQ(fake->callsOf(script).size(), 2u);
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"SYSTEMD_FILE_CHECK_FAILED"});
    EXPECT_TRUE(log.contains("Required systemd files are missing or corrupted."));
}

} // namespace
