// Activities from one changed row or datapoint of a cycle's diff.

#include "qt-svclib/workers/monitoring/components/monitoringworkeractivities.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <vector>

namespace {

using A = MonitoringWorkerActivities;

QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonObject prefilled()
{
    return QJsonObject{{"activityTime", 1.0}, {"activityType", "MONITOR"}, {"severity", "INFORMATION"}};
}

// 2024-03-05T07:08:09Z
const double kMonTime = 1709622489000.0;
const QJsonObject kDatapoint{{"monTime", kMonTime}, {"action", "update"}};

struct RowCase {
    const char* what;
    const char* dataset;
    const char* row;
    bool suppress;
    const char* status;  // nullptr: no activity
    const char* message;
    const char* key;
    const char* params;  // JSON object of the expected parameters
};

void runRowGenerators(bool suppress, const QString& name, const QJsonObject& row, const QJsonObject& datapoint,
                      QJsonObject& act, QJsonArray& activities)
{
    A::generateAntivirusThreatActivity(suppress, name, row, act, activities);
    A::generateNetworkInterfaceActivity(suppress, name, row, datapoint, act, activities);
    // No snapshots: the port member knows of no status change (PortActivities).
    A::generatePortStatusActivity(suppress, name, row, QJsonDocument(), QJsonDocument(), act, activities);
    A::generateDiskDriveActivity(suppress, name, row, datapoint, act, activities);
    A::generateDiskPartitionActivity(suppress, name, row, datapoint, act, activities);
    A::generateLoggedOnUserActivity(suppress, name, row, datapoint, act, activities);
}

class RowActivities : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowActivities, TriggerStatusTextKeyAndParameters)
{
    const RowCase& c = GetParam();
    QJsonObject act = prefilled();
    QJsonArray activities;
    runRowGenerators(c.suppress, QString::fromLatin1(c.dataset), obj(c.row), kDatapoint, act, activities);
    if (!c.status) {
        EXPECT_TRUE(activities.isEmpty()) << c.what;
        return;
    }
    ASSERT_EQ(activities.size(), 1) << c.what;
    const QJsonObject a = activities.first().toObject();
    EXPECT_EQ(a.value("activityStatus").toString(), QString::fromLatin1(c.status)) << c.what;
    EXPECT_EQ(a.value("message").toString(), QString::fromUtf8(c.message)) << c.what;
    EXPECT_EQ(a.value("severity").toString(), "INFORMATION") << c.what;
    const QJsonObject message = a.value("data").toObject().value("message").toObject();
    EXPECT_EQ(message.value("code").toString(), QString::fromLatin1(c.key)) << c.what;
    EXPECT_EQ(message.value("params").toObject(), obj(c.params)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Members, RowActivities,
    ::testing::Values(
        RowCase{"threat inserted", "antivirusThreat", R"({"name":"Eicar","_action_":"insert"})", false,
                "WEBROOT_THREAT_DETECTED", "Webroot has detected a new threat: 'Eicar'", "agent_act_threat_detected",
                R"({"anti_virus_threat":"Eicar"})"},
        RowCase{"threat deleted", "antivirusThreat", R"({"name":"Eicar","_action_":"delete"})", false, nullptr},
        RowCase{"watched port inserted, no accepted port list", "portStatus",
                R"({"portNo":"22","protocol":"tcp","service":"ssh","status":"Open","_action_":"insert"})", false, nullptr},
        RowCase{"port not watched", "portStatus", R"({"portNo":"81","protocol":"tcp","_action_":"insert"})", false, nullptr},
        RowCase{"numeric portNo reads as empty", "portStatus", R"({"portNo":22,"protocol":"tcp","_action_":"insert"})",
                false, nullptr},
        RowCase{"port update", "portStatus", R"({"portNo":"22","_action_":"update"})", false, nullptr},
        RowCase{"drive added", "diskDrive", R"({"name":"sda","size":"500","_action_":"insert"})", false,
                "DISK_DRIVE_ADDED", "Disk drive added: 'sda', Capacity: '500', InstallDate: '2024-03-05T07:08:09Z'",
                "agent_act_disk_drive_add", R"({"disk_name":"sda","capacity":"500","install_date":"2024-03-05T07:08:09Z"})"},
        RowCase{"drive removed", "diskDrive", R"({"name":"sda","_action_":"delete"})", false, "DISK_DRIVE_REMOVED",
                "Disk drive removed: 'sda'", "agent_act_disk_drive_rem", R"({"disk_name":"sda"})"},
        RowCase{"drive removed without a name", "diskDrive", R"({"_action_":"delete"})", false, "DISK_DRIVE_REMOVED",
                "Disk drive removed: ''", "agent_act_disk_drive_rem", R"({"disk_name":""})"},
        RowCase{"drive update", "diskDrive", R"({"name":"sda","_action_":"update"})", false, nullptr},
        RowCase{"partition added", "diskPartition", R"({"name":"sda1","size":"10","_action_":"insert"})", false,
                "DISK_PARTITION_ADDED",
                "Disk partition added: 'sda1', Capacity: '10', InstallDate: '2024-03-05T07:08:09Z'",
                "agent_act_disk_part_add",
                R"({"disk_partition":"sda1","capacity":"10","install_date":"2024-03-05T07:08:09Z"})"},
        RowCase{"partition removed", "diskPartition", R"({"name":"sda1","_action_":"delete"})", false,
                "DISK_PARTITION_REMOVED", "Disk partition removed: 'sda1'", "agent_act_disk_part_rem",
                R"({"disk_partition":"sda1"})"},
        RowCase{"user logged in", "loggedOnUser",
                R"({"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"insert"})", false,
                "USER_LOGGED_IN", "User logged in: 'ann', LoggedInTime: '2024-03-05T06:00:00Z'",
                "agent_act_user_log_in", R"({"user_name":"ann","logged_in_time":"2024-03-05T06:00:00Z"})"},
        RowCase{"user logged out", "loggedOnUser",
                R"({"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"delete"})", false,
                "USER_LOGGED_OUT",
                "User logged out: 'ann', LoggedInTime: '2024-03-05T06:00:00Z', LoggedOffTime: '2024-03-05T07:08:09Z'",
                "agent_act_user_log_out",
                R"({"user_name":"ann","logged_in_time":"2024-03-05T06:00:00Z","logged_out_time":"2024-03-05T07:08:09Z"})"},
        RowCase{"user update", "loggedOnUser", R"({"userName":"ann","_action_":"update"})", false, nullptr},
        RowCase{"adapter added", "networkInterface",
                R"({"interfaceName":"eth0","macAddress":"aa","ipAddress":"10.0.0.2","_action_":"insert"})", false,
                "ADAPTER_ADDED",
                "Network Adapter added: 'eth0', MacAddress: 'aa', IPAddress: '10.0.0.2', InstallDate: '2024-03-05T07:08:09Z'",
                "agent_act_net_add1",
                R"({"adapter_name":"eth0","mac_addr":"aa","ip_addr":"10.0.0.2","install_date":"2024-03-05T07:08:09Z"})"},
        RowCase{"adapter changed", "networkInterface",
                R"({"interfaceName":"eth0","macAddress":"aa","ipAddress":"10.0.0.3","_action_":"update"})", false,
                "ADAPTER_CONFIG_CHANGED",
                "Network Adapter configuration changed: 'eth0', MacAddress: 'aa', IPAddress: '10.0.0.3'",
                "agent_act_net_chg", R"({"adapter_name":"eth0","mac_addr":"aa","ip_addr":"10.0.0.3"})"},
        RowCase{"adapter removed", "networkInterface",
                R"({"interfaceName":"eth0","macAddress":"aa","ipAddress":"","_action_":"delete"})", false,
                "ADAPTER_REMOVED", "Network Adapter removed: 'eth0', MacAddress: 'aa', IPAddress: ''",
                "agent_act_net_rem1", R"({"adapter_name":"eth0","mac_addr":"aa","ip_addr":""})"},
        RowCase{"suppressed", "diskDrive", R"({"name":"sda","_action_":"delete"})", true, nullptr},
        RowCase{"data set name differs in case", "DiskDrive", R"({"name":"sda","_action_":"delete"})", false, nullptr}));

