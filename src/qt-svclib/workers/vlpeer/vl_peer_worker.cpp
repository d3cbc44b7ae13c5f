#include "qt-svclib/workers/vlpeer/vl_peer_worker.h"

#include "agent-common/atomic_copy.h"
#include "agent-common/json_document.h"
#include "agent-common/named_once.h"
#include "agent-common/ziputils.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/vlpeer/server_time_offset_provider.h"
#include "qt-svclib/workers/vlpeer/streamer_processes.h"
#include "qt-svclib/workers/vlpeer/vl_peer_data.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVersionNumber>
#include <QtDebug>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// One ".vl.start" is handled at a time in the whole process.
bool s_startInProgress = false;

const char* const kProcessName = "rozuvezere";
constexpr int kMaxStreamers = 3;
constexpr int kStopRunMs = 30000; // the "-x" runs

const QSet<QString> kNotPassedOn = {"streamer_version", "streamer_url", "streamer_url64", "streamer_url_64",
                                    "streamer_url32",   "streamer_url_32", "key", "salt", "settings"};

QString text(const msgpack::object& value)
{
    return QString::fromStdString(value.as<std::string>());
}

bool isHttps(const QString& url)
{
    const QUrl parsed(url);
    return parsed.isValid() && parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !parsed.host().isEmpty();
}

void setRetries(QNetworkRequest& request)
{
    request.setAttribute(NetRequestAttribute::Retries, 10);
}

QString fillPattern(QString word, const QString& logDir, const QString& program, const QString& sessionFile)
{
    QString out;
    for (int i = 0; i < word.size(); ++i) {
        if (word[i] == QLatin1Char('%') && i + 1 < word.size()) {
            const QChar n = word[i + 1];
            if (n == QLatin1Char('1') || n == QLatin1Char('2') || n == QLatin1Char('3')) {
                out += n == QLatin1Char('1') ? logDir : n == QLatin1Char('2') ? program : sessionFile;
                ++i;
                continue;
            }
        }
        out += word[i];
    }
    return out;
}

} // namespace

// ---- session parameters ------------------------------------------------------

QJsonObject VLPeerWorker::Helper::toJson(bool masked) const
{
    const QString stars = QStringLiteral("******");
    QJsonObject doc;
    doc.insert(QStringLiteral("keyData"),
               masked ? QJsonValue(stars) : QJsonValue(VLPeer::KeyData::decode(QString::fromLatin1(key)).toJson()));
    doc.insert(QStringLiteral("key"), masked ? stars : QString::fromLatin1(key));
    doc.insert(QStringLiteral("salt"), masked ? stars : QString::fromLatin1(salt));
    const QJsonDocument parsed = Corvanta::Common::parseJsonDocument(settings);
    doc.insert(QStringLiteral("settings"), parsed.isObject() ? parsed.object() : QJsonObject());
    doc.insert(QStringLiteral("rpUrl"), rpUrl);
    doc.insert(QStringLiteral("version"), version);
    if (Corvanta::Common::serverTimeOffsetProvider)
        doc.insert(QStringLiteral("serverTimeOffset"), Corvanta::Common::serverTimeOffsetProvider());
    doc.insert(QStringLiteral("moreArgs"), moreArgs);
    doc.insert(QStringLiteral("moreKWArgs"), moreKWArgs);
    return doc;
}

bool VLPeerWorker::Helper::answer(const QString& answerText) const
{
    if (!invocation || !invocation->sendable())
        return false;
    invocation->result(Strings{answerText.toStdString()});
    return true;
}

bool VLPeerWorker::Helper::answerError(int code) const
{
    const QMap<QString, QString> message = createErrorMessage(code);
    if (!invocation || !invocation->sendable())
        return false;
    std::map<std::string, std::string> kw;
    for (auto it = message.cbegin(); it != message.cend(); ++it)
        kw[it.key().toStdString()] = it.value().toStdString();
    invocation->result(Strings{"ERROR"}, kw);
    return true;
}

