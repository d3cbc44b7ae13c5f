#pragma once
// Graphical sessions of logged-on users and the start of the tray program in
// them: parsers of "who" and "ps" output, the session environment taken from
// a user's own processes, and a launcher that runs the program as the user.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace Corvanta::TrayLink {

struct GraphicalSession {
    QString user;    // lower case
    QString display; // ":N" from the line or host field; empty for a console (tty2)
};

// The lines of "who" that stand for a graphical session: the line field is
// "tty2" or a display (":N"), or the host field is "(:N)". Fields are split
// at blanks; a login time such as "10:05" is not a display.
QList<GraphicalSession> graphicalSessionsFromWho(const QString& whoOutput);

// Process ids of "ps -o pid" output: the header line skipped, ids trimmed.
QStringList pidsFromPsOutput(const QByteArray& psOutput);

// The first non-empty value of `name` in the environments of the processes
// (/proc/<pid>/environ through HostFiles), in the order given; empty when none.
// `logged`: whether its lines are written (a launch repeated for the same
// user writes them once per episode).
QString searchVarInPIDsEnvironment(const QStringList& pids, const QString& name, bool logged = true);

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, from the group database
    QString name;              // the entry's own user name
    QString home;              // its home folder
    QString shell;             // its login shell
};
// The account database's entry of a user; nullopt when there is none.
std::optional<Account> lookupAccount(const QString& user);
// What a program started as the account sees of it, as a switch of user by
// sudo sets it: USER, LOGNAME, HOME and SHELL from the account entry (an
// empty field is left out).
QStringList accountEnvironment(const Account& account);

// Starts `program` as the account with exactly `environment` (NAME=value
// texts): groups, gid and uid are set before the program is executed
// directly. The child is not waited for (a double fork leaves no zombie).
// False when the fork failed.
bool launchAs(const Account& account, const QString& program, const QStringList& environment);

} // namespace Corvanta::TrayLink