// A port status snapshot holding these rows ("portNo", "protocol",
// "service", "status"); null: no port data set at all.
QJsonDocument portSnapshot(const char* rows)
{
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    if (rows)
        MonitoringDocumentHelpers::addDataspecData(document, "portStatus", QDateTime::fromMSecsSinceEpoch(1, Qt::UTC),
                                                   QJsonDocument::fromJson(QByteArray(rows)).array());
    return document;
}

TEST(PortActivities, AWatchedPortsStatusChangeOnly)
{
    const struct {
        const char* what;
        const char* before; // the accepted snapshot's rows; nullptr: no port data set
        const char* after;  // the latest snapshot's rows
        const char* diff;   // the cycle's changed rows of the data set
        bool suppress;
        const char* messages; // JSON array of the expected texts, in order
    } cases[] = {
        {"closed -> open", R"([{"portNo":"22","protocol":"tcp","service":"ssh","status":"Closed"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open","_action_":"update"}])", false,
         R"(["Port opened. PortNo: '22', Protocol: 'TCP', ServiceName: 'sshd'"])"},
        {"open -> closed, named as it listened",
         R"([{"portNo":"443","protocol":"TCP","service":"nginx","status":"Open"}])",
         R"([{"portNo":"443","protocol":"tcp","service":"HTTPS","status":"Closed"}])",
         R"([{"portNo":"443","protocol":"tcp","service":"HTTPS","status":"Closed","_action_":"update"}])", false,
         R"(["Port closed. PortNo: '443', Protocol: 'TCP', ServiceName: 'nginx'"])"},
        {"closed in both, row new to the base", "[]",
         R"([{"portNo":"23","protocol":"tcp","service":"telnet","status":"Closed"}])",
         R"([{"portNo":"23","protocol":"tcp","service":"telnet","status":"Closed","_action_":"insert"}])", false, "[]"},
        {"open in both, listener renamed", R"([{"portNo":"80","protocol":"TCP","service":"apache2","status":"Open"}])",
         R"([{"portNo":"80","protocol":"TCP","service":"nginx","status":"Open"}])",
         R"([{"portNo":"80","protocol":"TCP","service":"nginx","status":"Open","_action_":"update"}])", false, "[]"},
        {"no accepted port list", nullptr, R"([{"portNo":"80","protocol":"TCP","service":"nginx","status":"Open"}])",
         R"([{"portNo":"80","protocol":"TCP","service":"nginx","status":"Open","_action_":"insert"}])", false, "[]"},
        {"port not watched", R"([{"portNo":"8080","protocol":"TCP","service":"x","status":"Closed"}])",
         R"([{"portNo":"8080","protocol":"TCP","service":"java","status":"Open"}])",
         R"([{"portNo":"8080","protocol":"TCP","service":"java","status":"Open","_action_":"update"}])", false, "[]"},
        {"IPv4 and IPv6 listeners open one port once",
         R"([{"portNo":"22","protocol":"tcp","service":"ssh","status":"Closed"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open"},
             {"portNo":"22","protocol":"TCP","service":"sshd6","status":"Open"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open","_action_":"update"},
             {"portNo":"22","protocol":"TCP","service":"sshd6","status":"Open","_action_":"update"}])", false,
         R"(["Port opened. PortNo: '22', Protocol: 'TCP', ServiceName: 'sshd'"])"},
        {"both protocols of 53 closed, then listened on over TCP",
         R"([{"portNo":"53","protocol":"tcp","service":"DNS","status":"Closed"},
             {"portNo":"53","protocol":"udp","service":"DNS","status":"Closed"}])",
         R"([{"portNo":"53","protocol":"TCP","service":"named","status":"Open"}])",
         R"([{"portNo":"53","protocol":"TCP","service":"named","status":"Open","_action_":"update"},
             {"portNo":"53","protocol":"udp","service":"DNS","status":"Closed","_action_":"delete"}])", false,
         R"(["Port opened. PortNo: '53', Protocol: 'TCP', ServiceName: 'named'"])"},
        {"suppressed", R"([{"portNo":"22","protocol":"tcp","service":"ssh","status":"Closed"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open"}])",
         R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open","_action_":"update"}])", true, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonDocument submitted = portSnapshot(c.before);
        const QJsonDocument last = portSnapshot(c.after);
        QJsonArray activities;
        for (const QJsonValue& row : QJsonDocument::fromJson(QByteArray(c.diff)).array()) {
            QJsonObject act = prefilled();
            A::generatePortStatusActivity(c.suppress, "portStatus", row.toObject(), submitted, last, act, activities);
        }
        QJsonArray messages;
        for (const QJsonValue& a : activities)
            messages.append(a.toObject().value("message"));
        EXPECT_EQ(messages, QJsonDocument::fromJson(QByteArray(c.messages)).array())
            << QJsonDocument(activities).toJson().toStdString();
    }
}

