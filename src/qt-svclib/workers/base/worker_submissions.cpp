// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/base/base_worker.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/translations/localized_message.h"
#include "base/clock.h"
#include "agent-common/worker_keys.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "qt-svclib/payloads/payload_composer.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/network/net_settings.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

void tenRetries(QNetworkRequest& request)
{
    request.setAttribute(NetRequestAttribute::Retries, 10);
}

// Key prefixes that put the members of a job record (and of its batch) in
// the order the server reads them; they sort before "data".
std::vector<QByteArray> jobRecordPrefixes()
{
    std::vector<QByteArray> out;
    for (int i = 1; i <= 9; ++i)
        out.push_back("_" + QByteArray::number(i));
    for (int i = 1; i <= 9; ++i)
        out.push_back("_z" + QByteArray::number(i));
    return out;
}

void submit(BaseWorker* worker, const BaseWorker::ManagerPtr& manager, QByteArray body, const QString& path)
{
    const auto net = manager ? manager->get<NetWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
    if (!net) {
        VRLOG_WARN("No HTTP worker to send {} to {}", worker->logIdentity(), path);
        return;
    }
    net->Iservice(makeTracer(__FILE__, __LINE__, "Iservice"), POST, worker, std::move(body), path, NetJobCallback(),
                  tenRetries, -1, {});
}

} // namespace

void BaseWorker::sendActivityStatus(const QString& activityStatus, const QString& message,
                                    const LocalizedMessage& localized, const QString& activityType)
{
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    QByteArray body = PayloadComposer::instance().composeActivityPayload(
        activityType, message, QStringLiteral("INFORMATION"), activityStatus, false, data);
    if (AgentLogger::isVerbose())
        qInfo().noquote() << "Trying to send activity: " + activityStatus + " with message " + message;
    submit(this, manager, std::move(body), QStringLiteral("/ws/agent/submit/activity"));
}

void BaseWorker::sendUnifiedJobCompleted(const QJsonObject& job, const QString& jobType,
                                         const QString& activityStatus, const QString& jobResult,
                                         const QString& jobStatus, const QString& message, const QJsonObject& data)
{
    qInfo() << "Sending Unified Job Completed!" << jobType << activityStatus << jobResult << jobStatus;

    QJsonObject record;
    const auto copy = [&](const char* prefixed, const char* key) {
        const QString name = QString::fromLatin1(key);
        if (job.contains(name))
            record.insert(QString::fromLatin1(prefixed), job.value(name));
    };
    copy("_1jobUid", "jobUid");
    record.insert(QStringLiteral("_2jobType"), jobType);
    copy("_3createTime", "createTime");
    copy("_4sourceName", "sourceName");
    const QString sourceUid = job.value(QStringLiteral("sourceUid")).toVariant().toString();
    if (!sourceUid.isEmpty())
        record.insert(QStringLiteral("_5sourceUid"), sourceUid);
    record.insert(QStringLiteral("_6sourceIdentifier"), QString());
    record.insert(QStringLiteral("_7updateTime"),
                  static_cast<double>(Corvanta::Common::Clock::instance().nowMs()));
    record.insert(QStringLiteral("_8jobResult"), jobResult);
    record.insert(QStringLiteral("_9jobStatus"), jobStatus);
    record.insert(QStringLiteral("_z1message"), message);
    record.insert(QStringLiteral("_z2internal"), QStringLiteral("false"));
    record.insert(QStringLiteral("_z3errorMessage"), QString());
    record.insert(QStringLiteral("_z4activityStatus"), activityStatus);
    record.insert(QStringLiteral("data"), data);

    sendUnifiedJobsResult(QJsonArray{record});
}

void BaseWorker::sendUnifiedJobsResult(const QJsonArray& jobs)
{
    QJsonObject node;
    node.insert(QStringLiteral("_1nodeId"), Corvanta::Common::Net::nodeId());
    node.insert(QStringLiteral("_2jobs"), jobs);
    QJsonObject root;
    root.insert(QStringLiteral("nodes"), QJsonArray{node});
    QByteArray body = PayloadComposer::stripKeyPrefixes(QJsonDocument(root).toJson(QJsonDocument::Compact),
                                                        jobRecordPrefixes());
    qInfo().noquote() << "UNIFIED_JOB_RESULT JSON: " +
                             QString::fromStdString(CommonUtils::sanitizeLogPayload(body.toStdString()));
    submit(this, manager, std::move(body), QStringLiteral("/ws/agent/submit/job"));
}
