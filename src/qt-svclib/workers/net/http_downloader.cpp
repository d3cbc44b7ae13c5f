// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/net/http_downloader.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/worker_keys.h"
#include "logging/tracer.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryFile>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include "agent-common/regular_qfile.h"
#include <cerrno>
#include <cstring>


namespace {

// Crash-report scale of the distress capture: 1 is a warning.
constexpr int kDistressWarning = 1;

void retryOnce(QNetworkRequest& request)
{
    request.setAttribute(NetRequestAttribute::Retries, 1);
}

QByteArray untilZero(const std::string& text)
{
    return QByteArray(text.c_str());
}

// Copies the downloaded file over the target through the one atomic writer
// (a temporary file in the target's folder, every byte checked, synced and
// renamed into place), readable by the agent alone. `error` is the cause
// alone ("No space left on device"): it reaches the server in a job's
// report, the agent's paths do not; the caller's log line names the file.
bool installFile(const QString& source, const QString& target, QString& error)
{
    QFile in;
    if (!Corvanta::Common::openForReading(in, source, true)) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    Corvanta::Common::AtomicFileWriter out(QFile::encodeName(target).toStdString(), 0600);
    bool ok = out.open();
    QByteArray chunk;
    while (ok && !(chunk = in.read(1 << 16)).isEmpty())
        ok = out.write(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    if (ok && in.error() != QFileDevice::NoError) {
        error = in.errorString();
        return false; // the writer drops its temporary file
    }
    if (!ok || !out.commit()) {
        error = QString::fromStdString(out.reason());
        return false;
    }
    return true;
}

} // namespace

HttpDownloader::HttpDownloader(std::weak_ptr<Manager> manager) : manager_(std::move(manager)) {}

HttpDownloader::~HttpDownloader() = default;

bool HttpDownloader::isPlainFileName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::shared_ptr<NetWorkerNG> HttpDownloader::netWorker() const
{
    const auto manager = manager_.lock();
    return manager ? manager->get<NetWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
}

bool HttpDownloader::agentStops() const
{
    const auto manager = manager_.lock();
    return !manager || manager->stopBegun();
}

NetJobPtr HttpDownloader::submitAndWait(const std::shared_ptr<NetWorkerNG>& worker,
                                        const std::function<int(NetJobCallback)>& submit, bool answerMatters)
{
    struct WaitState {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool abandoned = false;
        QEventLoop* loop = nullptr;
        NetJobPtr job;
    };
    auto state = std::make_shared<WaitState>();

    // Runs in the HTTP worker's thread.
    NetJobCallback callback = [state](NetJobPtr job) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->abandoned)
            return; // the call has returned already
        state->job = std::move(job);
        state->done = true;
        state->answered.notify_all();
        // The loop is alive while it is registered here (the caller removes
        // it under this mutex before it goes), and a quit posted to it is
        // dropped when it goes.
        if (QEventLoop* loop = state->loop)
            QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
    };

    if (submit(std::move(callback)) == 0)
        return nullptr;

    QEventLoop loop;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->done) {
            state->loop = &loop;
            wait = true;
        }
    }
    if (wait)
        loop.exec(); // also ends when this thread's loops are told to exit

    std::unique_lock<std::mutex> lock(state->mutex);
    state->loop = nullptr;
    if (state->done && state->job && state->job->cutByStop) {
        // Ended by the stop before its answer: no answer, and not a failure
        // of what was asked for.
        state->abandoned = true;
        return nullptr;
    }
    if (!state->done && answerMatters && agentStops()) {
        // Cut by the stop while the request is on its way: its answer comes
        // through the HTTP worker's thread, not through this thread's loop;
        // once that worker has stopped (it drops what it still had) none
        // comes, and the wait ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopAnswerWaitMs);
        while (!state->done && worker->isReady() && std::chrono::steady_clock::now() < deadline)
            state->answered.wait_for(lock, std::chrono::milliseconds(50));
        if (state->done && state->job && state->job->cutByStop)
            state->job.reset();
        if (!state->done)
            VRLOG_WARN("A request on its way when the agent began to stop got no answer; the caller takes it as not "
                       "sent");
    }
    state->abandoned = true;
    // Moved out: the state must not keep the job (and its staged file) alive.
    return std::move(state->job);
}

NetJobPtr HttpDownloader::simpleRequest(HttpMethod method, const std::string& url, const std::string& body)
{
    const auto worker = netWorker();
    if (!worker)
        return nullptr;
    const QString path = QString::fromStdString(url);
    const QByteArray payload = method == GET ? QByteArray() : untilZero(body);
    // Delivered by the HTTP worker to itself: the callback only hands the
    // job over to this wait.
    return submitAndWait(worker, [&](NetJobCallback callback) {
        return worker->Iservice(makeTracer(__FILE__, __LINE__, "Iservice"), method, worker.get(), payload, path,
                                std::move(callback), retryOnce, -1, {});
    }, method != GET);
}

