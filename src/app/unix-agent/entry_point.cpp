#include "entry_point.h"

#include "daemon.h"
#include "log_masking.h"
#include "proxy_console.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/globals.h"
#include "agent-common/monitoring/crashreporter.h"
#include "agent-common/private_files.h"
#include "agent-common/resources/common_resources.h"
#include "agent-common/storage/local_crypto_pass_phrase.h"
#include "agentlib/logmanager.h"
#include "base/root_paths.h"
#include "buildinfo/build_info.h"
#include "logging/program_log.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "security/vemra_security.h"

#include <malloc.h>
#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kAgentKind[] = "LINUX_AGENT";
const char kFlagFile[] = "dbg.flag";

bool isWritableDirectory(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

void logUserAndEnvironment()
{
    qDebug() << QStringLiteral("Current user getuid: %1, geteuid: %2").arg(::getuid()).arg(::geteuid());
    AgentLogMasking::logEnvironment();
}

} // namespace

QString appVersionText(const QString& version)
{
    const int dash = version.indexOf(QLatin1Char('-'));
    return dash < 0 ? version : version.left(dash);
}

bool handleInformationSwitches(int argc, char** argv, std::ostream& out, int* exitCode)
{
    if (exitCode)
        *exitCode = 0;
    if (argc < 2 || !argv[1])
        return false;
    const std::string first = argv[1];
    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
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
        out << qVersion() << std::endl;
    else if (first == "-bits")
        out << sizeof(void*) << std::endl;
    else if (first == "-collect-logs") {
        if (!collectUnixLogs(out) && exitCode)
            *exitCode = 1;
    }
    else
        return false;
    return true;
}

bool collectUnixLogs(std::ostream& out)
{
    // The script learns where the installation lives from the agent; the
    // running program answers its "-app-version".
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const QString program = n > 0 ? QString::fromLocal8Bit(self, static_cast<int>(n)) : QString();
    const QMap<QString, QString> values = {
        {QStringLiteral("%DATA_DIR%"), QString::fromStdString(Corvanta::Common::programDataDir())},
        {QStringLiteral("%PROGRAM_DIR%"), QString::fromStdString(Corvanta::Common::programFilesDir())},
        {QStringLiteral("%AGENT%"), program},
    };
    const QString script = Utils::unpackScript(QStringLiteral("collect_unix_logs"), values, QStringLiteral("sh"));
    if (script.isEmpty()) {
        out << "Log collection failed: the collection script could not be unpacked" << std::endl;
        return false;
    }
    QList<QByteArray> output;
    int exitCode = -1;
    const bool ok = Utils::executeScript(script, output, 120000, QStringLiteral("sh"), false, &exitCode);
    // The script's lines say where the archive is, or why there is none.
    for (const QByteArray& line : qAsConst(output))
        if (!line.isEmpty())
            out << line.toStdString() << std::endl;
    if (!ok && exitCode <= 0)
        out << "Log collection failed: the collection script did not finish" << std::endl;
    return ok;
}

bool isRootProcess(const QString& userName, bool runFromInstaller)
{
    return runFromInstaller || userName.isEmpty() || userName == QLatin1String("root");
}

bool prepareSharedLogFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 01777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "Cannot create log folder %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Opened without following a link, and changed through the descriptor:
    // whatever a link points to never becomes writable for everybody.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Log folder %s is not a directory, left alone\n", path.c_str());
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & 07777) != 01777)
        ok = ::fchmod(fd, 01777) == 0;
    ::close(fd);
    return ok;
}

static std::string temporaryLogFolder()
{
    // A folder of our own inside the system temporary directory, never the
    // shared directory itself: anybody can plant links or read files there.
    const std::string temp = QDir::tempPath().toStdString();
    const std::string fixed = temp + "/CorvantaAgent-logs-" + std::to_string(::geteuid());
    if (Corvanta::Common::ensurePrivateDirectory(fixed))
        return fixed;
    // The name is taken by someone else: a fresh one.
    std::string fresh = fixed + "-XXXXXX";
    return ::mkdtemp(fresh.data()) ? fresh : std::string();
}

