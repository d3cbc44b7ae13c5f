#pragma once
// The process type that runs scripts. setUser makes the child run as a given
// local account; without it (or for uid 0) the child keeps the agent's user.

#include <QProcess>

#include <string>
#include <sys/types.h>
#include <vector>

class QScriptingProcess : public QProcess {
public:
    explicit QScriptingProcess(QObject* parent = nullptr);

    // Looks the account up and remembers it for the next start. False, with
    // nothing changed, for an empty or unknown name.
    bool setUser(const std::string& name);

    uid_t userId() const { return uid_; }
    gid_t groupId() const { return gid_; }
    const std::string& userName() const { return userName_; }
    const std::string& homeDirectory() const { return home_; }
    // The child leads a process group of its own, so that it can be ended
    // with everything it started (kill(-pid, ...)).
    void setOwnProcessGroup(bool own) { ownGroup_ = own; }

protected:
    // Runs in the forked child: home directory, supplementary groups, group,
    // user. A failed switch ends the child before the program runs, so a script
    // never runs with the agent's rights by mistake.
    void setupChildProcess() override;

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string userName_;
    std::string home_;
    // Looked up in the parent: the child may only make plain system calls.
    std::vector<gid_t> groups_;
    bool ownGroup_ = false;
};
