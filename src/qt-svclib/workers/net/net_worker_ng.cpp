// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/server/answer_bound.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/net_last_reply_time.h"
#include "qt-svclib/network/net_settings.h"
#include "qt-svclib/workers/net/ssl_certificates.h"
#include "qt-shared/utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QThread>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

using Corvanta::Common::Clock;
using Corvanta::Common::Net::NetStore;
using Corvanta::Common::Net::sharedNetSettings;

namespace {

std::atomic<int> g_jobCounter{1};

std::mutex g_proxyMutex;
NetWorkerNG::ProxyProvider& proxyProvider()
{
    static NetWorkerNG::ProxyProvider provider;
    return provider;
}

long long steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::instance().steadyNow().time_since_epoch())
        .count();
}

// In UTC: the times are only compared and moved by seconds, and a local
// time asks the C library for the zone (a file check) at every heartbeat.
QDateTime clockNow()
{
    return QDateTime::fromMSecsSinceEpoch(Clock::instance().nowMs(), Qt::UTC);
}

qint64 clockNowSecs()
{
    return Clock::instance().nowMs() / 1000;
}

} // namespace

// Where the worker's replies are deleted. A reply lives in the worker's
// thread, and a job (with its reply) is released by whichever thread drops
// it last: while the worker's thread runs, the reply is deleted there
// (deleteLater); a caller may still hold a job after the worker's stop (the
// stop delivers what it held, as cut, and the HTTP worker stops last), and a
// deleteLater to an ended thread is never run: the reply, its connection's
// certificates and the thread's own data would stay until the process ends.
// So once the thread has ended the reply is deleted at once, by the thread
// that drops it: nothing else touches it any more. The thread's end marks
// this under the mutex before it deletes what waits for deletion, so a
// reply is never left between the two.
struct NetWorkerNG::ReplyHome {
    std::mutex mutex;
    bool threadEnded = false;
};

