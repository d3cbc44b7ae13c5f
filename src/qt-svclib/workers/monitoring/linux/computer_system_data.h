#pragma once
// Computer-system data set ("computerSystem"). The collector is
// MonitoringWorkerPrivate::collectComputerSystemData (computer_system_data.cpp).

#include <QString>

#include <cstdint>
#include <optional>

namespace Corvanta::Collectors {

// MemTotal of /proc/meminfo in bytes (the file gives kibibytes); nullopt when
// the line is missing or holds no number.
std::optional<std::int64_t> memTotalBytes(const QString& meminfoText);

// dmidecode's answer for the firmware version: trimmed, or "1" when it is
// empty or spans lines (a carriage return inside).
QString biosVersionText(const QString& dmidecodeOutput);

} // namespace Corvanta::Collectors
