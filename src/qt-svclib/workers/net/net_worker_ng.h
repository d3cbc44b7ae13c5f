#pragma once
// The agent's one client of the management server's HTTP API. Every worker
// sends its requests through Iservice (or downloadFile): the request is queued
// into this worker's thread, given the server's URL, the User-Agent, the node
// header "X-VR-ID" and the session cookie, sent through one network access
// manager, retried by the rules below, and finally handed, as a shared NetJob,
// to the caller's callback in the thread of the receiver named with the
// request.
//
// Retries: a network error of the transient kind (refused, closed, time-out,
// cancelled, TLS handshake, temporary failure, proxy trouble) and the HTTP
// statuses 502, 503 and 504 are retried while the job has retries left (a
// "Retry-After" answer delays the next attempt); any other error, and every
// status from 1 to 499 or 500, is final. The heartbeat resends one delayed job
// per tick (a download continues with "Range"), removes delayed jobs whose
// time to live passed, aborts active jobs that made no progress for
// noProgressRestartSecs (which turns into a retry or a failure), and reports
// stuck jobs and a worker that has seen no reply for a long time.
//
// Time (expiry, Retry-After, progress, the stall watch) comes from
// Corvanta::Common::Clock, so tests can move it.

#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QHash>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslError>

#include <atomic>
#include <functional>
#include <set>
#include <string>

class QNetworkAccessManager;
class QNetworkCookieJar;

class NetWorkerNG : public BaseWorker, public INetWorker {
    Q_OBJECT

public:
    static constexpr int DefaultHeartBeatMs = 30000;
    static constexpr const char* UserAgent = "Vemra-Networker 0.1";

    explicit NetWorkerNG(ManagerPtr manager, QObject* parent = nullptr);
    ~NetWorkerNG() override;

    int Iservice(const Corvanta::Common::Monitoring::Tracer& tracer, HttpMethod method, QObject* receiver,
                 QByteArray payload, const QString& path, NetJobCallback callback, NetRequestSetup setup,
                 qint64 timestamp, NetStopCallback stop) override;
    bool isLoggedOn() override;

    // A GETFILE job for url with the given retries. A null receiver is
    // replaced by the worker running the calling thread, else by the
    // application context's main-thread object. Redirects are followed up to
    // MaxDownloadRedirects hops without moving from https to http.
    // With a destination (a file open for writing, at its start) the data is
    // written there instead of into a staging file of the worker's own; the
    // caller keeps the file and finishes it.
    int downloadFile(const QString& url, unsigned retries, NetJobCallback callback, QObject* receiver,
                     std::shared_ptr<QFile> destination = nullptr);
    static constexpr int MaxDownloadRedirects = 5;
    // What a download holds in memory at most before it is written out.
    static constexpr qint64 DownloadReadBufferBytes = 4 * 1024 * 1024;

    // The proxy in force for all requests. Until the proxy handler provides
    // it, the default is the application's proxy setting.
    using ProxyProvider = std::function<QNetworkProxy()>;
    static void setProxyProvider(ProxyProvider provider);
    // Called by whoever watches the proxy settings: the next request applies
    // the proxy in force and clears the connection caches.
    void notifyProxyChanged();

    // Seconds without progress after which an active request is aborted (and
    // then retried or failed). Applies to every method; a download that had
    // data resumes with "Range".
    void setNoProgressRestartSecs(int secs) { noProgressRestartSecs_.store(secs); }

    // Where a download is held until its receiver stores it: a private
    // (0700) folder, by default "tmp" in the data directory. Set before the
    // worker starts.
    void setStagingDirectory(const QString& directory) { stagingDirectory_ = directory; }
    // Removes the staged downloads an earlier run left in that folder (done
    // at the start); returns how many.
    int removeStagedLeftovers();

    // Run in the main thread after an upgrade by the updater, once (the daemon
    // asks the server for the updater's version there).
    void setUpgradeFollowUp(std::function<void()> action);

    // The stall watch measures from the last finished reply; this restarts it
    // (done at program start and by every finished reply).
    static void markReplyFinished();

