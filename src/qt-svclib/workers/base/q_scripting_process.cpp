#include "qt-svclib/workers/base/q_scripting_process.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

QScriptingProcess::QScriptingProcess(QObject* parent) : QProcess(parent) {}

void QScriptingProcess::setEndsWithParent(bool ends)
{
    endsWithParent_ = ends;
    parentPid_ = ::getpid();
}

bool lookupLocalAccount(const std::string& name, LocalAccount& account)
{
    if (name.empty())
        return false;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pwd;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(name.c_str(), &pwd, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr)
        return false;

    std::vector<gid_t> groups(16);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(name.c_str(), pwd.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                      : groups.size() * 2);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));

    account.uid = pwd.pw_uid;
    account.gid = pwd.pw_gid;
    account.name = name;
    account.home = pwd.pw_dir ? pwd.pw_dir : "";
    account.groups = std::move(groups);
    return true;
}

bool QScriptingProcess::setUser(const std::string& name) { return lookupLocalAccount(name, account_); }

void QScriptingProcess::setupChildProcess()
{
    if (ownGroup_)
        ::setpgid(0, 0);
    if (account_.uid != 0) {
        if (!account_.home.empty() && ::chdir(account_.home.c_str()) != 0) {
            // Stays in the agent's working directory; the switch still happens.
        }
        if (::setgroups(account_.groups.size(), account_.groups.data()) != 0 || ::setgid(account_.gid) != 0 ||
            ::setuid(account_.uid) != 0)
            ::_exit(127);
    }
    // After the switch, which clears the parent-death signal.
    if (endsWithParent_ && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parentPid_))
        ::_exit(127);
}