namespace {

std::shared_ptr<QNetworkReply> ownReply(QNetworkReply* reply, std::shared_ptr<NetWorkerNG::ReplyHome> home)
{
    return std::shared_ptr<QNetworkReply>(reply, [home = std::move(home)](QNetworkReply* r) {
        std::unique_lock<std::mutex> lock(home->mutex);
        if (!home->threadEnded) {
            r->deleteLater();
            return;
        }
        lock.unlock();
        delete r;
    });
}

bool isAlwaysRetryError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// Requests whose payload and answer carry credentials or grants; they are
// never written to the log, whoever sends them.
bool isSecretPath(const QString& path)
{
    return path.contains(QStringLiteral("/agent/access/authorize")) ||
           path.contains(QStringLiteral("/agent/credential"));
}

// An address given whole (not a path of the management server's API).
bool isAbsoluteAddress(const QString& path)
{
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

bool isSecretHeader(const QByteArray& name)
{
    const QByteArray lower = name.toLower();
    return lower == "cookie" || lower == "set-cookie" || lower == "authorization" || lower == "proxy-authorization";
}

bool settingIsTrue(const QString& value)
{
    const QString v = value.trimmed().toLower();
    return v == QLatin1String("true") || v == QLatin1String("1");
}

int httpStatusOf(const QNetworkReply* reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

// Start offset of a "Content-Range: bytes START-END/TOTAL" header, -1 when
// the header is missing or unreadable.
qint64 contentRangeStart(const QNetworkReply* reply)
{
    const QByteArray value = reply->rawHeader("Content-Range").trimmed();
    if (!value.startsWith("bytes "))
        return -1;
    const QByteArray range = value.mid(6);
    const int dash = range.indexOf('-');
    if (dash <= 0)
        return -1;
    bool ok = false;
    const qint64 start = range.left(dash).toLongLong(&ok);
    return ok ? start : -1;
}

QString certificateText(const QSslCertificate& c)
{
    return QStringLiteral("SslCertificate(") + QString::fromLatin1(c.version()) + QStringLiteral(", ") +
           QString::fromLatin1(c.serialNumber()) + QStringLiteral(", ") +
           QString::fromLatin1(c.digest(QCryptographicHash::Md5).toBase64()) + QStringLiteral(", ") +
           c.issuerInfo(QSslCertificate::CommonName).join(QLatin1Char(' ')) + QStringLiteral(", ") +
           c.subjectInfo(QSslCertificate::Organization).join(QLatin1Char(' ')) + QStringLiteral(", ") +
           QString::number(c.isBlacklisted() ? 1 : 0) + QStringLiteral(", ") + QString::number(c.isNull() ? 1 : 0) +
           QStringLiteral(", ") + QString::number(c.isSelfSigned() ? 1 : 0) + QStringLiteral(", ") +
           c.effectiveDate().toString(Qt::ISODate) + QStringLiteral(", ") + c.expiryDate().toString(Qt::ISODate) +
           QStringLiteral(")");
}

QString chainText(const QList<QSslCertificate>& chain)
{
    QStringList parts;
    for (const auto& c : chain)
        parts << certificateText(c);
    return parts.join(QStringLiteral(" -> "));
}

} // namespace

struct NetWorkerNG::Submission {
    QString context;
    Corvanta::Common::Monitoring::Tracer tracer;
    QString path;
    qint64 timestamp;
    NetStopCallback stop;
    QByteArray payload;
    NetRequestSetup setup;
    int id;
    HttpMethod method;
    QPointer<QObject> receiver;
    NetJobCallback callback;
    std::shared_ptr<QFile> destination; // GETFILE: the caller's file, else a staging file
};

NetWorkerNG::NetWorkerNG(ManagerPtr manager_, QObject* parent)
    : BaseWorker(QStringLiteral("NETNGW"), std::move(manager_), parent, DefaultHeartBeatMs),
      replyHome_(std::make_shared<ReplyHome>())
{
    // Run in the worker's thread as it starts and ends: at the end before
    // the thread deletes what waits for deletion.
    const std::shared_ptr<ReplyHome> home = replyHome_;
    connect(workerThread(), &QThread::started, workerThread(), [home] {
        std::lock_guard<std::mutex> lock(home->mutex);
        home->threadEnded = false;
    }, Qt::DirectConnection);
    connect(workerThread(), &QThread::finished, workerThread(), [home] {
        std::lock_guard<std::mutex> lock(home->mutex);
        home->threadEnded = true;
    }, Qt::DirectConnection);
}

NetWorkerNG::~NetWorkerNG()
{
    VRLOG_DEBUG("DESTRUCTOR");
}

void NetWorkerNG::setProxyProvider(ProxyProvider provider)
{
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    proxyProvider() = std::move(provider);
}

void NetWorkerNG::notifyProxyChanged()
{
    VRLOG_INFO("Proxy has changed");
    proxyChanged_.store(true);
}

void NetWorkerNG::setUpgradeFollowUp(std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    upgradeFollowUp_ = std::move(action);
}

void NetWorkerNG::markReplyFinished()
{
    // The process-wide stamp is read on this clock's steady time, which is
    // the monotonic clock it starts from unless a test replaced the clock.
    Corvanta::Common::NetLastReplyTime.store(steadyNanos());
}

int NetWorkerNG::pendingJobCount()
{
    if (QThread::currentThread() == thread())
        return jobs_.size();
    int count = 0;
    if (!thread()->isRunning())
        return jobs_.size();
    QMetaObject::invokeMethod(this, [this, &count] { count = jobs_.size(); }, Qt::BlockingQueuedConnection);
    return count;
}

bool NetWorkerNG::isLoggedOn()
{
    QMutexLocker lock(&sessionMutex_);
    return !sessionKey_.isEmpty();
}

void NetWorkerNG::setSessionKey(const QString& key)
{
    {
        QMutexLocker lock(&sessionMutex_);
        if (key == sessionKey_)
            return;
        sessionKey_ = key;
    }
    if (QThread::currentThread() == thread())
        applySessionCookie();
    else
        QMetaObject::invokeMethod(this, [this] { applySessionCookie(); }, Qt::QueuedConnection);
    emit sessionKeyChanged();
}

void NetWorkerNG::init()
{
    VRLOG_DEBUG("networkerNG init");
    BaseWorker::init();
}

void NetWorkerNG::afterStart()
{
    // Downloads staged by an agent that ended before their receivers took
    // them: nothing of this run is staged yet (no request is sent before the
    // network access manager exists).
    removeStagedLeftovers();
    Corvanta::Common::Net::loadExtraCaFileFromSettings();
    VRLOG_INFO("Current mumber of CA certificates: {}", Corvanta::Common::Net::defaultCaCertificateCount());

    nam_ = new QNetworkAccessManager(this);
    cookieJar_ = new QNetworkCookieJar();
    nam_->setCookieJar(cookieJar_);
    connect(nam_, &QNetworkAccessManager::encrypted, this, &NetWorkerNG::slotNamEncrypted);
    connect(nam_, &QNetworkAccessManager::sslErrors, this, &NetWorkerNG::slotNamSSLErrors);

    BaseWorker::afterStart(); // waits at the start barrier
    applySessionCookie();
}

void NetWorkerNG::stop()
{
    if (QThread::currentThread() != thread() && thread()->isRunning()) {
        // The network objects belong to the worker's thread.
        accepting_.store(false);
        QMetaObject::invokeMethod(this, [this] { stop(); }, Qt::BlockingQueuedConnection);
        return;
    }
    {
        // A submission that got past its check has posted its job by now.
        QMutexLocker lock(&mutex);
        accepting_.store(false);
    }
    stopCut_ = true;
    // A caller may still wait (a handler on the thread pool, the blocking
    // downloader): each job ends for it, as cut by the stop.
    for (QNetworkReply* reply : jobs_.keys())
        cutJob(reply);
    if (nam_) {
        nam_->clearAccessCache();
        nam_->clearConnectionCache();
        delete nam_; // and with it the cookie jar
        nam_ = nullptr;
        cookieJar_ = nullptr;
    }
    // Queued jobs run now (without the network they are delivered as cut),
    // and so do deliveries to receivers in this thread, which ends next.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    BaseWorker::stop();
}

void NetWorkerNG::stopBegan()
{
    stopCut_ = true;
    int cut = 0;
    for (QNetworkReply* reply : jobs_.keys()) {
        const NetJobPtr job = jobs_.value(reply);
        if (!job || !endsWithStop(*job))
            continue;
        cutJob(reply);
        ++cut;
    }
    if (cut > 0)
        VRLOG_INFO("The agent stops: {} request(s) waiting for the server end now", cut);
}

bool NetWorkerNG::endsWithStop(const NetJob& job)
{
    return (job.method != POST && job.method != PATCH) || job.endsWithStop;
}

void NetWorkerNG::cutJob(QNetworkReply* reply)
{
    const NetJobPtr job = jobs_.value(reply);
    if (job)
        job->cutByStop = true;
    finishJob(reply);
}

// ---- submission -------------------------------------------------------------

int NetWorkerNG::Iservice(const Corvanta::Common::Monitoring::Tracer& tracer, HttpMethod method, QObject* receiver,
                          QByteArray payload, const QString& path, NetJobCallback callback, NetRequestSetup setup,
                          qint64 timestamp, NetStopCallback stop)
{
    return submit(tracer, method, receiver, std::move(payload), path, std::move(callback), std::move(setup), timestamp,
                  std::move(stop), nullptr);
}

int NetWorkerNG::submit(const Corvanta::Common::Monitoring::Tracer& tracer, HttpMethod method, QObject* receiver,
                        QByteArray payload, const QString& path, NetJobCallback callback, NetRequestSetup setup,
                        qint64 timestamp, NetStopCallback stop, std::shared_ptr<QFile> destination)
{
    if (!accepting_.load())
        return 0;

    const QString context = receiver ? receiver->objectName() : QStringLiteral("NONCTX");

    QString host = sharedNetSettings()->host();
    host.remove(QStringLiteral("http://"));
    host.remove(QStringLiteral("https://"));
    host = host.trimmed();
    if (!isLoggedOn() && !host.isEmpty() && path.contains(host) && !path.contains(QStringLiteral("/agent/version")) &&
        !path.contains(QStringLiteral("/agent/signal"))) {
        VRLOG_DEBUG("{} {} Error on send API request, because agent doesn't logged on to server {} {}", context,
                    tracer.marker(), path, receiver ? receiver->objectName() : QStringLiteral("empty context"));
        return 0;
    }

    VRLOG_DEBUG("{} {} called", context, tracer.marker());

    QMutexLocker lock(&mutex);
    const int id = g_jobCounter.fetch_add(1);
    VRLOG_DEBUG("{} {} Singleshot-start #{}", context, tracer.marker(), id);

    auto submission = std::shared_ptr<Submission>(new Submission{context, tracer, path, timestamp, std::move(stop),
                                                                 std::move(payload), std::move(setup), id, method,
                                                                 QPointer<QObject>(receiver), std::move(callback),
                                                                 std::move(destination)});
    const bool posted =
        QMetaObject::invokeMethod(this, [this, submission] { runJob(submission); }, Qt::QueuedConnection);
    const int result = posted && accepting_.load() ? id : 0;
    VRLOG_DEBUG("{} {} Singleshot-end: #{}", context, tracer.marker(), result);
    return result;
}

int NetWorkerNG::downloadFile(const QString& url, unsigned retries, NetJobCallback callback, QObject* receiver,
                              std::shared_ptr<QFile> destination)
{
    if (!receiver) {
        if (manager) {
            if (auto worker = manager->workerInThread(QThread::currentThread()))
                receiver = worker.get();
        }
        if (!receiver && applicationContext)
            receiver = applicationContext->mainThreadObject();
    }
    const int id = submit(
        makeTracer(__FILE__, __LINE__, "Iservice"), GETFILE, receiver, QByteArray(), url, std::move(callback),
        [retries](QNetworkRequest& request) {
            request.setAttribute(NetRequestAttribute::Retries, static_cast<int>(retries));
        },
        -1, {}, std::move(destination));
    VRLOG_DEBUG("jobRes {} download file request submitted", id);
    return id;
}

QNetworkRequest NetWorkerNG::createRequestHelper(const Submission& s, bool& timeCorrected) const
{
    QString path = s.path;
    qint64 timestamp = s.timestamp;
    const qint64 now = clockNowSecs();
    if (timestamp > 0 && std::llabs(timestamp - now) > 2592000) {
        timestamp = now;
        timeCorrected = true;
    }
    if (timestamp >= 0)
        path += QStringLiteral("/") + QString::number(timestamp);

    const auto settings = sharedNetSettings();
    const QString host = settings->host();
    if (host.isEmpty()) {
        VRLOG_WARN("Wrong agent params: BaseUrl is empty. Stop agent system service and current process");
        if (s.stop)
            s.stop(true, QStringLiteral("Wrong agent params: BaseUrl is empty"));
    }

    QString url;
    if (path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"))) {
        url = path;
    } else {
        if (!path.startsWith(QLatin1String("/ws/"))) {
            // "agent/x" and "/agent/x" both mean "/ws/agent/x".
            while (path.startsWith(QLatin1Char('/')))
                path.remove(0, 1);
            path.prepend(QStringLiteral("/ws/"));
        }
        const QString basePath = settings->value(NetStore::Agent, QStringLiteral("BasePath"));
        if (!basePath.isEmpty())
            path.replace(QStringLiteral("/ws/"), basePath);
        url = QStringLiteral("%1:%2").arg(host).arg(Corvanta::Common::Net::serverPort()) + path;
    }

    return QNetworkRequest(QUrl(url));
}

void NetWorkerNG::runJob(const std::shared_ptr<Submission>& submission)
{
    const Submission& s = *submission;
    const std::string marker = s.tracer.marker();

    bool timeCorrected = false;
    QNetworkRequest request = createRequestHelper(s, timeCorrected);
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(UserAgent));

    if (s.setup) {
        VRLOG_DEBUG("{} {} Request callback #{}", s.context, marker, s.id);
        s.setup(request);
    }

    VRLOG_DEBUG("{} {} Setting cookies #{}", s.context, marker, s.id);
    if (AgentLogger::isVerbose()) {
        if (AgentLogger::isInternal() && cookieJar_) {
            for (const auto& cookie : cookieJar_->cookiesForUrl(request.url()))
                VRLOG_INFO("{} {} Cookie: {} #{}", s.context, marker,
                           QString::fromUtf8(cookie.name()) + QStringLiteral("=") +
                               QString::fromLatin1(CommonUtils::kMaskedValue),
                           s.id);
        }
        for (const auto& name : request.rawHeaderList())
            VRLOG_DEBUG("{} {} Header {} {}", s.context, marker, name,
                        isSecretHeader(name) ? QByteArray(CommonUtils::kMaskedValue) : request.rawHeader(name));
    }

    const auto settings = sharedNetSettings();
    request.setRawHeader("X-VR-ID", QStringLiteral("%1:%2")
                                        .arg(settings->value(NetStore::Server, QStringLiteral("DivisionUID")),
                                             settings->value(NetStore::Agent, QStringLiteral("NodeId")))
                                        .toUtf8());

    const QVariant retriesAttr = request.attribute(NetRequestAttribute::Retries);
    const int retries = retriesAttr.isValid() ? retriesAttr.toInt() : defaultRetries_;
    int ttl = request.attribute(NetRequestAttribute::TimeToLive).toInt();
    if (ttl < 1)
        ttl = NetJob::DefaultTimeToLiveSecs;
    const bool secured =
        request.attribute(NetRequestAttribute::Secured).toBool() || isSecretPath(request.url().path());
    // Logged once the secured mark is known (the request-setup callback sets it).
    const bool securedAddress = secured && isAbsoluteAddress(s.path);
    if (AgentLogger::isVerbose()) {
        const QString url = NetJob::shownUrl(request.url(), securedAddress);
        const std::string shown = url.contains(QStringLiteral("/ws/agent/version"))
                                      ? CommonUtils::obscureGuids(url.toStdString())
                                      : url.toStdString();
        VRLOG_DEBUG("{} Completed request: {}", s.context + QStringLiteral(" ") + QString::fromStdString(marker), shown);
    }
    VRLOG_DEBUG("{} Completed request.", s.context);
    VRLOG_DEBUG("{} {} Retry[{}] ttl[{}] ", s.context, marker, retries, ttl);

    if (timeCorrected) {
        const std::string shown =
            secured ? std::string("secured") : CommonUtils::sanitizeLogPayload(s.payload.toStdString());
        const QString path = securedAddress ? NetJob::shownUrl(QUrl(s.path), true) : s.path;
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "REQUEST_TIME_WAS_INVALID_NETWKNG",
                            fmt::format("{} Url[{}]: {}", marker, path.toStdString(), shown));
    }