VLPeerWorker::Helper VLPeerWorker::helperFromInvocation(const vemra_wamp_invocation& invocation,
                                                         const QString& architecture)
{
    const msgpack::object kwargs = invocation->kwArguments();
    if (kwargs.type != msgpack::type::MAP)
        throw msgpack::type_error();
    QMap<QString, QString> keywords;
    for (std::uint32_t i = 0; i < kwargs.via.map.size; ++i)
        keywords.insert(text(kwargs.via.map.ptr[i].key), text(kwargs.via.map.ptr[i].val));

    Helper helper;
    helper.autoUpdate = 0;
    helper.downloadPath = QString::fromStdString(Utils::getTempDir()) + QStringLiteral("/rozuvezere.zip");
    helper.invocation = invocation;
    helper.version = keywords.value(QStringLiteral("streamer_version"));
    if (architecture == QLatin1String("x86_64"))
        helper.url = keywords.value(QStringLiteral("streamer_url_64"));
    else if (architecture == QLatin1String("arm64"))
        helper.url = keywords.value(QStringLiteral("streamer_url_arm64"));
    else if (architecture == QLatin1String("arm"))
        helper.url = keywords.value(QStringLiteral("streamer_url_armv7a"));
    else
        VRLOG_ERROR("Unsupported Linux arch: {}", architecture.toStdString());
    if (helper.url.isEmpty()) {
        // A call of many such keys writes a few lines: the first few named,
        // the rest counted.
        Corvanta::Common::NamedOnce unknown;
        for (auto it = keywords.cbegin(); it != keywords.cend(); ++it)
            if (it.key().startsWith(QLatin1String("streamer_")) && unknown.add(it.key().toStdString()))
                VRLOG_ERROR("Unknown streamer key name: {}", it.key().toStdString());
        if (unknown.unnamed() > 0)
            VRLOG_ERROR("{} more unknown streamer key names of this call are not named", unknown.unnamed());
    }
    helper.key = keywords.value(QStringLiteral("key")).toLatin1();
    helper.salt = keywords.value(QStringLiteral("salt")).toLatin1();
    helper.settings = QByteArray::fromBase64(keywords.value(QStringLiteral("settings")).toLatin1());

    const msgpack::object args = invocation->arguments();
    if (args.type == msgpack::type::ARRAY && args.via.array.size >= 2) {
        helper.rpUrl = text(args.via.array.ptr[1]);
        for (std::uint32_t i = 2; i < args.via.array.size; ++i)
            helper.moreArgs.append(text(args.via.array.ptr[i]));
    }
    for (auto it = keywords.cbegin(); it != keywords.cend(); ++it)
        if (!kNotPassedOn.contains(it.key()))
            helper.moreKWArgs.insert(it.key(), it.value());
    return helper;
}

VLPeerWorker::Helper VLPeerWorker::helperFromConfig(const QJsonObject& streamer)
{
    Helper helper;
    helper.autoUpdate = 1;
    helper.version = streamer.value(QStringLiteral("version")).toString();
    helper.url = streamer.value(QStringLiteral("url")).toString();
    if (helper.url.isEmpty())
        helper.url = streamer.value(QStringLiteral("url_64")).toString();
    helper.downloadPath = QString::fromStdString(Utils::getTempDir()) + QStringLiteral("/rozuvezere.zip");
    return helper;
}

QMap<QString, QString> VLPeerWorker::createErrorMessage(int code)
{
    const QString name = VLPeer::errorName(code);
    qWarning() << "vl.start error:" << name;
    return {{QStringLiteral("error"), name}, {QStringLiteral("errorCode"), QString::number(code)}};
}

// ---- locations ---------------------------------------------------------------

QString VLPeerWorker::buildArchitecture()
{
#if defined(__x86_64__)
    return QStringLiteral("x86_64");
#elif defined(__aarch64__)
    return QStringLiteral("arm64");
#elif defined(__arm__)
    return QStringLiteral("arm");
#else
    return QStringLiteral("unknown");
#endif
}

QString VLPeerWorker::installFolder()
{
    return QString::fromStdString(Corvanta::Common::rootedPath("/opt/VemraRemote"));
}

QString VLPeerWorker::programPath()
{
    return installFolder() + QStringLiteral("/rozuvezere");
}

// ---- worker ------------------------------------------------------------------

VLPeerWorker::VLPeerWorker(ManagerPtr manager, QObject* parent)
    : BaseWorker(QStringLiteral("VRCTRLWRK"), std::move(manager), parent, 30000)
{
    setSeams(Seams());
}

VLPeerWorker::~VLPeerWorker() = default;

