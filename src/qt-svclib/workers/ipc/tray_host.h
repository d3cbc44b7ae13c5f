#pragma once
// Facts about the machine that the tray link needs: who is on the other end
// of a local socket, whether the installed tray program runs, and which of
// its shared libraries the loader would not find. Each reads the kernel or
// the files directly; the account database and /proc go through HostFiles
// so tests can use fixture trees.

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace Corvanta::TrayLink {

// The uid of the process on the other end of a connected local socket
// (SO_PEERCRED); nullopt when the kernel does not tell.
std::optional<uid_t> peerUid(int socketDescriptor);

// The uid of an account by name, read from /etc/passwd; nullopt when there is
// no such account.
std::optional<uid_t> accountUid(const QString& name);

// The name of the first account of /etc/passwd with that uid; nullopt when
// there is none.
std::optional<QString> accountName(uid_t uid);
// The home folder of that same account; nullopt when there is no account or
// its entry names no home.
std::optional<QString> accountHome(uid_t uid);

// The pids (ascending) whose /proc/<pid>/exe is the program at `path`
// (compared with the program's canonical path; a program replaced since it
// started shows as "<path> (deleted)" and still counts).
QList<qint64> pidsRunningProgram(const QString& path);

// The DT_NEEDED names of an ELF file; nullopt when the file is not a readable
// ELF file of this machine's class.
std::optional<QStringList> neededLibraries(const QString& elfPath);

// The needed libraries of the program that none of the loader's folders
// holds (its RUNPATH/RPATH with $ORIGIN, the folders of /etc/ld.so.conf and
// its includes, the default folders). Empty when the file is no ELF file.
QStringList missingLibraries(const QString& elfPath);

} // namespace Corvanta::TrayLink
