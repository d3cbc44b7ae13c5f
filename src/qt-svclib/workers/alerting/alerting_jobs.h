#pragma once
// Small pieces of the condition jobs that other workers use too: the job
// status line of a job given as JSON, and the condition message name the
// server's copy of a triggered job carries in its message.

#include <QJsonObject>
#include <QString>

namespace Corvanta::Common::Monitoring {
class Tracer;
}

// The job status line ("jobUid", "sourceName", "jobStatus", "jobResult") under
// a child of the caller's tracer.
void logJobStatusFromJson(const QJsonObject& job, const Corvanta::Common::Monitoring::Tracer& tracer);

namespace Corvanta::Alerting {

// The text before " (...) is <relation>" of a condition job's message (the
// name of the trigger that raised it); the whole message when there is no
// such part.
QString conditionMessageName(const QString& message);

// Condition types whose server jobs the force-drop step always resets.
bool isAlwaysDroppedServerJobType(const QString& sourceUid);

} // namespace Corvanta::Alerting
