#pragma once
// Turns one changed row (or one changed single-record datapoint) of a cycle's
// diff into an activity record. Each generator acts only on its own data set:
// when its trigger holds it fills "activityStatus", "message" and "data" of
// the prefilled activity and appends a copy to the node's activity list.
// Stateless; every member is static.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

struct LocalizedMessage;

class MonitoringWorkerActivities {
public:
    // Ports whose opening and closing raise activities.
    static const int watchedPorts[17];

    // {"message": {"code": key, "params": {...}}}
    static QJsonObject localizedMessageToJson(const LocalizedMessage& message);
    // True when some activity of the list has exactly the activity's "message".
    static bool containsActivityMessage(const QJsonObject& activity, const QJsonArray& activities);

    // Change-mark generators: they read the row's "_action_" (the port one
    // compares the port's status instead).
    static void generateAntivirusThreatActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                                QJsonObject& activity, QJsonArray& activities);
    // A watched port whose status went from not listening to "Open" in the
    // accepted (submitted) snapshot against the latest (last) one, or back.
    static void generatePortStatusActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                           const QJsonDocument& submitted, const QJsonDocument& last,
                                           QJsonObject& activity, QJsonArray& activities);
    static void generateNetworkInterfaceActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                                 const QJsonObject& datapoint, QJsonObject& activity,
                                                 QJsonArray& activities);
    static void generateDiskDriveActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                          const QJsonObject& datapoint, QJsonObject& activity, QJsonArray& activities);
    static void generateDiskPartitionActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                              const QJsonObject& datapoint, QJsonObject& activity,
                                              QJsonArray& activities);
    static void generateLoggedOnUserActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                             const QJsonObject& datapoint, QJsonObject& activity,
                                             QJsonArray& activities);

    // Snapshot generators: they compare with the snapshot the server accepted
    // (submitted) and, for volumes and memory, the latest one (last).
    static void generateOSActivity(bool force, const QString& dataspecName, const QJsonObject& data,
                                   const QJsonDocument& submitted, QJsonObject& activity, QJsonArray& activities);
    static void generateFileVaultActivity(bool force, const QString& dataspecName, const QJsonObject& data,
                                          const QJsonDocument& submitted, QJsonObject& activity,
                                          QJsonArray& activities);
    static void generateDiskVolumeActivity(bool suppress, bool itemActionFieldExists, const QString& dataspecName,
                                           const QJsonObject& row, const QJsonObject& datapoint,
                                           const QJsonDocument& submitted, const QJsonDocument& last,
                                           QJsonObject& activity, QJsonArray& activities);
    static void generateMemoryActivity(bool suppress, const QString& dataspecName, const QJsonObject& row,
                                       const QJsonObject& datapoint, const QJsonDocument& submitted,
                                       const QJsonDocument& last, QJsonObject& activity, QJsonArray& activities);

    // A time value (ISO text or milliseconds) as ISO text; empty when unreadable.
    static QString timeText(const QJsonValue& value);
};
