#pragma once
// Activities other workers hand the monitoring worker ("WORKER_MON") for its
// next activity submission. Any thread: the activity is queued into the
// monitoring worker's own thread.

#include <QJsonObject>
#include <QString>

class IActivityQueue {
public:
    virtual ~IActivityQueue() = default;
    virtual void queueActivity(const QString& activityType, const QString& activityStatus, const QString& message,
                               const QString& severity, const QJsonObject& localizationData) = 0;
};
