#include "monitoring_test_support.h"

#include "qt-svclib/workers/monitoring/linux/processor_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

TEST(Lscpu, RecordedDebian12Summary)
{
    const LscpuSummary s = parseLscpu(QString::fromUtf8(fixture("lscpu_debian12.txt")), 99);
    ASSERT_EQ(s.rows.size(), 1);
    const QJsonObject row = s.rows.first().toObject();
    EXPECT_EQ(row.value("architecture").toString(), "x86_64");
    EXPECT_EQ(row.value("name").toString(), "AMD EPYC");
    EXPECT_EQ(row.value("deviceId").toString(), "AMD EPYC");
    EXPECT_EQ(row.value("l1CacheSize").toString(), "524288"); // the L1i line comes last
    EXPECT_EQ(row.value("l2CacheSize").toString(), "4194304");
    EXPECT_EQ(row.value("l3CacheSize").toString(), "8388608");
    EXPECT_EQ(row.value("numCores").toInt(), 8);
    EXPECT_EQ(row.value("numLogicalCores").toInt(), 8);
    EXPECT_FALSE(row.contains("currentClockSpeed"));
    EXPECT_EQ(row.value("extClockFrequency").toString(), "0");
    EXPECT_EQ(row.value("_action_").toString(), "insert");
    EXPECT_EQ(s.logicalCores, 8.0);
}

TEST(Lscpu, OlderLayoutWithTwoSocketsAndNoModelName)
{
    const LscpuSummary s = parseLscpu(QString::fromUtf8(fixture("lscpu_two_sockets_old.txt")), 99);
    ASSERT_EQ(s.rows.size(), 2);
    const QString base = "vendor_id=GenuineIntel/model=158/cpu_family=6/stepping=10";
    EXPECT_EQ(s.rows.at(0).toObject().value("name").toString(), base);
    EXPECT_EQ(s.rows.at(1).toObject().value("name").toString(), base + "/socket=1");
    EXPECT_EQ(s.rows.at(1).toObject().value("deviceId").toString(), base + "/socket=1");
    const QJsonObject row = s.rows.at(0).toObject();
    EXPECT_EQ(row.value("currentClockSpeed").toString(), "800000000");
    EXPECT_EQ(row.value("maxClockSpeed").toString(), "3400000000");
    EXPECT_EQ(row.value("l1CacheSize").toString(), "48000");
    EXPECT_EQ(row.value("l2CacheSize").toString(), "256000");
    EXPECT_EQ(row.value("l3CacheSize").toString(), "8192000");
    EXPECT_EQ(row.value("numCores").toInt(), 8);
    // Every logical processor of both sockets, not threads x cores of one.
    EXPECT_EQ(row.value("numLogicalCores").toInt(), 32);
    EXPECT_EQ(s.logicalCores, 32.0);
}

TEST(Lscpu, SectionHeadersAreSkippedQuietlyAndEndAtVulnerabilities)
{
    QtMessageCapture qt;
    const LscpuSummary s = parseLscpu(QString::fromUtf8(fixture("lscpu_sections.txt")), 99);
    ASSERT_EQ(s.rows.size(), 1); // "Socket(s): -" still gives one row
    const QJsonObject row = s.rows.first().toObject();
    EXPECT_EQ(row.value("name").toString(), "Cortex-A72");
    EXPECT_EQ(row.value("l1CacheSize").toString(), "196608");
    EXPECT_EQ(row.value("l2CacheSize").toString(), "1048576");
    EXPECT_EQ(row.value("maxClockSpeed").toString(), "1800000000");
    EXPECT_EQ(s.logicalCores, 4.0);
    EXPECT_TRUE(qt.messages().empty()) << qt.text();
}

TEST(Lscpu, ClockSpeedsAndCacheSizes)
{
    const struct {
        const char* text;
        const char* current;
        const char* max;
    } cases[] = {
        {"CPU MHz: 2400\n", "2400000", "2400000"},
        {"CPU MHz: 2893.202\n", "2893202000", "2893202000"},
        {"CPU MHz: 800.000\nCPU max MHz: 3400.0000\n", "800000000", "3400000000"},
        {"CPU max MHz: 3400.0000\nCPU MHz: 800.000\n", "800000000", "3400000000"},
    };
    for (const auto& c : cases) {
        const QJsonObject row = parseLscpu(c.text, 2).rows.first().toObject();
        EXPECT_EQ(row.value("currentClockSpeed").toString(), c.current) << c.text;
        EXPECT_EQ(row.value("maxClockSpeed").toString(), c.max) << c.text;
    }
    EXPECT_EQ(cacheSizeBytes("32K"), 32000);
    EXPECT_EQ(cacheSizeBytes("192 KiB (4 instances)"), 196608);
    EXPECT_EQ(cacheSizeBytes("6 MB"), 6000000);
    EXPECT_EQ(cacheSizeBytes(""), 0);
    // No CPU(s) line: the machine's count given by the caller.
    EXPECT_EQ(parseLscpu("Thread(s) per core: 2\nCore(s) per socket: 4\n", 6).logicalCores, 6.0);
    // L1tf is a vulnerability, not a cache.
    EXPECT_FALSE(parseLscpu("Architecture: x86_64\nVulnerability L1tf: Not affected\n", 1)
                     .rows.first()
                     .toObject()
                     .contains("l1CacheSize"));
}

TEST(ProcessorData, NothingUsableLeavesDataSetAndCoreCountAlone)
{
    const FakeAnswer answers[] = {FakeAnswer::output(""), FakeAnswer::startFailure(),
                                  FakeAnswer::output("lscpu: failed to determine number of CPUs\n"),
                                  FakeAnswer::timeout()};
    for (const auto& answer : answers) {
        ScopedFakeCommands fake;
        fake->on("lscpu", {}, answer);
        MonitoringWorkerPrivate platform;
        platform.numLogicalCores = 3.0;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectProcessorData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
        EXPECT_TRUE(datasetNames(document).isEmpty());
        EXPECT_EQ(platform.numLogicalCores.load(), 3.0);
    }
    ScopedFakeCommands fake;
    fake->on("lscpu", {}, FakeAnswer::output(fixture("lscpu_two_sockets_old.txt")));
    MonitoringWorkerPrivate platform;
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectProcessorData(document, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    EXPECT_EQ(datasetData(document, "processor").toArray().size(), 2);
    EXPECT_EQ(platform.numLogicalCores.load(), 32.0);
}
