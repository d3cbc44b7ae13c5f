#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/linux/process_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const QStringList kPsArgs{"-eo", "pid,nlwp,%cpu,%mem,rss,user,ni,args", "--no-header"};
const QStringList kTopArgs{"-b", "-n1", "-oPID"};

QJsonObject rowWithPid(const QJsonArray& rows, const char* pid)
{
    for (const QJsonValue& v : rows) {
        if (v.toObject().value("processId").toString() == pid)
            return v.toObject();
    }
    ADD_FAILURE() << "no row for pid " << pid;
    return {};
}

} // namespace

TEST(KibToBytes, PlainScaledAndUnreadableFigures)
{
    const struct {
        const char* value;
        const char* less;
        const char* bytes;
    } cases[] = {
        {"2048", "", "2097152"},         {"300", "100", "204800"},
        {"3000000", "", "3072000000"},   {"6000000000", "", "6144000000000"},
        {"1.2g", "", "1288490189"},      {"1,2g", "", "1288490189"},
        {"850.3m", "102400", "786746573"}, {"2t", "", "2199023255552"},
        {"12", "x", "12288"},            {"abc", "", "0"},
        {"", "", "0"},                   {"100", "300", "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kibToBytesText(c.value, c.less), c.bytes) << c.value << " - " << c.less;
}

TEST(ProcessNames, KernelThreadsSessionsBareNamesAndPaths)
{
    const struct {
        const char* word;
        const char* name;
        const char* path;
    } cases[] = {
        {"[kworker/0:1]", "kworker/0:1", "[*]"}, {"(sd-pam)", "sd-pam", "(*)"},
        {"cron", "cron", "-"},                   {"/usr/sbin/cron", "cron", "/usr/sbin/cron"},
        {"./run/", "", "./run/"},
    };
    for (const auto& c : cases) {
        const auto [name, path] = processNameAndPath(c.word);
        EXPECT_EQ(name, c.name) << c.word;
        EXPECT_EQ(path, c.path) << c.word;
    }
}

TEST(RunningProcesses, LaptopRowsPairedWithTopByProcessId)
{
    QtMessageCapture qt;
    const RunningProcessList list = parseRunningProcesses(QString::fromUtf8(fixture("ps_laptop.txt")),
                                                          QString::fromUtf8(fixture("top_laptop.txt")), true);
    EXPECT_EQ(list.processCount, 6); // the short line counts, gives no row
    ASSERT_EQ(list.rows.size(), 5);
    EXPECT_EQ(list.threadCount, 1 + 1 + 98 + 30 + 1);
    EXPECT_TRUE(qt.contains("Wrong cols count"));

    const QJsonObject web = rowWithPid(list.rows, "4242");
    EXPECT_EQ(web.value("processName").toString(), "firefox-esr");
    EXPECT_EQ(web.value("executablePath").toString(), "/usr/lib/firefox-esr/firefox-esr");
    EXPECT_EQ(web.value("percentProcessorTime").toString(), "250");
    EXPECT_EQ(web.value("workingSetSize").toString(), "3072000000"); // 3,000,000 KiB
    EXPECT_EQ(web.value("privateBytes").toString(), QString::number(1288490189LL - 180224LL * 1024));
    EXPECT_EQ(web.value("threadCount").toString(), "30");
    EXPECT_EQ(web.value("userName").toString(), "alice");
    EXPECT_EQ(web.value("priority").toInt(-99), 0);
    EXPECT_EQ(web.value("_action_").toString(), "insert");
    EXPECT_EQ(web.value("commitBytes").toString(), "0");

    EXPECT_EQ(rowWithPid(list.rows, "12").value("executablePath").toString(), "[*]");
    EXPECT_EQ(rowWithPid(list.rows, "977").value("processName").toString(), "sd-pam");
    EXPECT_EQ(rowWithPid(list.rows, "977").value("privateBytes").toString(), QString::number(2000 * 1024));
    // Not in top: the rss figure.
    const QJsonObject cron = rowWithPid(list.rows, "5000");
    EXPECT_EQ(cron.value("privateBytes").toString(), cron.value("workingSetSize").toString());
    EXPECT_EQ(cron.value("executablePath").toString(), "-");
    EXPECT_EQ(cron.value("priority").toInt(-99), 0); // "-": a real-time process has no nice value

    for (const QJsonValue& v : parseRunningProcesses(fixture("ps_laptop.txt"), {}, false).rows) {
        EXPECT_FALSE(v.toObject().contains("priority"));
        EXPECT_EQ(v.toObject().value("privateBytes"), v.toObject().value("workingSetSize"));
    }
}

TEST(RunningProcesses, RecordedDebianOutputs)
{
    const RunningProcessList list = parseRunningProcesses(QString::fromUtf8(fixture("ps_perf_debian12.txt")),
                                                          QString::fromUtf8(fixture("top_pid_debian12.txt")), true);
    EXPECT_EQ(list.processCount, 130);
    EXPECT_EQ(list.rows.size(), 130);
    EXPECT_EQ(list.threadCount, 182);
    const QJsonObject init = rowWithPid(list.rows, "1");
    EXPECT_EQ(init.value("processName").toString(), "process_api");
    EXPECT_EQ(init.value("executablePath").toString(), "/process_api");
    EXPECT_EQ(init.value("workingSetSize").toString(), QString::number(18884 * 1024));
    EXPECT_EQ(init.value("privateBytes").toString(), QString::number((18884 - 8416) * 1024));
    EXPECT_EQ(init.value("priority").toInt(), -10);
    EXPECT_EQ(rowWithPid(list.rows, "2").value("processName").toString(), "kthreadd");
    // ps itself had ended before top ran.
    const QJsonObject ps = rowWithPid(list.rows, "30680");
    EXPECT_EQ(ps.value("privateBytes").toString(), QString::number(4536 * 1024));
    const QRegularExpression digits("^[0-9]+$");
    for (const QJsonValue& v : list.rows) {
        EXPECT_TRUE(digits.match(v.toObject().value("privateBytes").toString()).hasMatch());
        EXPECT_TRUE(digits.match(v.toObject().value("workingSetSize").toString()).hasMatch());
    }
}

TEST(RunningProcesses, CollectorAddsDataSetAndHandsRowsToTheOwner)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    {
        ScopedFakeCommands fake;
        fake->on("ps", kPsArgs, FakeAnswer::output(fixture("ps_laptop.txt")));
        fake->on("top", kTopArgs, FakeAnswer::output(fixture("top_laptop.txt")));
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        const QJsonObject result =
            platform.collectRunningProcessPerfStatsData(document, QDateTime::currentDateTimeUtc(), 10, true, false);
        EXPECT_EQ(result.value("items").toArray().size(), 5);
        EXPECT_EQ(owner.runningProcesses.size(), 5);
        const QJsonObject point = MonitoringDocumentHelpers::findDataset(document, "linuxRunningProcess")
                                      .value("datapoints").toArray().first().toObject();
        const QJsonObject independent = point.value("independentData").toObject();
        EXPECT_EQ(independent.value("totalProcessCount").toInt(), 6);
        EXPECT_EQ(independent.value("totalThreadCount").toString(), "131");
        EXPECT_EQ(independent.value("totalHandleCount").toInt(-1), 0);
    }
    // A failed ps: no data set, and the last list stays.
    const FakeAnswer failures[] = {FakeAnswer::startFailure(), FakeAnswer::timeout(), FakeAnswer::exit(1)};
    for (const auto& failure : failures) {
        ScopedFakeCommands fake;
        fake->on("ps", kPsArgs, failure);
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectRunningProcessPerfStatsData(document, QDateTime::currentDateTimeUtc(), 10, true, false);
        EXPECT_TRUE(datasetNames(document).isEmpty());
        EXPECT_EQ(owner.runningProcesses.size(), 5);
        EXPECT_EQ(owner.runningProcessUpdates, 1);
    }
}

TEST(RunningProcesses, PerformancePassAddsRowsOnlyMoreThan300SecondsApart)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock(clock);
    HostTree host; // no /proc/net/dev: the traffic rows stay empty
    MonitoringWorkerPrivate::lastProcessPerfTime = 0;
    ScopedFakeCommands fake;
    fake->on("ps", kPsArgs, FakeAnswer::output(fixture("ps_laptop.txt")));
    fake->on("top", kTopArgs, FakeAnswer::output(fixture("top_laptop.txt")));
    FakeMonitoringHost owner;
    MonitoringWorkerPrivate platform(&owner);
    const struct {
        int advanceSeconds;
        bool rows;
    } steps[] = {{0, false}, {300, false}, {1, true}, {300, false}, {1, true}};
    for (const auto& step : steps) {
        clock->advance(std::chrono::seconds(step.advanceSeconds));
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectPerformanceData(document, QDateTime::currentDateTimeUtc());
        EXPECT_EQ(datasetNames(document).contains("linuxRunningProcess"), step.rows) << step.advanceSeconds;
    }
    MonitoringWorkerPrivate::lastProcessPerfTime = 0;
}