bool initLogging(bool force)
{
    Globals* globals = Globals::GetInstance();
    if (!globals)
        return false;
    std::string logs = globals->logsPath;
    OwnTreeClaim claim;
    if (!logs.empty()) {
        // The data tree becomes the agent's again before anything in it is
        // counted, trimmed, written or run: folders found writable by others
        // (left so by an installer or an administrator) are closed, what
        // other users made in it is moved aside, and root's own links are
        // followed. The two shared log folders keep theirs.
        if (!globals->dataPath.empty()) {
            claim = claimOwnFolders(globals->dataPath, {"logs/vrbar", "logs/vrdialog"});
            if (logs == globals->dataPath + "/logs")
                logs = claim.realFolder("logs").empty() ? logs : claim.realFolder("logs");
        }
        createLogFolder(logs);
        // Trims and the logger work in the folder the link leads to.
        globals->logsPath = logs;
        LogManager::setLogsPath(globals->dataPath, logs);
        prepareSharedLogFolder(logs + "/vrbar");
        prepareSharedLogFolder(logs + "/vrdialog");
    }
    if (!isWritableDirectory(logs)) {
        for (const std::string& note : claim.notes)
            std::fprintf(stderr, "%s\n", note.c_str());
        claim.notes.clear();
        const std::string fallback = temporaryLogFolder();
        if (fallback.empty() || !isWritableDirectory(fallback))
            return false;
        logs = fallback;
        globals->logsPath = logs;
        std::cout << "Log path changed to: " << logs << std::endl;
        std::cerr << "Log path changed to: " << logs << std::endl;
    }
    AgentLogger& logger = AgentLogger::instance();
    if (logger.ready() && !force)
        return true;
    logger.init(logs, "CorvantaAgent", false, "v1.0", 0, true, 10000000, 30, 100000000, AgentLogger::TimeOfDay,
                AgentLogger::TimestampedFiles, false);
    // Every line also goes to standard output, the daemon's included: the
    // service manager's journal keeps what the agent said.
    logger.addConsoleSink(0);
    logTreeClaim(claim);
    return true;
}

int handleProxySwitches(int argc, char** argv)
{
    if (argc < 2 || !argv[1])
        return -1;
    const QString first = QString::fromLocal8Bit(argv[1]);
    const bool removal = first == QLatin1String("-remove-proxy");
    if (!removal && first != QLatin1String("-set-proxy"))
        return -1;

    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(argc, argv);
    QStringList options;
    for (int i = 2; i < argc; ++i)
        options << QString::fromLocal8Bit(argv[i]);
    QTimer::singleShot(0, [removal, options] {
        const int code = removal ? ProxyConsole::proxyRemovalConsole(std::cout)
                                 : ProxyConsole::proxyConfigurationConsole(options, std::cin, std::cout,
                                                                           ProxyConsole::terminalEcho());
        QCoreApplication::exit(code);
    });
    return QCoreApplication::exec();
}

int agentMain(int argc, char** argv)
{
    // Two malloc arenas for all threads: each of the agent's thirty threads
    // would otherwise keep an arena of its own with its freed memory in it.
    // Fixed thresholds: blocks of 128 KiB and more (the monitoring documents
    // and their texts) are mapped and unmapped on their own, and freed memory
    // at the top of the heap goes back at once, instead of the thresholds
    // climbing to keep the largest document's worth of memory for good.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Before any other thread exists.
    CommonUtils::initLocale();
    VemraSecurity::setApplicationPassPhraseProvider(&Corvanta::Common::localCryptoPassPhrase);
    Corvanta::Common::registerCommonResources();

    int switchResult = 0;
    if (handleInformationSwitches(argc, argv, std::cout, &switchResult))
        return switchResult;

    QThread::currentThread()->setObjectName(QStringLiteral("VemraMainThread"));
    QThread::currentThread()->setProperty("logIdentity", QStringLiteral("VRMAIN"));

    const bool root = isRootProcess(Utils::getCurrentUserName(), qEnvironmentVariableIsSet("RUNFROMINSTALLER"));
    const std::string dataPath = Corvanta::Common::programDataDir();
    Utils::removeFlagFile(QString::fromLatin1(kFlagFile));

    // Lives until the process ends.
    auto* globals = new Globals(kAgentKind, Corvanta::Common::programFilesDir());
    Globals::setInstance(globals);
    globals->dataPath = dataPath;
    globals->logsPath = dataPath + "/logs";
    globals->setRunningAsRoot(root);

    const bool logging = initLogging(false);
    LogManager::setApplicationDataPath(dataPath);
    LogManager::trimLogs(2);
    // The crash reports earlier runs left stay within their bound whether or
    // not this run ever reports anything.
    Corvanta::Common::CrashReporter::trimReports(Corvanta::Common::CrashReporter::reportFolder(dataPath));
    if (!logging) {
        qWarning() << "Log directory isn't writable. Finishing the agent";
        return 1;
    }

    const int proxyResult = handleProxySwitches(argc, argv);
    if (proxyResult >= 0)
        return proxyResult;

    qInstallMessageHandler(&qtMessageToAgentLog);
    AgentLogger::instance().setThreadIdentity("VRMAIN");
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    if (!root) {
        logUserAndEnvironment();
        return 0;
    }

    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
    VRLOG_INFO("Unix Agent [{}] ({})", build.appVersion, build.gitHash);
    VRLOG_INFO("Application PID {}", static_cast<long long>(::getpid()));
    VRLOG_DEBUG("{}", argv[0] ? argv[0] : "");
    const int result = Daemon::parseInput(argc, argv);
    qInfo() << "Parse result " << result;
    return result;
}
