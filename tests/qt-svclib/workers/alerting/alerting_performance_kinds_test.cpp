// The performance condition kinds against a fake monitoring worker: what
// each compares, the trigger entries it leaves and when it skips the entry.

#include "evaluation_fixture.h"

using namespace Corvanta::Test;

namespace {

const char* const LinuxProcessCpu = "65ecba5d-ff7b-4ccc-b810-4e32391b7c7d";
const char* const LinuxProcessMemory = "1c535cc5-1230-4858-9da4-42e34e3a6962";
const char* const Network = "80f60ef4-4918-4d1a-80ef-64a3b5bc263b";
const char* const DiskFree = "c4bd0a28-7b1e-4260-8bfc-c22f231923a0";
const char* const DiskUsage = "ccb1d38c-3ae0-45f7-b98c-6baacb24225e";

QJsonObject process(const char* name, const char* pid, const char* cpu, const char* privateBytes)
{
    return {{"processName", name}, {"processId", pid}, {"percentProcessorTime", cpu}, {"privateBytes", privateBytes}};
}

QJsonObject volume(const char* name, const char* full, const char* freeSpace, const char* capacity)
{
    return {{"name", name}, {"volumeFullPercentage", full}, {"freeSpace", freeSpace}, {"capacity", capacity}};
}

QJsonObject withInclude(QJsonObject p, QJsonArray include)
{
    p.insert("include", include);
    return p;
}

} // namespace

TEST_F(EvaluationTest, CpuMetWithTopProcesses)
{
    for (int i = 1; i <= 7; ++i)
        monitoring->top.append(QJsonObject{{"processName", QString("p%1").arg(i)}, {"processId", i},
                                           {"percentProcessorTime", QString::number(10 * i)}});
    monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    configure({{"k", condition(Cpu, params("GT", 90, "PERCENT"))}});
    pass();
    ASSERT_EQ(triggers("k").size(), 1);
    const QJsonObject t = triggers("k")[0].toObject();
    EXPECT_EQ(t.value("percent"), "95");
    EXPECT_EQ(t.value("bytes"), "0");
    EXPECT_EQ(t.value("name"), "Cpu Utilization");
    EXPECT_EQ(t.value("loc_code"), "agent_cond_cpu_");
    EXPECT_EQ(t.value("top_processes"), "p1, PID 1 (10%)\np2, PID 2 (20%)\np3, PID 3 (30%)\np4, PID 4 (40%)\n"
                                        "p5, PID 5 (50%)");
    EXPECT_EQ(monitoring->topCalls, (std::vector<std::pair<QString, int>>{{"cpu", 5}}));
    EXPECT_EQ(entry("k").value("start_ts").toDouble(), double(nowMs()));
}

TEST_F(EvaluationTest, ManyConditionsShareOneLookupOfEachKindPerPass)
{
    monitoring->top.append(QJsonObject{{"processName", "p1"}, {"processId", 1}, {"percentProcessorTime", "90"},
                                       {"workingSetSize", "900"}});
    monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"tag", "_average_"}, {"utilizationPercentage", "95"},
                                                          {"usedBytes", "950"}, {"capacity", "1000"}}});
    // No process list in the snapshot: the process conditions collect one live.
    monitoring->liveProcesses = {process("busy", "1", "99", "100")};
    QJsonObject entries;
    for (int i = 0; i < 20; ++i) {
        entries.insert(QStringLiteral("cpu%1").arg(i), condition(Cpu, params("GT", 90, "PERCENT")));
        entries.insert(QStringLiteral("mem%1").arg(i), condition(Memory, params("GT", 90, "PERCENT")));
        entries.insert(QStringLiteral("proc%1").arg(i),
                       condition(LinuxProcessMemory, withInclude(params("GT", 5, "PERCENT"), {"*"})));
    }
    configure(entries);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        monitoring->topCalls.clear();
        monitoring->liveCalls.clear();
        monitoring->rowLookups.clear();
        pass();
        // Every condition met, each with the pass's one top-process text.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(triggers(QStringLiteral("cpu%1").arg(i)).size(), 1) << i;
            EXPECT_EQ(triggers(QStringLiteral("cpu%1").arg(i))[0].toObject().value("top_processes"),
                      "p1, PID 1 (90%)");
            ASSERT_EQ(triggers(QStringLiteral("mem%1").arg(i)).size(), 1) << i;
            EXPECT_EQ(triggers(QStringLiteral("mem%1").arg(i))[0].toObject().value("top_processes"),
                      "p1, PID 1 (900 bytes)");
            EXPECT_EQ(triggers(QStringLiteral("proc%1").arg(i)).size(), 1) << i;
        }
        EXPECT_EQ(monitoring->topCalls, (std::vector<std::pair<QString, int>>{{"cpu", 5}, {"mem", 5}}));
        EXPECT_EQ(monitoring->liveCalls, std::vector<QString>{"linuxRunningProcess"});
        EXPECT_EQ(monitoring->rowLookups["processorCore"], 1);
        // Once under the memory kind's filter, once under the process kind's.
        EXPECT_EQ(monitoring->rowLookups["memory"], 2);
    }
}

