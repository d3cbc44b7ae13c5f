#pragma once
// The process type that runs scripts. setUser makes the child run as a given
// local account; without it (or for uid 0) the child keeps the agent's user.

#include <QProcess>

#include <string>
#include <sys/types.h>
#include <vector>

// A local account as a child process needs it to run as that account.
struct LocalAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    // Supplementary groups, looked up in the parent: a child between fork
    // (or clone) and exec may only make plain system calls.
    std::vector<gid_t> groups;
};

// False, with `account` unchanged, for an empty or unknown name.
bool lookupLocalAccount(const std::string& name, LocalAccount& account);

class QScriptingProcess : public QProcess {
public:
    explicit QScriptingProcess(QObject* parent = nullptr);

    // Looks the account up and remembers it for the next start. False, with
    // nothing changed, for an empty or unknown name.
    bool setUser(const std::string& name);

    uid_t userId() const { return account_.uid; }
    gid_t groupId() const { return account_.gid; }
    const std::string& userName() const { return account_.name; }
    const std::string& homeDirectory() const { return account_.home; }
    // The child leads a process group of its own, so that it can be ended
    // with everything it started (kill(-pid, ...)).
    void setOwnProcessGroup(bool own) { ownGroup_ = own; }
    // The child is killed (SIGKILL) when the thread that starts it ends, the
    // agent's end included; set after any account switch, which would clear
    // it. A child whose starter is already gone does not run at all.
    void setEndsWithParent(bool ends);

protected:
    // Runs in the forked child: home directory, supplementary groups, group,
    // user. A failed switch ends the child before the program runs, so a script
    // never runs with the agent's rights by mistake.
    void setupChildProcess() override;

private:
    LocalAccount account_;
    bool ownGroup_ = false;
    bool endsWithParent_ = false;
    pid_t parentPid_ = 0;
};
