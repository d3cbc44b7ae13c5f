#pragma once
// The agent's own processor use, sizes and open descriptors, for the
// monitoring worker's health check. Collector in agent_stats.cpp.

#include <QString>

#include <cstdint>
#include <optional>

namespace Corvanta::Collectors {

struct SelfFigures {
    double cpuPercent = 0.0;    // ps's %cpu (lifetime average)
    std::uint64_t virtualBytes = 0;  // vsz (KiB) x 1000
    std::uint64_t residentBytes = 0; // rss (KiB) x 1000
};

// `ps -p PID -o %cpu,vsz,rss --no-header`: the first non-empty line; nullopt
// when it has fewer than three columns or there is none.
std::optional<SelfFigures> parseSelfFigures(const QString& text, bool* malformed = nullptr);

} // namespace Corvanta::Collectors