TEST_F(EvaluationTest, CpuInStartNotMetRunsItsOwnClosedLoopStep)
{
    configure({{"k", condition(Cpu, params("GT", 90, "PERCENT"),
                               {{"start_ts", 1699999000123.0}, {"resetIfNotPresentSeconds", 300}})}});
    monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "50"}}});
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_EQ(entry("k").value("end_ts").toDouble(), double(nowMs()));
    EXPECT_FALSE(entry("k").contains("reset_ts"));
    EXPECT_TRUE(triggers("k").isEmpty());
    EXPECT_TRUE(monitoring->topCalls.empty()); // not met: no top-process collection
}

TEST_F(EvaluationTest, MemoryRowMissingLeavesTheEntryAlone)
{
    const QJsonObject c = condition(Memory, params("GT", 90, "PERCENT"),
                                    {{"runEverySeconds", 60}, {"start_ts", 1699999000123.0}});
    configure({{"k", c}});
    // A row that the memory filter does not select is no row.
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"usedBytes", "5"}}});
    const QJsonObject before = entry("k");
    pass();
    EXPECT_EQ(entry("k"), before);
    EXPECT_TRUE(worker->isScheduleDue("k", entry("k")));

    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "91"}, {"usedBytes", "7"}}});
    pass();
    ASSERT_EQ(triggers("k").size(), 1);
    EXPECT_EQ(triggers("k")[0].toObject().value("bytes"), "7");
    EXPECT_EQ(monitoring->topCalls, (std::vector<std::pair<QString, int>>{{"mem", 5}}));
}

TEST_F(EvaluationTest, ProcessCpuByPatternWithoutDuplicates)
{
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"tag", "_average_"}, {"capacity", "1000"}}});
    monitoring->processes = {process("nginx", "10", "60", "1"), process("apache", "12", "99", "1"),
                             process("nginx", "11", " 70 ", "1"), process("nginx", "13", "5", "1")};
    configure({{"k", condition(LinuxProcessCpu, withInclude(params("GT", 50, "PERCENT"), {" NGIN* "}))},
               {"none", condition(LinuxProcessCpu, params("GT", 50, "PERCENT"))}});
    pass();
    ASSERT_EQ(triggers("k").size(), 2);
    EXPECT_EQ(triggers("k")[0].toObject(),
              (QJsonObject{{"percent", "60"}, {"bytes", "0"}, {"name", "CPU Utilization for Process: 'nginx(10)'"},
                           {"loc_code", "agent_cond_proc_cpu_"}, {"trigger_key", "nginx(10)"},
                           {"process_name", "nginx(10)"}}));
    EXPECT_EQ(triggers("k")[1].toObject().value("percent"), "70");
    EXPECT_TRUE(entry("k").contains("start_ts"));
    // An empty include list matches no process.
    EXPECT_FALSE(entry("none").contains("start_ts"));
    EXPECT_TRUE(triggers("none").isEmpty());

    // The same processes next tick: nothing added.
    pass();
    EXPECT_EQ(triggers("k").size(), 2);
}

