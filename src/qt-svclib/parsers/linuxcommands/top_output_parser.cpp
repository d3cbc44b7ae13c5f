#include "qt-svclib/parsers/linuxcommands/top_output_parser.h"

#include "logging/vr_log.h"

#include <QRegularExpression>

std::pair<bool, double> TopOutputParser::parseCpuLines(const QList<QByteArray>& lines, std::uint16_t iterations)
{
    if (iterations == 0)
        iterations = 1;
    QStringList selected;
    for (const QByteArray& line : lines) {
        if (line.startsWith("%Cpu") || line.startsWith("Cpu"))
            selected.append(QString::fromUtf8(line).trimmed());
    }
    if (selected.size() < iterations) {
        VRLOG_ERROR("No correct number of CPU lines found in top output, number of lines: {}", selected.size());
        return {false, 0.0};
    }
    const int perIteration = selected.size() / iterations;
    const QStringList last = selected.mid(selected.size() - perIteration);
    static const QRegularExpression separators(QStringLiteral("(,)|( )"));
    double sum = 0.0;
    for (QString line : last) {
        line.replace(QLatin1Char('%'), QLatin1Char(' '));
        const QStringList tokens = line.split(separators, Qt::SkipEmptyParts);
        if (const auto idle = idleFromLabelledLine(tokens)) {
            sum += *idle;
        } else if (const auto busy = busyFromGraphLine(tokens)) {
            sum += 100.0 - *busy;
        } else {
            VRLOG_ERROR("CPU line found in top output with unexpected format: {}", line);
            return {false, 0.0};
        }
    }
    return {true, sum / last.size()};
}

std::optional<double> TopOutputParser::idleFromLabelledLine(const QStringList& tokens)
{
    int idle = -1;
    int nice = -1;
    for (int i = 0; i < tokens.size(); ++i) {
        const QString& t = tokens.at(i);
        if (idle < 0 && (t == QLatin1String("id") || t == QLatin1String("idle")))
            idle = i;
        if (nice < 0 && (t == QLatin1String("ni") || t == QLatin1String("nice")))
            nice = i;
    }
    if (idle < 0 || nice < 0 || nice >= idle)
        return std::nullopt;
    const int between = idle - nice - 1;
    if (between == 1)
        return toPercent(tokens.at(nice + 1));
    if (between == 2)
        return toPercent(tokens.at(nice + 1) + QLatin1Char('.') + tokens.at(nice + 2));
    return std::nullopt;
}

std::optional<double> TopOutputParser::busyFromGraphLine(const QStringList& tokens)
{
    for (const QString& token : tokens) {
        if (token.contains(QLatin1Char('[')))
            return toPercent(token.split(QLatin1Char('[')).first());
    }
    return std::nullopt;
}

std::optional<double> TopOutputParser::toPercent(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || value < 0.0 || value > 100.0)
        return std::nullopt;
    return value;
}
