#pragma once
// One HTTP request that the HTTP worker sends to the management server on
// behalf of a caller. The worker creates it when the request runs, keeps it
// while the request is in flight or waits for a retry, and hands it, shared,
// to the caller's result callback in the caller's (the receiver's) thread.
//
// Callers judge the outcome by `success` and `httpCode`:
//  - success: the last reply ended without a network error and its answer
//    was within the job's bound (maximumAnswerBytes);
//  - httpCode: the HTTP status of the last reply, -1 when no HTTP answer came
//    (or the answer was refused as too large);
//  - response: the body (GET, POST, PATCH; for a file download the body of a
//    non-2xx answer), file/bytesCollected: the downloaded file (GETFILE).

#include "agent-common/server/answer_bound.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QNetworkReply;
class QObject;
class QFile;
class QUrl;
struct NetJob;

enum HttpMethod : int {
    UndefinedMethod = 0,
    GET = 1,
    DELETEMETHOD = 2, // accepted, never sent
    POST = 3,
    GETFILE = 4,      // GET streamed into a temporary file
    POSTFILE = 5,     // accepted, never sent
    PATCH = 6,
};

enum NetJobStatus : int {
    UndefinedStatus = 0,
    Finished = 1, // no retry follows
    Active = 2,   // a request is in flight
    Delayed = 3,  // waiting for a retry
};

using NetJobPtr = std::shared_ptr<NetJob>;
using NetJobCallback = std::function<void(NetJobPtr)>;
// Called with the request before it is sent: headers, the attributes below.
using NetRequestSetup = std::function<void(QNetworkRequest&)>;
// (stop the system service too, reason)
using NetStopCallback = std::function<void(bool, QString)>;

// Request attributes a request-setup callback may set.
namespace NetRequestAttribute {
// int: attempts still allowed after a failure (default 2; negative: until the
// time to live ends).
inline constexpr QNetworkRequest::Attribute Retries = QNetworkRequest::User;
// int, seconds: time to live (values below 1 mean 120).
inline constexpr QNetworkRequest::Attribute TimeToLive = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);
// bool: payload and answer are never written to the log.
inline constexpr QNetworkRequest::Attribute Secured = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 3);
// qint64, bytes: the largest answer body the request holds in memory
// (default: kMaximumAnswerBytes, what the JSON reader takes). Callers that
// take a binary package in memory ask for more, callers of a document known
// to be small (the boot data) for less.
inline constexpr QNetworkRequest::Attribute MaximumAnswerBytes =
    static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 4);
// bool: a POST or PATCH whose answer nobody acts on once the agent's stop
// began (a question such as an authorisation): cut by the stop like a GET,
// instead of being awaited as a POST already sent.
inline constexpr QNetworkRequest::Attribute EndsWithStop =
    static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 5);
// The bound of a binary package taken in memory (an installer, the agent's
// and the updater's own packages).
inline constexpr qint64 PackageAnswerBytes = Corvanta::Common::kMaximumPackageBytes;
// qint64, bytes: the largest body a download (GETFILE) writes into the
// worker's staging file (default: kMaximumPackageBytes). A download into the
// caller's own file (the file browser's transfers) is bounded by the disk
// only unless the caller asks for a bound.
inline constexpr QNetworkRequest::Attribute MaximumFileBytes =
    static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 6);
} // namespace NetRequestAttribute

struct NetJob {
    static constexpr int DefaultTimeToLiveSecs = 120;

    // An invalid expiry becomes now + 120 s.
    NetJob(int id, HttpMethod method, QObject* receiver, const QByteArray& payload, const QDateTime& expiry,
           bool securedPayload);
    virtual ~NetJob();
    NetJob(const NetJob&) = delete;
    NetJob& operator=(const NetJob&) = delete;

