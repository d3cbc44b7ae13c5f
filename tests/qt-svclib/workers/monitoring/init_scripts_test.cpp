// Services without running a script: the SysV state read from /etc/init.d,
// pid files and /proc as status_of_proc decides it, and on systemd one unit
// listing per collection with the disabled units asked again only when the
// unit-file folders changed.

#include "monitoring_test_support.h"

#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/init_scripts.h"
#include "qt-svclib/workers/monitoring/linux/service_data.h"
#include "support/fake_command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const char* const kRecorded = CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/direct_debian12";
const QStringList kListUnits{"list-units", "--type=service", "--all"};
const QStringList kUnitFiles{"list-unit-files", "--type=service", "--state=disabled"};

// An executable script in the fixture tree.
void script(HostTree& tree, const std::string& name, const std::string& text, bool executable = true)
{
    tree.write("/etc/init.d/" + name, text);
    std::filesystem::permissions(tree.root() + "/etc/init.d/" + name,
                                 executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

const char* const kLsbCase = "case \"$1\" in\n  start) do_start ;;\n  status)\n";

struct ParseCase {
    const char* name;
    std::string text;
    bool answersStatus;
    std::optional<QString> pidFile;
    QString daemon;
};

} // namespace

TEST(InitScripts, WhatAStatusLooksAt)
{
    const std::vector<ParseCase> cases = {
        {"pid file built from variables (dbus)",
         std::string("DAEMON=/usr/bin/dbus-daemon\nNAME=dbus\nPIDDIR=/var/run/dbus\nPIDFILE=$PIDDIR/pid\n") + kLsbCase +
             "    status_of_proc -p $PIDFILE $DAEMON $NAME && exit 0 || exit $?\n    ;;\nesac\n",
         true, QString("/var/run/dbus/pid"), "/usr/bin/dbus-daemon"},
        {"literal pid file in the call (ssh)",
         std::string(kLsbCase) + "\tstatus_of_proc -p /run/sshd.pid /usr/sbin/sshd sshd && exit 0 || exit $?\n",
         true, QString("/run/sshd.pid"), "/usr/sbin/sshd"},
        {"no pid file given (skeleton)",
         std::string("DAEMON=\"/usr/sbin/crond\"\nNAME='crond'\n") + kLsbCase + "  status_of_proc \"$DAEMON\" \"$NAME\" && exit 0\n",
         true, std::nullopt, "/usr/sbin/crond"},
        {"pid file only when set",
         std::string("PIDFILE=/run/a.pid\nDAEMON=/usr/bin/a\n") + kLsbCase +
             "  status_of_proc ${PIDFILE:+-p \"$PIDFILE\"} \"$DAEMON\" a\n",
         true, QString("/run/a.pid"), "/usr/bin/a"},
        {"defaulted variable", std::string("RUN=${RUNDIR:-/run/b}\n") + kLsbCase + "  status_of_proc -p $RUN/b.pid /usr/bin/b b\n",
         true, QString("/run/b/b.pid"), "/usr/bin/b"},
        {"init-d-script without a pid file (procps)",
         "#!/bin/sh\nif [ true != \"$INIT_D_SCRIPT_SOURCED\" ] ; then\n    set \"$0\" \"$@\"; INIT_D_SCRIPT_SOURCED=true . "
         "/lib/init/init-d-script\nfi\nDAEMON=/sbin/sysctl\nPIDFILE=none\ndo_status() { return 0; }\n",
         true, std::nullopt, "/sbin/sysctl"},
        {"init-d-script's own pid file", "INIT_D_SCRIPT_SOURCED=true . /lib/init/init-d-script\nDAEMON=/usr/sbin/atd\n",
         true, QString("/var/run/atd.pid"), "/usr/sbin/atd"},
        {"a status of its own naming nothing (x11-common)",
         std::string(kLsbCase) + "    do_status\n  ;;\nesac\n", true, std::nullopt, ""},
        {"a status of its own with PIDFILE and DAEMON",
         std::string("PIDFILE=/run/c.pid\nDAEMON=/usr/sbin/c\n") + "case $1 in\nstart|status|stop)\n  check\n;;\nesac\n",
         true, QString("/run/c.pid"), "/usr/sbin/c"},
        {"no status action (hwclock.sh)", "case \"$1\" in\n  start) ;;\n  *) echo \"Usage: hwclock.sh {start|stop}\" >&2 ;;\nesac\n",
         false, std::nullopt, ""},
        {"pid file from a command: unknown, the daemon is searched for",
         std::string("PIDFILE=$(cat /etc/d.conf)\n") + kLsbCase + "  status_of_proc -p $PIDFILE /usr/bin/d d\n", true,
         std::nullopt, "/usr/bin/d"},
        {"a variable of a sourced defaults file is unknown",
         std::string(". /etc/default/g\n") + kLsbCase + "  status_of_proc -p $G_PID $G_BIN g\n", true, std::nullopt, ""},
        {"a commented-out call is no call",
         std::string(kLsbCase) + "  # status_of_proc -p /run/e.pid /usr/bin/e e\n  status_of_proc /usr/bin/f f\n", true,
         std::nullopt, "/usr/bin/f"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const InitScriptStatus status = parseInitScript(QString::fromStdString(c.text));
        EXPECT_EQ(status.answersStatus, c.answersStatus);
        EXPECT_EQ(status.pidFile, c.pidFile);
        EXPECT_EQ(status.daemon, c.daemon);
    }
}

struct RunningCase {
    const char* name;
    InitScriptStatus status;
    std::map<QString, QString> files;
    std::vector<qint64> alive;
    QList<ProcessIdentity> processes;
    bool running;
    bool processesAsked;
};

TEST(InitScripts, RunningAsStatusOfProcDecides)
{
    const QList<ProcessIdentity> daemon{{412, "/usr/sbin/sshd", "sshd: /usr/sbin/sshd -D", "sshd"}};
    const std::vector<RunningCase> cases = {
        {"pid file of a live process", {true, QString("/run/sshd.pid"), "/usr/sbin/sshd"}, {{"/run/sshd.pid", "412\n"}},
         {412}, {}, true, false},
        {"stale pid file", {true, QString("/run/sshd.pid"), "/usr/sbin/sshd"}, {{"/run/sshd.pid", "999\n"}}, {412}, daemon,
         false, false},
        {"empty pid file", {true, QString("/run/sshd.pid"), "/usr/sbin/sshd"}, {{"/run/sshd.pid", ""}}, {412}, daemon,
         false, false},
        {"given pid file missing: no search", {true, QString("/run/sshd.pid"), "/usr/sbin/sshd"}, {}, {412}, daemon, false,
         false},
        {"none given: the daemon's /var/run file", {true, std::nullopt, "/usr/sbin/sshd"}, {{"/var/run/sshd.pid", "412"}},
         {412}, {}, true, false},
        {"none given, no file: a process of the program", {true, std::nullopt, "/usr/sbin/sshd"}, {}, {}, daemon, true, true},
        {"by the executable", {true, std::nullopt, "/usr/sbin/cron"}, {}, {}, {{7, "/usr/sbin/cron", "cron", "cron"}}, true,
         true},
        {"by argv[0] without a path", {true, std::nullopt, "/usr/bin/python-daemon"}, {}, {},
         {{8, "/usr/bin/python3", "python-daemon", "python3"}}, true, true},
        {"not running", {true, std::nullopt, "/usr/sbin/atd"}, {}, {}, daemon, false, true},
        {"nothing named", {true, std::nullopt, ""}, {}, {}, daemon, false, false},
        {"no status action", {false, QString("/run/sshd.pid"), "/usr/sbin/sshd"}, {{"/run/sshd.pid", "412"}}, {412}, {},
         false, false},
    };
    for (const RunningCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        const bool running = initScriptRunning(
            c.status,
            [&](const QString& path) {
                const auto found = c.files.find(path);
                return found == c.files.end() ? std::nullopt : std::optional<QString>(found->second);
            },
            [&](qint64 pid) { return std::find(c.alive.begin(), c.alive.end(), pid) != c.alive.end(); },
            [&] {
                asked = true;
                return c.processes;
            });
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(asked, c.processesAsked);
    }
}

TEST(InitScripts, StatusListOfTheScriptsFolder)
{
    HostTree tree;
    const std::string ssh = std::string(kLsbCase) + "  status_of_proc -p /run/sshd.pid /usr/sbin/sshd sshd\n";
    script(tree, "ssh", ssh);
    script(tree, "cron", std::string("DAEMON=/usr/sbin/cron\n") + kLsbCase + "  status_of_proc -p /run/crond.pid $DAEMON cron\n");
    script(tree, "hwclock.sh", "case \"$1\" in\n start) ;;\nesac\n");
    script(tree, "plain", ssh, false);        // not executable: `service` passes it over
    script(tree, "skeleton", ssh);            // never a service
    script(tree, "ssh.dpkg-old", ssh);
    tree.write("/run/sshd.pid", "4242\n");
    tree.write("/proc/4242/stat", "4242 (sshd) S 1\n");
    tree.write("/run/crond.pid", "4343\n"); // stale
    EXPECT_EQ(serviceStatusAllFromInitScripts().toStdString(), " [ - ]  cron\n [ ? ]  hwclock.sh\n [ + ]  ssh\n");

    ScopedFakeCommands fake; // nothing may run
    const ScopedCollectionSource source(CollectionSource::Direct);
    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    const QJsonArray rows =
        platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false).value("items").toArray();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toObject().value("name").toString(), "cron");
    EXPECT_EQ(rows.at(0).toObject().value("state").toString(), "Stopped");
    EXPECT_EQ(rows.at(1).toObject().value("name").toString(), "ssh");
    EXPECT_EQ(rows.at(1).toObject().value("state").toString(), "Running");
    EXPECT_TRUE(fake->calls().empty());
}