    auto job = std::make_shared<NetJob>(s.id, s.method, s.receiver.data(), s.payload, clockNow().addSecs(ttl), secured);
    job->securedAddress = securedAddress;
    job->receiver = s.receiver; // keeps "destroyed" apart from "never had one"
    job->success = false;
    job->retries = retries;
    job->callback = s.callback;
    // What a server sends is held in memory only up to what the JSON reader
    // takes anyway, unless the caller takes a larger binary in memory.
    // A server document of a known kind is held to that kind's own bound.
    const qint64 askedBound = request.attribute(NetRequestAttribute::MaximumAnswerBytes).toLongLong();
    const Corvanta::Common::DocumentKind kind = Corvanta::Common::documentKind(s.path.toStdString());
    job->documentKind = kind.name;
    job->maximumAnswerBytes = askedBound > 0 ? askedBound : kind.maximumBytes;
    job->status = Active;
    job->lastTouch = clockNow();
    job->context = s.context;
    job->endsWithStop = request.attribute(NetRequestAttribute::EndsWithStop).toBool();

    if (!nam_) {
        // Answered as a failure: a caller waiting for the result (the
        // blocking downloader) must not wait forever.
        VRLOG_WARN("{} {} Worker is stopped, request #{} dropped", s.context, marker, s.id);
        job->cutByStop = stopCut_;
        deliver(job, nullptr);
        return;
    }
    if (stopCut_ && endsWithStop(*job)) {
        // Its caller would wait for an answer nobody may act on any more.
        VRLOG_INFO("{} {} The agent stops: request #{} is not sent", s.context, marker, s.id);
        job->cutByStop = true;
        deliver(job, nullptr);
        return;
    }
    applyProxyIfChanged();

