#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/linux/logged_on_user_data.h"
#include "qt-svclib/workers/monitoring/linux/port_status_data.h"
#include "qt-svclib/workers/monitoring/linux/service_data.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const QStringList kListUnits{"list-units", "--type=service", "--all"};
const QStringList kUnitFiles{"list-unit-files", "--type=service", "--state=disabled"};

QJsonObject rowWith(const QJsonArray& rows, const char* key, const char* value)
{
    for (const QJsonValue& v : rows) {
        if (v.toObject().value(key).toString() == value)
            return v.toObject();
    }
    ADD_FAILURE() << "no row with " << key << "=" << value;
    return {};
}

QStringList column(const QJsonArray& rows, const char* key)
{
    QStringList out;
    for (const QJsonValue& v : rows)
        out.append(v.toObject().value(key).toString("<none>"));
    return out;
}

} // namespace

TEST(Services, DisabledUnitFilesSkipTemplates)
{
    const QJsonArray disabled = parseDisabledServices(QString::fromUtf8(fixture("systemctl_unit_files_disabled_debian12.txt")));
    QStringList names;
    for (const QJsonValue& v : disabled)
        names.append(v.toString());
    EXPECT_EQ(names, (QStringList{"console-getty.service", "debug-shell.service", "systemd-boot-check-no-failures.service",
                                  "systemd-network-generator.service", "systemd-networkd-wait-online.service",
                                  "systemd-networkd.service", "systemd-sysext.service", "systemd-time-wait-sync.service"}));
}

TEST(Services, SystemdUnitLines)
{
    QtMessageCapture qt;
    const QJsonArray disabled{"rsync.service", "hidden.service", "hidden.service"};
    const QJsonArray rows = systemdServiceRows(QString::fromUtf8(fixture("systemctl_list_units_systemd.txt")), disabled);
    EXPECT_EQ(column(rows, "name"), (QStringList{"apparmor.service", "cron.service", "nginx.service", "mariadb.service",
                                                 "networking.service", "rsync.service", "ssh.service",
                                                 "hidden.service"}));
    EXPECT_EQ(column(rows, "state"),
              (QStringList{"Running", "Running", "Stopped", "Stopped", "Stopped", "Stopped", "Running", "Stopped"}));
    EXPECT_EQ(column(rows, "startMode"), (QStringList{"Enabled", "Enabled", "Enabled", "Enabled", "Enabled", "Disabled",
                                                      "Enabled", "Disabled"}));
    const QJsonObject ssh = rowWith(rows, "name", "ssh.service");
    EXPECT_EQ(ssh.value("description").toString(), "OpenBSD Secure Shell server");
    EXPECT_EQ(ssh.value("displayName").toString(), "ssh.service");
    EXPECT_EQ(ssh.value("_action_").toString(), "insert");
    EXPECT_EQ(ssh.value("installDate").toString(), "");
    EXPECT_EQ(rowWith(rows, "name", "hidden.service").value("description").toString(), "");
    EXPECT_TRUE(qt.contains("ERROR COLS COUNT: 3")); // bar.service

    for (const QJsonValue& v : systemdServiceRows(QString::fromUtf8(fixture("systemctl_list_units_systemd.txt")), {}))
        EXPECT_FALSE(v.toObject().contains("startMode"));
}

TEST(Services, SysvLists)
{
    const QJsonArray debian = sysvServiceRows(QString::fromUtf8(fixture("service_status_all_debian12.txt")) +
                                              " [ + ]  cron\n");
    EXPECT_EQ(column(debian, "name"), (QStringList{"dbus", "postgresql", "procps", "x11-common", "cron"}));
    EXPECT_EQ(column(debian, "state"), (QStringList{"Stopped", "Stopped", "Stopped", "Stopped", "Running"}));
    EXPECT_FALSE(debian.first().toObject().contains("startMode"));

    const QJsonArray rhel = sysvServiceRows(QString::fromUtf8(fixture("service_status_rhel.txt")));
    EXPECT_EQ(column(rhel, "name"),
              (QStringList{"abrtd (pid  1254)", "atd (pid  1300)", "auditd", "crond", "ip6tables: Firewall"}));
    EXPECT_EQ(column(rhel, "state"), (QStringList{"Running", "Running", "Stopped", "Stopped", "Stopped"}));
}