TEST(OnDemandProcesses, FirstOfANameWinsAndLoadIsScaledToTheMachine)
{
    const QJsonArray rows = parsePsProcessList(QString::fromUtf8(fixture("ps_ucomm_laptop.txt")), 4.0);
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject web = rows.at(1).toObject();
    EXPECT_EQ(web.value("processName").toString(), "Web Content");
    EXPECT_EQ(web.value("processId").toString(), "4242");
    EXPECT_EQ(web.value("parentPID").toString(), "1888");
    EXPECT_EQ(web.value("percentProcessorTime").toDouble(), 62.5);
    EXPECT_EQ(web.value("workingSetSize").toString(), "3072000000");
    EXPECT_EQ(web.value("privateBytes").toString(), "3072000000");
    EXPECT_EQ(web.value("userName").toString(), "alice");
    EXPECT_EQ(web.value("executablePath").toString(), "Web Content");
    EXPECT_EQ(web.value("shareableBytes").toString(), "0");
    EXPECT_FALSE(web.contains("_action_"));
    EXPECT_EQ(rows.at(0).toObject().value("processName").toString(), "systemd"); // the header is no row

    const QJsonArray recorded = parsePsProcessList(QString::fromUtf8(fixture("ps_ucomm_debian12.txt")), 8.0);
    EXPECT_GT(recorded.size(), 10);
    EXPECT_EQ(recorded.first().toObject().value("processName").toString(), "process_api");
}