    // A download into the worker's staging file is a package: it is held
    // to the package bound (or the caller's smaller one) on disk as a body
    // in memory is held to its own.
    const qint64 askedFileBound = request.attribute(NetRequestAttribute::MaximumFileBytes).toLongLong();
    if (s.method == GETFILE)
        job->maximumFileBytes = askedFileBound > 0 ? askedFileBound
                                : s.destination ? 0
                                                : Corvanta::Common::kMaximumPackageBytes;

    if (s.method == GETFILE && s.destination) {
        job->file = s.destination; // the caller's own file, already open
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(MaxDownloadRedirects);
    } else if (s.method == GETFILE) {
        // Downloads are staged in the agent's private folder, never in the
        // shared temporary directory.
        std::string error;
        const QString staging = stagingFolder();
        if (staging.isEmpty() || !Corvanta::Common::ensurePrivateDirectory(staging.toStdString(), &error)) {
            VRLOG_ERROR("{} {} No private folder for the download of job #{}: {}", s.context, marker, s.id, error);
            job->fileError = error.empty() ? QStringLiteral("no private folder for downloads")
                                           : QString::fromStdString(error);
            deliver(job, nullptr);
            return;
        }
        auto file = std::make_shared<QTemporaryFile>(staging + QStringLiteral("/vrxFile_") + QString::number(s.id) +
                                                     QStringLiteral("_XXXXXX"));
        file->setAutoRemove(true);
        if (!file->open()) {
            VRLOG_ERROR("{} {} Cannot create a temporary file for job #{}: {}", s.context, marker, s.id,
                        file->errorString());
            job->fileError = file->errorString();
            deliver(job, nullptr);
            return;
        }
        job->file = std::move(file);
        VRLOG_DEBUG("{} {} #{} GetFile name={}", s.context, marker, s.id, job->file->fileName());
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(MaxDownloadRedirects);
    }

    QNetworkReply* reply = send(job, request);
    if (!reply)
        return; // a method that is not sent: dropped, no callback

