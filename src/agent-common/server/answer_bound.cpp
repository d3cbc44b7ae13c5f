#include "agent-common/server/answer_bound.h"

#include "agent-common/json_document.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QVariant>

#include <fmt/format.h>

namespace Corvanta::Common {

// An answer the reader would refuse anyway is not worth holding.
static_assert(kMaximumAnswerBytes == static_cast<std::int64_t>(kMaximumJsonBytes));

namespace {

// What a reply may hold unread before the connection waits for the reader.
constexpr qint64 kReplyBufferBytes = 256 * 1024;

} // namespace

DocumentKind documentKind(const std::string& url)
{
    // The path of an absolute address: after "scheme://host".
    std::string path = url;
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const auto under = [&path](const char* prefix) {
        const std::size_t n = std::char_traits<char>::length(prefix);
        return path.compare(0, n, prefix) == 0 && (path.size() == n || path[n] == '/');
    };
    static const struct {
        const char* prefix;
        DocumentKind kind;
    } kinds[] = {
        {"/ws/agent/config/maintenancemode", {"maintenance configuration", kMaximumMaintenanceConfigurationBytes}},
        {"/ws/agent/job/condition", {"condition job list", kMaximumConditionJobsBytes}},
        {"/ws/agent/job", {"job list", kMaximumJobListBytes}},
        {"/ws/agent/config/conditions", {"policy", kMaximumPolicyBytes}},
        {"/ws/agent/config", {"configuration", kMaximumConfigurationBytes}},
    };
    for (const auto& k : kinds)
        if (under(k.prefix))
            return k.kind;
    return {"answer", kMaximumAnswerBytes};
}

bool AnswerBound::announce(std::int64_t length)
{
    if (refused_)
        return false;
    if (length > limit_ - held_) {
        refused_ = true;
        reason_ = held_ > 0 ? fmt::format("{} bytes announced, {} held before", length, held_)
                            : fmt::format("{} bytes announced", length);
    }
    return !refused_;
}

bool AnswerBound::take(std::int64_t arriving)
{
    if (refused_)
        return false;
    if (arriving > limit_ - received_) {
        refused_ = true;
        reason_ = fmt::format("over {} bytes received", received_ + arriving);
        return false;
    }
    received_ += arriving;
    return true;
}

std::size_t takeCurlAnswer(char* data, std::size_t size, std::size_t count, void* curlAnswer)
{
    auto* answer = static_cast<CurlAnswer*>(curlAnswer);
    const std::size_t bytes = size * count;
    if (!answer->bound.take(static_cast<std::int64_t>(bytes))) {
        // Never a part of the answer: the caller gets the failure alone.
        std::string().swap(answer->text);
        return 0;
    }
    if (answer->file)
        return std::fwrite(data, 1, bytes, answer->file);
    answer->text.append(data, bytes);
    return bytes;
}

void boundCurlAnswer(CURL* curl, CurlAnswer& answer)
{
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &takeCurlAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answer.bound.limit()));
}

BoundedReply::BoundedReply(QNetworkReply* reply, std::int64_t limit, QByteArray* body)
    : reply_(reply), body_(body), bound_(limit)
{
    reply_->setReadBufferSize(kReplyBufferBytes);
    // Both run in the reply's thread, and end with it.
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, [this] {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && !bound_.announce(length.toLongLong()))
            read();
    });
    QObject::connect(reply_, &QNetworkReply::readyRead, reply_, [this] { read(); });
}

void BoundedReply::finish()
{
    read();
}

void BoundedReply::read()
{
    if (!bound_.refused()) {
        const QByteArray data = reply_->readAll();
        if (bound_.take(data.size())) {
            if (body_)
                body_->append(data);
            return;
        }
    }
    if (body_) {
        body_->clear();
        body_->squeeze();
    }
    if (reply_->isRunning())
        reply_->abort();
}

} // namespace Corvanta::Common
