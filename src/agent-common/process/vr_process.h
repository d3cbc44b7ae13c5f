#pragma once
// Qt's process class with a checked program path and start calls that wait
// with a time-out and answer with the exit code. The environment and the
// channel mode stay as QProcess has them (ours, separate channels). A process
// still running after a failed wait is not killed here; destroying the object
// kills it.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace Corvanta::Common {

class VRProcess : public QProcess {
public:
    VRProcess();
    ~VRProcess() override;

    // Checks a program path. Invalid: empty; containing a blank and starting
    // or ending with one; containing a blank with a double quote at one end
    // only. A valid path with blanks that is wrapped in double quotes loses
    // them, because the process layer takes the path literally.
    static bool isValidPath(QString& path);

    // True when the (checked) path was set as the program.
    bool SetProgram(const QString& program);
    // Starts the program with its arguments. Returns -1 when it could not be
    // started; 0 right after the start for a time-out of 0; otherwise the exit
    // code, or -1 when it did not end in time (-1 waits without limit).
    int Start(int timeoutMs);
    int StartProgram(const QString& program, int timeoutMs);
    int StartProgramWithArgs(const QString& program, const QStringList& arguments, int timeoutMs);
    // Splits at white space (no quoting): program, then arguments. -1 for an
    // empty line.
    static int runCommandLine(const char* commandLine, int timeoutMs);

private:
    int startAndWait(int timeoutMs, const QString& nameForLog);

    QIODevice::OpenMode openMode_;
};

} // namespace Corvanta::Common