    VRLOG_DEBUG("{} {} updating reply for current job #{}", s.context, marker, s.id);
    jobs_.insert(reply, job);
    job->reply = ownReply(reply, replyHome_);
    connectReply(reply);
    VRLOG_DEBUG("{} {} Completed execution #{}", s.context, marker, s.id);
}

QNetworkReply* NetWorkerNG::send(const NetJobPtr& job, QNetworkRequest request)
{
    QNetworkReply* reply = nullptr;
    switch (job->method) {
    case GET:
        VRLOG_DEBUG("{} GET executing... #{}", job->context, job->id);
        reply = nam_->get(request);
        break;
    case POST:
        VRLOG_DEBUG("{} POST executing... #{}", job->context, job->id);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = nam_->post(request, job->payload);
        break;
    case PATCH:
        VRLOG_DEBUG("{} PATCH executing... #{}", job->context, job->id);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = nam_->sendCustomRequest(request, "PATCH", job->payload);
        break;
    case GETFILE:
        VRLOG_DEBUG("{} {} executing... #{}", job->context, job->file ? job->file->fileName() : QString(), job->id);
        reply = nam_->get(request);
        break;
    default:
        return nullptr;
    }
    // Bounded: the connection waits while the worker takes what arrived
    // (writes it out or counts it against the answer's bound) instead of
    // the whole answer piling up in memory.
    reply->setReadBufferSize(DownloadReadBufferBytes);
    return reply;
}

void NetWorkerNG::connectReply(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::errorOccurred, this, &NetWorkerNG::slotError);
    connect(reply, &QNetworkReply::readyRead, this, &NetWorkerNG::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &NetWorkerNG::slotDownloadProgress);
    connect(reply, &QNetworkReply::uploadProgress, this, &NetWorkerNG::slotDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &NetWorkerNG::slotFinished, Qt::DirectConnection);
}

void NetWorkerNG::replaceReply(const NetJobPtr& job, QNetworkReply* reply)
{
    QNetworkReply* old = job->reply.get();
    if (old) {
        jobs_.remove(old);
        QObject::disconnect(old, nullptr, this, nullptr);
        old->abort();
    }
    jobs_.insert(reply, job);
    job->reply = ownReply(reply, replyHome_);
    connectReply(reply);
}

void NetWorkerNG::applyProxyIfChanged()
{
    if (!proxyChanged_.exchange(false) || !nam_)
        return;
    QNetworkProxy proxy(QNetworkProxy::DefaultProxy);
    {
        std::lock_guard<std::mutex> lock(g_proxyMutex);
        if (proxyProvider())
            proxy = proxyProvider()();
    }
    nam_->setProxy(proxy);
    VRLOG_INFO("Proxy config has been changed");
    nam_->clearConnectionCache();
    nam_->clearAccessCache();
    VRLOG_INFO("Connections and access caches have been cleared");
}

void NetWorkerNG::applySessionCookie()
{
    if (!cookieJar_)
        return;
    QString key;
    {
        QMutexLocker lock(&sessionMutex_);
        key = sessionKey_;
    }
    const QUrl url(Corvanta::Common::Net::serverBaseUrl() + QStringLiteral("/"));
    QNetworkCookie cookie(QByteArrayLiteral("sessionKey"), key.toUtf8());
    cookieJar_->setCookiesFromUrl({cookie}, url);
}

// ---- receiving --------------------------------------------------------------

NetJobPtr NetWorkerNG::jobOf(QObject* sender) const
{
    return jobs_.value(qobject_cast<QNetworkReply*>(sender));
}

void NetWorkerNG::slotDownloadProgress(qint64, qint64)
{
    if (const NetJobPtr job = jobOf(sender()))
        job->lastTouch = clockNow();
}

bool NetWorkerNG::acceptResumedData(const NetJobPtr& job, QNetworkReply* reply)
{
    const int status = httpStatusOf(reply);
    if (status < 200 || status >= 300 || job->requestedOffset == 0)
        return true;
    if (status == 206 && contentRangeStart(reply) == job->requestedOffset)
        return true; // continues where the file ends
    // The server ignored the range (200) or sent another part: start the file
    // over with this answer.
    VRLOG_INFO("{} Download #{} restarts: HTTP {} to a request from byte {}", job->context, job->id, status,
               job->requestedOffset);
    job->file->resize(0);
    job->file->seek(0);
    job->bytesCollected = 0;
    job->requestedOffset = 0;
    if (status == 200)
        return true;
    // A partial answer that does not fit: drop it; the next attempt asks
    // for the whole file.
    job->replyChecked = false;
    reply->abort();
    return false;
}

bool NetWorkerNG::answerFits(const NetJobPtr& job, QNetworkReply* reply, qint64 arriving)
{
    // A body announced larger than the bound is refused before any of it is
    // read; one without a length (chunked) is counted as it arrives.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    Corvanta::Common::AnswerBound bound(job->maximumAnswerBytes);
    if (bound.announce(announced.isValid() ? announced.toLongLong() : -1) &&
        bound.take(static_cast<qint64>(job->response.size())) && bound.take(arriving))
        return true;
    // Named once for a kind of document until one of that kind is taken: a
    // server that answers every request past the bound does not fill the log.
    if (refusedKinds_.insert(job->documentKind).second)
        VRLOG_ERROR("{} Answer of request #{} is larger than {} bytes ({}), the transfer is aborted and the request "
                    "fails",
                    job->context, job->id, job->maximumAnswerBytes, bound.reason());
    else
        VRLOG_DEBUG("{} Answer of request #{} ({}) is again larger than {} bytes ({})", job->context, job->id,
                    job->documentKind, job->maximumAnswerBytes, bound.reason());
    // Never a partial body: the caller gets a failure without one.
    job->response.clear();
    job->response.squeeze();
    job->answerTooLarge = true;
    job->errorFinal = true;
    reply->abort();
    return false;
}