TEST(Services, PathChosenByTheRunningServiceManager)
{
    // The tools of each path.
    const ScopedCollectionSource commandSource(CollectionSource::Commands);
    {
        HostTree host; // no /run/systemd/system: the SysV list, whatever systemctl says
        ScopedFakeCommands fake;
        fake->on("service", {"--status-all"}, FakeAnswer::output(fixture("service_status_all_debian12.txt")));
        fake->on("which", {"systemctl"}, FakeAnswer::output("/usr/bin/systemctl\n"));
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        const QJsonObject result = platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false);
        EXPECT_EQ(result.value("items").toArray().size(), 4);
        EXPECT_EQ(datasetData(document, "linuxDaemon").toArray().size(), 4);
        EXPECT_TRUE(fake->callsOf("systemctl").empty());
    }
    {
        HostTree host;
        std::filesystem::create_directories(host.root() + "/run/systemd/system");
        ScopedFakeCommands fake;
        fake->on("systemctl", kUnitFiles, FakeAnswer::output(fixture("systemctl_unit_files_disabled_debian12.txt")));
        fake->on("systemctl", kListUnits, FakeAnswer::output(fixture("systemctl_list_units_systemd.txt")));
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), false, true);
        EXPECT_EQ(datasetData(document, "linuxDaemon").toArray().size(), 7 + 8); // units, then the disabled files
        EXPECT_TRUE(fake->callsOf("service").empty());
    }
    {
        // list-units failing (the recorded answer of a machine without systemd): no data set.
        HostTree host;
        std::filesystem::create_directories(host.root() + "/run/systemd/system");
        ScopedFakeCommands fake;
        fake->on("systemctl", kUnitFiles, FakeAnswer::output(fixture("systemctl_unit_files_disabled_debian12.txt")));
        fake->on("systemctl", kListUnits, FakeAnswer::exit(1, fixture("systemctl_list_units_nosystemd.txt")));
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        EXPECT_TRUE(platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false)
                        .value("items").toArray().isEmpty());
        EXPECT_TRUE(datasetNames(document).isEmpty());
    }
}

TEST(Services, SysvStatesAreWhatServiceStatusAllSaysWhateverTheSource)
{
    // A script whose status action checks more than a pid file (a database
    // looking at its clusters) is running when `service` says so.
    const QByteArray statusAll = " [ + ]  custom\n"
                                 " [ - ]  dbus\n"
                                 " [ ? ]  hwclock.sh\n"
                                 "other is running\n"
                                 "quiet is stopped\n";
    for (const CollectionSource source : {CollectionSource::Direct, CollectionSource::Commands}) {
        SCOPED_TRACE(source == CollectionSource::Direct ? "direct" : "commands");
        const ScopedCollectionSource scoped(source);
        HostTree host; // no /run/systemd/system
        host.write("/etc/init.d/custom", "#!/bin/sh\nexit 3\n");
        ScopedFakeCommands fake;
        fake->on("service", {"--status-all"}, FakeAnswer::output(statusAll));
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        const QJsonArray rows =
            platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false).value("items").toArray();
        EXPECT_EQ(column(rows, "name"), (QStringList{"custom", "dbus", "other", "quiet"}));
        EXPECT_EQ(column(rows, "state"), (QStringList{"Running", "Stopped", "Running", "Stopped"}));
        EXPECT_EQ(datasetData(document, "linuxDaemon").toArray(), rows);
        EXPECT_EQ(fake->callsOf("service").size(), 1u);
    }
    // `service` missing: no data set rather than an empty one.
    HostTree host;
    ScopedFakeCommands fake;
    fake->on("service", {"--status-all"}, FakeAnswer::startFailure());
    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    EXPECT_TRUE(platform.collectServiceData(document, QDateTime::currentDateTimeUtc(), true, false)
                    .value("items").toArray().isEmpty());
    EXPECT_TRUE(datasetNames(document).isEmpty());
}

