// Running script files the agent has written.

#include "qt-shared/utils.h"

#include "agent-common/process/command_runner.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

// The file stays for inspection while VR_DEBUG is set to anything.
void removeUnlessDebugging(const QString& path)
{
    if (qEnvironmentVariableIsEmpty("VR_DEBUG"))
        QFile::remove(path);
}

} // namespace

bool Utils::executeScript(const QString& path, QList<QByteArray>& outputLines, int timeoutMs, const QString& type,
                          bool logOutput, int* exitCode)
{
    if (exitCode)
        *exitCode = -1;
    if (!QFile::exists(path)) {
        qWarning() << "Utils::executeScript: file not found" << path;
        return false;
    }
    if (type.compare(QLatin1String("ps1"), Qt::CaseInsensitive) == 0)
        return executePowerShellScript(path, outputLines, timeoutMs, type, logOutput);

    // The script sees the agent's environment as it is (the exported
    // VEMRA_ variables, the agent's locale). An absolute path, so that a bare
    // file name is never looked up on PATH.
    const QString program = QFileInfo(path).absoluteFilePath();
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = true;
    options.cLocale = false;
    const Corvanta::Common::CommandResult r =
        Corvanta::Common::sharedCommandRunner()->run(program, QStringList(), timeoutMs, options);

    if (r.failedToStart) {
        qWarning() << QStringLiteral("Failed to execute file '%1': %2").arg(path, r.errorText);
        removeUnlessDebugging(path);
        return false;
    }
    if (r.timedOut) {
        // Killed by the runner; what it printed so far is all there is.
        qWarning() << QStringLiteral("Script '%1' did not end within %2 ms").arg(path).arg(timeoutMs);
        outputLines = r.standardOutput.split('\n');
        removeUnlessDebugging(path);
        return false;
    }
    if (r.crashed) {
        qWarning() << QStringLiteral("Failed to execute file '%1': %2")
                          .arg(path, r.errorText.isEmpty() ? QStringLiteral("Process crashed") : r.errorText);
        qDebug() << r.standardOutput;
        return false;
    }

    qInfo() << "Executed script" << program
            << permissionsToString(static_cast<int>(QFileInfo(path).permissions())).join(QStringLiteral(", "));
    outputLines = r.standardOutput.split('\n');
    for (const QByteArray& line : qAsConst(outputLines)) {
        if (logOutput)
            qWarning() << "Script output:" << QString::fromUtf8(line);
        else
            qDebug() << "Script output:" << QString::fromUtf8(line);
    }
    removeUnlessDebugging(path);
    if (exitCode)
        *exitCode = r.exitCode;
    if (r.exitCode != 0) {
        qWarning() << QStringLiteral("Script '%1' exited with code %2").arg(path).arg(r.exitCode);
        return false;
    }
    return true;
}

bool Utils::executePowerShellScript(const QString& path, QList<QByteArray>& outputLines, int timeoutMs,
                                    const QString& type, bool logOutput)
{
    return false;
}