bool NetWorkerNG::fileFits(const NetJobPtr& job, QNetworkReply* reply, qint64 arriving)
{
    if (job->maximumFileBytes <= 0)
        return true;
    // The body is the file once whole: the part an earlier transfer wrote
    // (the requested offset) and this answer. Its announced length is the
    // rest from that offset, judged with the held part alone, never with
    // what this transfer already wrote (that is counted once, as it came).
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    Corvanta::Common::AnswerBound bound(job->maximumFileBytes, job->requestedOffset);
    if (bound.announce(announced.isValid() ? announced.toLongLong() : -1) &&
        bound.take(job->bytesCollected - job->requestedOffset) && bound.take(arriving))
        return true;
    VRLOG_ERROR("{} Download #{} is larger than {} bytes ({}), the transfer is aborted and the download fails",
                job->context, job->id, job->maximumFileBytes, bound.reason());
    // Nothing of it is kept: the file the download was writing is emptied
    // (a staging file is removed with the job).
    job->file->resize(0);
    job->bytesCollected = 0;
    job->answerTooLarge = true;
    job->errorFinal = true;
    reply->abort();
    return false;
}

void NetWorkerNG::slotReadyRead()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const NetJobPtr job = jobs_.value(reply);
    if (!job)
        return;
    job->lastTouch = clockNow();
    if (job->answerTooLarge)
        return;
    switch (job->method) {
    case GETFILE: {
        if (!job->file)
            return;
        if (!job->replyChecked) {
            job->replyChecked = true;
            if (!acceptResumedData(job, reply))
                return;
        }
        const int status = httpStatusOf(reply);
        if (status >= 200 && status < 300 && !fileFits(job, reply, reply->bytesAvailable()))
            return;
        const QByteArray data = reply->readAll();
        if (status >= 200 && status < 300) {
            const qint64 written = job->file->write(data);
            if (written > 0)
                job->bytesCollected += written;
            if (written != data.size() || !job->file->flush()) {
                // A file that cannot be written (a full disk) is no download.
                job->fileError = job->file->errorString();
                VRLOG_ERROR("{} Download #{}: the file cannot be written ({}), the download fails", job->context,
                            job->id, job->fileError);
                job->errorFinal = true;
                reply->abort();
                return;
            }
        } else if (answerFits(job, reply, data.size())) {
            job->response.append(data); // an error page is no part of the file
        }
        break;
    }
    case GET:
    case POST:
    case PATCH:
        if (answerFits(job, reply, reply->bytesAvailable()))
            job->response.append(reply->readAll());
        break;
    default:
        break;
    }
}

void NetWorkerNG::slotFinished()
{
    slotNamFinished(qobject_cast<QNetworkReply*>(sender()));
}

void NetWorkerNG::slotError(QNetworkReply::NetworkError)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const NetJobPtr job = jobs_.value(reply);
    if (!job)
        return;
    const int status = httpStatusOf(reply);
    VRLOG_WARN("Error on the request for job #{} with HTTP code {}. Number of retries: {}", job->id, status,
               job->retries);
    const int before = job->retries--;
    // An HTTP answer other than a server failure is final; a transfer that
    // broke after a 2xx status may be tried again (and a download resumed).
    const bool finalStatus = (status >= 1 && status < 200) || (status >= 300 && status < 500);
    if (before != 0 && !finalStatus) {
        job->status = Delayed;
        if (job->method == GETFILE && job->file)
            job->file->flush();
    } else {
        // Finished when the reply's finished signal follows, so that the
        // caller still reads this reply's own error.
        job->errorFinal = true;
    }
}

void NetWorkerNG::slotNamFinished(QNetworkReply* reply)
{
    markReplyFinished();
    if (!reply) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "NULL_REPLY_FINISHED", "NetworkNG finished has been passed null reply");
        return;
    }
    const NetJobPtr job = jobs_.value(reply);
    if (!job) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNKNOWN_REPLY_FINISHED",
                            fmt::format("Reply object from {} is not in the job list.",
                                        NetJob::shownUrl(reply->url(), true).toStdString()));
        return;
    }

    const QNetworkReply::NetworkError error = reply->error();
    int status = 0;
    if (error != QNetworkReply::NoError) {
        status = httpStatusOf(reply);
        VRLOG_DEBUG("HTTP status {} Error= {} error-ID= {}", status, reply->errorString(), static_cast<int>(error));
    }

    if (job->errorFinal) {
        finishJob(reply);
        return;
    }

    const bool statusFlag = CommonUtils::isGatewayError(status);
    if (!isAlwaysRetryError(error) && !statusFlag) {
        VRLOG_DEBUG("{} No reason to wait and retry,  err={}", job->context, errorName(error));
        job->success = error == QNetworkReply::NoError;
        job->dump();
        job->status = Finished;
        if (job->method == GETFILE && job->file) {
            job->file->flush();
            job->file->close();
        }
        VRLOG_INFO("The job #{} has finished, status {}", job->id, status);
        finishJob(reply);
        return;
    }

    if (statusFlag) {
        VRLOG_WARN("{} Chance to retry by server status code {} {}", job->context, status, errorName(error));
        if (reply->hasRawHeader("Retry-After")) {
            bool ok = false;
            qint64 seconds = reply->rawHeader("Retry-After").trimmed().toLongLong(&ok);
            if (!ok || seconds < 0)
                seconds = 0;
            job->retryNotBefore = clockNowSecs() + seconds;
            VRLOG_INFO("Header 'Retry-After' detected. Wait for {} seconds before retry. StatusCode: {}. jobID# {}",
                       seconds, status, job->id);
        }
    } else {
        VRLOG_WARN("{} Chance to retry by network error {} {}", job->context, status, errorName(error));
    }
    job->response.clear();
    job->status = Delayed;
}