TEST(InitScripts, ProcessSearchPassesOverNamesNoPidCanHold)
{
    // Without a pid file the daemon is looked for among the processes; a
    // fixture's /proc may hold all-digit names beyond any integer.
    HostTree tree;
    script(tree, "atd", std::string(kLsbCase) + "  status_of_proc /usr/sbin/atd atd\n");
    script(tree, "exim", std::string(kLsbCase) + "  status_of_proc /usr/sbin/exim exim\n");
    tree.write("/proc/4444/stat", "4444 (atd) S 1\n");
    tree.write("/proc/4444/comm", "atd\n");
    tree.write("/proc/123456789012345678901234567890/comm", "exim\n");
    tree.write("/proc/9223372036854775808/comm", "exim\n");
    EXPECT_EQ(serviceStatusAllFromInitScripts().toStdString(), " [ + ]  atd\n [ - ]  exim\n");
}

TEST(InitScripts, RecordedMachineEqualsServiceStatusAll)
{
    Corvanta::Common::ScopedHostRoot root(std::string(kRecorded) + "/tree");
    QFile recorded(QStringLiteral("%1/commands/service_status_all.txt").arg(QLatin1String(kRecorded)));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray statusAll = recorded.readAll();
    EXPECT_EQ(serviceStatusAllFromInitScripts().toStdString(), statusAll.toStdString());
    EXPECT_EQ(sysvServiceRows(serviceStatusAllFromInitScripts()), sysvServiceRows(QString::fromUtf8(statusAll)));
}