TEST_F(EvaluationTest, ProcessRowsFromALiveCollectionAndSkips)
{
    configure({{"k", condition(LinuxProcessCpu, withInclude(params("GT", 50, "PERCENT"), {"nginx"}),
                               {{"runEverySeconds", 60}})}});
    monitoring->liveProcesses = {process("nginx", "10", "60", "1")};
    pass(); // no memory row: skipped
    EXPECT_TRUE(triggers("k").isEmpty());
    EXPECT_TRUE(worker->isScheduleDue("k", entry("k")));
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"tag", "_average_"}, {"capacity", "1000"}}});
    pass();
    EXPECT_EQ(triggers("k").size(), 1);
}

TEST_F(EvaluationTest, ProcessMemoryByShareOfCapacityAndInBytes)
{
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"tag", "_average_"}, {"capacity", "1000"}}});
    // "busy" uses much CPU and little memory; "big" the other way round.
    monitoring->processes = {process("busy", "1", "99", "100"), process("big", "2", "1", "600")};
    configure({{"pct", condition(LinuxProcessMemory, withInclude(params("GT", 50, "PERCENT"), {"*"}))},
               {"bytes", condition(LinuxProcessMemory, withInclude(params("GT", 500, "BYTES"), {"*"}))}});
    pass();
    ASSERT_EQ(triggers("pct").size(), 1);
    EXPECT_EQ(triggers("pct")[0].toObject().value("trigger_key"), "big(2)");
    EXPECT_EQ(triggers("pct")[0].toObject().value("percent"), "60");
    EXPECT_EQ(triggers("pct")[0].toObject().value("bytes"), "0");
    EXPECT_EQ(triggers("pct")[0].toObject().value("loc_code"), "agent_cond_proc_mem_");
    ASSERT_EQ(triggers("bytes").size(), 1);
    EXPECT_EQ(triggers("bytes")[0].toObject().value("bytes"), "600");
    EXPECT_EQ(triggers("bytes")[0].toObject().value("percent"), "0");
}

TEST_F(EvaluationTest, NetworkInterfaces)
{
    monitoring->info.set("networkInterface",
                         QJsonArray{QJsonObject{{"interfaceName", "eth0"}, {"interfaceIndex", "2"}},
                                    QJsonObject{{"interfaceName", "wlan0"}, {"interfaceIndex", "3"}}});
    monitoring->perf.set("networkInterface",
                         QJsonArray{QJsonObject{{"interfaceIndex", "2"}, {"receiveBps", "1000"}, {"sendBps", "5000"}},
                                    QJsonObject{{"interfaceIndex", "3"}, {"receiveBps", "10"}, {"sendBps", "10"}}});
    QJsonObject in = params("GT", 500, "BYTES");
    in.insert("type", "IN_BYTES");
    QJsonObject io = params("GT", 5500, "BYTES");
    io.insert("type", " IO_BYTES ");
    configure({{"in", condition(Network, in)}, {"io", condition(Network, io)}});
    pass();
    // Only the first interface exceeds: the condition is met all the same.
    ASSERT_EQ(triggers("in").size(), 1);
    EXPECT_EQ(triggers("in")[0].toObject(),
              (QJsonObject{{"percent", "0"},
                           {"bytes", "1000"},
                           {"name", "NetworkAdapter Utilization (In Bytes) for Network Interface, Index: 2, Name: eth0"},
                           {"loc_code", "agent_cond_net_"},
                           {"bytes_direction", "(In Bytes)"},
                           {"interface_name", "eth0"},
                           {"interface_index", "2"}}));
    EXPECT_TRUE(entry("in").contains("start_ts"));
    ASSERT_EQ(triggers("io").size(), 1);
    EXPECT_EQ(triggers("io")[0].toObject().value("bytes"), "6000");

    // No performance rows: the stored triggers decide, and stay.
    monitoring->perf.remove("networkInterface");
    QJsonObject higher = in;
    higher.insert("threshold", 2000);
    QJsonObject stored = condition(Network, higher, {{"triggerInfo", triggers("in")}, {"resetIfNotPresentSeconds", 1}});
    QJsonObject storedMet = condition(Network, in, {{"triggerInfo", triggers("in")}, {"resetIfNotPresentSeconds", 1},
                                                    {"start_ts", 1699999000123.0}});
    stored.insert("start_ts", 1699999000123.0);
    configure({{"gone", stored}, {"kept", storedMet}});
    pass();
    EXPECT_TRUE(entry("gone").contains("reset_ts")); // 1000 is not over 2000: reset
    EXPECT_EQ(entry("kept").value("start_ts").toDouble(), 1699999000123.0);
    EXPECT_EQ(triggers("kept").size(), 1);
}