void NetWorkerNG::finishJob(QNetworkReply* reply)
{
    const NetJobPtr job = jobs_.take(reply);
    QObject::disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->close();
    reply->setParent(nullptr); // the job's owner deletes it
    if (job)
        deliver(job, reply);
}

void NetWorkerNG::deliver(const NetJobPtr& job, QNetworkReply* reply)
{
    job->success = reply && reply->error() == QNetworkReply::NoError && !job->answerTooLarge;
    if (job->success)
        refusedKinds_.erase(job->documentKind);
    job->globalActionHandled = handleGlobalActions(job);
    // A refused answer is no answer: a caller that judges by the status
    // alone does not take its 200.
    if (reply && !job->answerTooLarge && !reply->rawHeaderPairs().isEmpty()) {
        job->httpCode = httpStatusOf(reply);
        VRLOG_DEBUG("{} HttpResponseCode: {}", job->context, job->httpCode);
        for (const auto& pair : reply->rawHeaderPairs()) {
            VRLOG_DEBUG("{} Parsed headers : {} Value : {}", job->context, pair.first,
                        isSecretHeader(pair.first) ? QByteArray(CommonUtils::kMaskedValue) : pair.second);
            job->headers[pair.first] = pair.second;
        }
    }
    QObject* receiver = job->receiver.data();
    if (!receiver || !job->callback)
        return; // no receiver (or no longer one): nothing is delivered
    QMetaObject::invokeMethod(
        receiver,
        [job] {
            // Delivered once; the callback goes with it, so that nothing it
            // captured (often the job itself) keeps the job and its staged
            // file alive afterwards.
            NetJobCallback callback = std::move(job->callback);
            job->callback = nullptr;
            callback(job);
        },
        Qt::QueuedConnection);
}

QString NetWorkerNG::stagingFolder() const
{
    return stagingDirectory_.isEmpty() ? QString::fromStdString(Utils::getTempDir()) : stagingDirectory_;
}

int NetWorkerNG::removeStagedLeftovers()
{
    // Only looked through where it exists: the sweep creates no folder.
    const QString staging = stagingDirectory_.isEmpty()
                                ? QString::fromStdString(Corvanta::Common::programDataDir() + "/tmp")
                                : stagingDirectory_;
    if (!QFileInfo(staging).isDir())
        return 0;
    int removed = 0;
    const QDir dir(staging);
    for (const QString& name : dir.entryList({QStringLiteral("vrxFile_*")}, QDir::Files | QDir::Hidden | QDir::System)) {
        // Only the names this worker gives its staged downloads.
        static const QRegularExpression own(QStringLiteral("^vrxFile_[0-9]+_[A-Za-z0-9]+$"));
        if (own.match(name).hasMatch() && QFile::remove(dir.filePath(name)))
            ++removed;
    }
    if (removed > 0)
        VRLOG_INFO("Removed {} staged download(s) left by an earlier run", removed);
    return removed;
}

bool NetWorkerNG::handleGlobalActions(const NetJobPtr& job)
{
    // A word can be in the answer's texts only written as itself or with
    // "\\u" escapes: an answer with neither is not read a second time (a long
    // job list would otherwise be held parsed here too).
    const QByteArray& body = job->response;
    if (!body.contains("SESSION_KEY_EXPIRED") && !body.contains("VERSION_UPGRADE_REQUIRED") && !body.contains("\\u"))
        return false;
    // Only the answer's own top-level texts count: nested objects carry
    // customer text, which must never restart the agent.
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(body);
    if (!doc.isObject())
        return false;
    bool found = false;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end() && !found; ++it) {
        if (!it.value().isString())
            continue;
        const QString text = it.value().toString();
        found = text.contains(QLatin1String("SESSION_KEY_EXPIRED")) ||
                text.contains(QLatin1String("VERSION_UPGRADE_REQUIRED"));
    }
    if (!found)
        return false;
    VRLOG_INFO("Session key expired or version upgrade required, reload agent and re-login");
    if (applicationContext && applicationContext->stopImmediately) {
        auto context = applicationContext;
        QMetaObject::invokeMethod(
            context->mainThreadObject(),
            [context] { context->stopImmediately(false, "Session key expired"); }, Qt::QueuedConnection);
    }
    return true;
}

// ---- heartbeat --------------------------------------------------------------

void NetWorkerNG::timerEvent(QTimerEvent*)
{
    const bool ok = check();
    checkStall();
    upgradeFollowUp();
    QMutexLocker lock(&mutex);
    if (ok)
        sweep();
}

void NetWorkerNG::upgradeFollowUp()
{
    const auto settings = sharedNetSettings();
    if (!settingIsTrue(settings->value(NetStore::Agent, QStringLiteral("OldAgentJustAutoUpgraded"))) ||
        settingIsTrue(settings->value(NetStore::Agent, QStringLiteral("OldPatcherUpgradeHandled"))))
        return;
    std::function<void()> action;
    {
        QMutexLocker lock(&mutex);
        action = upgradeFollowUp_;
    }
    if (action && applicationContext)
        QMetaObject::invokeMethod(applicationContext->mainThreadObject(), action, Qt::QueuedConnection);
    settings->setValue(NetStore::Agent, QStringLiteral("OldPatcherUpgradeHandled"), QStringLiteral("true"));
}

