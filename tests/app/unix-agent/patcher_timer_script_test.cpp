// The updater-schedule switching script, run with bash against fake crontab
// and systemctl programs in a temporary root: every exit code and the exact
// crontab lines.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::TempDir;

namespace {

const std::string kScript = std::string(CORVANTA_SOURCE_DIR) + "/src/app/unix-agent/resources/scripts/vemra-systemd-patcher.sh";

const char* kFakeCrontab = R"SH(#!/bin/bash
f="$FAKE_STATE/crontab"
case "$1" in
  -l) if [ -f "$f" ]; then cat "$f"; else echo "no crontab for root" >&2; exit 1; fi ;;
  -) if [ -n "$FAKE_CRONTAB_READONLY" ]; then cat >/dev/null; else cat > "$f"; fi ;;
  *) exit 2 ;;
esac
)SH";

const char* kFakeSystemctl = R"SH(#!/bin/bash
echo "$*" >> "$FAKE_STATE/systemctl.log"
a="$FAKE_STATE/timer-active"
case "$1 $2" in
  "start corvanta-patcher.timer") [ -z "$FAKE_TIMER_NEVER_ACTIVE" ] && touch "$a" ;;
  "stop corvanta-patcher.timer") [ -z "$FAKE_TIMER_STUCK" ] && rm -f "$a" ;;
  "status corvanta-patcher.timer") if [ -f "$a" ]; then echo "   Active: active (waiting)"; else echo "   Active: inactive (dead)"; fi ;;
esac
exit 0
)SH";

struct ScriptRun {
    int exitCode;
    std::string crontab;
    std::string systemctlLog;
};

class PatcherTimerScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the tools the script needs: a machine's own crontab must never
        // be reached, and "no crontab command" must be reproducible.
        Corvanta::Test::linkSystemTools(dir_.file("tools"), {"bash", "grep", "cat", "rm", "touch"});
        dir_.write("fake/systemctl", kFakeSystemctl, 0755);
        dir_.write("fake/crontab", kFakeCrontab, 0755);
        Corvanta::Test::makeDirs(dir_.file("state"));
    }

    ScriptRun run(const QStringList& args, const std::map<QString, QString>& extraEnv = {}, bool withCrontab = true)
    {
        if (!withCrontab)
            ::unlink(dir_.file("fake/crontab").c_str());
        QProcessEnvironment env;
        env.insert("PATH", QString::fromStdString(dir_.file("fake") + ":" + dir_.file("tools")));
        env.insert("FAKE_STATE", QString::fromStdString(dir_.file("state")));
        env.insert("CORVANTA_ROOT", QString::fromStdString(dir_.file("root")));
        for (const auto& [k, v] : extraEnv)
            env.insert(k, v);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString(dir_.file("tools/bash")), QStringList{QString::fromStdString(kScript)} + args);
        EXPECT_TRUE(p.waitForFinished(10000));
        return {p.exitCode(), dir_.read("state/crontab"), dir_.read("state/systemctl.log")};
    }

    std::string patcher() const { return dir_.file("root") + "/opt/CorvantaAgent/programfiles/corvanta-dadezozo-patcher"; }

    TempDir dir_;
};

TEST_F(PatcherTimerScript, SystemdModeRemovesCronLinesAndStartsTheTimer)
{
    dir_.write("state/crontab", "# keep me\n0 1 * * * /usr/bin/other\n*/5 * * * * /x/corvanta-agent-patcher\n*/5 * * * * /y/corvanta-dadezozo-patcher > /dev/null\n");
    const ScriptRun r = run({"systemd"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.crontab, "# keep me\n0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(r.systemctlLog,
              "daemon-reload\nenable corvanta-patcher.timer\nstart corvanta-patcher.timer\n"
              "enable corvanta-patcher.service\nstart corvanta-patcher.service\nstatus corvanta-patcher.timer\n");
}

TEST_F(PatcherTimerScript, ExitCodes)
{
    struct Case {
        const char* label;
        QStringList args;
        std::string crontab;
        std::map<QString, QString> env;
        bool withCrontab;
        int expected;
    } cases[] = {
        {"line left", {"systemd"}, "*/5 * * * * /p/corvanta-dadezozo-patcher\n", {{"FAKE_CRONTAB_READONLY", "1"}}, true, 1},
        {"old line left", {"systemd"}, "*/5 * * * * /p/corvanta-agent-patcher\n", {{"FAKE_CRONTAB_READONLY", "1"}}, true, 5},
        {"timer inactive", {"systemd", "rpm"}, "", {{"FAKE_TIMER_NEVER_ACTIVE", "1"}}, true, 2},
        {"systemd without crontab", {"systemd"}, "", {}, false, 0},
        {"timer stuck", {}, "", {{"FAKE_TIMER_STUCK", "1"}}, true, 3},
        {"line not added", {}, "", {{"FAKE_CRONTAB_READONLY", "1"}}, true, 4},
        {"no crontab command", {}, "", {}, false, 6},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (!c.crontab.empty())
            dir_.write("state/crontab", c.crontab);
        if (std::string(c.label) == "timer stuck")
            dir_.write("state/timer-active", "");
        EXPECT_EQ(run(c.args, c.env, c.withCrontab).exitCode, c.expected) << c.label;
    }
}

TEST_F(PatcherTimerScript, CronModeAddsTheExactLineFirst)
{
    dir_.write("state/crontab", "0 1 * * * /usr/bin/other\n");
    dir_.write("state/timer-active", "");
    ScriptRun r = run({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.crontab, "*/5 * * * * " + patcher() + " > /dev/null  2>&1\n0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(r.systemctlLog,
              "stop corvanta-patcher.timer\ndisable corvanta-patcher.timer\nstop corvanta-patcher.service\n"
              "disable corvanta-patcher.service\ndaemon-reload\nstatus corvanta-patcher.timer\n");

    // Already present: not added twice.
    r = run({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.crontab, "*/5 * * * * " + patcher() + " > /dev/null  2>&1\n0 1 * * * /usr/bin/other\n");

    ::unlink(dir_.file("state/crontab").c_str());
    r = run({"rpm"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.crontab, "*/5 * * * * PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin ; DAEMON_RUN=1 && " +
                             patcher() + " > /dev/null 2>&1\n");
}

} // namespace