TEST(PortActivities, OpenedAndClosedCarryTheirKeysAndParameters)
{
    const QJsonDocument closed = portSnapshot(R"([{"portNo":"21","protocol":"tcp","service":"ftp","status":"Closed"}])");
    const QJsonDocument open = portSnapshot(R"([{"portNo":"21","protocol":"TCP","service":"vsftpd","status":"Open"}])");
    const QJsonObject row = obj(R"({"portNo":"21","_action_":"update"})");
    QJsonArray activities;
    QJsonObject act = prefilled();
    A::generatePortStatusActivity(false, "portStatus", row, closed, open, act, activities);
    act = prefilled();
    A::generatePortStatusActivity(false, "portStatus", row, open, closed, act, activities);
    ASSERT_EQ(activities.size(), 2);
    const QJsonObject opened = activities.at(0).toObject();
    EXPECT_EQ(opened.value("activityStatus").toString(), "PORT_OPENED");
    EXPECT_EQ(opened.value("data").toObject().value("message").toObject(),
              obj(R"({"code":"agent_act_port_open","params":{"port":"21","protocol":"TCP","service_name":"vsftpd"}})"));
    const QJsonObject closedActivity = activities.at(1).toObject();
    EXPECT_EQ(closedActivity.value("activityStatus").toString(), "PORT_CLOSED");
    EXPECT_EQ(closedActivity.value("message").toString(), "Port closed. PortNo: '21', Protocol: 'TCP', ServiceName: 'vsftpd'");
    EXPECT_EQ(closedActivity.value("data").toObject().value("message").toObject(),
              obj(R"({"code":"agent_act_port_close","params":{"port":"21","protocol":"TCP","service_name":"vsftpd"}})"));
    EXPECT_EQ(closedActivity.value("activityTime").toDouble(), 1.0);
}

