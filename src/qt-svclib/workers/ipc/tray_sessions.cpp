#include "qt-svclib/workers/ipc/tray_sessions.h"

#include "agent-common/json_document.h"

#include "base/host_files.h"

#include <QFile>
#include <QRegularExpression>
#include <QtDebug>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::TrayLink {

QList<GraphicalSession> graphicalSessionsFromWho(const QString& whoOutput)
{
    static const QRegularExpression display(QStringLiteral("^:\\d+(\\.\\d+)?$"));
    static const QRegularExpression hostDisplay(QStringLiteral("^\\((:\\d+(\\.\\d+)?)\\)$"));
    QList<GraphicalSession> sessions;
    for (const QString& line : whoOutput.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        GraphicalSession s;
        s.user = fields.at(0).toLower();
        const QString& tty = fields.at(1);
        bool qualifies = false;
        if (display.match(tty).hasMatch()) {
            s.display = tty;
            qualifies = true;
        } else if (tty == QLatin1String("tty2")) {
            qualifies = true;
        }
        const auto host = hostDisplay.match(fields.last());
        if (host.hasMatch()) {
            if (s.display.isEmpty())
                s.display = host.captured(1);
            qualifies = true;
        }
        if (qualifies)
            sessions.append(s);
    }
    return sessions;
}

QStringList pidsFromPsOutput(const QByteArray& psOutput)
{
    const int nul = psOutput.indexOf('\0');
    const QString text = QString::fromUtf8(nul >= 0 ? psOutput.left(nul) : psOutput);
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList pids;
    for (int i = 1; i < lines.size(); ++i) {
        const QString t = lines.at(i).trimmed();
        if (!t.isEmpty())
            pids.append(t);
    }
    return pids;
}

QString searchVarInPIDsEnvironment(const QStringList& pids, const QString& name, bool logged)
{
    const QByteArray prefix = name.toUtf8() + '=';
    for (const QString& pid : pids) {
        bool ok = false;
        pid.toLongLong(&ok);
        if (!ok)
            continue;
        const std::string path = "/proc/" + pid.toStdString() + "/environ";
        const auto content = Common::HostFiles::read(path, 1024 * 1024);
        if (!content)
            continue;
        if (logged)
            qInfo().noquote() << QStringLiteral("Environment: Try environment %1").arg(QString::fromStdString(path));
        for (const QByteArray& entry : QByteArray::fromStdString(*content).split('\0')) {
            if (!entry.startsWith(prefix))
                continue;
            const QString value = QString::fromUtf8(entry.mid(prefix.size()));
            if (!value.isEmpty()) {
                // The value is the user's: no more of it than a value needs.
                if (logged)
                    qInfo().noquote() << QStringLiteral("Environment: Found %1=%2 on pid %3")
                                             .arg(name, QString::fromStdString(Common::textExcerpt(value.toStdString(), 256)),
                                                  pid);
                return value;
            }
            break;
        }
    }
    if (logged)
        qWarning().noquote() << QStringLiteral("Environment: Var %1 not found on any pid").arg(name);
    return {};
}

std::optional<Account> lookupAccount(const QString& user)
{
    if (user.isEmpty())
        return std::nullopt;
    const QByteArray name = user.toUtf8();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.constData(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    Account a;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
    a.name = QString::fromUtf8(pw.pw_name ? pw.pw_name : "");
    a.home = QString::fromUtf8(pw.pw_dir ? pw.pw_dir : "");
    a.shell = QString::fromUtf8(pw.pw_shell ? pw.pw_shell : "");
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgrouplist(name.constData(), a.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(name.constData(), a.gid, groups.data(), &n) < 0)
            n = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (groups.empty())
        groups.push_back(a.gid);
    a.groups = groups;
    return a;
}

QStringList accountEnvironment(const Account& account)
{
    QStringList env;
    const struct {
        const char* name;
        const QString& value;
    } entries[] = {{"USER", account.name}, {"LOGNAME", account.name}, {"HOME", account.home}, {"SHELL", account.shell}};
    for (const auto& e : entries)
        if (!e.value.isEmpty())
            env.append(QLatin1String(e.name) + QLatin1Char('=') + e.value);
    return env;
}

bool launchAs(const Account& account, const QString& program, const QStringList& environment)
{
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> envBytes;
    for (const QString& e : environment)
        envBytes.push_back(e.toUtf8());
    std::vector<char*> envp;
    for (QByteArray& e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    const std::vector<gid_t> groups = account.groups;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const long maxFd = openMax > 0 ? std::min(openMax, 1l << 20) : 65536;

    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        ::setsid();
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // Nothing of the agent's (sockets, files) reaches the user's program.
        if (::close_range(3, ~0u, 0) != 0)
            for (long fd = 3; fd < maxFd; ++fd)
                ::close(static_cast<int>(fd));
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0)
            ::_exit(126);
        if (account.uid != 0 && ::setuid(0) == 0)
            ::_exit(126); // the drop did not hold
        ::chdir("/");
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace Corvanta::TrayLink