TEST(LoggedOnUsers, LatestLoginPerUserAndTheSudoRule)
{
    ScopedTz tz("UTC");
    const QDateTime now(QDate(2025, 1, 1), QTime(9, 0), Qt::UTC);
    const QJsonArray rows = loggedOnUserRows(QString::fromUtf8(fixture("who_s_laptop.txt")), now);
    EXPECT_EQ(column(rows, "userName"),
              (QStringList{"alice (pts/1 / :0)", "bob (pts/5 / 198.51.100.7)", "carol (tty1)"}));
    EXPECT_EQ(column(rows, "loggedInTime"),
              (QStringList{"2025-01-01T08:00:00Z", "2024-12-31T11:00:00Z", "2024-12-31T22:00:00Z"}));
    EXPECT_EQ(rows.first().toObject().value("loggedOffTime").toString(), "");
    EXPECT_EQ(rows.first().toObject().value("_action_").toString(), "insert");

    // The tty line first: later terminal windows of that console are skipped.
    const QJsonArray console = loggedOnUserRows("alice tty7 2024-12-31 23:40 (:0)\n"
                                                "alice pts/2 2025-01-01 08:55 (:0)\n"
                                                "alice pts/3 2025-01-01 08:56\n",
                                                now);
    EXPECT_EQ(column(console, "userName"), QStringList{"alice (tty7 / :0)"});
}

TEST(LoggedOnUsers, MonthNameDatesAndUnreadableTimes)
{
    ScopedTz tz("Asia/Tokyo");
    const QDateTime now = QDateTime(QDate(2025, 1, 1), QTime(0, 10), Qt::LocalTime).toUTC();
    const QJsonArray rows = loggedOnUserRows(QString::fromUtf8(fixture("who_s_month.txt")), now);
    EXPECT_EQ(column(rows, "userName"),
              (QStringList{"eve (pts/0 / 203.0.113.4)", "mallory (pts/1 / 10.1.1.1)", "root (tty1)"}));
    const auto utcText = [](const QDateTime& local) { return local.toUTC().toString(Qt::ISODate); };
    EXPECT_EQ(column(rows, "loggedInTime"),
              (QStringList{utcText(QDateTime(QDate(2025, 1, 1), QTime(0, 5), Qt::LocalTime)),
                           now.toString(Qt::ISODate), // a two-piece date cannot be read
                           utcText(QDateTime(QDate(2024, 12, 31), QTime(23, 50), Qt::LocalTime))}));
}

TEST(LoggedOnUsers, MemorySettingAndFailedWho)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    ScopedSettings settings;
    ScopedFakeCommands fake;
    fake->on("who", {"-s"}, FakeAnswer::output(fixture("who_s_laptop.txt")));
    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    EXPECT_EQ(platform.collectLoggedOnUserData(document, QDateTime::currentDateTimeUtc(), false)
                  .value("items").toArray().size(), 3);
    EXPECT_TRUE(datasetNames(document).isEmpty()); // not asked to add it
    EXPECT_TRUE(settings.settings().get(SettingsType::Memory, "IsUserLoggedIn").toBool());

    ScopedFakeCommands failing;
    failing->on("who", {"-s"}, FakeAnswer::startFailure());
    platform.collectLoggedOnUserData(document, QDateTime::currentDateTimeUtc(), true);
    EXPECT_TRUE(datasetNames(document).isEmpty());
    EXPECT_TRUE(settings.settings().get(SettingsType::Memory, "IsUserLoggedIn").toBool()) << "left alone";

    ScopedFakeCommands nobody;
    nobody->on("who", {"-s"}, FakeAnswer::output(""));
    platform.collectLoggedOnUserData(document, QDateTime::currentDateTimeUtc(), true);
    EXPECT_EQ(datasetNames(document), QStringList{"loggedOnUser"});
    EXPECT_FALSE(settings.settings().get(SettingsType::Memory, "IsUserLoggedIn").toBool());
}

