#pragma once
// The in-memory record of one server job as the scripting and alerting
// workers queue it: the job's JSON plus two per-job tables of numbers that the
// owning worker keeps. Queued jobs are found by their "jobUid".

#include <QJsonObject>

#include <cstdint>
#include <string>
#include <unordered_map>

class JsonWrapper {
public:
    JsonWrapper() = default;
    explicit JsonWrapper(QJsonObject object) : object_(std::move(object)) {}
    JsonWrapper(const JsonWrapper&) = default;
    JsonWrapper& operator=(const JsonWrapper&) = default;
    virtual ~JsonWrapper();

    virtual QJsonObject& json();

protected:
    QJsonObject object_;
};

class JobQt : public JsonWrapper {
public:
    using Table = std::unordered_map<std::string, std::int64_t>;

    JobQt() = default;
    explicit JobQt(QJsonObject job) : JsonWrapper(std::move(job)) {}
    JobQt(const JobQt&) = default;
    JobQt& operator=(const JobQt&) = default;
    ~JobQt() override;

    Table first;
    Table second;
};