TEST(NetworkActivities, EmptyFieldsAreSilentAnUnmarkedAdapterOnlyLogs)
{
    Corvanta::Test::QtMessageCapture log;
    QJsonArray activities;
    QJsonObject act = prefilled();
    A::generateNetworkInterfaceActivity(false, "networkInterface", obj(R"({"interfaceName":"","_action_":"insert"})"),
                                        kDatapoint, act, activities);
    EXPECT_TRUE(activities.isEmpty());
    EXPECT_FALSE(log.contains("No Network activity action was taken"));

    A::generateNetworkInterfaceActivity(false, "networkInterface", obj(R"({"interfaceName":"eth0"})"), kDatapoint, act,
                                        activities);
    EXPECT_TRUE(activities.isEmpty());
    EXPECT_TRUE(log.contains("No Network activity action was taken"));
}

TEST(NetworkActivities, AnInsertWithoutMonTimeIsDatedNow)
{
    Corvanta::Common::ScopedClock clock(std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1709622489))));
    QJsonArray activities;
    QJsonObject act = prefilled();
    A::generateNetworkInterfaceActivity(false, "networkInterface",
                                        obj(R"({"interfaceName":"eth1","macAddress":"bb","_action_":"insert"})"),
                                        QJsonObject{}, act, activities);
    ASSERT_EQ(activities.size(), 1);
    EXPECT_EQ(activities.first().toObject().value("data").toObject().value("message").toObject().value("params")
                  .toObject().value("install_date").toString(),
              "2024-03-05T07:08:09Z");
}

// A document whose first datapoint of `name` holds data.
QJsonDocument snapshot(const char* name, const QJsonValue& data)
{
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument("42");
    MonitoringDocumentHelpers::addDataspecData(document, QLatin1String(name), QDateTime::fromMSecsSinceEpoch(1, Qt::UTC),
                                               data);
    return document;
}

