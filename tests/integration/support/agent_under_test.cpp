#include "agent_under_test.h"

#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace Corvanta::Test {

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeBoundMs(timeoutMs));
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return condition();
}

void writeAgentSettings(const TempDir& root, const DevServer& server, const QString& clientUid,
                        const std::function<void(Settings&)>& more)
{
    Corvanta::Common::setRootOverride(root.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(root.file("user")));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root.file("user")));
    SettingsStorageParams::global() = SettingsStorageParams();
    Settings::resetInstance();
    auto* s = Settings::instance();
    s->set(SettingsType::Server, "Host", "https://127.0.0.1");
    s->set(SettingsType::Server, "Port", server.httpsPort());
    s->set(SettingsType::Server, "ClientUID", clientUid);
    s->set(SettingsType::Server, "ExtraCaFile", server.caFile());
    s->set(SettingsType::Agent, "SystemdTimersForceOn", true); // leave the updater schedule alone
    if (more)
        more(*s);
    s->sync();
    Settings::resetInstance();
    SettingsStorageParams::global() = SettingsStorageParams();
    Corvanta::Common::clearRootOverride();
}

void writeStandIns(const TempDir& root, std::initializer_list<const char*> tools)
{
    for (const char* tool : tools)
        root.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
}

QProcessEnvironment agentEnvironment(const TempDir& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", QString::fromStdString(root.file("bin")) + ":" + env.value("PATH"));
    env.insert("CORVANTA_ROOT", QString::fromStdString(root.path()));
    env.insert("DAEMON_RUN", "1");
    // The per-user settings store stays inside the temporary root too.
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(root.file("user-config")));
    env.insert("USER", "root");
    return env;
}

void preloadIntoAgent(QProcessEnvironment& env, const QString& library)
{
    // `env` may hold only what is added to the agent's environment: what it
    // leaves out comes from this program's.
    const auto valueOf = [&env](const char* name) {
        return env.contains(name) ? env.value(name) : qEnvironmentVariable(name);
    };
    const QString before = valueOf("LD_PRELOAD");
    env.insert("LD_PRELOAD", before.isEmpty() ? library : library + ":" + before);
#if defined(__SANITIZE_ADDRESS__)
    const QString options = valueOf("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (options.isEmpty() ? QString() : options + ":") + "verify_asan_link_order=0");
#endif
}

QString wallClockLibrary()
{
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        const QString path = QString(dir) + "/faketime/libfaketimeMT.so.1";
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

bool moveWallClockOnly(QProcessEnvironment& env)
{
    const QString library = wallClockLibrary();
    if (library.isEmpty())
        return false;
    preloadIntoAgent(env, library);
    env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    env.insert("FAKETIME_FORCE_MONOTONIC_FIX", "0");
    return true;
}

bool startAgent(QProcess& agent, const TempDir& root, const QProcessEnvironment& env, bool appendConsole)
{
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::MergedChannels);
    agent.setStandardOutputFile(QString::fromStdString(root.file("agent-console.log")),
                                appendConsole ? QIODevice::Append : QIODevice::Truncate);
    agent.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
    return agent.waitForStarted(10000);
}

std::vector<std::string> filesOfAtLeast(const TempDir& root, std::uintmax_t bytes)
{
    const std::string ownTool = "opt/CorvantaAgent/programdata/corvanta-cli";
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = std::filesystem::relative(it->path(), root.path()).string();
        if (sizeOfListed(*it) >= bytes && relative != ownTool)
            out.push_back(relative);
    }
    return out;
}

