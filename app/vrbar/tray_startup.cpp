#include "tray_startup.h"

#include "base/root_paths.h"
#include "buildinfo/build_info.h"
#include "single_application.h"
#include "tray_utils.h"
#include "vrbar_gui.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSystemTrayIcon>
#include <QThread>
#include <QtDebug>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Tray {

namespace {

QString g_logDirectory;
QString g_logFilePath;
bool g_loggingSet = false;
// The log file this process created: lines go only into that file.
dev_t g_logDevice = 0;
ino_t g_logInode = 0;

std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

const QHash<QChar, QString>& transliterationTable()
{
    static const QHash<QChar, QString> table = [] {
        QHash<QChar, QString> t;
        const std::pair<const char*, const char*> rows[] = {
            {"а", "a"},  {"б", "b"},  {"в", "v"},   {"г", "g"},  {"д", "d"},  {"е", "ye"}, {"ё", "yo"},
            {"ж", "zh"}, {"з", "z"},  {"и", "i"},   {"й", "y"},  {"к", "k"},  {"л", "l"},  {"м", "m"},
            {"н", "n"},  {"о", "o"},  {"п", "p"},   {"р", "r"},  {"с", "s"},  {"т", "t"},  {"у", "u"},
            {"ф", "f"},  {"х", "kh"}, {"ц", "c"},   {"ч", "ch"}, {"ш", "sh"}, {"щ", "sch"}, {"ъ", ""},
            {"ы", "y"},  {"ь", ""},   {"э", "e"},   {"ю", "yu"}, {"я", "ya"}};
        for (const auto& [letter, latin] : rows)
            t.insert(QString::fromUtf8(letter).at(0), QString::fromLatin1(latin));
        return t;
    }();
    return table;
}

bool isUsableDirectory(const QString& path)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    return !path.isEmpty() && ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(native.constData(), W_OK | X_OK) == 0;
}

// A private folder of the user for the log when the agent's folder cannot be
// used: the runtime directory, else ~/.cache; never a shared folder.
QString privateLogBase()
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isUsableDirectory(runtime))
        return runtime;
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return QString();
    const QString cache = home + QStringLiteral("/.cache");
    ::mkdir(QFile::encodeName(cache).constData(), 0700);
    return isUsableDirectory(cache) ? cache : QString();
}

// Creates <base>/vrbar with mode 0700 or accepts an existing private one.
bool preparePrivateFolder(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    ::chmod(native.constData(), 0700);
    return true;
}

constexpr int kLogOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Creates the file as a new one of this process (never one that exists, which
// another user of a shared folder may have put there) and remembers it.
bool createLogFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), kLogOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok)
        return false;
    g_logDevice = st.st_dev;
    g_logInode = st.st_ino;
    return true;
}

// The file of the name, or a fresh name beside it when that is taken (the
// log manager trims "VemraBAR*.log", so a suffix keeps the file its).
QString createFreshLogFile(const QString& folder, const QString& stem)
{
    const QString plain = folder + QLatin1Char('/') + stem + QStringLiteral(".log");
    if (createLogFile(plain))
        return plain;
    if (errno != EEXIST)
        return QString();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString path = folder + QLatin1Char('/') + stem + QLatin1Char('_') +
                             QString::number(QRandomGenerator::system()->generate(), 16) + QStringLiteral(".log");
        if (createLogFile(path))
            return path;
        if (errno != EEXIST)
            break;
    }
    return QString();
}

