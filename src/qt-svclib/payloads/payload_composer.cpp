#include "logging/vr_log.h"

#include "qt-svclib/payloads/payload_composer.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/scaled_numbers.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "qt-svclib/network/net_settings.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

std::vector<QByteArray> numbered(const char* head, int from, int to)
{
    std::vector<QByteArray> out;
    for (int i = from; i <= to; ++i)
        out.push_back(QByteArray(head) + QByteArray::number(i));
    return out;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

PayloadComposer& PayloadComposer::instance()
{
    static PayloadComposer composer;
    return composer;
}

QString PayloadComposer::timeStamp()
{
    return QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs(), Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QByteArray PayloadComposer::stripKeyPrefixes(const QByteArray& json, const std::vector<QByteArray>& prefixes,
                                             bool nodeIdMarks)
{
    QByteArray out;
    out.reserve(json.size());
    const int n = json.size();
    int i = 0;
    while (i < n) {
        const char c = json[i];
        if (c != '"') {
            out.append(c);
            ++i;
            continue;
        }
        // A string token: find its closing quote, skipping escapes.
        int j = i + 1;
        while (j < n && json[j] != '"')
            j += json[j] == '\\' ? 2 : 1;
        QByteArray token = json.mid(i + 1, j - i - 1);
        const bool isKey = j + 1 < n && json[j + 1] == ':';
        if (isKey) {
            if (nodeIdMarks && token.size() > 6 && token.startsWith("___") && token.endsWith("___")) {
                token = token.mid(3, token.size() - 6);
            } else {
                int longest = 0;
                for (const auto& prefix : prefixes) {
                    if (prefix.size() > longest && token.startsWith(prefix))
                        longest = prefix.size();
                }
                token.remove(0, longest);
            }
        }
        out.append('"').append(token).append('"');
        i = j + 1;
    }
    return out;
}

QByteArray PayloadComposer::composeActivityPayload(const QString& activityType, const QString& message,
                                                   const QString& severity, const QString& activityStatus,
                                                   bool internal, const QJsonObject& data) const
{
    QJsonObject activity;
    activity.insert(QStringLiteral("__1activityTime"), timeStamp());
    activity.insert(QStringLiteral("__2activityType"), activityType);
    activity.insert(QStringLiteral("__3message"), message);
    activity.insert(QStringLiteral("__4severity"), severity);
    activity.insert(QStringLiteral("__5activityStatus"), activityStatus);
    activity.insert(QStringLiteral("__6internal"), internal ? QStringLiteral("true") : QStringLiteral("false"));
    activity.insert(QStringLiteral("__7data"), data);

    QJsonObject node;
    node.insert(QStringLiteral("___nodeId___"), Corvanta::Common::Net::nodeId());
    node.insert(QStringLiteral("activities"), QJsonArray{activity});
    QJsonObject root;
    root.insert(QStringLiteral("nodes"), QJsonArray{node});

    return stripKeyPrefixes(compact(root), numbered("__", 1, 7), true);
}

QJsonObject PayloadComposer::createJobResponse(const QJsonObject& job) const
{
    VRLOG_INFO("Creating job response");
    QJsonObject entry;
    for (const char* key : {"jobUid", "jobType", "jobStatus", "jobResult", "message", "data"}) {
        const QString name = QString::fromLatin1(key);
        if (job.contains(name))
            entry.insert(name, job.value(name));
    }
    for (const char* key : {"resultContent", "content"}) {
        const QString name = QString::fromLatin1(key);
        if (job.contains(name))
            entry.insert(name, job.value(name).isObject() ? job.value(name).toObject() : QJsonObject());
    }
    for (const char* key : {"activityType", "activityStatus"}) {
        const QString name = QString::fromLatin1(key);
        if (job.contains(name))
            entry.insert(name, job.value(name));
    }

    const QJsonValue id = job.value(QStringLiteral("nodeId"));
    QString nodeId;
    if (id.isString())
        nodeId = id.toString();
    else if (id.isDouble())
        nodeId = QString::number(Corvanta::Common::wholeNumber(id.toDouble()).value_or(0));
    else
        nodeId = QStringLiteral("0");

    QJsonObject node;
    node.insert(QStringLiteral("__1nodeId"), nodeId);
    node.insert(QStringLiteral("__2jobs"), QJsonArray{entry});
    QJsonObject root;
    root.insert(QStringLiteral("nodes"), QJsonArray{node});
    return root;
}

QByteArray PayloadComposer::composeJobResult(const QString& jobStatus, const QString& jobResult,
                                             const QString& message, const QJsonObject& job) const
{
    VRLOG_INFO("{}", QStringLiteral("Compose job result. Status: %1, Result: %2, Message: %3")
                         .arg(jobStatus, jobResult, message));
    QJsonObject copy = job;
    copy.insert(QStringLiteral("jobStatus"), jobStatus);
    if (!jobResult.isEmpty())
        copy.insert(QStringLiteral("jobResult"), jobResult);
    CommonUtils::jobStatusLine(copy.value(QStringLiteral("jobUid")).toString().toStdString(),
                               copy.value(QStringLiteral("sourceName")).toString().toStdString(),
                               copy.value(QStringLiteral("jobStatus")).toString().toStdString(),
                               copy.value(QStringLiteral("jobResult")).toString().toStdString(),
                               makeTracer(__FILE__, __LINE__, std::string()));
    if (!message.isEmpty())
        copy.insert(QStringLiteral("message"), message);
    return stripKeyPrefixes(compact(createJobResponse(copy)), {QByteArray("__1"), QByteArray("__2")});
}

QByteArray PayloadComposer::composeNodeProductPayload(const QString& productCode, const QString& licenseKey,
                                                      const QString& installationStatus,
                                                      const QString& activationStatus,
                                                      const QJsonObject& content) const
{
    QJsonObject object;
    object.insert(QStringLiteral("_1nodeId"), Corvanta::Common::Net::nodeId());
    object.insert(QStringLiteral("_2productCode"), productCode);
    object.insert(QStringLiteral("_3licenseKey"), licenseKey);
    object.insert(QStringLiteral("_4installationStatus"), installationStatus);
    object.insert(QStringLiteral("_5activationStatus"), activationStatus);
    object.insert(QStringLiteral("_6enabled"), installationStatus == QLatin1String("INSTALLED"));
    object.insert(QStringLiteral("_7expired"), false);
    object.insert(QStringLiteral("_8content"), content);
    return stripKeyPrefixes(compact(object), numbered("_", 1, 8));
}

QByteArray PayloadComposer::composeDataPayload(const QJsonObject& dataSet) const
{
    QJsonObject node;
    node.insert(QStringLiteral("_1nodeId"), Corvanta::Common::Net::nodeId());
    node.insert(QStringLiteral("_2submitTime"), timeStamp());
    node.insert(QStringLiteral("_3datasets"), QJsonArray{dataSet});
    QJsonObject root;
    root.insert(QStringLiteral("nodes"), QJsonArray{node});
    std::vector<QByteArray> prefixes = numbered("_", 1, 12);
    for (const auto& z : numbered("_z", 0, 2))
        prefixes.push_back(z);
    return stripKeyPrefixes(compact(root), prefixes);
}
