#pragma once
// Reads the processor summary lines of `top -b`: the labelled layout
// ("%Cpu(s):  1.5 us,  0.5 sy,  0.0 ni, 97.9 id, ...", also with decimal
// commas) and the bar-graph layout ("%Cpu(s):  37.0/5.0  42[|||   ]").

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>

class TopOutputParser {
public:
    // Average idle percentage of the processor lines of the last iteration
    // (lines beginning with "%Cpu" or "Cpu"); false when there are fewer
    // lines than iterations or a line is in neither layout.
    static std::pair<bool, double> parseCpuLines(const QList<QByteArray>& lines, std::uint16_t iterations);
    // The figure between the nice and the idle label.
    static std::optional<double> idleFromLabelledLine(const QStringList& tokens);
    // The figure in front of the first "[".
    static std::optional<double> busyFromGraphLine(const QStringList& tokens);
    // A decimal number from 0 to 100.
    static std::optional<double> toPercent(const QString& text);
};