void VLPeerWorker::setSeams(Seams seams)
{
    if (!seams.random) {
        auto engine = std::make_shared<std::mt19937>(
            static_cast<std::mt19937::result_type>(Corvanta::Common::Clock::instance().nowMs()));
        seams.random = [engine] { return static_cast<std::uint32_t>((*engine)() & 0x7fffffffu); };
    }
    if (!seams.sleepMs)
        seams.sleepMs = [](int ms) { Corvanta::Common::Clock::instance().sleepFor(std::chrono::milliseconds(ms)); };
    if (!seams.environment)
        seams.environment = [] { return QProcessEnvironment::systemEnvironment(); };
    std::weak_ptr<Manager> weakManager = manager;
    if (!seams.authorize)
        seams.authorize = [weakManager](vemra_wamp_invocation invocation) {
            const auto owner = weakManager.lock();
            const auto wamp = owner ? owner->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
            return wamp && wamp->checkInvocationAuthorization(std::move(invocation), nlohmann::json::object());
        };
    if (!seams.net)
        seams.net = [weakManager]() -> std::shared_ptr<INetWorker> {
            const auto owner = weakManager.lock();
            return owner ? owner->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
        };
    if (!seams.runningCount)
        seams.runningCount = [] { return Utils::isProcessRunning(QString::fromLatin1(kProcessName)); };
    if (seams.architecture.isEmpty())
        seams.architecture = buildArchitecture();
    m_seams = std::move(seams);
}

void VLPeerWorker::afterStart()
{
    BaseWorker::afterStart();
    registerWAMPHandlers();
}

void VLPeerWorker::registerWAMPHandlers()
{
    const auto wamp = manager ? manager->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
    if (wamp) {
        for (const char* key : {".fetch:GET_ZARARAZOVUVO_CONFIG", ".fetch:GET_VEMRAREMOTE_CONFIG"})
            wamp->registerWorkerHandler(key, this,
                                        [this](vemra_wamp_invocation invocation) { fetchConfigCall(invocation); });
    }
    // The configuration names only the x86-64 streamer: no background update elsewhere.
    if (m_seams.architecture == QLatin1String("x86_64"))
        scheduleAutoUpdateCheck();
    else
        VRLOG_INFO("VLPeer: no background streamer updates on {}", m_seams.architecture.toStdString());
    if (wamp)
        wamp->registerWorkerHandler(".vl.start", this,
                                    [this](vemra_wamp_invocation invocation) { startCall(invocation); });
}

void VLPeerWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    checkAutoUpdateDue();
}

void VLPeerWorker::fetchConfigCall(vemra_wamp_invocation invocation)
{
    m_config = QJsonObject();
    VRLOG_INFO("VLPeer: Going to get server config by WAMP call");
    getVLPeerAutoUpdateConfig();
    invocation->result(Strings{"OK"});
}

void VLPeerWorker::startCall(vemra_wamp_invocation invocation)
{
    Helper call;
    call.invocation = invocation;
    if (s_startInProgress) {
        call.answerError(OPERATION_IS_IN_PROGRESS);
        return;
    }
    s_startInProgress = true;
    struct Clear {
        ~Clear() { s_startInProgress = false; }
    } clear;

    // A session runs the streamer as root: the server must allow this caller.
    if (!m_seams.authorize(invocation)) {
        VRLOG_ERROR("VLPeer: Check invocation authorization failed");
        call.answerError(-1);
        return;
    }

    const Helper helper = helperFromInvocation(invocation, m_seams.architecture);
    qDebug() << "VLHelperData"
             << QString::fromUtf8(QJsonDocument(helper.toJson(true)).toJson(QJsonDocument::Compact));
    const VLPeer::KeyData key = VLPeer::KeyData::decode(QString::fromLatin1(helper.key));
    VRLOG_INFO("VLPeerStartParams: {}, {}, {}", helper.rpUrl.toStdString(), key.sessionName.toStdString(),
               key.validTillEpochMSecs);

    if (helper.version.isEmpty() || helper.url.isEmpty()) {
        qWarning() << "VLInstallStatus: Empty URL or Version";
        helper.answerError(helper.version.isEmpty() ? EMPTY_VERSION_PARAM : EMPTY_URL_PARAM);
        return;
    }
    // Nothing signs the archive: the TLS check of its server is all there is.
    if (!isHttps(helper.url)) {
        VRLOG_ERROR("VLInstallStatus: Streamer URL is not https: {}", helper.url.toStdString());
        helper.answerError(EMPTY_URL_PARAM);
        return;
    }

    const std::int64_t now = Corvanta::Common::Clock::instance().nowMs();
    if (key.validTillEpochMSecs < now - VLPeer::kMaxTimeLagMs) {
        VRLOG_ERROR("VLInstallStatus: Too big time lag, local time in future");
        helper.answerError(TOO_BIG_TIMELAG);
        return;
    }
    if (key.validTillEpochMSecs > now + VLPeer::kMaxTimeLagMs) {
        VRLOG_ERROR("VLInstallStatus: Too big time lag, local time in past");
        helper.answerError(TOO_BIG_TIMELAG);
        return;
    }
    if (runningCount() > kMaxStreamers && !updateNeeded(helper.version)) {
        qWarning() << "VLInstallStatus: Max count of streamers exceeded";
        helper.answerError(MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED);
        return;
    }

    install(helper);
    if (!m_lastError.isEmpty())
        qWarning() << "Error on install/update streamer:" << m_lastError;
}

