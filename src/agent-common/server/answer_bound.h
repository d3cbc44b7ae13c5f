#pragma once
// The one bound on what the agent reads of an HTTP answer.
//
// Every reader of an answer body (the HTTP worker, the uploads, the login,
// the installation-token lookup, the updater's downloads) counts the body
// against a bound as it arrives: an answer whose Content-Length announces
// more is refused before any of it is read, one without a length is counted
// and refused at the first byte past the bound. A refused answer is never
// handed on in part, and the exchange it answered has failed.

#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

class QByteArray;
class QNetworkReply;

namespace Corvanta::Common {

// The largest answer held in memory: what the JSON reader takes anyway.
constexpr std::int64_t kMaximumAnswerBytes = 64LL * 1024 * 1024;
// A binary package taken in memory or to disk (an installer, the agent's and
// the updater's own packages).
constexpr std::int64_t kMaximumPackageBytes = 512LL * 1024 * 1024;
// Documents whose real size is known far below the general bound: the
// boot data (about 150 kB for a real machine) and the release manifest of
// the updater (a few kB). Each bound leaves wide headroom over a real one;
// what the agent builds from such a document costs a multiple of its size.
constexpr std::int64_t kMaximumBootDataBytes = 8LL * 1024 * 1024;
constexpr std::int64_t kMaximumManifestBytes = 1LL * 1024 * 1024;
// The login or registration answer and the installation-token lookup's
// (session data and a few names: some kB).
constexpr std::int64_t kMaximumLoginAnswerBytes = 1LL * 1024 * 1024;
// An answer nobody reads beyond its status (an upload's): drained within
// this bound so that the connection ends cleanly.
constexpr std::int64_t kMaximumIgnoredAnswerBytes = 1LL * 1024 * 1024;

// The server's documents, each bounded by what a real one needs with a wide
// margin, below the general bound: what the agent builds from a document
// costs a small multiple of its size, so each bound also bounds the memory
// and the copies a document can make the agent hold.
//  - maintenance configuration ("/ws/agent/config/maintenancemode"): a few
//    windows, some kB;
//  - condition jobs ("/ws/agent/job/condition"): the server's alerts, below
//    1 kB each, the alert memory holds 10,000 of them;
//  - job lists ("/ws/agent/job/..."): the pending jobs of one kind with their
//    actions, tens of kB for a busy machine;
//  - the monitoring policy ("/ws/agent/config/conditions"): the conditions
//    of the machine, below 1 kB each, some hundred of them;
//  - every other configuration ("/ws/agent/config/..."): one product's or
//    worker's settings, schedules with their scripts, some kB to a few
//    hundred kB.
constexpr std::int64_t kMaximumMaintenanceConfigurationBytes = 1LL * 1024 * 1024;
constexpr std::int64_t kMaximumConditionJobsBytes = 32LL * 1024 * 1024;
constexpr std::int64_t kMaximumJobListBytes = 16LL * 1024 * 1024;
constexpr std::int64_t kMaximumPolicyBytes = 4LL * 1024 * 1024;
constexpr std::int64_t kMaximumConfigurationBytes = 16LL * 1024 * 1024;

// One kind of server document and its bound.
struct DocumentKind {
    const char* name; // "job list", ... ("answer" for any other)
    std::int64_t maximumBytes;
};
// The kind of the document a request for `url` (a server path such as
// "/ws/agent/job/actionset/1700000000" or an absolute address) answers; an
// address that names no bounded kind gets the general bound.
DocumentKind documentKind(const std::string& url);

// Counts one answer body against its bound.
//
// The body is what the file or the buffer will hold once the answer is
// taken: `held` is the part an earlier transfer already wrote when this one
// continues it (a resumed download; 0 otherwise). An announced length is the
// rest of the body, so it is judged together with what is held, and each
// arriving byte is counted on top of what is held: both readings give the
// same verdict for the same body, whether it is announced or not, and
// whatever this transfer has received so far.
class AnswerBound {
public:
    explicit AnswerBound(std::int64_t limit, std::int64_t held = 0)
        : limit_(limit), held_(held > 0 ? held : 0), received_(held_)
    {
    }

    // The announced length of the rest of the body (-1 when none): false,
    // and refused, when it and what is held are over the bound.
    bool announce(std::int64_t length);
    // `arriving` more bytes: false, and refused, once the body is over the
    // bound. A refused answer takes nothing more.
    bool take(std::int64_t arriving);

    bool refused() const { return refused_; }
    std::int64_t limit() const { return limit_; }
    // What is held and counted so far (held part included).
    std::int64_t received() const { return received_; }
    // Why it was refused: "<n> bytes announced" (with ", <h> held before"
    // when a held part counted), or "over <n> bytes received"; empty while
    // it is not.
    const std::string& reason() const { return reason_; }

private:
    std::int64_t limit_;
    std::int64_t held_;
    std::int64_t received_;
    bool refused_ = false;
    std::string reason_;
};

// What a libcurl transfer keeps of its answer: the body as text, or written
// to `file` when one is given, within `bound`.
struct CurlAnswer {
    explicit CurlAnswer(std::int64_t limit, std::FILE* file = nullptr) : file(file), bound(limit) {}
    std::string text;
    std::FILE* file;
    AnswerBound bound;
};
// Makes the transfer keep its answer in `answer` (which must outlive it): an
// announced length over the bound ends the transfer before the body
// (CURLE_FILESIZE_EXCEEDED), a body that grows past it at the first byte
// over (CURLE_WRITE_ERROR), and then `text` is empty.
void boundCurlAnswer(CURL* curl, CurlAnswer& answer);
// The write callback boundCurlAnswer installs.
std::size_t takeCurlAnswer(char* data, std::size_t size, std::size_t count, void* curlAnswer);

// Reads the body of a reply as it arrives, within the bound: appended to
// `body`, or dropped when `body` is null. The reply's own buffer is kept
// small, so the connection waits instead of the answer piling up unread;
// an answer announced or grown past the bound is aborted (the reply ends
// with OperationCanceledError) and `body` emptied. The returned bound tells,
// after the reply finished, whether the answer was refused. `body` must
// outlive the reply.
class BoundedReply {
public:
    BoundedReply(QNetworkReply* reply, std::int64_t limit, QByteArray* body);
    BoundedReply(const BoundedReply&) = delete;
    BoundedReply& operator=(const BoundedReply&) = delete;
    // Takes what is still unread (call once the reply finished).
    void finish();
    const AnswerBound& bound() const { return bound_; }

private:
    void read();

    QNetworkReply* reply_;
    QByteArray* body_;
    AnswerBound bound_;
};

} // namespace Corvanta::Common