TEST(OnDemandProcesses, PsTimeOutGrowsToItsCapAndRaisesLowCoreCounts)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    MonitoringWorkerPrivate::psTimeoutMs() = 5000;
    QtMessageCapture qt;
    ScopedFakeCommands fake;
    fake->onProgram("ps", FakeAnswer::timeout());
    MonitoringWorkerPrivate platform;
    for (int run = 0; run < 6; ++run)
        EXPECT_TRUE(platform.collectRunningProcessFromPs().value("items").toArray().isEmpty());
    std::vector<int> timeouts;
    for (const FakeCall& call : fake->callsOf("ps"))
        timeouts.push_back(call.timeoutMs);
    EXPECT_EQ(timeouts, (std::vector<int>{5000, 7000, 9000, 11000, 13000, 15000}));
    EXPECT_EQ(qt.count("FAILED TO RUN PS within a 15 second window."), 2); // the fifth and the sixth
    MonitoringWorkerPrivate::psTimeoutMs() = 5000;

    ScopedFakeCommands answered;
    answered->onProgram("ps", FakeAnswer::output(fixture("ps_ucomm_laptop.txt")));
    platform.numLogicalCores = 0.0;
    const QJsonArray rows = platform.collectRunningProcessFromPs().value("items").toArray();
    EXPECT_EQ(platform.numLogicalCores.load(), 1.0);
    EXPECT_EQ(rows.at(1).toObject().value("percentProcessorTime").toDouble(), 250.0);
}

TEST(TopProcesses, LeadingProcessesByTheChosenMeasure)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const QJsonArray rows = parseTopProcesses(QString::fromUtf8(fixture("top_laptop.txt")), 2);
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject web = rows.at(0).toObject();
    EXPECT_EQ(web.value("processName").toString(), "Web"); // the command's first word
    EXPECT_EQ(web.value("executablePath").toString(), "-");
    EXPECT_EQ(web.value("percentProcessorTime").toString(), "250");
    EXPECT_EQ(web.value("workingSetSize").toString(), "1288490189");
    EXPECT_EQ(rows.at(1).toObject().value("workingSetSize").toString(), "891604173"); // 850,3m
    EXPECT_EQ(parseTopProcesses(QString::fromUtf8(fixture("top_laptop.txt")), 0).size(), 4);
    EXPECT_EQ(parseTopProcesses("summary only\n", 5).size(), 0);

    ScopedFakeCommands fake;
    fake->on("top", {"-b", "-n1", "-o%MEM"}, FakeAnswer::output(fixture("top_mem_debian12.txt")));
    MonitoringWorkerPrivate platform;
    const QJsonArray recorded = platform.collectTopProcesses("mem", 5).value("items").toArray();
    EXPECT_EQ(recorded.size(), 5);
    EXPECT_TRUE(fake->wasCalled("top", {"-b", "-n1", "-o%MEM"}));
}
