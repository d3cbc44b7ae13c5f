// The uninstall scheduler and the uninstall scripts, run with bash against
// fake systemctl, crontab, rpm and dpkg programs in a temporary root.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <map>
#include <unistd.h>

using Corvanta::Test::TempDir;

namespace {

const std::string kScripts = std::string(CORVANTA_SOURCE_DIR) + "/src/app/unix-agent/resources/scripts/";

const char* kFakeCrontab = R"SH(#!/bin/bash
f="$FAKE_STATE/crontab"
case "$1" in
  -l) if [ -f "$f" ]; then cat "$f"; else echo "no crontab for root" >&2; exit 1; fi ;;
  -) cat > "$f.new"; mv "$f.new" "$f" ;;
esac
)SH";

const char* kFakeSystemctl = R"SH(#!/bin/bash
echo "$*" >> "$FAKE_STATE/systemctl.log"
case "$1 $2" in
  "start corvanta-uninstall.service") [ -z "$FAKE_UNIT_FAILS" ] && touch "$FAKE_STATE/unit-active" ;;
  "status corvanta-uninstall.service") [ -f "$FAKE_STATE/unit-active" ] && echo "   Active: active (running)" || echo "   Active: inactive (dead)" ;;
  "is-active --quiet") exit 1 ;;
esac
exit 0
)SH";

const char* kFakeRpm = R"SH(#!/bin/bash
echo "rpm $*" >> "$FAKE_STATE/pkg.log"
case "$1" in
  -q) [ "$2" = "corvanta-agent" ] && [ ! -f "$FAKE_STATE/removed" ] && exit 0; exit 1 ;;
  -e) [ "$2" = "corvanta-agent" ] && touch "$FAKE_STATE/removed" ;;
esac
)SH";

const char* kFakeDpkgQuery = R"SH(#!/bin/bash
[ "${@: -1}" = "corvanta-agent" ] || exit 1
if [ -f "$FAKE_STATE/removed" ]; then printf 'rc '; else printf 'ii '; fi
)SH";

const char* kFakeDpkg = R"SH(#!/bin/bash
echo "dpkg $*" >> "$FAKE_STATE/pkg.log"
[ "$1" = "-r" ] && [ "$2" = "corvanta-agent" ] && touch "$FAKE_STATE/removed"
exit 0
)SH";

class UninstallScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Test::linkSystemTools(dir_.file("tools"), {"bash", "grep", "cat", "rm", "touch", "mkdir", "dirname", "basename", "head", "mv", "cut", "sleep", "pgrep"});
        dir_.write("fake/systemctl", kFakeSystemctl, 0755);
        dir_.write("fake/crontab", kFakeCrontab, 0755);
        dir_.write("fake/rpm", kFakeRpm, 0755);
        dir_.write("fake/dpkg", kFakeDpkg, 0755);
        dir_.write("fake/dpkg-query", kFakeDpkgQuery, 0755);
        Corvanta::Test::makeDirs(dir_.file("state"));
    }

    int run(const std::string& script, const QStringList& args, const std::map<QString, QString>& env = {})
    {
        // The scheduler is one script deployed under each family's name.
        std::string path = kScripts + script;
        if (script.find("harakiri") != std::string::npos) {
            path = dir_.file(script);
            if (::access(path.c_str(), F_OK) != 0)
                dir_.write(script, Corvanta::Test::readFile(kScripts + "vemra-harakiri.sh"), 0755);
        }
        QProcessEnvironment e;
        e.insert("PATH", QString::fromStdString(dir_.file("fake") + ":" + dir_.file("tools")));
        e.insert("FAKE_STATE", QString::fromStdString(dir_.file("state")));
        e.insert("CORVANTA_ROOT", QString::fromStdString(dir_.file("root")));
        for (const auto& [k, v] : env)
            e.insert(k, v);
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(QString::fromStdString(dir_.file("tools/bash")), QStringList{QString::fromStdString(path)} + args);
        EXPECT_TRUE(p.waitForFinished(15000));
        return p.exitCode();
    }

    TempDir dir_;
};

TEST_F(UninstallScripts, SchedulerSystemdModeOnceThenAlreadyThere)
{
    EXPECT_EQ(run("vemra-deb-harakiri.sh", {"systemd"}), 0);
    const std::string calls = dir_.read("state/systemctl.log");
    EXPECT_NE(calls.find("mask corvanta-agent"), std::string::npos);
    EXPECT_NE(calls.find("start corvanta-uninstall.service"), std::string::npos);
    EXPECT_EQ(run("vemra-deb-harakiri.sh", {"systemd"}), 1);
    EXPECT_NE(dir_.read("root/var/log/corvanta-uninstall.log").find("Already there"), std::string::npos);
}

TEST_F(UninstallScripts, SchedulerFallsBackToCron)
{
    dir_.write("state/crontab", "0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(run("vemra-rpm-harakiri.sh", {"systemd"}, {{"FAKE_UNIT_FAILS", "1"}}), 0);
    const std::string line = "*/2 * * * * " + dir_.file("root") + "/opt/CorvantaAgent/programfiles/vemra-rpm-uninstall.sh";
    EXPECT_EQ(dir_.read("state/crontab"), line + "\n0 1 * * * /usr/bin/other\n");
    EXPECT_EQ(run("vemra-rpm-harakiri.sh", {}), 2);
    ::unlink(dir_.file("fake/crontab").c_str());
    EXPECT_EQ(run("vemra-rpm-harakiri.sh", {}), 3);
}

TEST_F(UninstallScripts, UninstallRemovesOnlyTheAgentPackageAndItsTraces)
{
    for (const char* script : {"vemra-rpm-uninstall.sh", "vemra-deb-uninstall.sh"}) {
        TearDown();
        SetUp();
        dir_.write("root/opt/CorvantaAgent/programfiles/agent", "x");
        dir_.write("root/lib/systemd/system/corvanta-patcher.timer", "x");
        dir_.write("state/crontab", "*/5 * * * * /opt/x/corvanta-dadezozo-patcher\n0 1 * * * /usr/bin/keep-me\n");
        EXPECT_EQ(run(script, {}), 0) << script;
        const std::string pkg = dir_.read("state/pkg.log");
        EXPECT_EQ(pkg.find("corvanta-agent-"), std::string::npos) << script;
        EXPECT_TRUE(pkg.find("rpm -e corvanta-agent") != std::string::npos || pkg.find("dpkg -r corvanta-agent") != std::string::npos)
            << script << ": " << pkg;
        EXPECT_EQ(dir_.read("state/crontab"), "0 1 * * * /usr/bin/keep-me\n") << script;
        EXPECT_NE(::access(dir_.file("root/lib/systemd/system/corvanta-patcher.timer").c_str(), F_OK), 0) << script;
        EXPECT_NE(dir_.read("root/var/log/corvanta-uninstall.log").find("Uninstall completed!"), std::string::npos) << script;
    }
}

} // namespace