    // Jobs currently in the table (in flight or waiting for a retry).
    int pendingJobCount();

    // Whether the worker's thread has ended, for the deleter of its replies.
    struct ReplyHome;

signals:
    // 1 accessible, 0 not accessible, -1 unknown.
    void networkStatus(int state);
    void sessionKeyChanged();

public slots:
    void setSessionKey(const QString& key);
    void slotNamEncrypted(QNetworkReply* reply);
    void slotNamSSLErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    // Fed by the platform's network watch (1, 0, -1). While 0, due retries wait.
    void slotNamNetworkStatusChanged(int state);
    void slotNamFinished(QNetworkReply* reply);
    void slotDownloadProgress(qint64 received, qint64 total);
    void slotError(QNetworkReply::NetworkError code);
    void slotReadyRead();
    void slotFinished();

    void init() override;
    // Every job would otherwise be delivered to nobody: what is still in
    // the table, and what was queued and not run, is delivered as cut by
    // the stop (cutByStop, not a success) before the worker ends.
    void stop() override;
    // The agent's stop began: every job that is no POST or PATCH already on
    // its way (or that asked to end with the stop) is aborted and delivered
    // as cut by the stop at once, and such jobs submitted from now on are
    // delivered so without being sent. A POST already sent is still awaited:
    // its caller bounds that wait.
    void stopBegan() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    struct Submission;
    int submit(const Corvanta::Common::Monitoring::Tracer& tracer, HttpMethod method, QObject* receiver,
               QByteArray payload, const QString& path, NetJobCallback callback, NetRequestSetup setup,
               qint64 timestamp, NetStopCallback stop, std::shared_ptr<QFile> destination);
    void runJob(const std::shared_ptr<Submission>& submission);
    QNetworkRequest createRequestHelper(const Submission& submission, bool& timeCorrected) const;
    QNetworkReply* send(const NetJobPtr& job, QNetworkRequest request);
    void connectReply(QNetworkReply* reply);
    void replaceReply(const NetJobPtr& job, QNetworkReply* reply);
    void finishJob(QNetworkReply* reply);
    void deliver(const NetJobPtr& job, QNetworkReply* reply);
    bool handleGlobalActions(const NetJobPtr& job);
    void applySessionCookie();
    void applyProxyIfChanged();
    void checkStall();
    void upgradeFollowUp();
    void sweep();
    void resend(const NetJobPtr& job);
    bool acceptResumedData(const NetJobPtr& job, QNetworkReply* reply);
    // False, with the reply aborted and the job failed, when the answer is
    // announced or grows (by `arriving` bytes) past the job's bound.
    bool answerFits(const NetJobPtr& job, QNetworkReply* reply, qint64 arriving);
    // GETFILE: whether the body, with `arriving` more bytes, stays within the
    // file bound; aborts the transfer and empties the file when not.
    bool fileFits(const NetJobPtr& job, QNetworkReply* reply, qint64 arriving);
    NetJobPtr jobOf(QObject* sender) const;
    static bool endsWithStop(const NetJob& job);
    // Takes the job of `reply` out of the table and delivers it as cut.
    void cutJob(QNetworkReply* reply);
    QString stagingFolder() const;

    int defaultRetries_ = 2;
    // Kinds of document whose last answer was refused as too large (worker
    // thread only): a repeated refusal is not named again.
    std::set<std::string> refusedKinds_;
    std::atomic<int> noProgressRestartSecs_{120};
    QString stagingDirectory_; // empty: the data directory's "tmp"
    QHash<QNetworkReply*, NetJobPtr> jobs_;
    QNetworkAccessManager* nam_ = nullptr;
    QNetworkCookieJar* cookieJar_ = nullptr; // owned by nam_
    QString sessionKey_;
    mutable QRecursiveMutex sessionMutex_;
    std::atomic<bool> proxyChanged_{true};
    std::atomic<bool> accepting_{true};
    std::atomic<int> networkState_{1};
    int stallThrottle_ = 10;
    bool stopCut_ = false; // worker thread only
    std::function<void()> upgradeFollowUp_;
    std::shared_ptr<ReplyHome> replyHome_;
};
