#include "qt-svclib/workers/vlpeer/streamer_processes.h"

#include "base/host_files.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <unistd.h>
#include "agent-common/regular_qfile.h"

namespace VLPeer {

namespace {

QString canonical(const QString& path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

// The interpreter named by a "#!" line, resolved; empty for other files.
QString interpreterOf(const QString& program)
{
    QFile file;
    if (!Corvanta::Common::openForReading(file, program, false))
        return {};
    const QByteArray line = file.readLine(512).trimmed();
    if (!line.startsWith("#!"))
        return {};
    const QByteArray interpreter = line.mid(2).trimmed().split(' ').value(0);
    return interpreter.isEmpty() ? QString() : canonical(QString::fromLocal8Bit(interpreter));
}

QString linkTarget(const std::string& hostPath)
{
    QString target = QString::fromStdString(Corvanta::Common::HostFiles::readLink(hostPath));
    if (target.endsWith(QLatin1String(" (deleted)")))
        target.chop(10);
    return target;
}

} // namespace

std::vector<pid_t> processesOfProgram(const QString& program)
{
    std::vector<pid_t> out;
    const QString target = canonical(program);
    const QString interpreter = interpreterOf(program);
    const pid_t self = ::getpid();
    for (const std::string& name : Corvanta::Common::HostFiles::list("/proc")) {
        // Longer names than a pid's are no process (and would not fit one).
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self)
            continue;
        const QString exe = linkTarget("/proc/" + name + "/exe");
        if (exe.isEmpty())
            continue;
        if (exe == target) {
            out.push_back(pid);
            continue;
        }
        if (interpreter.isEmpty() || exe != interpreter)
            continue;
        const auto cmdline = Corvanta::Common::HostFiles::read("/proc/" + name + "/cmdline", 65536);
        if (!cmdline)
            continue;
        const QList<QByteArray> argv = QByteArray::fromStdString(*cmdline).split('\0');
        if (argv.size() > 1) {
            const QString script = QString::fromLocal8Bit(argv[1]);
            if (script.startsWith(QLatin1Char('/')) && canonical(script) == target)
                out.push_back(pid);
        }
    }
    return out;
}

int signalProgram(const QString& program, int signal)
{
    const std::vector<pid_t> pids = processesOfProgram(program);
    for (const pid_t pid : pids)
        ::kill(pid, signal);
    return static_cast<int>(pids.size());
}

} // namespace VLPeer
