#pragma once
// The SysV services of the direct source: what `service --status-all` prints,
// read from the scripts in /etc/init.d, their pid files and /proc, without
// running a single script. `service --status-all` runs every script with
// "status" (a shell, often several tools each); an LSB script's status is
// status_of_proc, which only looks at a pid file or for a running daemon, and
// that is what is read here.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Corvanta::Collectors {

// What a script's "status" looks at.
struct InitScriptStatus {
    // The script answers "status" (a case label of its own, or the status
    // action of /lib/init/init-d-script); otherwise `service` prints its
    // usage and reports the state as unknown.
    bool answersStatus = false;
    // The pid file status_of_proc is given (-p); nullopt when none is given.
    std::optional<QString> pidFile;
    // The daemon's program; empty when the script names none.
    QString daemon;
};

// Reads a script's text: its plain variable assignments, its status_of_proc
// call, or the init-d-script defaults (PIDFILE, DAEMON, NAME).
InitScriptStatus parseInitScript(const QString& text);

// One process as pidof compares it with a program.
struct ProcessIdentity {
    qint64 pid = 0;
    QString executable; // /proc/<pid>/exe
    QString argv0;
    QString comm;
};

// True when status_of_proc would report the script's daemon as running: the
// pid file names a live process; with no pid file given, /var/run/<daemon>.pid
// does, or (no such file) a process runs the daemon. `alive` tells whether a
// process id is in use; `processes` lists the machine's processes (asked for
// only when needed).
bool initScriptRunning(const InitScriptStatus& status, const std::function<std::optional<QString>(const QString&)>& readFile,
                       const std::function<bool(qint64)>& alive,
                       const std::function<QList<ProcessIdentity>()>& processes);

// `service --status-all` of the machine (through the host-file reader):
// " [ + ]  name", " [ - ]  name" or " [ ? ]  name" per executable script, in
// name order.
QString serviceStatusAllFromInitScripts();

} // namespace Corvanta::Collectors
