// The rules that reduce a new reading of each live section to what changed.

#include "qt-svclib/workers/livetaskmanager/live_data_compare.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr std::int64_t kSecond = 1000000000;

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

LiveProcessData proc(int pid, const char* name = "app")
{
    LiveProcessData p;
    p.pid = pid;
    p.name = name;
    p.path = "/usr/bin/app";
    p.userName = "root";
    p.threadCount = 2;
    p.workingSetSize = 4096;
    p.cpuPercent = 1.5;
    return p;
}

TEST(LiveCompareProcess, NewChangedAndVanishedProcesses)
{
    LiveProcessMap previous{{1, proc(1)}, {2, proc(2)}, {3, proc(3)}};
    LiveProcessData changed = proc(2);
    changed.cpuPercent = 3.0;
    changed.priority = -5;
    changed.workingSetSize = 8192;
    const LiveProcessMap fresh{{1, proc(1)}, {2, changed}, {4, proc(4, "new")}};

    QJsonObject changes;
    EXPECT_TRUE(compare_process_data(fresh, previous, changes));
    EXPECT_EQ(changes.keys(), (QStringList{"2", "3", "4"})) << "process 1 did not change";
    EXPECT_EQ(compact(changes.value("2").toObject()), R"({"cpuPct":3,"priority":"-5","wset":8192})");
    EXPECT_EQ(changes.value("3").toObject(), (QJsonObject{{"status", "terminated"}}));
    EXPECT_EQ(changes.value("4").toObject(), proc(4, "new").toJson()) << "a new process is sent whole";
    EXPECT_EQ(previous.keys(), (QList<std::int32_t>{1, 2, 4})) << "the new reading replaces the old";

    // "terminated" goes out once; the next reading of the same set is quiet.
    QJsonObject again;
    EXPECT_FALSE(compare_process_data(fresh, previous, again));
    EXPECT_TRUE(again.isEmpty()) << compact(again).toStdString();
}