class SnapshotActivities : public ::testing::Test {
protected:
    // "Now" is 2024-03-05T07:08:09Z.
    Corvanta::Common::ScopedClock clock{std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1709622489)))};
    static constexpr double kNowMs = 1709622489000.0;

    QJsonArray reboot(bool force, const QJsonValue& previousBoot, double currentBootMs)
    {
        QJsonObject previous{{"name", "Debian"}};
        if (!previousBoot.isUndefined())
            previous.insert("lastBootTime", previousBoot);
        QJsonObject act = prefilled();
        QJsonArray activities;
        A::generateOSActivity(force, "os", QJsonObject{{"lastBootTime", currentBootMs}}, snapshot("os", previous), act,
                              activities);
        return activities;
    }
};

TEST_F(SnapshotActivities, RebootIsJudgedFromTheBootTimeAgainstTheAcceptedSnapshot)
{
    const double bootTenMinutesAgo = kNowMs - 600000;
    struct Case {
        const char* what;
        bool force;
        QJsonValue previous;
        double current;
        bool raised;
    };
    const std::vector<Case> cases{
        {"30 s apart", false, bootTenMinutesAgo - 30000, bootTenMinutesAgo, false},
        {"61 s apart, boot ten minutes ago", false, bootTenMinutesAgo - 61000, bootTenMinutesAgo, true},
        {"moved two hours, boot three days ago", false, kNowMs - 3 * 86400000.0 - 7200000,
         kNowMs - 3 * 86400000.0, false},
        {"no previous boot time", false, QJsonValue(QJsonValue::Undefined), bootTenMinutesAgo, false},
        {"previous boot time null", true, QJsonValue(QJsonValue::Null), bootTenMinutesAgo, false},
        {"forced with a previous boot time", true, bootTenMinutesAgo, bootTenMinutesAgo, true},
    };
    for (const Case& c : cases) {
        const QJsonArray activities = reboot(c.force, c.previous, c.current);
        ASSERT_EQ(activities.size(), c.raised ? 1 : 0) << c.what;
        if (!c.raised)
            continue;
        const QJsonObject a = activities.first().toObject();
        const QString text = QDateTime::fromMSecsSinceEpoch(qint64(c.current), Qt::UTC).toString(Qt::ISODate);
        EXPECT_EQ(a.value("activityStatus").toString(), "SYSTEM_REBOOTED") << c.what;
        EXPECT_EQ(a.value("message").toString(), QStringLiteral("System rebooted at '%1'").arg(text)) << c.what;
        EXPECT_EQ(a.value("data").toObject().value("message").toObject(),
                  (QJsonObject{{"code", "agent_act_sys_reboot"}, {"params", QJsonObject{{"reboot_date", text}}}}))
            << c.what;
    }
}

TEST_F(SnapshotActivities, FileVaultOnLinuxOnlyWhenForced)
{
    const QJsonDocument submitted = snapshot("computerSystem", QJsonObject{{"model", "x"}});
    for (bool force : {false, true}) {
        QJsonObject act = prefilled();
        QJsonArray activities;
        A::generateFileVaultActivity(force, "computerSystem", QJsonObject{{"model", "x"}}, submitted, act, activities);
        ASSERT_EQ(activities.size(), force ? 1 : 0);
        if (force) {
            const QJsonObject a = activities.first().toObject();
            EXPECT_EQ(a.value("activityStatus").toString(), "FILEVAULT_DISABLED");
            EXPECT_EQ(a.value("message").toString(), "FileVault was turned OFF for DiskVolume /");
            EXPECT_EQ(a.value("data").toObject().value("message").toObject().value("params").toObject(),
                      (QJsonObject{{"status", "OFF"}, {"deviceName", "/"}, {"volume", "/"}}));
        }
    }
}