void NetWorkerNG::checkStall()
{
    const long long elapsedNs = steadyNanos() - Corvanta::Common::NetLastReplyTime.load();
    const long long elapsed = elapsedNs / 1000000000LL;
    if (elapsedNs <= 300LL * 1000000000LL)
        return;
    const bool mtxFree = mutex.tryLock();
    if (mtxFree)
        mutex.unlock();
    const bool settingsFree = sharedNetSettings()->lockAvailable();
    const std::string text = fmt::format("no requests for {} seconds, m_mtx {}, SETTINGS {}", elapsed,
                                         mtxFree ? "avail" : "locked", settingsFree ? "avail" : "locked");
    // The line and the distress signal share one throttle: the eleventh
    // stalled heartbeat, then every tenth.
    const bool report = stallThrottle_ == 0;
    if (report) {
        VRLOG_DEBUG("{}", text);
        stallThrottle_ = 10;
    }
    --stallThrottle_;
    if (report && elapsed > 7200 && (!mtxFree || !settingsFree))
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "NWNG_ERROR_STALL", text);
}

void NetWorkerNG::sweep()
{
    const QDateTime now = clockNow();
    const qint64 nowSecs = clockNowSecs();
    const int noProgressSecs = noProgressRestartSecs_.load();
    QList<QNetworkReply*> toAbort;

    const QList<QNetworkReply*> replies = jobs_.keys();
    for (QNetworkReply* reply : replies) {
        const NetJobPtr job = jobs_.value(reply);
        if (!job)
            continue;
        if (job->expiry < now && (job->status == Finished || job->status == Delayed)) {
            VRLOG_INFO("{} Delete expired Jobs id={}", job->context, job->id);
            finishJob(reply);
            continue;
        }
        if (job->status == Delayed) {
            if (nowSecs < job->retryNotBefore)
                continue;
            if (networkState_.load() != 0) {
                VRLOG_DEBUG("{} Retry job# {} reply={}", job->context, job->id, static_cast<const void*>(reply));
                resend(job);
            } else {
                VRLOG_DEBUG("{} NETWORK NOT ACCESSIBLE", job->context);
            }
            break; // one delayed job per heartbeat
        }
        if (job->status == Active && job->lastTouch.addSecs(noProgressSecs) < now) {
            // No progress: a server that never answers must not hold the
            // caller; the abort becomes a retry (a download resumes) or the end.
            VRLOG_DEBUG("{} Explicit restart job id={}", job->context, job->id);
            toAbort << reply;
            continue;
        }
        if (job->lastTouch.addSecs(5) < now && AgentLogger::isVerbose()) {
            const QString errorText = reply->error() == QNetworkReply::NoError ? QStringLiteral("None")
                                                                                : reply->errorString();
            VRLOG_DEBUG("{} Stuck Job in queue. is running = {} is finished={} err={} status={}Last touch={}Bytes "
                        "collected={}RequestUrl={}",
                        job->context, reply->isRunning() ? "true" : "false", reply->isFinished() ? "true" : "false",
                        errorText, static_cast<int>(job->status), job->lastTouch.toLocalTime().toString(Qt::ISODate),
                        job->bytesCollected, job->shownUrl());
            job->dump();
        }
    }
    for (QNetworkReply* reply : toAbort) {
        if (jobs_.contains(reply))
            reply->abort();
    }
}

void NetWorkerNG::resend(const NetJobPtr& job)
{
    QNetworkReply* old = job->reply.get();
    if (!old || !nam_)
        return;
    QNetworkRequest request = old->request();
    // A retry starts a fresh answer: what the failed attempt collected is gone.
    job->response.clear();
    job->replyChecked = false;
    job->errorFinal = false;
    if (job->method == GETFILE && job->file) {
        if (!job->file->isOpen()) {
            if (auto* staging = qobject_cast<QTemporaryFile*>(job->file.get()))
                staging->open();
        }
        job->file->resize(job->bytesCollected);
        job->file->seek(job->bytesCollected);
        if (job->bytesCollected > 0)
            request.setRawHeader("Range", QStringLiteral("bytes=%1-").arg(job->bytesCollected).toLatin1());
        else
            request.setRawHeader("Range", QByteArray());
        job->requestedOffset = job->bytesCollected;
    }
    applyProxyIfChanged();
    QNetworkReply* reply = send(job, request);
    if (!reply)
        return;
    replaceReply(job, reply);
    job->status = Active;
    job->lastTouch = clockNow();
}

// ---- manager and network signals ---------------------------------------------

void NetWorkerNG::slotNamEncrypted(QNetworkReply*) {}

void NetWorkerNG::slotNamSSLErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    const NetJobPtr job = jobs_.value(reply);
    QStringList texts;
    for (const auto& e : errors)
        texts << e.errorString();
    VRLOG_WARN("{} SSL ERROR jobID={} {} network errid={} Url={}", job ? job->context : QString(), job ? job->id : 0,
               texts.join(QStringLiteral(", ")), errorName(reply->error()),
               job ? job->shownUrl() : NetJob::shownUrl(reply->url(), true));
    const QSslConfiguration config = reply->sslConfiguration();
    VRLOG_WARN("{}", QStringLiteral("CA certs count: %1. Peer: chain '%2', verify: %3 / %4. Local: chain '%5'. "
                                    "Config: proto %6, isNull: %7")
                         .arg(QString::number(config.caCertificates().size()), chainText(config.peerCertificateChain()),
                              QString::number(static_cast<int>(config.peerVerifyMode())),
                              QString::number(config.peerVerifyDepth()), chainText(config.localCertificateChain()),
                              QString::number(static_cast<int>(config.protocol())),
                              QString::number(config.isNull() ? 1 : 0)));
}

void NetWorkerNG::slotNamNetworkStatusChanged(int state)
{
    networkState_.store(state);
    if (state == 1)
        VRLOG_DEBUG("Network-ON");
    else if (state == 0)
        VRLOG_DEBUG("Network-OFF");
    else
        VRLOG_DEBUG("Network status UNKNOWN");
    emit networkStatus(state);
}
