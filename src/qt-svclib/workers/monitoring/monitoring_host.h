#pragma once
// What the Linux platform part needs of the monitoring worker that owns it.
// The worker implements it; tests and the corvanta-collect tool use their own.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

class IMonitoringHost {
public:
    virtual ~IMonitoringHost() = default;

    // The base worker's check: false once the worker is stopping. The passes
    // ask it between groups of collectors.
    virtual bool check() = 0;
    // Queues one activity for the cycle's activity submission.
    virtual void addQueuedActivity(const QString& activityType, const QString& activityStatus, const QString& message,
                                   const QString& severity, const QJsonObject& data) = 0;
    // Copy of the latest full static document.
    virtual QJsonDocument lastDocument() const = 0;
    // Copy of the last performance document the server accepted.
    virtual QJsonDocument lastAcceptedPerformanceDocument() const = 0;
    // Replaces the cached rows of the last running-process collection.
    virtual void setRunningProcesses(const QJsonArray& rows) = 0;
};
