#pragma once
// The in-memory record of one server job as the scripting and alerting
// workers queue it: the job's JSON plus the two name tables of its status and
// result vocabulary. Queued jobs are found by their "jobUid"; statuses and
// results travel as texts in the JSON object.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Corvanta::Common::Monitoring {
class Tracer;
}

class JsonWrapper {
public:
    JsonWrapper() = default;
    explicit JsonWrapper(QJsonObject object) : object_(std::move(object)) {}
    JsonWrapper(const JsonWrapper&) = default;
    JsonWrapper& operator=(const JsonWrapper&) = default;
    virtual ~JsonWrapper();

    virtual QJsonObject& json();
    const QJsonObject& json() const { return object_; }

protected:
    QJsonObject object_;
};

class JobQt : public JsonWrapper {
public:
    using Table = std::unordered_map<std::string, std::int64_t>;
    using Tracer = Corvanta::Common::Monitoring::Tracer;

    JobQt() = default;
    // Reads the job's "content" as an action set of its "jobType" and throws
    // the reader's error (std::exception) when it cannot. A job that arrives
    // with a "sourceConfigUid" keeps it (the server matches reports by it);
    // one without gets a fresh random UUID.
    explicit JobQt(QJsonObject job);
    JobQt(const JobQt&) = default;
    JobQt& operator=(const JobQt&) = default;
    ~JobQt() override;

    QString uid() const;
    QString status() const;

    // "jobStatus" STARTED and no result.
    JobQt& setStarted(const Tracer& tracer);
    // "jobStatus" COMPLETED, "jobResult" SUCCESS.
    JobQt& setCompleted(const Tracer& tracer);
    // "jobStatus" CANCELLED, "jobResult" FAILURE.
    JobQt& setCancelled(const Tracer& tracer);
    // Each of these three changes the result and writes the job-status line.
    JobQt& clearResult(const Tracer& tracer);
    JobQt& setSucceeded(const Tracer& tracer);
    JobQt& setFailed(const Tracer& tracer);
    // The job-status line with the job's "sourceName" as its name.
    JobQt& logStatus(const Tracer& tracer);

    // Status name -> number, result name -> number (the record's own numbers).
    Table statusCodes;
    Table resultCodes;
    // Set once this run's own end (the whole job's, not an action's) has been
    // reported: a run dropped without it still owes its end to whoever waits.
    bool endReported = false;

private:
    void writeStatusLine(const Tracer& tracer, const QString& name) const;
};
