#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/memory_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

TEST(FreeOutput, CachedColumnFollowsTheHeaderInEveryLayout)
{
    // Byte counts go out as decimal integers (never 3e+09), except the commit
    // figures, in fixed notation with twelve decimals; "availableBytes" is
    // what the kernel calls MemAvailable where free prints it.
    const struct {
        const char* fixtureName;
        const char* cached;
        const char* committed;
        const char* available;
    } cases[] = {
        {"free_3.3.17.txt", "3000000000", "5000000000.000000000000", "5500000000"},
        {"free_3.2.8.txt", "3000000000", "5000000000.000000000000", "6000000000"}, // no "available": "free"
    };
    for (const auto& c : cases) {
        const QJsonObject row = parseFreePerformance(QString::fromUtf8(fixture(c.fixtureName)));
        EXPECT_EQ(row.value("tag").toString(), "_average_");
        EXPECT_EQ(row.value("utilizationPercentage").toString(), "25") << c.fixtureName;
        EXPECT_EQ(row.value("cachedBytes").toString(), c.cached) << c.fixtureName;
        EXPECT_EQ(row.value("availableBytes").toString(), c.available) << c.fixtureName;
        EXPECT_EQ(row.value("capacity").toString(), "8000000000");
        EXPECT_EQ(row.value("commitLimitBytes").toString(), "8000000000.000000000000");
        EXPECT_EQ(row.value("committedBytes").toString(), c.committed) << c.fixtureName;
        EXPECT_EQ(row.value("usedBytes").toString(), "2000000000");
        EXPECT_EQ(row.value("pagedPoolBytes").toString(), "0");
        EXPECT_EQ(row.value("nonpagedPoolBytes").toString(), "2147479552");
        EXPECT_EQ(row.value("hardwareReservedBytes").toString(), "0");
        EXPECT_FALSE(row.contains("_action_"));
    }

    // procps 4.0.2 on the build machine: buff/cache, not available.
    const QJsonObject recorded = parseFreePerformance(QString::fromUtf8(fixture("free_b_debian12.txt")));
    EXPECT_EQ(recorded.value("cachedBytes").toString(), "1579532288");
    EXPECT_EQ(recorded.value("capacity").toString(), "25274490880");
    EXPECT_EQ(recorded.value("availableBytes").toString(), "24825712640"); // "available", not "free"
    EXPECT_EQ(recorded.value("usedBytes").toString(), "448778240");
    EXPECT_EQ(recorded.value("commitLimitBytes").toString(), "25274490880.000000000000");
    EXPECT_EQ(recorded.value("committedBytes").toString(), "2028310528.000000000000"); // buff/cache + used
}

TEST(FreeOutput, StaticRowsAndShortOrMissingLines)
{
    const QJsonArray rows = parseFreeStatic(QString::fromUtf8(fixture("free_b_debian12.txt")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toObject().value("capacity").toString(), "25274490880");
    EXPECT_EQ(rows.first().toObject().value("tag").toString(), "System");
    EXPECT_EQ(rows.first().toObject().value("_action_").toString(), "insert");
    EXPECT_EQ(parseFreeStatic("Mem: 2000000000000 1 2 3 4 5\n").first().toObject().value("capacity").toString(),
              "2000000000000");

    QtMessageCapture qt;
    const char* sixColumns = "  total used free shared buff/cache available\nMem: 100 50 50 0 10\n";
    EXPECT_TRUE(parseFreeStatic(sixColumns).isEmpty());
    const QJsonObject row = parseFreePerformance(sixColumns);
    EXPECT_FALSE(row.contains("usedBytes"));
    EXPECT_TRUE(qt.contains("Wrong cols count for memory collectMemoryPerfStatsData"));
    EXPECT_FALSE(row.contains("pagedPoolBytes")); // no Swap line
}

TEST(MemoryData, CollectorsAddRowsOnlyWhenFreeAnswered)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    MonitoringWorkerPrivate platform;
    {
        ScopedFakeCommands fake;
        fake->on("free", {"-b"}, FakeAnswer::output(fixture("free_b_debian12.txt")));
        QJsonDocument staticDocument = MonitoringDocumentHelpers::emptyDocument();
        platform.collectMemoryData(staticDocument, QDateTime::currentDateTimeUtc());
        EXPECT_EQ(datasetData(staticDocument, "memory").toArray().size(), 1);
        QJsonDocument perfDocument = MonitoringDocumentHelpers::emptyDocument();
        platform.collectMemoryPerfStatsData(perfDocument, QDateTime::currentDateTimeUtc());
        EXPECT_EQ(datasetData(perfDocument, "memory").toArray().first().toObject().value("tag").toString(),
                  "_average_");
    }
    ScopedFakeCommands fake;
    fake->on("free", {"-b"}, FakeAnswer::startFailure());
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectMemoryData(document, QDateTime::currentDateTimeUtc());
    platform.collectMemoryPerfStatsData(document, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(datasetNames(document).isEmpty());
}

TEST(ProcessorCore, RowOnlyForAReadableTopOutput)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const struct {
        FakeAnswer answer;
        const char* utilization; // nullptr: no data set
    } cases[] = {
        {FakeAnswer::output(fixture("top_n2_debian12.txt")), "0"},
        {FakeAnswer::output("%Cpu(s):  1.5 us, 0.5 sy, 0.0 ni, 97.9 id\n%Cpu(s):  1.5 us, 0.5 sy, 0.0 ni, 97.9 id\n"),
         "2"},
        {FakeAnswer::output("%Cpu(s):  1.5 us\n"), nullptr},
        {FakeAnswer::startFailure(), nullptr},
    };
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        fake->on("top", {"-b", "-n2"}, c.answer);
        MonitoringWorkerPrivate platform;
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
        platform.collectProcessorCorePerfStatsData(document, QDateTime::currentDateTimeUtc());
        if (!c.utilization) {
            EXPECT_TRUE(datasetNames(document).isEmpty());
            continue;
        }
        const QJsonArray rows = datasetData(document, "processorCore").toArray();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.first().toObject().value("utilizationPercentage").toString(), c.utilization);
        EXPECT_EQ(rows.first().toObject().value("deviceId").toString(), "_average_");
    }
}
