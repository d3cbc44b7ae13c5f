// The updater's run: switches, log, run lock, manifest, decision.

// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "patcher.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/private_files.h"
#include "agent-common/resources/common_resources.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/local_crypto_pass_phrase.h"
#include "base/root_paths.h"
#include "buildinfo/build_info.h"
#include "logging/program_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/login_controller.h"
#include "security/vemra_security.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Patcher {

namespace {

constexpr int kCommandTimeoutMs = 60000;
constexpr const char* kLockFileName = "corvanta-dadezozo-patcher.lock";

// Set once by initPatcherLog; a non-empty log file path means the log is up.
QString g_logDirectory;
QString g_logFile;

QString dataDirectory() { return QString::fromStdString(Common::programDataDir()); }
QString programDirectory() { return QString::fromStdString(Common::programFilesDir()); }

bool isWritableDirectory(const QString& path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.exists() && info.isDir() && ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

int serverPort()
{
    bool ok = false;
    const int port =
        Settings::instance()->get(SettingsType::Server, QStringLiteral("Port")).toString().trimmed().toInt(&ok);
    return ok && port > 0 && port < 65536 ? port : 443;
}

} // namespace

QString appVersionText(const QString& version)
{
    const int dash = version.indexOf(QLatin1Char('-'));
    return dash < 0 ? version : version.left(dash);
}

bool upgradePlists(const QStringList& files)
{
    for (const QString& file : files) {
        const QString name = QFileInfo(file).fileName();
        const QString resource = QStringLiteral(":/linux/") +
                                 (file.contains(QLatin1String("com.corvanta.patcher.plist"))
                                      ? QStringLiteral("com.corvanta.patcher.plist")
                                      : name);
        if (!QFile::exists(resource)) {
            qWarning() << "Resource not found:" << resource;
            return false;
        }
        // Templates exist only in the macOS build; nothing is installed here.
    }
    return true;
}

bool handleSwitches(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || !argv[1])
        return false;
    const std::string first = argv[1];
    const Common::BuildInfo& build = Common::buildInfo();
    if (first == "-upgrade-from-old-macagent") {
        const QStringList plists{QStringLiteral("/Library/LaunchDaemons/com.corvanta.agentd.plist"),
                                 QStringLiteral("/Library/LaunchDaemons/com.corvanta.patcher.plist")};
        if (upgradePlists(plists))
            qInfo() << "Successfully upgraded the PLISTS!";
        else
            qWarning() << "Failed upgrading the PLISTS!";
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("OldAgentJustAutoUpgraded"), true);
        return true;
    }
    if (first == "-app-version")
        out << appVersionText(QString::fromUtf8(build.appVersion)).toStdString() << std::endl;
    else if (first == "-git-version")
        out << build.gitVersion << std::endl;
    else if (first == "-git-branch")
        out << build.gitBranch << std::endl;
    else if (first == "-git-hash")
        out << build.gitHash << std::endl;
    else if (first == "-app-buildts")
        out << build.appBuildTs << std::endl;
    else if (first == "-qt-version")
        out << "5.12.8" << std::endl;
    else if (first == "-bits")
        out << sizeof(void*) << std::endl;
    else
        return false;
    return true;
}

void setLogDirectory(const QString& directory) { g_logDirectory = directory; }

void initPatcherLog()
{
    if (!g_logFile.isEmpty())
        return;
    const QByteArray announce = "Global log path: " + g_logDirectory.toUtf8() + "\n";
    std::fputs(announce.constData(), stdout);
    std::fputs(announce.constData(), stderr);
    qDebug() << "Global log path: " << g_logDirectory;

    std::string directory = QFile::encodeName(g_logDirectory).toStdString();
    // The log folder becomes the updater's own before anything is written
    // into it: what other users made there is moved aside, root's own link
    // is followed (its rotation works in the folder the link leads to).
    const OwnTreeClaim claim = claimOwnFolders(directory, {"vrbar", "vrdialog"});
    if (!claim.folder.empty() && claim.folder != directory) {
        directory = claim.folder;
        g_logDirectory = QFile::decodeName(directory.c_str());
    }
    createLogFolder(directory);

    AgentLogger& logger = AgentLogger::instance();
    if (!isWritableDirectory(g_logDirectory)) {
        // The updater runs as root: its log never goes to a folder every user
        // can write into (a planted link would redirect root's writes). The
        // console is all that is left.
        const QByteArray note = "Log directory isn't usable, logging to the console only: " +
                                g_logDirectory.toUtf8() + "\n";
        std::fputs(note.constData(), stdout);
        std::fputs(note.constData(), stderr);
        logger.addConsoleSink(0);
        g_logFile = QStringLiteral("-");
        return;
    }
    logger.init(directory, "CorvantaPatcher", false, "v1.0", 0, true, 10000000, 30, 100000000, AgentLogger::DateTime,
                AgentLogger::RenameOnRotation, false);
    if (qEnvironmentVariableIsSet("SCREENDUPLICATE"))
        logger.addConsoleSink(0);
    logTreeClaim(claim);
    g_logFile = g_logDirectory + QStringLiteral("/CorvantaPatcher.log");
    const QByteArray line = "Log file: " + g_logFile.toUtf8() + "\n";
    std::fputs(line.constData(), stdout);
    std::fputs(line.constData(), stderr);
}