TEST_F(SnapshotActivities, DiskVolumes)
{
    const QJsonDocument submitted = snapshot("diskVolume", QJsonArray{QJsonObject{{"name", "/"}}, QJsonObject{{"name", "/mnt"}}});
    const QJsonDocument last = snapshot("diskVolume", QJsonArray{QJsonObject{{"name", "/"}}, QJsonObject{{"name", "/data"}}});
    struct Case {
        const char* what;
        bool itemAction;
        std::vector<const char*> rows;
        std::vector<const char*> messages;
    };
    const std::vector<Case> cases{
        {"change mark: insert", true, {R"({"name":"/data","capacity":"7","_action_":"insert"})"},
         {"Disk volume added: '/data', Capacity: '7', InstallDate: '2024-03-05T07:08:09Z'"}},
        {"change mark: delete", true, {R"({"name":"/mnt","_action_":"delete"})"}, {"Disk volume removed: '/mnt'"}},
        {"change mark: update", true, {R"({"name":"/","_action_":"update"})"}, {}},
        {"presence: new in the last snapshot", false, {R"({"name":"/data","capacity":"7"})"},
         {"Disk volume added: '/data', Capacity: '7', InstallDate: '2024-03-05T07:08:09Z'"}},
        {"presence: in both", false, {R"({"name":"/"})"}, {}},
        {"presence: two forced removals of one name", false,
         {R"({"name":"/mnt","forceRemove":true})", R"({"name":"/mnt","forceRemove":true})"},
         {"Disk volume removed: '/mnt'"}},
        {"presence: a performance row", false, {R"({"name":"/data","volumeFullPercentage":"50"})"}, {}},
    };
    for (const Case& c : cases) {
        QJsonArray activities;
        for (const char* row : c.rows) {
            QJsonObject act = prefilled();
            A::generateDiskVolumeActivity(false, c.itemAction, "diskVolume", obj(row), kDatapoint, submitted, last, act,
                                          activities);
        }
        ASSERT_EQ(activities.size(), int(c.messages.size())) << c.what;
        for (std::size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(activities.at(int(i)).toObject().value("message").toString(), QString::fromLatin1(c.messages[i]))
                << c.what;
    }
    QJsonArray activities;
    QJsonObject act = prefilled();
    A::generateDiskVolumeActivity(false, true, "diskVolume", obj(R"({"name":"/mnt","_action_":"delete"})"), kDatapoint,
                                  submitted, last, act, activities);
    EXPECT_EQ(activities.first().toObject().value("data").toObject().value("message").toObject(),
              (QJsonObject{{"code", "agent_act_disk_vol_rem"}, {"params", QJsonObject{{"disk_volume", "/mnt"}}}}));
}

TEST_F(SnapshotActivities, MemoryModulesByPresence)
{
    const QJsonDocument submitted = snapshot("memory", QJsonArray{QJsonObject{{"tag", "System"}}, QJsonObject{{"tag", "DIMM1"}}});
    const QJsonDocument last = snapshot("memory", QJsonArray{QJsonObject{{"tag", "System"}}, QJsonObject{{"tag", "DIMM2"}}});
    struct Case {
        const char* row;
        const char* status;
    };
    const std::vector<Case> cases{
        {R"({"tag":"System","_action_":"insert"})", nullptr},
        {R"({"tag":"System","_action_":"update"})", nullptr},
        {R"({"tag":"_average_"})", nullptr},
        {R"({"tag":"DIMM2","deviceLocator":"B","capacity":"8"})", "MEMORY_ADDED"},
        {R"({"tag":"DIMM1","deviceLocator":"A","capacity":"4"})", "MEMORY_REMOVED"},
    };
    for (const Case& c : cases) {
        QJsonArray activities;
        QJsonObject act = prefilled();
        A::generateMemoryActivity(false, "memory", obj(c.row), kDatapoint, submitted, last, act, activities);
        ASSERT_EQ(activities.size(), c.status ? 1 : 0) << c.row;
        if (c.status)
            EXPECT_EQ(activities.first().toObject().value("activityStatus").toString(), QLatin1String(c.status));
    }
    QJsonArray activities;
    QJsonObject act = prefilled();
    A::generateMemoryActivity(false, "memory", obj(R"({"tag":"DIMM2","deviceLocator":"B","capacity":"8"})"), kDatapoint,
                              submitted, last, act, activities);
    EXPECT_EQ(activities.first().toObject().value("message").toString(),
              "Memory added: 'DIMM2', DeviceLocator: 'B', Capacity: '8', InstallDate'2024-03-05T07:08:09Z'");
}

} // namespace