// ---- streamer on disk and in the process table -------------------------------

int VLPeerWorker::runningCount() const
{
    return m_seams.runningCount();
}

bool VLPeerWorker::envFlag(const char* name) const
{
    return m_seams.environment().value(QString::fromLatin1(name)).trimmed().toInt() == 1;
}

bool VLPeerWorker::isInstalled() const
{
    return QFileInfo::exists(programPath());
}

QString VLPeerWorker::installedVersion() const
{
    if (!isInstalled())
        return VLPeer::normaliseVersion(QString());
    return VLPeer::normaliseVersion(Utils::getGuiAppVersion(programPath()).toString());
}

bool VLPeerWorker::updateNeeded(const QString& requestedVersion) const
{
    if (envFlag("VR_KEEP_STREAMER") || envFlag("IGNORE_VERSION_MISMATCH"))
        return false;
    return installedVersion() != VLPeer::normaliseVersion(requestedVersion);
}

void VLPeerWorker::killStreamer(bool force)
{
    if (!force && (runningCount() == 0 || !envFlag("VR_TERM_STREAMER")))
        return;
    const QString program = programPath();
    auto askToEnd = [&] {
        if (QFileInfo::exists(program))
            Utils::runCommand(program, {QStringLiteral("-x")}, kStopRunMs);
    };
    askToEnd();
    m_seams.sleepMs(750);
    // Only processes that run the installed program, never a same-named one.
    VLPeer::signalProgram(program, SIGTERM);
    m_seams.sleepMs(250);
    VLPeer::signalProgram(program, SIGKILL);
    m_seams.sleepMs(250);
    askToEnd();
    m_seams.sleepMs(750);
}

// ---- install -----------------------------------------------------------------

void VLPeerWorker::install(const Helper& helper)
{
    m_lastError.clear();
    qInfo() << "ROZuvezerePreInstallStatus" << runningCount() << installedVersion();
    killStreamer(false);
    if (isInstalled() && !updateNeeded(helper.version)) {
        checkForStartedAndSendParams(helper);
        return;
    }
    if (helper.autoUpdate == 1 && runningCount() > 1) {
        qInfo() << "ROZuvezereRunningSessionsDetected. StopAutoUpdate" << runningCount() << installedVersion();
        return;
    }
    if (!isHttps(helper.url)) {
        m_lastError = QStringLiteral("Download URL is not https");
        helper.answerError(EMPTY_URL_PARAM);
        return;
    }
    killStreamer(true);
    if (helper.autoUpdate == 0)
        helper.answer(isInstalled() ? QStringLiteral("UPGRADING") : QStringLiteral("INSTALLING"));

    const auto net = m_seams.net();
    const int id = net ? net->Iservice(VR_TRACER("Iservice"), GETFILE, this, QByteArray(), helper.url,
                                       [this, helper](NetJobPtr job) { downloadFinished(helper, job); }, setRetries,
                                       -1, {})
                       : 0;
    if (id == 0)
        m_lastError = QStringLiteral("Download failed");
}

void VLPeerWorker::downloadFinished(const Helper& helper, const NetJobPtr& job)
{
    if (!job || !job->success || !job->file) {
        // Cut by the stop: no failed download either.
        if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the streamer")))
            return;
        qDebug() << "ERROR LAMBDA jobID#" << (job ? job->id : 0) << describeThreadContext(this)
                 << "Unable to download streamer" << helper.url;
        m_lastError = QStringLiteral("Download failed");
        return;
    }
    const bool moved = Corvanta::Common::copyFileAtomically(job->file->fileName(), helper.downloadPath);
    qDebug() << "Downloaded file to" << (moved ? "true" : "false") << helper.downloadPath;

    installFromArchive(helper);
    QFile::remove(helper.downloadPath);
    QFile::remove(programPath() + QStringLiteral(".old"));
    checkForStartedAndSendParams(helper);
}

