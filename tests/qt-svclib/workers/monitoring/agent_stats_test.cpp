#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/clock.h"
#include "qt-svclib/workers/monitoring/linux/agent_stats.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

TEST(AgentStats, FiguresFromPsHandlesFromTheDescriptorFolder)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    HostTree host;
    const std::string fd = host.root() + "/proc/" + std::to_string(::getpid()) + "/fd";
    std::filesystem::create_directories(fd);
    std::filesystem::create_symlink("/dev/null", fd + "/0");
    std::filesystem::create_symlink("socket:[123]", fd + "/1");
    std::filesystem::create_symlink("pipe:[9]", fd + "/2");
    host.write("/proc/" + std::to_string(::getpid()) + "/fd/README", "not a descriptor");

    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock(clock);
    ScopedFakeCommands fake;
    fake->onProgram("ps", FakeAnswer::output("  1.7 6000000 1200\n"));
    LogCapture log;

    MonitoringWorkerPrivate platform;
    std::chrono::microseconds processorTime(5000000);
    platform.processorTimeSource = [&] { return processorTime; };
    QMap<QString, std::uint64_t> stats;
    platform.collectAgentStats(stats, false);
    EXPECT_EQ(stats.value("cpu_usage"), 1u); // first call: ps's figure, cut
    EXPECT_EQ(stats.value("virtual_size"), 6000000000ull);
    EXPECT_EQ(stats.value("physical_size"), 1200000u);
    EXPECT_EQ(stats.value("handles"), 3u);
    EXPECT_TRUE(fake->wasCalled("ps", {"-p", QString::number(::getpid()), "-o", "%cpu,vsz,rss", "--no-header"}));
    EXPECT_FALSE(log.contains("AGENT_STATS"));

    // 45 s of processor time in 60 s of wall time since the last call.
    clock->advance(std::chrono::seconds(60));
    processorTime += std::chrono::seconds(45);
    platform.collectAgentStats(stats, true);
    EXPECT_EQ(stats.value("cpu_usage"), 75u);
    EXPECT_TRUE(log.contains("AGENT_STATS: cpu usage = 75"));
    EXPECT_TRUE(log.contains("AGENT_STATS: virtual size = 6000000000"));
    EXPECT_TRUE(log.contains("AGENT_STATS: file handles = 3"));
}

TEST(AgentStats, UnreadablePsLines)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    const struct {
        const char* text;
        bool figures;
        bool malformed;
    } cases[] = {{"1.7 2500 1200\n", true, false}, {"\n  \n0.9 1 2\n", true, false},
                 {"1.7 2500\n", false, true},      {"", false, false}};
    for (const auto& c : cases) {
        bool malformed = false;
        const auto figures = parseSelfFigures(c.text, &malformed);
        EXPECT_EQ(figures.has_value(), c.figures) << c.text;
        EXPECT_EQ(malformed, c.malformed) << c.text;
    }
    EXPECT_EQ(parseSelfFigures("1.7 2500 1200")->virtualBytes, 2500000u);
    EXPECT_EQ(parseSelfFigures("0.9 x 1200")->virtualBytes, 0u);

    HostTree host;
    ScopedFakeCommands fake;
    fake->onProgram("ps", FakeAnswer::output("1.7 2500\n"));
    LogCapture log;
    MonitoringWorkerPrivate platform;
    QMap<QString, std::uint64_t> stats{{"cpu_usage", 99}};
    platform.collectAgentStats(stats, false);
    EXPECT_TRUE(log.contains("AGENT_STATS: Unknown results received from os"));
    EXPECT_EQ(stats.value("cpu_usage"), 0u);
    EXPECT_EQ(stats.value("handles"), 0u);
}