    // Writes the job's diagnostic lines: the request line at info severity and,
    // for JSON or text answers, the response line at debug severity. Payloads
    // and answers go through the log sanitizer; secured jobs print "secured".
    void dump();
    // The summary line the dump starts with.
    QString summary() const;
    // The current request's address as the logs show it ("jReply is NULL"
    // without a reply).
    QString shownUrl() const;
    // An address as the logs show it: whole, or only scheme, host and port
    // followed by "/(secured)".
    static QString shownUrl(const QUrl& url, bool securedAddress);

    int httpCode = -1;
    std::map<QByteArray, QByteArray> headers;
    int id;
    bool success = false;
    HttpMethod method;
    QByteArray response;
    QByteArray payload;
    NetJobStatus status = UndefinedStatus;
    std::shared_ptr<QNetworkReply> reply; // deleted in its own thread when released
    // GETFILE only: the worker's staging file (removed from disk when
    // released), or the file the caller handed to the download.
    std::shared_ptr<QFile> file;
    qint64 bytesCollected = 0;            // GETFILE: bytes in `file`, the resume offset
    QPointer<QObject> receiver;           // null once the receiver is destroyed
    QDateTime expiry;
    QDateTime lastTouch;
    int retries = 2;
    qint64 retryNotBefore = 0; // seconds since the epoch
    NetJobCallback callback;
    bool globalActionHandled = false;
    bool securedPayload;
    // The address itself is a secret: an absolute address of a secured
    // request comes from a server answer and may carry a vendor's token in
    // its path or query. The logs show its origin only.
    bool securedAddress = false;
    QString context;

    // Worker bookkeeping: the offset the current download request asked for
    // with "Range" (0: none), and whether the current reply's status has been
    // judged for it.
    qint64 requestedOffset = 0;
    bool replyChecked = false;
    // The current reply reported an error that allows no retry.
    bool errorFinal = false;
    // GETFILE: why the staging file could not be made or written (a full
    // disk, say); empty when it could.
    QString fileError;
    // The largest answer body held in `response` (GETFILE: the body of a
    // non-2xx answer); a larger answer is aborted and the job fails.
    qint64 maximumAnswerBytes = 0;
    // The kind of server document the request asks for ("job list", ...;
    // "answer" for any other), which chose maximumAnswerBytes.
    const char* documentKind = "answer";
    // GETFILE: the largest body written into `file` (0: bounded by the disk
    // only), counted from the file's first byte, resumed parts included.
    qint64 maximumFileBytes = 0;
    // The answer was larger than maximumAnswerBytes (GETFILE: the file's
    // body larger than maximumFileBytes): the job failed.
    bool answerTooLarge = false;
    // The agent's stop ended the job before its answer (success is false):
    // an interruption, not a failure of what was asked for.
    bool cutByStop = false;
    // Read from the request's EndsWithStop attribute.
    bool endsWithStop = false;
};

// A fetch the agent's stop ended: the job was cut by the stop (whatever an
// earlier try of it answered), or it was refused or delivered once the stop
// had begun (`stopBegun`; job may be null then). Logs at info level
// "The agent stops: <what> is not fetched now" and answers true; the caller
// then ends quietly: the cut is an interruption, never counted, logged or
// reported as a failure of the server or of what was asked for.
bool fetchEndedByTheStop(const NetJob* job, bool stopBegun, const QString& what);

// A document the HTTP worker refused past the bound of its kind
// (answerTooLarge). Asking again brings the same document, so the refusal
// is taken as that document coming again: the caller goes on with what it
// holds, marks no failure and asks next at a push, an invalidation or a
// start, never at its own next tick. Logs at warning level "The <what>
// answer is larger than the <n> bytes it may take: <goingOn>" unless `said`
// is set, then sets it (the caller clears it once it takes a document
// again, so a run of refusals is told once), and answers true; false for
// any other end of the job.
bool answerPastItsBound(const NetJob* job, bool& said, const QString& what, const QString& goingOn);

// Name of a method / status as printed by the dump.
QString httpMethodName(int method);
QString netJobStatusName(int status);