void VLPeerWorker::installFromArchive(const Helper& helper)
{
    const QString program = programPath();
    const QString previous = program + QStringLiteral(".old");
    QFile::remove(previous);
    const bool keptPrevious = QFile::rename(program, previous);

    QDir().mkpath(installFolder());
    bool good = false;
    if (!Corvanta::Common::unzipFile(helper.downloadPath.toStdString(), installFolder().toStdString(), false)) {
        m_lastError = QStringLiteral("Extract failed");
    } else if (!QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                   QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther)) {
        m_lastError = QStringLiteral("Set permissions failed");
    } else if (isInstalled() && !updateNeeded(helper.version)) {
        m_lastError.clear();
        good = true;
    } else {
        m_lastError = QStringLiteral("Install failed. IsInstalled: %1. VersionLatest: %2. VersionInstalled: %3")
                          .arg(isInstalled() ? 1 : 0)
                          .arg(helper.version, installedVersion());
    }
    // A failed install leaves the program that worked before.
    if (!good && keptPrevious) {
        QFile::remove(program);
        if (QFile::rename(previous, program))
            VRLOG_WARN("VLPeer: streamer install failed ({}), previous program restored", m_lastError.toStdString());
    }
}

void VLPeerWorker::checkForStartedAndSendParams(const Helper& helper)
{
    if (helper.autoUpdate != 0)
        return;
    killStreamer(false);
    m_seams.sleepMs(1000);
    const int code = startStreamer(helper);
    if (code != NO_ERROR)
        helper.answerError(code);
    else
        helper.answer(QStringLiteral("READY"));
    qInfo() << "ROZuvezereInstallStatus" << (isInstalled() ? "true" : "false") << runningCount()
            << (m_lastError.isEmpty() ? QStringLiteral("Success") : m_lastError) << installedVersion();
}

