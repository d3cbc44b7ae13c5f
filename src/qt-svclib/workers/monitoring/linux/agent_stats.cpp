#include "qt-svclib/workers/monitoring/linux/agent_stats.h"

#include "base/clock.h"
#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

namespace Corvanta::Collectors {

std::optional<SelfFigures> parseSelfFigures(const QString& text, bool* malformed)
{
    if (malformed)
        *malformed = false;
    const QStringList lines = trimmedLines(text);
    if (lines.isEmpty())
        return std::nullopt;
    const QStringList cols = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (cols.size() < 3) {
        if (malformed)
            *malformed = true;
        return std::nullopt;
    }
    SelfFigures figures;
    figures.cpuPercent = cols.at(0).toDouble();
    figures.virtualBytes = static_cast<std::uint64_t>(cols.at(1).toUInt()) * 1000u;
    figures.residentBytes = static_cast<std::uint64_t>(cols.at(2).toUInt()) * 1000u;
    return figures;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

std::chrono::microseconds MonitoringWorkerPrivate::ownProcessorTime()
{
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return std::chrono::microseconds(0);
    const auto toMicros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return toMicros(usage.ru_utime) + toMicros(usage.ru_stime);
}

void MonitoringWorkerPrivate::collectAgentStats(QMap<QString, std::uint64_t>& stats, bool logToInfo)
{
    const QString pid = QString::number(::getpid());
    const QByteArray output =
        directSource() ? selfFiguresText().toUtf8()
                       : Utils::runCommand(QStringLiteral("ps"), {QStringLiteral("-p"), pid, QStringLiteral("-o"),
                                                                  QStringLiteral("%cpu,vsz,rss"), QStringLiteral("--no-header")});
    bool malformed = false;
    const SelfFigures figures = parseSelfFigures(QString::fromUtf8(output), &malformed).value_or(SelfFigures{});
    if (malformed)
        VRLOG_ERROR("AGENT_STATS: Unknown results received from os");

    // ps's figure is the average over the whole life of the process: after a
    // week at rest a busy loop would hardly move it. From the second call on
    // the figure is the processor time used since the previous call.
    const auto processorTime = processorTimeSource ? processorTimeSource() : ownProcessorTime();
    const auto wallTime = Corvanta::Common::Clock::instance().steadyNow();
    std::uint64_t cpuUsage = static_cast<std::uint64_t>(std::max(0.0, std::trunc(figures.cpuPercent)));
    if (lastStatsWallTime_) {
        const double wallMicros = std::chrono::duration<double, std::micro>(wallTime - *lastStatsWallTime_).count();
        const double cpuMicros = std::chrono::duration<double, std::micro>(processorTime - lastStatsProcessorTime_).count();
        cpuUsage = wallMicros > 0 ? static_cast<std::uint64_t>(std::max(0.0, std::trunc(cpuMicros * 100.0 / wallMicros)))
                                  : 0;
    }
    lastStatsWallTime_ = wallTime;
    lastStatsProcessorTime_ = processorTime;

    std::uint64_t handles = 0;
    const std::string fdDirectory = "/proc/" + pid.toStdString() + "/fd";
    for (const std::string& entry : Corvanta::Common::HostFiles::list(fdDirectory)) {
        if (!Corvanta::Common::HostFiles::readLink(fdDirectory + "/" + entry).empty())
            ++handles;
    }

    stats.insert(QStringLiteral("cpu_usage"), cpuUsage);
    stats.insert(QStringLiteral("physical_size"), figures.residentBytes);
    stats.insert(QStringLiteral("virtual_size"), figures.virtualBytes);
    stats.insert(QStringLiteral("handles"), handles);
    if (logToInfo) {
        VRLOG_INFO("AGENT_STATS: cpu usage = {}", cpuUsage);
        VRLOG_INFO("AGENT_STATS: virtual size = {}", figures.virtualBytes);
        VRLOG_INFO("AGENT_STATS: physical size = {}", figures.residentBytes);
        VRLOG_INFO("AGENT_STATS: file handles = {}", handles);
    }
}
