#include "agent-common/process/vr_process.h"

#include "logging/vr_log.h"

#include <regex>
#include <string>

namespace Corvanta::Common {

namespace {
constexpr int kStartWaitMs = 30000;
}

VRProcess::VRProcess() : QProcess(nullptr), openMode_(QIODevice::ReadWrite) {}

VRProcess::~VRProcess() = default;

bool VRProcess::isValidPath(QString& path)
{
    if (path.isEmpty())
        return false;
    const QChar blank(QLatin1Char(' '));
    const QChar quote(QLatin1Char('"'));
    if (!path.contains(blank))
        return true;
    bool valid = false;
    if (path.startsWith(blank) || path.endsWith(blank)) {
        valid = false;
    } else {
        const bool quotedFront = path.startsWith(quote);
        const bool quotedBack = path.endsWith(quote);
        if (quotedFront && quotedBack && path.size() >= 2) {
            path = path.mid(1, path.size() - 2);
            valid = true;
        } else {
            valid = !quotedFront && !quotedBack;
        }
    }
    if (!valid)
        VRLOG_ERROR("VRProcess received invalid path: {}", path);
    return valid;
}

bool VRProcess::SetProgram(const QString& program)
{
    QString checked = program;
    if (!checked.isEmpty() && isValidPath(checked)) {
        setProgram(checked);
        return true;
    }
    VRLOG_ERROR("SetProgram received invalid command path: {}", program);
    return false;
}

int VRProcess::startAndWait(int timeoutMs, const QString& nameForLog)
{
    start(openMode_);
    // A program that cannot be started is a failure, whatever the time-out.
    if (!waitForStarted(kStartWaitMs)) {
        VRLOG_ERROR_CODE(static_cast<std::uint64_t>(-1), "waitForFinished failed on proc[{}]", nameForLog);
        return -1;
    }
    if (timeoutMs == 0)
        return 0;
    if (waitForFinished(timeoutMs))
        return exitCode();
    VRLOG_ERROR_CODE(static_cast<std::uint64_t>(-1), "waitForFinished failed on proc[{}]", nameForLog);
    return -1;
}

int VRProcess::Start(int timeoutMs) { return startAndWait(timeoutMs, program()); }

int VRProcess::StartProgram(const QString& program, int timeoutMs)
{
    if (program.isEmpty() || !SetProgram(program))
        return -1;
    return startAndWait(timeoutMs, program);
}

int VRProcess::StartProgramWithArgs(const QString& program, const QStringList& arguments, int timeoutMs)
{
    if (program.isEmpty() || !SetProgram(program))
        return -1;
    setArguments(arguments);
    return startAndWait(timeoutMs, program);
}

int VRProcess::runCommandLine(const char* commandLine, int timeoutMs)
{
    if (!commandLine || !*commandLine)
        return -1;
    const std::string line(commandLine);
    static const std::regex whiteSpace("\\s+", std::regex::ECMAScript);
    QStringList pieces;
    for (std::sregex_token_iterator it(line.begin(), line.end(), whiteSpace, -1), end; it != end; ++it)
        pieces << QString::fromStdString(it->str());
    if (pieces.isEmpty())
        return -1;
    const QString program = pieces.takeFirst();
    VRProcess process;
    return process.StartProgramWithArgs(program, pieces, timeoutMs);
}

} // namespace Corvanta::Common
