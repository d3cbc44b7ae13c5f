// Live data records from data-set items and their JSON forms, and the
// snapshot object that the enable reply carries.

#include "qt-svclib/workers/livetaskmanager/live_data.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(LiveRecords, ProcessItemsReadNumbersFromTextAndNumbers)
{
    struct Case {
        const char* item;
        int pid;
        int threads;
        int priority;
        double wset;
        double cpu;
    } cases[] = {
        {R"({"processId": "1234", "threadCount": "7", "priority": 5, "workingSetSize": "4096",
             "percentProcessorTime": "12.5"})", 1234, 7, 5, 4096, 12.5},
        {R"({"processId": 77, "threadCount": 3, "priority": "-3", "workingSetSize": 100,
             "percentProcessorTime": 0.25})", 77, 3, -3, 100, 0.25},
        // Unreadable values are 0; a missing priority too.
        {R"({"processId": "x1", "threadCount": "many", "workingSetSize": "lots",
             "percentProcessorTime": "busy"})", 0, 0, 0, 0, 0},
        // The priority lives in 16 bits and wraps.
        {R"({"processId": 9, "priority": 65537})", 9, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        const LiveProcessData p = LiveProcessData::fromJson(obj(c.item));
        const QJsonObject j = p.toJson();
        EXPECT_EQ(j.value("pid").toInt(), c.pid) << c.item;
        EXPECT_EQ(j.value("threads").toInt(), c.threads) << c.item;
        EXPECT_EQ(j.value("priority").toString(), QString::number(c.priority)) << c.item;
        EXPECT_EQ(j.value("wset").toDouble(), c.wset) << c.item;
        EXPECT_EQ(j.value("cpuPct").toDouble(), c.cpu) << c.item;
    }
}

TEST(LiveRecords, ProcessJsonHasAllFourteenKeysAndLinuxDefaults)
{
    const LiveProcessData p = LiveProcessData::fromJson(obj(
        R"({"processId": "42", "processName": "sshd", "executablePath": "/usr/sbin/sshd", "userName": "root",
            "description": "OpenSSH", "privateBytes": "2048"})"));
    const QJsonObject j = p.toJson();
    EXPECT_EQ(j.keys(), (QStringList{"cpuPct", "description", "name", "path", "pid", "ppid", "priority",
                                     "private_mem", "share_mem", "status", "threads", "username", "version",
                                     "wset"}));
    EXPECT_EQ(j.value("name").toString(), "sshd");
    EXPECT_EQ(j.value("path").toString(), "/usr/sbin/sshd");
    EXPECT_EQ(j.value("username").toString(), "root");
    EXPECT_EQ(j.value("private_mem").toDouble(), 2048);
    // Not in the Linux data set: always empty texts and zeros.
    EXPECT_EQ(j.value("version"), QJsonValue(QString()));
    EXPECT_EQ(j.value("status"), QJsonValue(QString()));
    EXPECT_EQ(j.value("ppid").toInt(-1), 0);
    EXPECT_EQ(j.value("share_mem").toDouble(-1), 0);
    EXPECT_EQ(j.value("priority").toString(), "0");
}

TEST(LiveRecords, ServiceItemsWithoutPidPackZeroAndTextsStayTexts)
{
    EXPECT_EQ(LiveServiceData().pid, -1);
    const LiveServiceData s = LiveServiceData::fromJson(obj(
        R"({"name": "ssh.service", "displayName": "OpenBSD Secure Shell server", "state": "running",
            "startMode": "enabled", "startUserName": "root", "description": 5})"));
    const QJsonObject j = s.toJson();
    EXPECT_EQ(j.keys(), (QStringList{"description", "display_name", "name", "path", "pid", "start_type", "status",
                                     "username"}));
    EXPECT_EQ(j.value("pid").toInt(-1), 0);
    EXPECT_EQ(j.value("status").toString(), "running");
    EXPECT_EQ(j.value("start_type").toString(), "enabled");
    EXPECT_EQ(j.value("display_name").toString(), "OpenBSD Secure Shell server");
    EXPECT_EQ(j.value("description"), QJsonValue(QString())) << "a number is not a text";
    EXPECT_EQ(LiveServiceData::fromJson(obj(R"({"name": "a", "pid": "314"})")).pid, 314);
}

