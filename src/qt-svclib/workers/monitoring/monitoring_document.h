#pragma once
// Monitoring documents: {"nodes": [{"nodeId", "submitTime", "datasets": [
//   {"dataspecName": name, "datapoints": [{"monTime", "action", "data", ...}]}]}]}
// Collectors write a document only through addDataspecData and read one only
// through findDataset. The monitoring worker class derives from this one, so
// the helpers are also reached as MonitoringWorker::addDataspecData.

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

class MonitoringDocumentHelpers {
public:
    // Adds one datapoint {"monTime", "action": "insert", "data", extra...} to
    // the data set of that name in the first node (created when missing). An
    // existing data set loses every datapoint whose data is an empty array or
    // has the same sorted key set as the new data (keys of the object, or of
    // the first row of an array), and moves to the end of "datasets".
    static void addDataspecData(QJsonDocument& document, const QString& dataspecName, const QDateTime& monTime,
                                const QJsonValue& data, const QMap<QString, QJsonValue>& extraFields = {});
    // Copy of the first data set of the first node with that exact name; an
    // empty object when there is none.
    static QJsonObject findDataset(const QJsonDocument& document, const QString& dataspecName);
    // Removes the first node's data set at index (when index >= 0) and
    // appends dataset.
    static void storeDataset(const QJsonObject& dataset, int index, QJsonDocument& document);

    // A document with one node and no data sets.
    static QJsonDocument emptyDocument(const QString& nodeId = QString());
    // "data" of the first datapoint of the named data set (null when none).
    static QJsonValue firstDatapointData(const QJsonDocument& document, const QString& dataspecName);
};