bool HttpDownloader::Get(const std::string& tag, const std::string& url, std::string& response)
{
    const NetJobPtr job = simpleRequest(GET, url, std::string());
    if (!job)
        return false;
    bool result = false;
    if (job->success) {
        try {
            response.assign(job->response.constData(), static_cast<std::size_t>(job->response.size()));
            result = true;
        } catch (...) {
        }
    } else {
        VRLOG_WARN(" Failed to communicate to server, jobID# {}", job->id);
    }
    m_lastHttpCode.store(job->httpCode);
    if (job->httpCode == 401 || job->httpCode == 403)
        ::Corvanta::Common::captureDistressGuarded(kDistressWarning, __FILE__, __LINE__, "FAILED_HTTP_GET_" + tag,
                                                   fmt::format("Got error {} when calling GET from {}", job->httpCode,
                                                               url));
    return result;
}

bool HttpDownloader::Post(const std::string& tag, const std::string& url, const std::string& body,
                          std::string& response)
{
    const NetJobPtr job = simpleRequest(POST, url, body);
    if (!job)
        return false;
    bool result = false;
    if (job->success) {
        VRLOG_INFO("POST request finished succesfully. netjobID #{}", job->id);
        try {
            response.assign(job->response.constData(), static_cast<std::size_t>(job->response.size()));
            result = true;
        } catch (...) {
        }
    } else {
        VRLOG_WARN(" POST request failed. netjobID # {}", job->id);
        job->dump();
    }
    m_lastHttpCode.store(job->httpCode);
    if (job->httpCode == 401 || job->httpCode == 403)
        ::Corvanta::Common::captureDistressGuarded(kDistressWarning, __FILE__, __LINE__, "FAILED_HTTP_POST_" + tag,
                                                   fmt::format("Got error {} when POST to {}", job->httpCode, url));
    return result;
}

int HttpDownloader::RequestWithResponse(const std::string& url, const std::string& body, std::string& response,
                                        bool& success)
{
    success = false;
    if (!netWorker()) {
        VRLOG_ERROR("Cannot make download because there's no underlying networker");
        return 0;
    }
    const NetJobPtr job = simpleRequest(body.empty() ? GET : POST, url, body);
    if (!job)
        return 0;
    response.assign(job->response.constData(), static_cast<std::size_t>(job->response.size()));
    success = job->success;
    VRLOG_INFO("HTTP Request finished successfully. NetJobID #{}, URL {}, HTTPCode {}", job->id, url, job->httpCode);
    return job->httpCode;
}

int HttpDownloader::GetLastHttpCode()
{
    return m_lastHttpCode.load();
}

int HttpDownloader::ReservedQuery()
{
    return 0;
}

bool HttpDownloader::DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName)
{
    Corvanta::Common::Interfaces::HttpResponse response;
    response.httpCode = -1;
    return DownloadFile(url, directory, fileName, response, false);
}

bool HttpDownloader::DownloadFileAlternate(const std::string& url, const std::string& directory,
                                           const std::string& fileName)
{
    return DownloadFile(url, directory, fileName);
}

bool HttpDownloader::DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                                  Corvanta::Common::Interfaces::HttpResponse& response, bool)
{
    if (!isPlainFileName(fileName)) {
        VRLOG_ERROR("Refusing to download into a file name that leaves its folder: {}", fileName);
        return false;
    }
    response.agentStops = false;
    const QString dir = QString::fromStdString(directory);
    // A folder made for a download is the agent's alone.
    if (!QFileInfo(dir).isDir()) {
        std::string error;
        if (!Corvanta::Common::ensurePrivateDirectory(directory, &error)) {
            VRLOG_ERROR("Cannot create the download folder {}: {}", directory, error);
            response.storeError = error;
            return false;
        }
    }
    const QString target = dir + QStringLiteral("/") + QString::fromStdString(fileName);

    const auto worker = netWorker();
    if (!worker)
        return false;
    const QString path = QString::fromStdString(url);
    const NetJobPtr job = submitAndWait(worker, [&](NetJobCallback callback) {
        return worker->downloadFile(path, DownloadRetries, std::move(callback), worker.get());
    }, false);
    if (!job) {
        // Refused or cut by the stop: no answer, which is not a missing file.
        response.agentStops = agentStops();
        return false;
    }

    response.httpCode = job->httpCode;
    response.storeError.clear();
    response.headers.clear();
    for (const auto& [name, value] : job->headers)
        response.headers[name.toStdString()] = value.toStdString();

    if (job->httpCode == 304) {
        // "Not modified" is only good news when there is something unmodified.
        if (QFileInfo::exists(target))
            return true;
        VRLOG_WARN(" Download answered 304 but {} does not exist, jobID# {}", target, job->id);
        return false;
    }
    if (!job->fileError.isEmpty()) {
        // What came could not be kept: no retry writes it either.
        VRLOG_ERROR("The download of job #{} cannot be written: {}", job->id, job->fileError.toStdString());
        response.storeError = job->fileError.toStdString();
        return false;
    }
    if (!job->success || job->httpCode < 200 || job->httpCode >= 300 || !job->file) {
        if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("a file")))
            VRLOG_WARN(" Failed to download file jobID# {}", job->id);
        response.agentStops = agentStops();
        return false;
    }
    VRLOG_INFO("Replacing target file : {}", target);
    QString error;
    if (!installFile(job->file->fileName(), target, error)) {
        VRLOG_ERROR("Cannot store the download of job #{} as {}: {}", job->id, target, error);
        response.storeError = error.toStdString();
        return false;
    }
    return true;
}