TEST(LiveRecords, SectionNamesMatchExactly)
{
    EXPECT_EQ(liveSectionBit("cpu"), 1);
    EXPECT_EQ(liveSectionBit("memory"), 2);
    EXPECT_EQ(liveSectionBit("disk"), 4);
    EXPECT_EQ(liveSectionBit("network"), 8);
    EXPECT_EQ(liveSectionBit("process"), 16);
    EXPECT_EQ(liveSectionBit("service"), 32);
    EXPECT_EQ(liveSectionBit("Process"), 0);
    EXPECT_EQ(liveSectionBit(""), 0);
    EXPECT_EQ(liveSectionBit("processes"), 0);
}

TEST(LiveRecords, SnapshotPacksAllSixSections)
{
    LiveDataSnapshot snap;
    EXPECT_EQ(QJsonDocument(snap.toJson()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"data":{"cpu":{"systemPct":0,"userPct":0},"disk":{},)"
                         R"("memory":{"available":0,"total":0,"used":0},"network":{},"process":{},"service":{}}})"));

    LiveNetworkData eth;
    eth.name = "eth0";
    eth.linkSpeed = 1000;
    snap.network.insert("eth0", eth);
    LiveDiskData sda;
    sda.volumes = QStringList{"/", "/boot"};
    snap.disk.insert("sda", sda);
    snap.process.insert(1234, LiveProcessData::fromJson(obj(R"({"processId": "1234"})")));
    snap.service.insert("b", LiveServiceData::fromJson(obj(R"({"name": "b"})")));
    const QJsonObject data = snap.toJson().value("data").toObject();
    EXPECT_EQ(data.value("network").toObject().value("eth0").toObject(), (QJsonObject{{"linkSpeed", 1000}}));
    EXPECT_EQ(data.value("disk").toObject().value("sda").toObject(),
              (QJsonObject{{"volumes", QJsonArray{"/", "/boot"}}}));
    EXPECT_EQ(data.value("process").toObject().keys(), QStringList{"1234"});
    EXPECT_EQ(data.value("service").toObject().keys(), QStringList{"b"});
}

TEST(LiveCollectors, ProcessesAndServicesComeFromTheDataSets)
{
    LiveTaskManagerWorkerPrivate d(nullptr);
    QStringList asked;
    d.setDatasetSource([&](const QString& name) {
        asked << name;
        if (name == "linuxRunningProcess")
            return obj(R"({"items": [{"processId": "10", "processName": "a", "userName": "root"},
                                     "not an object", {"processId": 10, "processName": "b"},
                                     {"processId": 3, "processName": "c"}]})");
        if (name == "linuxDaemons")
            return obj(R"({"items": [{"name": "x", "state": "running"}, {"name": "x", "state": "dead"}]})");
        return QJsonObject();
    });
    LiveProcessMap processes;
    d.collectProcessData(processes);
    // A later item with the same pid wins whole (nothing of the earlier one
    // stays); a non-object item is pid 0; the order of the items does not matter.
    EXPECT_EQ(processes.keys(), (QList<std::int32_t>{0, 3, 10}));
    EXPECT_EQ(processes.value(10).name, "b");
    EXPECT_EQ(processes.value(10).pid, 10);
    EXPECT_TRUE(processes.value(10).userName.isEmpty());
    EXPECT_EQ(processes.value(3).name, "c");
    LiveServiceMap services;
    d.collectServiceData(services);
    ASSERT_EQ(services.size(), 1);
    EXPECT_EQ(services.value("x").state, "dead");
    EXPECT_EQ(asked, (QStringList{"linuxRunningProcess", "linuxDaemons"}));

    // No "items": the section stays empty; no monitoring worker at all: too.
    d.setDatasetSource([](const QString&) { return obj(R"({"rows": []})"); });
    LiveProcessMap none;
    d.collectProcessData(none);
    EXPECT_TRUE(none.isEmpty());
    LiveTaskManagerWorkerPrivate orphan(nullptr);
    orphan.collectServiceData(services = {});
    EXPECT_TRUE(services.isEmpty());
}

} // namespace
