// Logged-on users, their idle time, and small probes of other programs.

#include "qt-shared/utils.h"

#include "agent-common/process/command_runner.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <QMap>
#include <QRegularExpression>
#include <QVersionNumber>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCommandTimeoutMs = 60000;
constexpr qint64 kUnusableIdle = 4294967295LL;

// Asks the desktop's idle monitor for the idle time of the session it runs
// in; prints whole seconds. Errors of dbus-send are left on standard error so
// that the caller sees text instead of a number.
const char kIdleScript[] = R"(#!/bin/bash
reply=$(dbus-send --print-reply --dest=org.gnome.Mutter.IdleMonitor /org/gnome/Mutter/IdleMonitor/Core org.gnome.Mutter.IdleMonitor.GetIdletime)
idle_ms=$(echo $reply | awk '{print $NF}')
if [[ "$idle_ms" =~ ^[0-9]+$ ]] && (( idle_ms >= 1000 )); then
    echo $(( idle_ms / 1000 ))
else
    echo 0
fi
exit 0
)";

// A new value wins when it is smaller than the stored one read as unsigned,
// so an unknown (-1) entry takes any readable value.
bool smallerThanStored(qint64 candidate, int stored)
{
    return candidate < static_cast<qint64>(static_cast<quint32>(stored));
}

int toIntOrZero(const QString& text)
{
    return text.toInt(); // 0 when not a number
}

struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

