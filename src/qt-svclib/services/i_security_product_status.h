#pragma once
// The status data sets a security-product worker ("WORKER_WBR",
// "WORKER_SENTINELONE", "WORKER_CROWDSTRIKE") adds to the monitoring
// worker's snapshot. Both run in the product worker's own thread: the
// monitoring worker queues the call there and waits with a deadline.

#include <QDateTime>
#include <QJsonDocument>

class ISecurityProductStatus {
public:
    virtual ~ISecurityProductStatus() = default;
    // Adds the product's "antivirusStatus" data set.
    virtual void collectStatusData(QJsonDocument& document, QDateTime time) = 0;
    // Adds the product's "antivirusThreat" data set (only Webroot has one).
    virtual void collectActiveThreatData(QJsonDocument& document, QDateTime time) = 0;
};