// Opens the log file for one line: only the file this process created. Gone
// (the log manager trimmed it), it is created anew under its name.
int openLogFile()
{
    const QByteArray native = QFile::encodeName(g_logFilePath);
    int fd = ::open(native.constData(), kLogOpenFlags);
    if (fd < 0 && errno == ENOENT) {
        if (!createLogFile(g_logFilePath))
            return -1;
        fd = ::open(native.constData(), kLogOpenFlags);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_dev != g_logDevice ||
        st.st_ino != g_logInode) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void printBoth(const QString& line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fprintf(stdout, "%s\n", bytes.constData());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

} // namespace

QString appVersionSwitchText(const QString& projectVersion)
{
    const int dash = projectVersion.indexOf(QLatin1Char('-'));
    return (dash < 0 ? projectVersion : projectVersion.left(dash)) + QStringLiteral(".0");
}

void selfCompress(const QString& programPath)
{
    const QFileInfo info(programPath);
    const QString program = info.absoluteFilePath();
    const QString dir = info.absolutePath();
    const QString first = dir + QLatin1Char('/') + info.fileName() + QStringLiteral(".gz");
    const QString second = dir + QStringLiteral("/../../../") + info.fileName() + QStringLiteral(".gz");
    gzipFile(program, first);
    const QString dirName = info.absoluteDir().dirName();
    if (dirName == QLatin1String("release") || dirName == QLatin1String("debug")) {
        QFile::copy(first, second);
        QString exe = second;
        QFile::copy(program, exe.replace(QStringLiteral(".gz"), QStringLiteral(".exe")));
    }
}

bool handleTraySwitches(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || !argv[1])
        return false;
    const std::string first = argv[1];
    const Common::BuildInfo& build = Common::buildInfo();
    if (first == "-self-compress")
        selfCompress(QFile::decodeName(argv[0]));
    if (first == "-git-version")
        out << build.gitVersion << std::endl;
    else if (first == "-app-version")
        out << appVersionSwitchText(QString::fromUtf8(build.appVersion)).toStdString() << std::endl;
    else if (first == "-git-branch")
        out << build.gitBranch << std::endl;
    else if (first == "-git-hash")
        out << build.gitHash << std::endl;
    else if (first == "-app-buildts")
        out << build.appBuildTs << std::endl;
    else if (first == "-qt-version")
        out << "5.12.8" << std::endl;
    else if (first == "-bits")
        out << "8" << std::endl;
    return first != "-data-path";
}

QString transliterateUserName(const QString& name)
{
    const QString lower = name.toLower();
    const auto& table = transliterationTable();
    QString result;
    result.reserve(lower.size());
    for (const QChar c : lower) {
        const auto it = table.constFind(c);
        if (it == table.constEnd())
            result += c;
        else
            result += it.value();
    }
    return result;
}

QString logFileUserPart(const QString& userName)
{
    QString part = transliterateUserName(userName.toLower());
    if (!part.isEmpty())
        part[0] = part.at(0).toUpper();
    return part;
}

void setTrayLogDirectory(const QString& directory)
{
    g_logDirectory = directory;
}

QString trayLogDirectory()
{
    return g_logDirectory;
}

QString trayLogFilePath()
{
    return g_logFilePath;
}

void initTrayLogging()
{
    if (g_loggingSet)
        return;
    g_loggingSet = true;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_HH.mm.ss"));
    QString folder = g_logDirectory.isEmpty() ? QString() : g_logDirectory + QStringLiteral("/vrbar");
    const auto usePrivateFolder = [&folder] {
        const QString base = privateLogBase();
        g_logDirectory = base;
        printBoth(QStringLiteral("Log path changed to: ") + base);
        folder = base.isEmpty() ? QString() : base + QStringLiteral("/vrbar");
        return !folder.isEmpty() && preparePrivateFolder(folder);
    };
    bool privateFolder = false;
    if (!isUsableDirectory(folder)) {
        if (!usePrivateFolder())
            return; // nowhere safe to write: lines go to standard output only when asked
        privateFolder = true;
    }
    QString user = QString::fromUtf8(qgetenv("USER"));
    if (user.isEmpty())
        user = QString::fromUtf8(qgetenv("USERNAME"));
    const QString stem = QStringLiteral("VemraBAR_") + logFileUserPart(user) + QLatin1Char('_') + stamp;
    g_logFilePath = createFreshLogFile(folder, stem);
    // A shared folder that offers no free name: the user's private one.
    if (g_logFilePath.isEmpty() && !privateFolder && usePrivateFolder())
        g_logFilePath = createFreshLogFile(folder, stem);
    if (g_logFilePath.isEmpty())
        return;
    printBoth(QStringLiteral("Log file: ") + g_logFilePath);
}

void trayMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    initTrayLogging();
    std::lock_guard<std::mutex> lock(logMutex());
    const char* prefix = "Debug: ";
    switch (type) {
    case QtDebugMsg: prefix = "Debug: "; break;
    case QtWarningMsg: prefix = "Warning: "; break;
    case QtCriticalMsg: prefix = "Critical: "; break;
    case QtFatalMsg: prefix = "Fatal: "; break;
    case QtInfoMsg: prefix = "Info: "; break;
    }
    const QByteArray line = QByteArray(prefix) + message.toUtf8() + '\n';
    bool toConsole = qEnvironmentVariableIsSet("SCREENDUPLICATE");
#ifndef NDEBUG
    toConsole = true;
#endif
    if (toConsole) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
    }
    if (g_logFilePath.isEmpty())
        return;
    const int fd = openLogFile();
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)written;
    ::close(fd);
}

QString singleInstanceKey()
{
    return QStringLiteral("VRBarGUI_user_") + QString::number(::getuid());
}

const std::array<int, 7>& trayWaitSchedule()
{
    static const std::array<int, 7> pauses{10, 30, 60, 120, 240, 240, 480};
    return pauses;
}

bool waitForSystemTray(const std::function<bool()>& trayAvailable, const std::function<void(int)>& sleepSeconds)
{
    if (trayAvailable())
        return true;
    qInfo() << "No systray at first look.. try to wait..";
    for (const int pause : trayWaitSchedule()) {
        sleepSeconds(pause);
        if (trayAvailable())
            return true;
    }
    return false;
}

TrayStartupSeams defaultTrayStartupSeams()
{
    TrayStartupSeams seams;
    seams.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    seams.sleepSeconds = [](int seconds) { QThread::sleep(static_cast<unsigned long>(seconds)); };
    return seams;
}

int awaitSystemTray(const TrayStartupSeams& seams)
{
    if (waitForSystemTray(seams.trayAvailable, seams.sleepSeconds))
        return 0;
    qInfo() << "Unable to detect any system tray on this system. Quit..";
    QMessageBox::critical(nullptr, QStringLiteral("VRBar"),
                          QStringLiteral("Unable to detect any system tray on this system."), QMessageBox::Ok);
    return 1;
}

int trayMain(int argc, char** argv)
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    qputenv("QT_MAC_DISABLE_FOREGROUND_APPLICATION_TRANSFORM", "1");
    const Common::BuildInfo& build = Common::buildInfo();
    const QString projectVersion = QString::fromUtf8(build.appVersion);
    const QString gitDescribe = QString::fromUtf8(build.gitVersion);

    if (handleTraySwitches(argc, argv, std::cout))
        return 0;

    QString logDirectory = QString::fromStdString(Common::programDataDir()) + QStringLiteral("/logs");
    if (argc >= 2 && std::string(argv[1]) == "-data-path" && argc >= 3)
        logDirectory = QFile::decodeName(argv[2]) + QStringLiteral("/logs");
    setTrayLogDirectory(logDirectory);
    initTrayLogging();
    qInstallMessageHandler(trayMessageHandler);

    const QString key = singleInstanceKey();
    qInfo() << "Single app ID" << key;
    qInfo() << "GIT Version" << gitDescribe;
    qInfo() << "APP Version" << projectVersion;

    int exitCode = 0;
    {
        SingleApplication app(argc, argv, key);
        QApplication::setApplicationVersion(projectVersion);
        QApplication::setApplicationName(QStringLiteral("VRBar"));
        if (!app.lock() && !qEnvironmentVariableIsSet("VR_NOLOCK")) {
            qInfo() << "Another instance of VRBar detected.. Quit..";
            return -1;
        }
        qInfo() << "ok.. going";
        if (awaitSystemTray(defaultTrayStartupSeams()) != 0)
            return 1;
        qInfo() << "This system has a systray";
        QApplication::setQuitOnLastWindowClosed(false);
        auto gui = std::make_unique<VRBarGui>(trayLogFilePath());
        gui->setAttribute(Qt::WA_ShowWithoutActivating);
        gui->setFocusPolicy(Qt::NoFocus);
        exitCode = QApplication::exec();
        gui.reset();
    }
    return exitCode;
}

} // namespace Corvanta::Tray
