#include "logging/vr_log.h"

#include "qt-svclib/workers/net/net_job.h"

#include "agent-common/commonutils_text.h"
#include "base/clock.h"

#include <QNetworkReply>
#include <QTemporaryFile>
#include <QUrl>

namespace {

QByteArray untilZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

bool mentionsMaskedWord(const QByteArray& bytes)
{
    return bytes.toLower().contains("rozara");
}

std::string sanitized(const QByteArray& bytes)
{
    return CommonUtils::sanitizeLogPayload(untilZero(bytes).toStdString());
}

} // namespace

QString httpMethodName(int method)
{
    switch (method) {
    case UndefinedMethod: return QStringLiteral("UndefinedMethod");
    case GET: return QStringLiteral("GET");
    case DELETEMETHOD: return QStringLiteral("DELETEMETHOD");
    case POST: return QStringLiteral("POST");
    case GETFILE: return QStringLiteral("GETFILE");
    case POSTFILE: return QStringLiteral("POSTFILE");
    case PATCH: return QStringLiteral("PATCH");
    }
    return QString(QChar(method));
}

bool fetchEndedByTheStop(const NetJob* job, bool stopBegun, const QString& what)
{
    if (!(job && job->cutByStop) && !stopBegun)
        return false;
    VRLOG_INFO("The agent stops: {} is not fetched now", what.toStdString());
    return true;
}

bool answerPastItsBound(const NetJob* job, bool& said, const QString& what, const QString& goingOn)
{
    if (!job || !job->answerTooLarge)
        return false;
    if (!said)
        VRLOG_WARN("The {} answer is larger than the {} bytes it may take: {}", what.toStdString(),
                   job->maximumAnswerBytes, goingOn.toStdString());
    said = true;
    return true;
}

QString netJobStatusName(int status)
{
    switch (status) {
    case UndefinedStatus: return QStringLiteral("UndefinedStatus");
    case Finished: return QStringLiteral("Finished");
    case Active: return QStringLiteral("Active");
    case Delayed: return QStringLiteral("Delayed");
    }
    return QString(QChar(status));
}

NetJob::NetJob(int id_, HttpMethod method_, QObject* receiver_, const QByteArray& payload_, const QDateTime& expiry_,
               bool securedPayload_)
    : id(id_), method(method_), payload(payload_), receiver(receiver_), expiry(expiry_), securedPayload(securedPayload_)
{
    if (!expiry.isValid())
        expiry = QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs())
                     .addSecs(DefaultTimeToLiveSecs);
}

NetJob::~NetJob() = default;

QString NetJob::summary() const
{
    QNetworkReply* r = reply.get();
    const int error = r ? static_cast<int>(r->error()) : 0;
    const QString errorText =
        r ? (error == 0 ? QStringLiteral("None") : r->errorString()) : QStringLiteral("jReply is null");
    // Concatenated, not filled with arg(): a URL's percent escapes would be
    // taken for placeholders.
    QString line = QStringLiteral("==> Payload #") + QString::number(id) + QStringLiteral(" Info[") +
                   (success ? QStringLiteral("OK") : QString()) + QStringLiteral("] Method[") +
                   httpMethodName(method) + QStringLiteral("] Status[") + netJobStatusName(status) +
                   QStringLiteral("] Url[") + shownUrl() +
                   QStringLiteral("] Error[") + QString::number(error) + QStringLiteral(" - ") + errorText +
                   QStringLiteral("] Rsp-Size[") + QString::number(response.size()) + QStringLiteral("] Rsp-Type[") +
                   (r ? r->header(QNetworkRequest::ContentTypeHeader).toString() : QString()) +
                   QStringLiteral("] Rsp-Contains-Server-Success[") + (response.contains("SUCCESS") ? "1" : "0") +
                   QStringLiteral("]");
    if (line.contains(QStringLiteral("/ws/agent/version/")))
        line = QString::fromStdString(CommonUtils::obscureGuids(line.toStdString()));
    return line;
}

QString NetJob::shownUrl(const QUrl& url, bool securedAddress)
{
    if (!securedAddress)
        return url.toString();
    QString origin = url.scheme() + QStringLiteral("://") + url.host();
    if (url.port() >= 0)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin + QStringLiteral("/(secured)");
}

QString NetJob::shownUrl() const
{
    return reply ? shownUrl(reply->request().url(), securedAddress) : QStringLiteral("jReply is NULL");
}

void NetJob::dump()
{
    // The request line is always written (its payload masked by key); the
    // response only with verbose logging.
    const QString head = QStringLiteral(" %1 Data : ").arg(summary());
    if (payload.isEmpty() || securedPayload || mentionsMaskedWord(payload))
        VRLOG_INFO("{}{}secured", context, head);
    else if (static_cast<std::size_t>(payload.size()) > vrlog_detail::kMaxMessage)
        // As for the answer below: a help request's pictures, masked whole
        // to log their start, would be held several times over.
        VRLOG_INFO("{}{}{} bytes, longer than a log line", context, head, payload.size());
    else
        VRLOG_INFO("{}{}{}", context, head, sanitized(payload));

    const QString contentType =
        reply ? reply->header(QNetworkRequest::ContentTypeHeader).toString() : QString();
    if (!contentType.contains(QStringLiteral("json")) && !contentType.contains(QStringLiteral("text")))
        return;
    if (response.contains("password") || mentionsMaskedWord(response))
        return;
    if (!securedPayload && response.contains("scriptVariables") && response.contains("SECURE"))
        securedPayload = true;
    if (securedPayload)
        VRLOG_DEBUG("{} <== Rsp Payload #{} Data : secured", context, id);
    else if (static_cast<std::size_t>(response.size()) > vrlog_detail::kMaxMessage)
        // The line would be cut anyway; masking the whole answer to log its
        // start would hold it several times over (a long job list, say).
        VRLOG_DEBUG("{} <== Rsp Payload #{} Data : {} bytes, longer than a log line", context, id, response.size());
    else
        VRLOG_DEBUG("{} <== Rsp Payload #{} Data : {}", context, id, sanitized(response));
}