TEST_F(EvaluationTest, DiskVolumes)
{
    monitoring->perf.set("diskVolume", QJsonArray{volume("/", "70", "300", "1000"),
                                                  volume("/home", "95", "50", "1000")});
    QJsonObject usage = params("GT", 60, "PERCENT");
    QJsonObject usageBytes = params("GT", 600, "BYTES");
    QJsonObject freePct = params("LT", 40, "PERCENT");
    QJsonObject freeBytes = params("LT", 301, "BYTES");
    configure({{"boot", condition(DiskUsage, withInclude(usage, {"BOOT_VOLUME"}))},
               {"usage-bytes", condition(DiskUsage, withInclude(usageBytes, {"/"}))},
               {"free", condition(DiskFree, withInclude(freePct, {"/"}))},
               {"free-bytes", condition(DiskFree, withInclude(freeBytes, {"/"}))},
               {"one-of-two", condition(DiskUsage, params("GT", 80, "PERCENT"), {{"resetIfNotPresentSeconds", 60}})}});
    pass();
    // BOOT_VOLUME stands for "/": "/home", over the threshold too, is not looked at.
    ASSERT_EQ(triggers("boot").size(), 1);
    EXPECT_EQ(triggers("boot")[0].toObject(),
              (QJsonObject{{"percent", "70"}, {"bytes", "700"}, {"name", "DiskVolume usage for /"},
                           {"loc_code", "agent_cond_disk_usage_"}, {"trigger_key", "/"}, {"volume_name", "/"}}));
    EXPECT_EQ(triggers("usage-bytes").size(), 1);
    ASSERT_EQ(triggers("free").size(), 1);
    EXPECT_EQ(triggers("free")[0].toObject().value("percent"), "30");
    EXPECT_EQ(triggers("free")[0].toObject().value("bytes"), "300");
    EXPECT_EQ(triggers("free")[0].toObject().value("name"), "DiskVolume Free space for /");
    EXPECT_EQ(triggers("free-bytes").size(), 1);

    // Met on one volume of two: only that volume's trigger, with its own stamps.
    ASSERT_EQ(triggers("one-of-two").size(), 1);
    const QJsonObject home = triggers("one-of-two")[0].toObject();
    EXPECT_EQ(home.value("volume_name"), "/home");
    EXPECT_EQ(home.value("start_ts").toDouble(), double(nowMs()));
    EXPECT_TRUE(entry("one-of-two").value("subTriggerConditions").toBool());
    EXPECT_TRUE(entry("one-of-two").contains("start_ts"));

    // The volume recovers: its trigger goes, the condition is no longer met.
    monitoring->perf.set("diskVolume", QJsonArray{volume("/", "70", "300", "1000"), volume("/home", "20", "800", "1000")});
    advance(1000);
    pass();
    EXPECT_TRUE(triggers("one-of-two").isEmpty());
    EXPECT_TRUE(entry("one-of-two").contains("end_ts"));
}
