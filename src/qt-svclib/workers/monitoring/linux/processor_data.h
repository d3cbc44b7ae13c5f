#pragma once
// Processor data set ("processor") from lscpu's summary. The collector is
// MonitoringWorkerPrivate::collectProcessorData (processor_data.cpp).

#include <QJsonArray>
#include <QString>

namespace Corvanta::Collectors {

struct LscpuSummary {
    // One row per socket (at least one); empty when no line carried data.
    QJsonArray rows;
    // Logical processors: the "CPU(s)" line, else the fallback given.
    double logicalCores = 0.0;
};

// Reads `lscpu` output (C locale). fallbackLogicalCores is used when the
// output has no "CPU(s)" line.
LscpuSummary parseLscpu(const QString& text, int fallbackLogicalCores);

// "32K" -> 32000, "192 KiB (4 instances)" -> 196608, "8 MiB" -> 8388608.
qint64 cacheSizeBytes(const QString& value);

} // namespace Corvanta::Collectors