int VLPeerWorker::startStreamer(const Helper& helper)
{
    if (runningCount() > kMaxStreamers)
        return MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED;

    const QString logDir = installFolder() + QStringLiteral("/logs");
    QDir().mkpath(logDir);
    QFile::setPermissions(logDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);

    // The session document holds the session's key: a new private file.
    const QString folder = QString::fromStdString(Utils::getTempDir());
    if (folder.isEmpty())
        return UNABLE_TO_CREATE_SESSION_FILE;
    const QString sessionFile =
        folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".dat");
    const int fd = ::open(QFile::encodeName(sessionFile).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return UNABLE_TO_CREATE_SESSION_FILE;
    const QByteArray document = QJsonDocument(helper.toJson()).toJson(QJsonDocument::Compact);
    qsizetype written = 0;
    while (written < document.size()) {
        const ssize_t n = ::write(fd, document.constData() + written, static_cast<size_t>(document.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    // A close that fails may mean bytes that never reached the disk.
    if (::close(fd) != 0)
        written = -1;
    if (written != document.size()) {
        QFile::remove(sessionFile);
        return UNABLE_TO_CREATE_SESSION_FILE;
    }

    // The start command, run without a shell: a configured pattern is split
    // into words; leading NAME=value words go into the child's environment
    // and a trailing "&" is dropped (the streamer always runs detached).
    const QProcessEnvironment agentEnvironment = m_seams.environment();
    QString pattern = agentEnvironment.value(QStringLiteral("VR_STREAMER_LINUX_START_COMMAND"));
    if (pattern.trimmed().isEmpty())
        pattern = QStringLiteral("VL_LOGDIR=%1 %2 -f %3 &");
    QStringList words;
    for (const QString& word : QProcess::splitCommand(pattern))
        words.append(fillPattern(word, logDir, programPath(), sessionFile));
    if (!words.isEmpty() && words.last() == QLatin1String("&"))
        words.removeLast();
    QProcessEnvironment childEnvironment = agentEnvironment;
    childEnvironment.insert(QStringLiteral("VL_LOGDIR"), logDir);
    static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*="));
    while (!words.isEmpty() && assignment.match(words.first()).hasMatch()) {
        const QString word = words.takeFirst();
        const int eq = word.indexOf(QLatin1Char('='));
        childEnvironment.insert(word.left(eq), word.mid(eq + 1));
    }
    if (!words.isEmpty()) {
        QProcess process;
        process.setProgram(words.takeFirst());
        process.setArguments(words);
        process.setProcessEnvironment(childEnvironment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached())
            VRLOG_ERROR("VLPeer: cannot start the streamer: {}", process.program().toStdString());
    }

    QTimer::singleShot(m_seams.sessionFileLifetimeMs, this, [sessionFile] { QFile::remove(sessionFile); });
    m_seams.sleepMs(1000);
    if (runningCount() == 0) {
        m_lastError = QStringLiteral("Can't start streamer");
        return UNABLE_TO_START_STREAMER_PROCESS;
    }
    return NO_ERROR;
}

// ---- background update ---------------------------------------------------------

void VLPeerWorker::scheduleAutoUpdateCheck()
{
    const QString window = m_seams.environment().value(QStringLiteral("VR_STREAMER_AUTO_UPDATE_WINDOW"));
    const int minutes = VLPeer::autoUpdateDelayMinutes(window, m_seams.random());
    m_autoUpdateCheckAt =
        QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs()).addSecs(qint64(minutes) * 60);
    VRLOG_INFO("VLPeer: Streamer AutoUpdate check scheduled at {}",
               m_autoUpdateCheckAt.toString(Qt::ISODate).toStdString());
}

void VLPeerWorker::checkAutoUpdateDue()
{
    if (!m_autoUpdateCheckAt.isValid())
        return;
    if (m_autoUpdateCheckAt < QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs())) {
        m_autoUpdateCheckAt = QDateTime();
        getVLPeerAutoUpdateConfig();
    }
}

void VLPeerWorker::getVLPeerAutoUpdateConfig()
{
    m_config = QJsonObject();
    const auto net = m_seams.net();
    if (!net)
        return;
    const qint64 seconds = Corvanta::Common::Clock::instance().nowMs() / 1000;
    net->Iservice(VR_TRACER("Iservice"), GET, this, QByteArray(),
                  QStringLiteral("/ws/agent/config/zuzurizaruvu/%1").arg(seconds),
                  [this](NetJobPtr job) { configFinished(job); }, setRetries, -1, {});
}

void VLPeerWorker::configFinished(const NetJobPtr& job)
{
    if (!job)
        return;
    if (!job->success) {
        if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the peer configuration")))
            return;
        const bool replyError = (job->reply && job->reply->error() != QNetworkReply::NoError) || job->httpCode >= 400;
        if (replyError) {
            VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(this).toStdString());
            scheduleAutoUpdateCheck();
        }
        return;
    }
    VRLOG_DEBUG(" OK! LAMBDA {} {} {} {}", " jobID#", job->id, describeThreadContext(this).toStdString(),
                job->response.toStdString());
    const QJsonDocument body = Corvanta::Common::parseJsonDocument(job->response);
    m_config = body.object().value(QStringLiteral("config")).toObject();
    const bool enabled = m_config.value(QStringLiteral("enabled")).toBool();
    const bool forDivision = m_config.value(QStringLiteral("enabledForDivision")).toBool();
    const bool autoUpdate = m_config.value(QStringLiteral("streamerAutoUpdate")).toBool() ||
                            m_config.value(QStringLiteral("shouldUpgradeStreamer")).toBool();
    if (!(enabled && forDivision && autoUpdate)) {
        VRLOG_INFO("VLPeer: AutoUpdate disabled. Enabled: {}, EnabledForDivision: {}, StreamerAutoUpdate: {}",
                   enabled ? "true" : "false", forDivision ? "true" : "false", autoUpdate ? "true" : "false");
        return;
    }
    if (!m_config.contains(QStringLiteral("vx_streamer"))) {
        VRLOG_ERROR("VLPeer: No streamer config in response");
        return;
    }
    if (m_seams.architecture != QLatin1String("x86_64")) {
        VRLOG_INFO("VLPeer: no background streamer updates on {}", m_seams.architecture.toStdString());
        return;
    }
    VRLOG_ERROR("VLPeer: AutoUpdate enabled. Going to try to update streamer in background");
    install(helperFromConfig(m_config.value(QStringLiteral("vx_streamer")).toObject()));
}

// ---- removal -----------------------------------------------------------------

void VLPeerWorker::uninstall()
{
    const QString program = programPath();
    if (!QFileInfo::exists(program))
        return;
    VRLOG_INFO("Uninstalling Vemra Remote");
    Utils::runCommand(program, {QStringLiteral("-x")}, kStopRunMs);
    QFile::remove(program);
    Utils::removeDirectory(installFolder());
    VRLOG_INFO("Vemra Remote uninstalled");
}