QString lastJsonFileName(const QString& endpoint)
{
    QString name = endpoint;
    name.replace(QLatin1Char('/'), QLatin1Char('.'));
    name += QStringLiteral("_last.json");
    if (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    return name;
}

QString installedProgramPath(const QString& name) { return programDirectory() + QLatin1Char('/') + name; }

QString installedProgramVersion(const QString& name)
{
    const QString path = installedProgramPath(name);
    if (!Utils::fileExists(path))
        return QString();
    QByteArray output = Utils::runCommand(path, {QStringLiteral("-app-version")}, kCommandTimeoutMs);
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    return QString::fromUtf8(output).trimmed();
}

QString versionPath()
{
    Settings* settings = Settings::instance();
    QString node = settings->get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
    if (node.trimmed().isEmpty())
        node = QStringLiteral("0");
    const QString client = settings->get(SettingsType::Server, QStringLiteral("ClientUID")).toString();
    return QString::fromLatin1(kVersionEndpoint) + QStringLiteral("/LINUX/%1/%2").arg(client, node);
}

QString manifestUrl()
{
    const QString host = Settings::instance()->get(SettingsType::Memory, QStringLiteral("Host")).toString();
    return QStringLiteral("%1:%2%3").arg(host).arg(serverPort()).arg(versionPath());
}

QString manifestFilePath()
{
    return dataDirectory() + QStringLiteral("/jsoninput/") + lastJsonFileName(QString::fromLatin1(kVersionEndpoint));
}

UpdateDecision decideUpdate(const QString& serverVersion, const QString& ownVersion)
{
    const QString installedAgent = installedProgramVersion(QString::fromLatin1(kAgentProgram));
    const bool bothThere = Utils::fileExists(installedProgramPath(QString::fromLatin1(kAgentProgram))) &&
                           Utils::fileExists(installedProgramPath(QString::fromLatin1(kPatcherProgram)));
    if (serverVersion == ownVersion && serverVersion == installedAgent && bothThere)
        return UpdateDecision::UpToDate;
    return serverVersion == ownVersion ? UpdateDecision::Redownload : UpdateDecision::NewVersion;
}

RunLock::~RunLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QString RunLock::path() { return dataDirectory() + QLatin1Char('/') + QLatin1String(kLockFileName); }

bool RunLock::acquire()
{
    if (fd_ >= 0)
        return true;
    QDir().mkpath(dataDirectory());
    const QByteArray file = QFile::encodeName(path());
    // Close-on-exec: the programs this run starts must not keep the lock.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning() << "Cannot open the run lock" << path() << ":" << QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

namespace {

// A private download file in the data folder's private temporary folder.
QString createDownloadFile()
{
    const std::string directory = Utils::getTempDir();
    if (directory.empty())
        return QString();
    std::string name = directory + "/" + kDownloadFilePrefix + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        qWarning() << "Cannot create the download file in" << QString::fromStdString(directory);
        return QString();
    }
    ::close(fd);
    return QString::fromStdString(name);
}

// The end of every run that got this far: the uninstall scripts' modes, the
// agent's service, the installation tree's directory modes.
void finishRun()
{
    fixScriptPermissions();
    ensureAgentServiceRunning();
    if (!checkInstallDirectoryPermissions())
        qWarning() << "Unable to perform dir check. May have 777 directories still.";
}

void logAgentFailure(InstallFailure failure)
{
    qWarning().noquote() << QStringLiteral("Fail on update agent: %1").arg(QLatin1String(installFailureText(failure)));
}

// One update: both packages installed over the kept programs, the running
// agent ended, the restarted one watched. The exit code.
int installRelease(const QJsonObject& manifest, const QString& serverVersion)
{
    QString agentUrl, agentSha;
    if (!selectAgentPackage(agentUrl, agentSha, manifest)) {
        qWarning() << "Fail on update agent: Agent architecture corrected url and sha256 acquisition failed.";
        return 1;
    }
    const QString downloadFile = createDownloadFile();
    if (downloadFile.isEmpty()) {
        logAgentFailure(InstallFailure::Download);
        return 1;
    }
    struct RemoveDownload {
        QString path;
        ~RemoveDownload() { QFile::remove(path); }
    } removeDownload{downloadFile};

    const QString agentTarget = installedProgramPath(QString::fromLatin1(kAgentProgram));
    const QString patcherTarget = installedProgramPath(QString::fromLatin1(kPatcherProgram));
    // The old agent file stays reachable (kept) until the end: its identity
    // names the processes to end, and it must not be reused meanwhile.
    const FileIdentity previousAgent = identityOf(agentTarget);
    PreviousPrograms previous;
    // Without a way back, a working agent is not replaced.
    if (!previous.keep(agentTarget)) {
        previous.restore();
        logAgentFailure(InstallFailure::Permissions);
        return 1;
    }
    InstallFailure failure = InstallFailure::None;
    if (!downloadAndInstall(agentUrl, downloadFile, agentTarget, agentSha, &failure)) {
        previous.restore();
        logAgentFailure(failure);
        return 1;
    }
    const QString reported = installedProgramVersion(QString::fromLatin1(kAgentProgram));
    if (reported != serverVersion) {
        // A program that does not even report the published version is not
        // left in place of a working agent.
        qWarning() << "The new agent reports version" << reported << "instead of" << serverVersion
                   << "- the previous agent is put back";
        const QString reason = QStringLiteral("the new agent reports version \"%1\"").arg(reported);
        // Held before anything is put back: a run ended meanwhile must not
        // install it again.
        recordRollback(serverVersion, reason, agentSha);
        previous.restore();
        qWarning().noquote() << QStringLiteral("update rolled back %1: %2").arg(serverVersion, reason);
        leaveRollbackSignal(serverVersion);
        return 1;
    }

    QString patcherUrl, patcherSha;
    if (!selectPatcherPackage(patcherUrl, patcherSha, manifest)) {
        qWarning() << "Fail on update agent: Patcher architecture corrected url and sha256 acquisition failed.";
        previous.restore();
        return 1;
    }
    // A half update is not left behind: the agent goes back with the updater.
    failure = InstallFailure::Permissions;
    if (!previous.keep(patcherTarget) || !downloadAndInstall(patcherUrl, downloadFile, patcherTarget, patcherSha, &failure)) {
        qWarning().noquote() << QStringLiteral("Fail on update patcher: %1").arg(QLatin1String(installFailureText(failure)));
        previous.restore();
        return 1;
    }

    const FileIdentity newAgent = identityOf(agentTarget);
    // From the restart on, a run that is ended (killed, or by the SIGTERM of
    // a shutdown, which ends it at once: a watch of minutes would outlast
    // the shutdown) leaves this for the next run, which finishes the watch.
    UpdateInProgress update;
    update.version = serverVersion;
    update.sha256 = agentSha;
    update.programs = previous.keptPrograms();
    if (!recordUpdateInProgress(update)) {
        qWarning() << "The update cannot be recorded for a run that finishes it: the previous programs are put back";
        previous.restore();
        logAgentFailure(InstallFailure::Permissions);
        return 1;
    }
    std::vector<pid_t> ended;
    restartAgent(previousAgent, &ended);
    const HealthOptions options = healthOptions();
    const HealthResult health = watchRestartedAgent(newAgent, ended, options);
    if (health.healthy) {
        previous.discard();
        clearUpdateInProgress();
        forgetRollback(serverVersion);
        finishRun();
        return 0;
    }

    rollBack(previous, newAgent, serverVersion, agentSha, health.reason, options);
    fixScriptPermissions();
    if (!checkInstallDirectoryPermissions())
        qWarning() << "Unable to perform dir check. May have 777 directories still.";
    return 1;
}

} // namespace

int applyManifest(const QJsonObject& manifest, const QString& ownVersion)
{
    if (Utils::ignoreVersionMismatch()) {
        qInfo() << "Check Ignore Version Mismatch";
        checkInstallDirectoryPermissions();
        return 0;
    }

    const QString serverVersion = manifest.value(QStringLiteral("version")).toString();
    const UpdateDecision decision = decideUpdate(serverVersion, ownVersion);
    if (decision == UpdateDecision::UpToDate) {
        qInfo() << "Versions are the same, skipping update:" << serverVersion;
        finishRun();
        return 0;
    }
    QString agentUrl, agentSha;
    if (!serverVersion.isEmpty() && !rolledBackReleases().empty() && selectAgentPackage(agentUrl, agentSha, manifest)) {
        if (isRolledBack(serverVersion, agentSha)) {
            // That package did not come up here once; another version, or
            // this one published with another package, is tried.
            qWarning() << "Version" << serverVersion << "was rolled back on this machine and is not installed again";
            finishRun();
            return 0;
        }
        for (const RolledBackRelease& release : rolledBackReleases())
            if (release.version == serverVersion)
                qInfo() << "Version" << serverVersion << "was rolled back here with another package (SHA-256"
                        << release.sha256 << "): the package published now is tried";
    }
    if (decision == UpdateDecision::Redownload)
        qWarning().noquote() << "LIN AGENT or PATCHER IS MISSING! Attempting to redownload";
    else
        qInfo() << "Updating patcher and agent from server" << serverVersion << "!=" << ownVersion;
    return installRelease(manifest, serverVersion);
}

int runPatcher()
{
    const Common::BuildInfo& build = Common::buildInfo();
    const QString ownVersion = QString::fromUtf8(build.appVersion);

    setLogDirectory(dataDirectory() + QStringLiteral("/logs"));
    initPatcherLog();
    qInstallMessageHandler(&qtMessageToAgentLog);
    qInfo().noquote() << QStringLiteral(" --- CORVANTA PATCHER Version: %1 --- ").arg(ownVersion);

    // The timer may start a run while the previous one still downloads.
    RunLock lock;
    if (!lock.acquire()) {
        qInfo() << "Another updater run is in progress, this one ends";
        return 0;
    }
    // Ended runs leave their downloads; none of this run's exists yet.
    removeDownloadLeftovers();
    // What a run that was ended while it watched a restarted agent left
    // comes first: a release that does not come up is not left in place,
    // whatever the server says (or whether it answers at all).
    if (finishInterruptedUpdate() == InterruptedUpdate::RolledBack) {
        finishRun();
        return 1;
    }

    // Before the first TLS connection: the library's configuration file is
    // never read.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    bool shouldUninstall = false;
    QtPart::LoginController::readInstallationToken(shouldUninstall);
    if (shouldUninstall)
        VRLOG_INFO("Should  uninstall");

    Settings* settings = Settings::instance();
    settings->loadProxySettings();
    const QString url = manifestUrl();
    const QString file = manifestFilePath();
    QDir().mkpath(dataDirectory() + QStringLiteral("/jsoninput"));

    if (settings->get(SettingsType::Server, QStringLiteral("Host")).toString().isEmpty())
        qWarning() << "Wrong server config file value: 'Host' was Empty!";
    if (settings->get(SettingsType::Server, QStringLiteral("ClientUID")).toString().isEmpty())
        qWarning() << "Wrong server config file value: 'ClientUID' was Empty!";
    if (settings->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().isEmpty())
        qWarning() << "Wrong agent config file value: 'NodeId' was Empty!";

    // The manifest names a version and a few packages: a larger answer is
    // no manifest, and is refused before it fills the disk or the memory.
    if (!curlDownload(url, file, Common::kMaximumManifestBytes)) {
        qWarning() << "Failed to download manifest.";
        return 1;
    }
    std::string manifestText;
    if (Common::readOwnFile(QFile::encodeName(file).toStdString(),
                            static_cast<std::size_t>(Common::kMaximumManifestBytes), manifestText) !=
        Common::FileRead::Read) {
        qWarning() << "Error on open json version info file" << file;
        return 1;
    }
    QJsonParseError error;
    const QJsonDocument document =
        Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(manifestText), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Error on parse json" << error.errorString();
        return 1;
    }
    return applyManifest(document.object(), ownVersion);
}

int patcherMain(int argc, char** argv)
{
    CommonUtils::initLocale();
    VemraSecurity::setApplicationPassPhraseProvider(&Common::localCryptoPassPhrase);
    QCoreApplication app(argc, argv);
    Common::registerCommonResources();
    if (handleSwitches(argc, argv, std::cout))
        return 0;
    return runPatcher();
}

} // namespace Corvanta::Patcher