TEST(Services, SystemdDisabledUnitsAskedAgainOnlyWhenUnitFoldersChange)
{
    HostTree tree;
    std::filesystem::create_directories(tree.root() + "/run/systemd/system");
    const std::string wants = tree.root() + "/etc/systemd/system/multi-user.target.wants";
    std::filesystem::create_directories(wants);
    ScopedFakeCommands fake;
    fake->on("systemctl", kUnitFiles, FakeAnswer::output(fixture("systemctl_unit_files_disabled_debian12.txt")));
    fake->on("systemctl", kListUnits, FakeAnswer::output(fixture("systemctl_list_units_systemd.txt")));
    const auto collect = [](MonitoringWorkerPrivate& platform) {
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        return platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false).value("items").toArray();
    };
    {
        const ScopedCollectionSource source(CollectionSource::Direct);
        MonitoringWorkerPrivate platform;
        const QJsonArray first = collect(platform);
        EXPECT_EQ(first.size(), 7 + 8);
        EXPECT_EQ(collect(platform), first);
        EXPECT_EQ(fake->callsOf("systemctl").size(), 3u); // one unit-file list, two unit lists
        // An enable: the .wants folder changes.
        std::filesystem::last_write_time(wants, std::filesystem::last_write_time(wants) + std::chrono::seconds(5));
        collect(platform);
        const std::vector<FakeCall> calls = fake->callsOf("systemctl");
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls.at(3).arguments, kUnitFiles);
        EXPECT_EQ(calls.at(4).arguments, kListUnits);
    }
    fake->clearCalls();
    // The command source asks both every time.
    const ScopedCollectionSource source(CollectionSource::Commands);
    MonitoringWorkerPrivate platform;
    collect(platform);
    collect(platform);
    EXPECT_EQ(fake->callsOf("systemctl").size(), 4u);
}
