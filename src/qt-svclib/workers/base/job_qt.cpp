#include "qt-svclib/workers/base/job_qt.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/json_document.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/tracer.h"

#include <QJsonDocument>

#include <nlohmann/json.hpp>

namespace {

const QString kJobUid = QStringLiteral("jobUid");
const QString kJobStatus = QStringLiteral("jobStatus");
const QString kJobResult = QStringLiteral("jobResult");
const QString kSourceConfigUid = QStringLiteral("sourceConfigUid");

} // namespace

JsonWrapper::~JsonWrapper() = default;

QJsonObject& JsonWrapper::json()
{
    return object_;
}

JobQt::JobQt(QJsonObject job) : JsonWrapper(std::move(job))
{
    statusCodes = {{"COMPLETED", 0}, {"START_REQUESTED", 1}, {"STARTED", 2}, {"IN_PROCESS", 3},
                   {"CANCELLED", 4}, {"CANCEL_REQUESTED", 5}, {"TRIGGERED", 6}, {"RESET", 7}};
    resultCodes = {{"SUCCESS", 0}, {"FAILURE", 1}};
    // Throws when the content is no action set; the caller decides what
    // becomes of such a job.
    const auto schedule = Corvanta::AgentLib::Scripting::ActionSetSchedule::fromJob(
        Corvanta::Common::parseJson(QJsonDocument(object_).toJson(QJsonDocument::Compact).toStdString()));
    if (object_.value(kSourceConfigUid).toString().isEmpty())
        object_.insert(kSourceConfigUid, QString::fromStdString(schedule.uid));
}

JobQt::~JobQt() = default;

QString JobQt::uid() const
{
    return object_.value(kJobUid).toString();
}

QString JobQt::status() const
{
    return object_.value(kJobStatus).toString();
}

JobQt& JobQt::setStarted(const Tracer& tracer)
{
    object_.insert(kJobStatus, QStringLiteral("STARTED"));
    return clearResult(tracer);
}

JobQt& JobQt::setCompleted(const Tracer& tracer)
{
    object_.insert(kJobStatus, QStringLiteral("COMPLETED"));
    return setSucceeded(tracer);
}

JobQt& JobQt::setCancelled(const Tracer& tracer)
{
    object_.insert(kJobStatus, QStringLiteral("CANCELLED"));
    return setFailed(tracer);
}

JobQt& JobQt::clearResult(const Tracer& tracer)
{
    object_.remove(kJobResult);
    writeStatusLine(tracer, object_.value(kSourceConfigUid).toString());
    return *this;
}

JobQt& JobQt::setSucceeded(const Tracer& tracer)
{
    object_.insert(kJobResult, QStringLiteral("SUCCESS"));
    writeStatusLine(tracer, object_.value(kSourceConfigUid).toString());
    return *this;
}

JobQt& JobQt::setFailed(const Tracer& tracer)
{
    object_.insert(kJobResult, QStringLiteral("FAILURE"));
    writeStatusLine(tracer, object_.value(kSourceConfigUid).toString());
    return *this;
}

JobQt& JobQt::logStatus(const Tracer& tracer)
{
    writeStatusLine(tracer, object_.value(QStringLiteral("sourceName")).toString());
    return *this;
}

void JobQt::writeStatusLine(const Tracer& tracer, const QString& name) const
{
    const std::string uidText = uid().toStdString();
    const auto lineTracer = makeTracer(tracer.file(), tracer.line(), "AGTJOB:" + uidText + ":" + tracer.tag());
    CommonUtils::jobStatusLine(uidText, name.toStdString(), status().toStdString(),
                                         object_.value(kJobResult).toString().toStdString(), lineTracer);
}
