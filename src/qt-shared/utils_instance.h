#pragma once
// Process-wide object form of the command runner, for callers that hold the
// runner as an object. It forwards to Utils::runCommand; tests replace the
// runner underneath (agent-common/process/command_runner.h), not this object.

#include <QByteArray>
#include <QString>
#include <QStringList>

class UtilsInstance {
public:
    virtual QByteArray runCommand(const QString& program, const QStringList& arguments, int timeoutMs = 60000,
                                  qint64* processId = nullptr, bool mergeChannels = true);
    virtual ~UtilsInstance();

    // Created on first use (once, whichever thread comes first), kept until exit.
    static UtilsInstance& instance();
};