bool lookUpUser(const QString& userName, UserIds& ids)
{
    const QByteArray name = userName.toLocal8Bit();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pwd;
    passwd* found = nullptr;
    if (::getpwnam_r(name.constData(), &pwd, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    ids.uid = found->pw_uid;
    ids.gid = found->pw_gid;
    return true;
}

int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return ::remove(path);
}

// A directory of its own for one run of the idle script, under the data
// directory: root-owned, nobody can list or add entries; only the user's
// group may pass through it to the script, which the user owns.
class PrivateScriptDir {
public:
    PrivateScriptDir()
    {
        const std::string base = Corvanta::Common::programDataDir();
        std::string templ = base + "/idle-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
        else
            VRLOG_ERROR("Cannot create a private directory under {}: {}", base, std::strerror(errno));
    }
    ~PrivateScriptDir()
    {
        if (!path_.empty())
            ::nftw(path_.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
    PrivateScriptDir(const PrivateScriptDir&) = delete;
    PrivateScriptDir& operator=(const PrivateScriptDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes the script as a new file (never through an existing name or link).
bool writeScript(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
    if (fd < 0)
        return false;
    const std::size_t length = sizeof(kIdleScript) - 1;
    const bool ok = ::write(fd, kIdleScript, length) == static_cast<ssize_t>(length);
    // A close that fails may mean bytes that never reached the disk.
    return ::close(fd) == 0 && ok;
}

Corvanta::Common::CommandOptions plainOptions(bool merge)
{
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = merge;
    options.cLocale = false;
    return options;
}

} // namespace

qint64 Utils::parseIdleText(const QString& idleText)
{
    if (idleText.endsWith(QLatin1String("days"))) {
        const qint64 days = toIntOrZero(idleText.left(idleText.size() - 4));
        const qint64 seconds = days * 24 * 3600;
        VRLOG_DEBUG("{} days == {} seconds.", days, seconds);
        return seconds;
    }
    if (idleText.endsWith(QLatin1Char('s'))) {
        const int dot = idleText.indexOf(QLatin1Char('.'));
        if (dot <= 0)
            return kUnusableIdle;
        const qint64 seconds = toIntOrZero(idleText.left(dot));
        VRLOG_DEBUG("{} secs == {} seconds.", idleText, seconds);
        return seconds;
    }
    if (idleText.endsWith(QLatin1Char('m'))) {
        const QString hoursMins = idleText.left(idleText.size() - 1);
        VRLOG_DEBUG("hours_mins: {}", hoursMins);
        const int colon = hoursMins.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            return kUnusableIdle;
        const qint64 hours = toIntOrZero(hoursMins.left(colon));
        const qint64 minutes = toIntOrZero(hoursMins.mid(colon + 1));
        const qint64 seconds = hours * 3600 + minutes * 60;
        VRLOG_DEBUG("{} hour(s) and {} min(s) == {} seconds.", hours, minutes, seconds);
        return seconds;
    }
    const int colon = idleText.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return kUnusableIdle;
    const qint64 minutes = toIntOrZero(idleText.left(colon));
    const qint64 secs = toIntOrZero(idleText.mid(colon + 1));
    const qint64 seconds = minutes * 60 + secs;
    VRLOG_DEBUG("{} min(s) and {} sec(s) == {} seconds.", minutes, secs, seconds);
    return seconds;
}

int Utils::listLoggedOnUsers(QStringList& users)
{
    const QByteArray out = runCommand(QStringLiteral("who"), {QStringLiteral("-q")}, kCommandTimeoutMs);
    users.clear();
    int added = 0;
    for (const QString& raw : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue; // "# users=N"
        for (const QString& name : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            VRLOG_DEBUG("user_name: {} ", name);
            if (users.contains(name))
                continue;
            users.append(name);
            VRLOG_INFO("Added user_name: {}", name);
            ++added;
        }
    }
    return added;
}

int Utils::getUsersIdleTime(QMap<QString, int>& usersIdleTime)
{
    QStringList users;
    const int found = listLoggedOnUsers(users);
    if (found == 0)
        return 0;
    for (const QString& user : users)
        usersIdleTime[user] = -1;

    // w cuts user names to 8 characters unless told otherwise; full names
    // let each line be matched to exactly one user.
    Corvanta::Common::CommandOptions options;
    options.environment.push_back({QStringLiteral("PROCPS_USERLEN"), QStringLiteral("32")});
    const auto w = Corvanta::Common::commandRunner().run(QStringLiteral("w"), {}, kCommandTimeoutMs, options);
    if (w.failedToStart || w.timedOut)
        VRLOG_ERROR("Failed to run w: {}", w.failedToStart ? w.errorText : QStringLiteral("timed out"));

    for (const QString& raw : QString::fromUtf8(w.standardOutput).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QStringList cols = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString userName = cols.first();
        const int idleIndex = cols.size() > 7 ? 4 : 3;
        VRLOG_DEBUG("line: {} ", line);
        VRLOG_DEBUG("cols.length(): {} ", cols.size());
        VRLOG_DEBUG("user_name: {} ", userName);
        VRLOG_DEBUG("idle_time_index: {} ", idleIndex);
        if (cols.size() <= idleIndex)
            continue;
        auto entry = usersIdleTime.find(userName);
        if (entry == usersIdleTime.end())
            continue;
        const QString idleText = cols.at(idleIndex);
        VRLOG_DEBUG("idle_time_str: {} ", idleText);
        const qint64 seconds = parseIdleText(idleText);
        VRLOG_DEBUG("curr_idle_time: {}", seconds);
        if (smallerThanStored(seconds, entry.value()))
            entry.value() = static_cast<int>(seconds);
        VRLOG_INFO("Added users_idle_time[{}]: {}", entry.key(), entry.value());
    }

    for (auto it = usersIdleTime.begin(); it != usersIdleTime.end(); ++it) {
        const qint64 uiIdle = runDbusIdleTimeScript(it.key());
        VRLOG_DEBUG("user_idle_time_in_ui_session: {}", uiIdle);
        if (uiIdle < 0)
            continue; // no graphical session answer: not an idle time
        VRLOG_DEBUG("user_idle_ui_session_duration: {}", uiIdle);
        VRLOG_DEBUG("curr_idle_time_ui: {}", it.value());
        if (smallerThanStored(uiIdle, it.value()))
            it.value() = static_cast<int>(uiIdle);
        VRLOG_INFO("Added user_idle_ui_session_duration[{}]: {}", it.key(), it.value());
    }
    return found;
}

qint64 Utils::runDbusIdleTimeScript(const QString& userName)
{
    UserIds ids;
    if (!lookUpUser(userName, ids)) {
        VRLOG_ERROR("getpwnam failed!: {}", userName);
        return -1;
    }
    PrivateScriptDir dir;
    if (dir.path().empty())
        return -1;
    const std::string script = dir.path() + "/linux_dbus_idle_time.sh";
    if (!writeScript(script)) {
        VRLOG_ERROR("Cannot write the idle-time script {}: {}", script, std::strerror(errno));
        return -1;
    }
    if (::chown(script.c_str(), ids.uid, 0) != 0 || ::chown(dir.path().c_str(), 0, ids.gid) != 0) {
        VRLOG_ERROR("chown failed!: {}", script);
        return -1;
    }
    if (::chmod(script.c_str(), 0550) != 0)
        VRLOG_ERROR("Cannot change script permissions {}", script);
    if (::chmod(dir.path().c_str(), 0710) != 0)
        VRLOG_ERROR("Cannot change script permissions {}", dir.path());

    const QByteArray out = runCommand(QStringLiteral("su"),
                                      {userName, QStringLiteral("-s"), QString::fromStdString(script)},
                                      kCommandTimeoutMs);
    const QString firstLine = QString::fromUtf8(out).section(QLatin1Char('\n'), 0, 0);
    VRLOG_DEBUG("script_output: {}", firstLine);
    if (firstLine.isEmpty())
        return -1;
    static const QRegularExpression digits(QStringLiteral("\\A\\d*\\z"));
    if (!digits.match(firstLine).hasMatch())
        return -1;
    return firstLine.toLongLong();
}

int Utils::isProcessRunning(const QString& processNamePattern)
{
    const QString out =
        QString::fromUtf8(runCommand(QStringLiteral("pgrep"), {processNamePattern}, kCommandTimeoutMs)).trimmed();
    if (out.isEmpty())
        return 0;
    return out.split(QLatin1Char('\n')).size();
}

QVersionNumber Utils::getGuiAppVersion(const QString& programPath)
{
    if (programPath.isEmpty())
        return QVersionNumber(0, 0, 0);
    // env -i: the program sees DISPLAY=:0 and nothing of our environment.
    const auto r = Corvanta::Common::commandRunner().run(
        QStringLiteral("env"),
        {QStringLiteral("-i"), QStringLiteral("DISPLAY=:0"), programPath, QStringLiteral("-app-version")}, 5000,
        plainOptions(false));
    const QString text = QString::fromUtf8(r.standardOutput.constData()).trimmed(); // up to a NUL byte
    QVector<int> segments;
    for (const QString& piece : text.split(QLatin1Char('.')))
        segments.append(piece.toInt());
    return QVersionNumber(segments);
}

QString Utils::getLoggedOnUser()
{
    const auto r = Corvanta::Common::commandRunner().run(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("who | awk '{print $1}' | tail -n 1")},
        30000, plainOptions(false));
    const QString user = QString::fromUtf8(r.standardOutput.constData()).trimmed();
    VRLOG_DEBUG("Current logged on user: {}", user);
    return user;
}