TEST(LocalAccounts, AddedRemovedAndFailedReads)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const QStringList awk{"-F:", "{ print $1}", "/etc/passwd"};
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    LogCapture log;
    const auto cycle = [&](FakeAnswer answer) {
        ScopedFakeCommands fake;
        fake->on("awk", awk, answer);
        platform.checkLocalUserChanges();
    };
    cycle(FakeAnswer::exit(2, "awk: fatal: cannot open file `/etc/passwd'\n")); // failed first call
    EXPECT_TRUE(log.contains("Unable to run command 'awk -F: { print $1} /etc/passwd' in this Linux system."));
    cycle(FakeAnswer::output(fixture("awk_passwd_debian12.txt")));               // baseline: silent
    EXPECT_TRUE(owner.activities.empty());
    cycle(FakeAnswer::output(fixture("awk_passwd_debian12.txt") + "alice\n"));
    ASSERT_EQ(owner.activities.size(), 1u);
    EXPECT_TRUE(owner.activities[0].message.startsWith("User account added: alice at "));
    EXPECT_TRUE(owner.activities[0].message.endsWith("Z."));
    EXPECT_EQ(owner.activities[0].type, "MONITOR");
    EXPECT_EQ(owner.activities[0].status, "COMMENT");
    const QJsonObject message = owner.activities[0].data.value("message").toObject();
    EXPECT_EQ(message.value("code").toString(), "lin_user_added");
    EXPECT_EQ(message.value("params").toObject().value("lin_user_name").toString(), "alice");
    cycle(FakeAnswer::timeout());                                                // failed: nothing
    EXPECT_EQ(owner.activities.size(), 1u);
    QByteArray renamed = fixture("awk_passwd_debian12.txt");
    renamed.replace("nobody\n", "nobody2\n");
    cycle(FakeAnswer::output(renamed + "alice\n"));                              // renamed in one cycle
    ASSERT_EQ(owner.activities.size(), 3u);
    EXPECT_TRUE(owner.activities[1].message.startsWith("User account added: nobody2 at "));
    EXPECT_TRUE(owner.activities[2].message.startsWith("User account removed: nobody at "));
    EXPECT_EQ(owner.activities[2].data.value("message").toObject().value("code").toString(), "lin_user_removed");
}

TEST(PortStatus, OpenThenClosedRows)
{
    QtMessageCapture qt;
    const QJsonArray rows = portStatusRows(QString::fromUtf8(fixture("lsof_laptop.txt")));
    QStringList open;
    for (const QJsonValue& v : rows) {
        if (v.toObject().value("status").toString() == "Open")
            open.append(v.toObject().value("portNo").toString() + "/" + v.toObject().value("protocol").toString() +
                        "/" + v.toObject().value("service").toString());
    }
    EXPECT_EQ(open, (QStringList{"22/TCP/sshd", "22/TCP/sshd", "53/TCP/systemd-r", "631/TCP/cupsd", "631/TCP/cupsd"}));
    EXPECT_TRUE(qt.contains("Skipping since not enough columns"));
    // 22 rows less ssh (one) and DNS (two): 19 closed rows after the open ones.
    ASSERT_EQ(rows.size(), 5 + 19);
    for (int i = 5; i < rows.size(); ++i)
        EXPECT_EQ(rows.at(i).toObject().value("status").toString(), "Closed");
    for (const QJsonValue& v : rows)
        EXPECT_NE(v.toObject().value("portNo").toString() + v.toObject().value("status").toString(), "53Closed");
    EXPECT_EQ(rowWith(rows, "service", "Gopher Services").value("protocol").toString(), "tcp");

    const QJsonArray none = portStatusRows(QString());
    EXPECT_EQ(none.size(), 22);
    EXPECT_EQ(rowWith(none, "portNo", "546").value("protocol").toString(), "udp");
    EXPECT_EQ(rowWith(none, "portNo", "546").value("service").toString(), "DHCP Client");

    const QJsonArray recorded = portStatusRows(QString::fromUtf8(fixture("lsof_debian12.txt")));
    EXPECT_EQ(column(recorded, "portNo").mid(0, 2), (QStringList{"38939", "38939"}));
    EXPECT_EQ(recorded.size(), 2 + 22);
}

TEST(PortStatus, LsofOutcomes)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const struct {
        FakeAnswer answer;
        int rows; // -1: no data set
    } cases[] = {
        {FakeAnswer::output(fixture("lsof_laptop.txt")), 24},
        {FakeAnswer::exit(1), 22}, // no internet socket at all
        {FakeAnswer::startFailure(), -1},
        {FakeAnswer::timeout(), -1},
        {FakeAnswer::signal(9), -1},
    };
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        fake->on("lsof", {"-i", "-n", "-P"}, c.answer);
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectPortStatusData(document, QDateTime::currentDateTimeUtc());
        if (c.rows < 0)
            EXPECT_TRUE(datasetNames(document).isEmpty());
        else
            EXPECT_EQ(datasetData(document, "portStatus").toArray().size(), c.rows);
    }
}