bool padZip(const std::string& zipPath, std::int64_t bytes)
{
    const std::string zeros = zipPath + ".zeros";
    const auto sizeOf = [](const std::string& path) -> std::int64_t {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? -1 : static_cast<std::int64_t>(size);
    };
    // The member (re)written with `padding` zeros, read from a file that is
    // all hole.
    const auto pad = [&](std::int64_t padding) {
        const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool sized = ::ftruncate(fd, padding) == 0;
        ::close(fd);
        int err = 0;
        zip_t* za = sized ? zip_open(zipPath.c_str(), 0, &err) : nullptr;
        if (!za)
            return false;
        zip_source_t* source = zip_source_file(za, zeros.c_str(), 0, -1);
        const zip_int64_t index =
            source ? zip_file_add(za, "padding", source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            zip_discard(za);
            return false;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        return zip_close(za) == 0;
    };
    const std::int64_t before = sizeOf(zipPath);
    // One byte first tells what the member costs besides its data.
    bool made = before > 0 && pad(1);
    const std::int64_t overhead = sizeOf(zipPath) - before - 1;
    made = made && bytes - before - overhead > 0 && pad(bytes - before - overhead);
    std::filesystem::remove(zeros);
    return made && sizeOf(zipPath) == bytes;
}

void stopAgent(QProcess& agent, int termWaitMs)
{
    if (agent.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(agent.processId()), SIGTERM);
    if (!agent.waitForFinished(static_cast<int>(timeBoundMs(termWaitMs))))
        killAgent(agent);
}

void killAgent(QProcess& agent)
{
    if (agent.state() == QProcess::NotRunning)
        return;
    agent.kill();
    agent.waitForFinished(5000);
}

int nodeIdOf(DevServer& server, const QString& clientUid)
{
    const QJsonArray nodes = server.control("GET", "/control/nodes").toObject().value("nodes").toArray();
    for (const auto& n : nodes)
        if (n.toObject().value("clientUid").toString() == clientUid)
            return n.toObject().value("nodeId").toInt();
    return 0;
}

QJsonObject callAgent(DevServer& server, int node, const QString& procedure, const QString& role,
                      int timeoutSeconds, const QJsonArray& args, const QJsonObject& kwargs)
{
    // The agent's answer takes as much longer as the sanitized build's work;
    // the control request waits for the server's own end of the call.
    const long timeout = Corvanta::Test::timeBound(std::chrono::seconds(timeoutSeconds)).count();
    QJsonObject body{{"node", node}, {"procedure", procedure}, {"role", role}, {"timeout", static_cast<int>(timeout)}};
    if (!args.isEmpty())
        body.insert("args", args);
    if (!kwargs.isEmpty())
        body.insert("kwargs", kwargs);
    return server.control("POST", "/control/call", body, std::max(30L, timeout + 10)).toObject();
}

QList<QJsonObject> postedBodies(DevServer& server, const QString& path, int since)
{
    QList<QJsonObject> out;
    for (const auto& r : server.requests(path, since)) {
        const QJsonObject o = r.toObject();
        if (o.value("method").toString() == "POST")
            out << QJsonDocument::fromJson(o.value("body").toString().toUtf8()).object();
    }
    return out;
}

int bodiesContaining(DevServer& server, const QString& path, const QString& needle, int since)
{
    int n = 0;
    for (const auto& r : server.requests(path, since))
        n += r.toObject().value("body").toString().contains(needle) ? 1 : 0;
    return n;
}

QList<QJsonObject> requestsUnder(DevServer& server, const QString& path, int since, const QString& method)
{
    QList<QJsonObject> out;
    const QJsonArray all = server.control("GET", "/control/requests?prefix=" + path + "&since=" + QString::number(since))
                               .toObject()
                               .value("requests")
                               .toArray();
    for (const auto& r : all) {
        const QJsonObject o = r.toObject();
        const QString p = o.value("path").toString();
        if (o.value("method").toString() == method && (p == path || p.startsWith(path + "/")))
            out << o;
    }
    return out;
}

std::string agentLog(const TempDir& root, std::size_t tail)
{
    // Oldest file first, the open one last: the folder lists its files in
    // no order, and a log rotated during the case would otherwise put an
    // older file's lines after the newest ones (the tail and every "last
    // line of" search would read the past).
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.file("opt/CorvantaAgent/programdata/logs"), ec)) {
        std::error_code timeError;
        if (e.is_regular_file())
            files.emplace_back(e.last_write_time(timeError), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::string logs;
    for (const auto& file : files)
        logs += readFile(file.second);
    return logs.size() > tail ? logs.substr(logs.size() - tail) : logs;
}

std::vector<std::string> plantEarlierAgentLogs(const TempDir& root, int count)
{
    std::vector<std::string> paths;
    const std::string folder = root.file("opt/CorvantaAgent/programdata/logs");
    std::filesystem::create_directories(folder);
    const time_t now = ::time(nullptr);
    for (int i = 0; i < count; ++i) {
        const time_t when = now - static_cast<time_t>(count - i + 1) * 86400;
        struct tm local {};
        ::localtime_r(&when, &local);
        char name[64];
        std::strftime(name, sizeof(name), "CorvantaAgent_%Y%m%dT%H.%M.%S.0.log", &local);
        const std::string path = folder + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f)
            continue;
        const std::string line(999, 'e');
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        paths.push_back(path);
    }
    return paths;
}

std::uintmax_t agentLogBytes(const TempDir& root)
{
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.file("opt/CorvantaAgent/programdata/logs"), ec)) {
        std::error_code sizeError;
        if (e.is_regular_file(sizeError))
            bytes += e.file_size(sizeError);
    }
    return bytes;
}

QStringList asNobody()
{
    return {"/usr/sbin/runuser", "-u", "nobody", "--"};
}

QStringList asUid(uid_t uid)
{
    return {"/usr/bin/setpriv", QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
            "--clear-groups"};
}

namespace {

QString localPeerScript(const TempDir& root)
{
    const std::string copy = root.file("local_peer.py");
    if (!std::filesystem::exists(copy))
        root.write("local_peer.py", readFile(CORVANTA_SOURCE_DIR "/tests/integration/support/local_peer.py"), 0644);
    return QString::fromStdString(copy);
}

} // namespace

QStringList localPeerCommand(const TempDir& root, const QStringList& as, const QStringList& args)
{
    return as + QStringList{"/usr/bin/python3", localPeerScript(root)} + args;
}

QJsonObject runLocalPeer(const TempDir& root, const QStringList& as, const QStringList& args, qint64 watchPid,
                         long* peakKib, int timeoutMs)
{
    const QStringList command = localPeerCommand(root, as, args);
    QProcess p;
    p.start(command.first(), command.mid(1));
    const bool ended = waitFor(
        [&] {
            if (watchPid > 0 && peakKib)
                *peakKib = std::max(*peakKib, residentKib(watchPid));
            return p.waitForFinished(20);
        },
        timeoutMs, 0);
    if (!ended)
        p.kill();
    p.waitForFinished(5000);
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

HeldConnections::HeldConnections(const TempDir& root, const QStringList& as, const QString& socket, int connections)
{
    const QStringList command =
        localPeerCommand(root, as, {"hold", socket, "--connections", QString::number(connections)});
    process_.start(command.first(), command.mid(1));
    waitFor(
        [&] {
            process_.waitForReadyRead(100);
            if (!process_.canReadLine())
                return false;
            report_ = QJsonDocument::fromJson(process_.readLine()).object();
            return true;
        },
        30000, 10);
}

HeldConnections::~HeldConnections()
{
    release();
}

void HeldConnections::release()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

namespace {

long statusKib(qint64 pid, const std::string& field)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

} // namespace

long residentKib(qint64 pid)
{
    return statusKib(pid, "VmRSS:");
}

long peakResidentKib(qint64 pid)
{
    return statusKib(pid, "VmHWM:");
}

} // namespace Corvanta::Test