TEST(LiveCompareProcess, ReadingsThatInterleaveAtBothEnds)
{
    // New and ended processes before, between and after the common ones,
    // where a side-by-side walk of the two readings must not lose its place.
    struct Case {
        const char* name;
        std::vector<int> previous;
        std::vector<int> fresh;
        QStringList expected; // keys of the changes in text order, "+" new, "-" ended
        bool found;
    } cases[] = {
        {"interleaved", {2, 5, 7, 9}, {1, 5, 6, 10}, {"+1", "+10", "-2", "+6", "-7", "-9"}, true},
        {"all ended", {3, 4}, {}, {"-3", "-4"}, false},
        {"all new", {}, {8, 9}, {"+8", "+9"}, true},
        {"disjoint, fresh after", {1, 2}, {3, 4}, {"-1", "-2", "+3", "+4"}, true},
        {"disjoint, fresh before", {3, 4}, {1, 2}, {"+1", "+2", "-3", "-4"}, true},
        {"same", {1, 2, 3}, {1, 2, 3}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveProcessMap previous, fresh;
        for (int pid : c.previous)
            previous.insert(pid, proc(pid));
        for (int pid : c.fresh)
            fresh.insert(pid, proc(pid));
        QJsonObject changes;
        EXPECT_EQ(compare_process_data(fresh, previous, changes), c.found);
        QStringList seen;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            const bool ended = it.value().toObject() == QJsonObject{{"status", "terminated"}};
            if (!ended)
                EXPECT_EQ(it.value().toObject(), proc(it.key().toInt()).toJson()) << it.key().toStdString();
            seen << (ended ? "-" : "+") + it.key();
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(previous.keys(), fresh.keys()) << "the new reading replaces the old";
    }
}

TEST(LiveCompareProcess, EveryFieldCountsAndOnlyTerminationsAreNoChange)
{
    struct Case {
        const char* key;
        void (*change)(LiveProcessData&);
    } cases[] = {
        {"name", [](LiveProcessData& p) { p.name = "App"; }},
        {"path", [](LiveProcessData& p) { p.path = "/opt/app"; }},
        {"username", [](LiveProcessData& p) { p.userName = "www"; }},
        {"version", [](LiveProcessData& p) { p.version = "1"; }},
        {"description", [](LiveProcessData& p) { p.description = "d"; }},
        {"status", [](LiveProcessData& p) { p.status = "S"; }},
        {"ppid", [](LiveProcessData& p) { p.parentPid = 1; }},
        {"private_mem", [](LiveProcessData& p) { p.privateBytes = 1; }},
        {"share_mem", [](LiveProcessData& p) { p.shareableBytes = 1; }},
        {"threads", [](LiveProcessData& p) { p.threadCount = 9; }},
        {"cpuPct", [](LiveProcessData& p) { p.cpuPercent = std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (const auto& c : cases) {
        LiveProcessMap previous{{5, proc(5)}};
        LiveProcessData p = proc(5);
        c.change(p);
        QJsonObject changes;
        EXPECT_TRUE(compare_process_data({{5, p}}, previous, changes)) << c.key;
        EXPECT_EQ(changes.value("5").toObject().keys(), QStringList{c.key}) << c.key;
    }
    // A share that is not a number stays "changed" at every reading.
    LiveProcessData nan = proc(5);
    nan.cpuPercent = std::numeric_limits<double>::quiet_NaN();
    LiveProcessMap previous{{5, nan}};
    QJsonObject changes;
    EXPECT_TRUE(compare_process_data({{5, nan}}, previous, changes));

    // Vanished processes alone are published but do not count as a change.
    LiveProcessMap before{{5, proc(5)}};
    QJsonObject gone;
    EXPECT_FALSE(compare_process_data({}, before, gone));
    EXPECT_EQ(gone.value("5").toObject(), (QJsonObject{{"status", "terminated"}}));
}

TEST(LiveCompareService, NewAndChangedServicesVanishedOnesSilent)
{
    LiveServiceData a;
    a.name = "a.service";
    a.state = "running";
    a.pid = 0;
    LiveServiceData b = a;
    b.name = "b.service";
    LiveServiceMap previous{{"a.service", a}, {"b.service", b}};

    LiveServiceData a2 = a;
    a2.state = "dead";
    a2.startMode = "disabled";
    LiveServiceData c = a;
    c.name = "c.service";
    QJsonObject changes;
    EXPECT_TRUE(compare_service_data({{"a.service", a2}, {"c.service", c}}, previous, changes));
    EXPECT_EQ(changes.keys(), (QStringList{"a.service", "c.service"})) << "b vanished without a word";
    EXPECT_EQ(compact(changes.value("a.service").toObject()), R"({"start_type":"disabled","status":"dead"})");
    EXPECT_EQ(changes.value("c.service").toObject(), c.toJson());
    EXPECT_EQ(previous.keys(), (QStringList{"a.service", "c.service"}));

    QJsonObject none;
    EXPECT_FALSE(compare_service_data(previous, previous, none));
    EXPECT_TRUE(none.isEmpty());
}

TEST(LiveCompareService, ReadingsThatInterleave)
{
    const auto service = [](const char* name, const char* state) {
        LiveServiceData s;
        s.name = name;
        s.state = state;
        return s;
    };
    LiveServiceMap previous{{"b", service("b", "running")}, {"d", service("d", "running")}, {"f", service("f", "running")}};
    const LiveServiceMap fresh{{"a", service("a", "running")}, {"d", service("d", "dead")}, {"e", service("e", "running")}};
    QJsonObject changes;
    EXPECT_TRUE(compare_service_data(fresh, previous, changes));
    EXPECT_EQ(changes.keys(), (QStringList{"a", "d", "e"}));
    EXPECT_EQ(compact(changes.value("d").toObject()), R"({"status":"dead"})");
    EXPECT_EQ(changes.value("e").toObject(), service("e", "running").toJson());
}

TEST(LiveCompareCpu, SharesFromCounterDeltas)
{
    LiveCpuData old(10 * kSecond);
    old.kernelTime = 1000;
    old.userTime = 1000;
    old.idleTime = 500;
    LiveCpuData fresh(13 * kSecond);
    fresh.kernelTime = 1600; // 600 kernel, 300 of them idle
    fresh.userTime = 1400;   // 400 user
    fresh.idleTime = 800;
    fresh.systemPct = 99; // stored as collected, not recomputed

    QJsonObject changes;
    EXPECT_TRUE(compare_cpu_data(fresh, old, changes));
    // (1000 - 300) * 100 / 1000 = 70; 400 / (3e9 / 1000) = 0 in integers.
    EXPECT_EQ(compact(changes), R"({"systemPct":70})");
    EXPECT_EQ(old.systemPct, 99.0f);
    EXPECT_EQ(old.time, 13 * kSecond);

    // Equal counters: both shares 0, which equals the stored zeros.
    LiveCpuData zero;
    LiveCpuData same;
    QJsonObject quiet;
    EXPECT_FALSE(compare_cpu_data(same, zero, quiet));
    // A stored share that is not a number always differs.
    LiveCpuData nan;
    nan.userPct = std::nanf("");
    QJsonObject loud;
    EXPECT_TRUE(compare_cpu_data(LiveCpuData(), nan, loud));
    EXPECT_EQ(compact(loud), R"({"userPct":0})");
}

TEST(LiveCompareMemory, ChangedSizesOnly)
{
    LiveMemoryData old;
    old.total = 100;
    old.available = 50;
    old.used = 50;
    LiveMemoryData fresh = old;
    fresh.available = 40;
    fresh.used = 60;
    QJsonObject changes;
    EXPECT_TRUE(compare_memory_data(fresh, old, changes));
    EXPECT_EQ(compact(changes), R"({"available":40,"used":60})");
    QJsonObject none;
    EXPECT_FALSE(compare_memory_data(fresh, old, none));
}

TEST(LiveCompareDisk, RatesNeedAtLeastOneSecond)
{
    struct Case {
        const char* what;
        std::int64_t dt;
        std::uint64_t read, written, idle;
        const char* expected;
    } cases[] = {
        // 2 s: 2000 bytes read -> 1000/s; idle (in 100 ns units) 1 s of 2 s
        // -> 50 % active.
        {"two seconds", 2 * kSecond, 2000, 0, 10000000, R"({"activePct":50,"readBytesPerSecond":1000})"},
        // Same second: rates are 0.
        {"same second", kSecond / 2, 2000, 4000, 0, R"({"readBytesPerSecond":0,"writeBytesPerSecond":0})"},
        // Idle longer than the time passed: activity would be negative, 0.
        {"over-idle", kSecond, 0, 0, 30000000, R"({"activePct":0})"},
        {"nothing", 5 * kSecond, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        LiveDiskData old(100 * kSecond);
        LiveDiskData fresh(100 * kSecond + c.dt);
        fresh.bytesRead = c.read;
        fresh.bytesWritten = c.written;
        fresh.idleTime = c.idle;
        LiveDiskMap previous{{"sda", old}};
        QJsonObject changes;
        EXPECT_EQ(compare_diskdrive_data({{"sda", fresh}}, previous, changes), c.expected != nullptr) << c.what;
        if (c.expected)
            EXPECT_EQ(compact(changes.value("sda").toObject()), c.expected) << c.what;
    }
    LiveDiskMap empty;
    QJsonObject first;
    EXPECT_TRUE(compare_diskdrive_data({{"sdb", LiveDiskData(kSecond)}}, empty, first));
    EXPECT_EQ(compact(first), R"({"sdb":{"activePct":0,"readBytesPerSecond":0,"writeBytesPerSecond":0}})");
}

TEST(LiveCompareNetwork, FirstSightAndRates)
{
    LiveNetworkData eth(10 * kSecond);
    eth.name = "eth0";
    eth.linkSpeed = 1000;
    eth.receivedRate = 5;
    eth.sentRate = 7;
    LiveNetworkMap previous;
    QJsonObject first;
    EXPECT_TRUE(compare_network_data({{"eth0", eth}}, previous, first));
    EXPECT_EQ(compact(first), R"({"eth0":{"linkSpeed":1000,"recv_bps":5,"sent_bps":7}})");

    LiveNetworkData later(14 * kSecond);
    later.name = "eth0";
    later.linkSpeed = 1000;
    later.bytesReceived = 4000;
    later.bytesSent = 400;
    QJsonObject changes;
    EXPECT_TRUE(compare_network_data({{"eth0", later}}, previous, changes));
    EXPECT_EQ(compact(changes), R"({"eth0":{"recv_bps":1000,"sent_bps":100}})");

    // An interface that went away is not reported.
    QJsonObject gone;
    EXPECT_FALSE(compare_network_data({}, previous, gone));
    EXPECT_TRUE(gone.isEmpty());
}

} // namespace
