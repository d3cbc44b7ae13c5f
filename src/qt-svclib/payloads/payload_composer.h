#pragma once
// Bodies of the agent's submissions as compact JSON with their members in a
// fixed order. The order comes from the JSON writer's sorted keys: every
// member gets a prefix that sorts into the wanted place ("__1".."__7",
// "_1".."_12", "_z0".."_z9", "___nodeId___") and the prefixes are removed from
// the key names of the finished text; values are never touched.
//
// Time stamps are the current UTC time as "yyyy-MM-ddThh:mm:ssZ"; the node id
// of the activity, product and data bodies is the agent's "NodeId".

#include <QByteArray>
#include <QString>

#include <vector>

class QJsonObject;

class PayloadComposer {
public:
    // The process-wide instance, created on first use.
    static PayloadComposer& instance();
    virtual ~PayloadComposer() = default;

    // {"nodes":[{"nodeId":…,"activities":[{"activityTime","activityType",
    // "message","severity","activityStatus","internal":"true"|"false","data"}]}]}
    QByteArray composeActivityPayload(const QString& activityType, const QString& message, const QString& severity,
                                      const QString& activityStatus, bool internal, const QJsonObject& data) const;
    // {"nodes":[{"__1nodeId": <job's nodeId as text, "0" without>, "__2jobs":[entry]}]}
    // with prefixes still in place.
    QJsonObject createJobResponse(const QJsonObject& job) const;
    QByteArray composeJobResult(const QString& jobStatus, const QString& jobResult, const QString& message,
                                const QJsonObject& job) const;
    QByteArray composeNodeProductPayload(const QString& productCode, const QString& licenseKey,
                                         const QString& installationStatus, const QString& activationStatus,
                                         const QJsonObject& content) const;
    QByteArray composeDataPayload(const QJsonObject& dataSet) const;

    // Current UTC time in the bodies' form.
    static QString timeStamp();
    // Removes from every key name of the compact JSON text the longest of the
    // prefixes it starts with; with nodeIdMarks, "___nodeId___" becomes
    // "nodeId". Text inside values stays as it is.
    static QByteArray stripKeyPrefixes(const QByteArray& json, const std::vector<QByteArray>& prefixes,
                                       bool nodeIdMarks = false);

protected:
    PayloadComposer() = default;
};
