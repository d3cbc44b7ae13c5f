// The tray program: its package update and its start in the graphical
// sessions of the logged-on users.

#include "qt-svclib/workers/ipc/ipc_worker.h"

#include "agent-common/updates/component.h"
#include "agent-common/updates/component_definitions.h"
#include "agent-common/updates/component_updater.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/ipc/tray_host.h"
#include "qt-svclib/workers/ipc/tray_package.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QLocalServer>
#include <QSet>
#include <QTimer>
#include <QtDebug>

namespace Updates = Corvanta::Common::Updates;
using Corvanta::TrayLink::Account;

namespace {

const char* const kSessionVariables[] = {"XAUTHORITY",          "XDG_RUNTIME_DIR",     "XDG_CONFIG_DIRS",
                                         "XDG_DATA_DIRS",       "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                                         "XDG_SESSION_CLASS",   "XDG_MENU_PREFIX",     "XMODIFIERS"};

// The uid a process runs under (the real uid of /proc/<pid>/status).
std::optional<uid_t> processUid(qint64 pid)
{
    for (const std::string& line : Corvanta::Common::HostFiles::readLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        bool ok = false;
        const uint uid = QString::fromStdString(line.substr(4)).simplified().section(QLatin1Char(' '), 0, 0).toUInt(&ok);
        if (ok)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

} // namespace

void IPCWorker::pauseMs(int ms)
{
    if (options_.pause) {
        options_.pause(ms);
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- package ----------------------------------------------------------------

bool IPCWorker::isVrBarInstalled() const
{
    return QFileInfo::exists(options_.trayProgram);
}

bool IPCWorker::updateVrBarComponent(const QJsonObject& component)
{
    if (!options_.internet) {
        VRLOG_WARN("No downloader for the VRBar package");
        return false;
    }
    const QString dir = options_.componentsDir.isEmpty()
                            ? QString::fromStdString(Corvanta::Common::programDataDir()) + QStringLiteral("/components/")
                            : options_.componentsDir;
    Updates::ComponentUpdater updater(dir.toStdString(), options_.internet, sizeof(void*) == 8);
    Updates::VRBarComponent definition;
    definition.installFunction = [this](const Updates::Component&, const std::string& packagePath) {
        return installVRBarComponentHandler(QString::fromStdString(packagePath));
    };
    definition.validationFunction = [this](const Updates::Component&, const std::string&) { return isVrBarInstalled(); };
    Updates::Component record;
    record.name_ = "vrbar";
    QString url = component.value(QStringLiteral("url")).toString();
    if (url.isEmpty())
        url = component.value(QStringLiteral("downloadUrl")).toString();
    record.url_ = url.toStdString();
    record.version_ = component.value(QStringLiteral("version")).toString().toStdString();
    record.sha256_ = component.value(QStringLiteral("sha256")).toString().toStdString();
    if (!updater.isUpdateRequired(definition, record) && isVrBarInstalled()) {
        VRLOG_DEBUG("VRBar detected as up to date.");
        return false;
    }
    if (record.sha256_.empty()) {
        VRLOG_DEBUG("VRBar empty sha256");
        return false;
    }
    m_UpdateInProgress = true;
    return updater.evaluateComponent({&definition}, {{"vrbar", record}});
}

bool IPCWorker::installVRBarComponentHandler(const QString& packagePath)
{
    VRLOG_DEBUG("VRBarComponent::install");
    const bool trayRunning = isAnyVRBarStarted() || isVrBarConnected();
    const QString folder = QFileInfo(options_.trayProgram).absolutePath();
    QString error;
    // The archive is the one the component updater downloaded and checked;
    // its members are checked before anything reaches the program folder.
    const bool ok = Corvanta::TrayLink::installTrayPackage(packagePath, folder, error) && isVrBarInstalled();
    if (!ok) {
        qWarning() << "Decompression failed to" << folder << error;
        return false;
    }
    if (trayRunning) {
        // The running trays keep the old program until they end; then the
        // new one is started in their sessions.
        stopListening();
        connect(this, &IPCWorker::allClientsDisconnected, this, &IPCWorker::perepedalVrBar, Qt::UniqueConnection);
        disconnectAllClients(false);
    }
    return true;
}

void IPCWorker::perepedalVrBar()
{
    disconnect(this, &IPCWorker::allClientsDisconnected, this, &IPCWorker::perepedalVrBar);
    int waited = 0;
    while (isAnyVRBarStarted() && waited < options_.trayEndWaitLimitMs) {
        pauseMs(1000);
        waited += 1000;
    }
    if (isAnyVRBarStarted())
        qWarning() << "VRBar still running after" << waited / 1000 << "s; the new program starts where none runs";
    qInfo() << "Restart all vrbars";
    startListening();
    pauseMs(100);
    runVrBarInAllSessions();
    m_UpdateInProgress = false;
}

// ---- launch -----------------------------------------------------------------

QStringList IPCWorker::getPIDsForUser(const QString& user) const
{
    bool failed = false;
    const QByteArray out =
        Utils::runCommand(QStringLiteral("ps"), {QStringLiteral("-u"), user, QStringLiteral("-o"), QStringLiteral("pid")},
                          30000, nullptr, false, &failed);
    if (out.isEmpty() && failed) {
        qWarning().noquote() << "Error getting PIDs for user: " << user;
        return {};
    }
    return Corvanta::TrayLink::pidsFromPsOutput(out);
}

void IPCWorker::launchTrayInAllSessions()
{
    // The heartbeat starts the tray every 30 s while none is connected: a
    // user whose tray ends at once makes these lines once per episode.
    if (lineOnce("Starting VRbar in ALL sessions", QStringLiteral("the graphical sessions")))
        qInfo() << "Starting VRbar in ALL sessions";
    if (Utils::runCommand(QStringLiteral("ls"), {QStringLiteral("/usr/share/xsessions/")}, 60000).isEmpty())
        return;
    const QString program = options_.trayProgram;
    const QString who = QString::fromUtf8(Utils::runCommand(QStringLiteral("who"), {}, 60000));
    // Users whose tray runs already (an update's old program, for one).
    QSet<uid_t> running;
    for (qint64 pid : Corvanta::TrayLink::pidsRunningProgram(program))
        if (auto uid = processUid(pid))
            running.insert(*uid);
    const std::string root = Corvanta::Common::installRoot();
    for (const Corvanta::TrayLink::GraphicalSession& session : Corvanta::TrayLink::graphicalSessionsFromWho(who)) {
        const auto account = options_.lookupAccount ? options_.lookupAccount(session.user)
                                                    : Corvanta::TrayLink::lookupAccount(session.user);
        const bool told = lineOnce("VRBar start of a session", session.user);
        if (!account) {
            // Never fall back to the agent's own account: that would run the
            // tray as root.
            if (told)
                qWarning() << "No account for the session user" << session.user << "; VRBar not started";
            continue;
        }
        if (running.contains(account->uid))
            continue;
        const QStringList pids = getPIDsForUser(session.user);
        QString display = Corvanta::TrayLink::searchVarInPIDsEnvironment(pids, QStringLiteral("DISPLAY"), told);
        if (display.isEmpty())
            display = session.display.isEmpty() ? QStringLiteral(":0") : session.display;
        // The account's own identity first, as sudo gives it: the tray names
        // its user (help requests, remembered details, its log file) from it.
        QStringList env = Corvanta::TrayLink::accountEnvironment(*account);
        env << QStringLiteral("DISPLAY=") + display << QStringLiteral("FONTCONFIG_PATH=/etc/fonts")
            << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%1/bus").arg(account->uid)
            << QStringLiteral("QT_QPA_PLATFORM=xcb");
        for (const char* name : kSessionVariables) {
            const QString value = Corvanta::TrayLink::searchVarInPIDsEnvironment(pids, QLatin1String(name), told);
            if (!value.isEmpty())
                env.append(QLatin1String(name) + QLatin1Char('=') + value);
            if (std::string(name) == "XDG_SESSION_CLASS")
                env.append(QStringLiteral("XDG_SESSION_TYPE=x11"));
        }
        if (!root.empty())
            env.append(QStringLiteral("CORVANTA_ROOT=") + QString::fromStdString(root));
        if (told)
            qInfo().noquote() << "VRBar command: " << env.join(QLatin1Char(' ')).left(MaxLoggedFrameChars) << "as"
                              << session.user << program;
        const bool started = options_.launch ? options_.launch(*account, program, env)
                                             : Corvanta::TrayLink::launchAs(*account, program, env);
        if (!started && told)
            qWarning() << "VRBar could not be started for" << session.user;
        running.insert(account->uid);
    }
}
