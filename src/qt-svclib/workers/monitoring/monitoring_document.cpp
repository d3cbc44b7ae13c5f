#include "qt-svclib/workers/monitoring/monitoring_document.h"

#include "qt-shared/utils.h"

#include <QJsonArray>
#include <QStringList>

namespace {

QJsonArray datasetsOf(const QJsonDocument& document)
{
    const QJsonArray nodes = document.object().value(QStringLiteral("nodes")).toArray();
    return nodes.isEmpty() ? QJsonArray() : nodes.first().toObject().value(QStringLiteral("datasets")).toArray();
}

void writeDatasets(QJsonDocument& document, const QJsonArray& datasets)
{
    QJsonObject root = document.object();
    QJsonArray nodes = root.value(QStringLiteral("nodes")).toArray();
    QJsonObject node = nodes.isEmpty() ? QJsonObject() : nodes.first().toObject();
    node.insert(QStringLiteral("datasets"), datasets);
    if (nodes.isEmpty())
        nodes.append(node);
    else
        nodes.replace(0, node);
    root.insert(QStringLiteral("nodes"), nodes);
    document.setObject(root);
}

// Sorted field names of the data object, or of the first row of an array.
QStringList keySet(const QJsonValue& data)
{
    QJsonObject row;
    if (data.isObject())
        row = data.toObject();
    else if (data.isArray() && !data.toArray().isEmpty())
        row = data.toArray().first().toObject();
    QStringList keys = row.keys();
    keys.sort();
    return keys;
}

} // namespace

void MonitoringDocumentHelpers::addDataspecData(QJsonDocument& document, const QString& dataspecName,
                                                const QDateTime& monTime, const QJsonValue& data,
                                                const QMap<QString, QJsonValue>& extraFields)
{
    QJsonObject datapoint{{QStringLiteral("monTime"), Utils::dateTimeToJson(monTime, false, true)},
                          {QStringLiteral("action"), QStringLiteral("insert")},
                          {QStringLiteral("data"), data}};
    for (auto it = extraFields.cbegin(); it != extraFields.cend(); ++it)
        datapoint.insert(it.key(), it.value());

    const QJsonArray datasets = datasetsOf(document);
    int index = -1;
    for (int i = 0; i < datasets.size(); ++i) {
        if (datasets.at(i).toObject().value(QStringLiteral("dataspecName")).toString() == dataspecName) {
            index = i;
            break;
        }
    }
    QJsonObject dataset;
    if (index < 0) {
        dataset = {{QStringLiteral("dataspecName"), dataspecName},
                   {QStringLiteral("datapoints"), QJsonArray{datapoint}}};
    } else {
        dataset = datasets.at(index).toObject();
        const QStringList newKeys = keySet(data);
        QJsonArray kept;
        for (const QJsonValue& old : dataset.value(QStringLiteral("datapoints")).toArray()) {
            const QJsonValue oldData = old.toObject().value(QStringLiteral("data"));
            const bool emptyArray = oldData.isArray() && oldData.toArray().isEmpty();
            if (emptyArray || keySet(oldData) == newKeys)
                continue;
            kept.append(old);
        }
        kept.append(datapoint);
        dataset.insert(QStringLiteral("datapoints"), kept);
    }
    storeDataset(dataset, index, document);
}

QJsonObject MonitoringDocumentHelpers::findDataset(const QJsonDocument& document, const QString& dataspecName)
{
    for (const QJsonValue& value : datasetsOf(document)) {
        const QJsonObject dataset = value.toObject();
        if (dataset.value(QStringLiteral("dataspecName")).toString() == dataspecName)
            return dataset;
    }
    return {};
}

void MonitoringDocumentHelpers::storeDataset(const QJsonObject& dataset, int index, QJsonDocument& document)
{
    QJsonArray datasets = datasetsOf(document);
    if (index >= 0 && index < datasets.size())
        datasets.removeAt(index);
    datasets.append(dataset);
    writeDatasets(document, datasets);
}

QJsonDocument MonitoringDocumentHelpers::emptyDocument(const QString& nodeId)
{
    const QJsonObject node{{QStringLiteral("nodeId"), nodeId}, {QStringLiteral("datasets"), QJsonArray()}};
    return QJsonDocument(QJsonObject{{QStringLiteral("nodes"), QJsonArray{node}}});
}

QJsonValue MonitoringDocumentHelpers::firstDatapointData(const QJsonDocument& document, const QString& dataspecName)
{
    const QJsonArray points = findDataset(document, dataspecName).value(QStringLiteral("datapoints")).toArray();
    return points.isEmpty() ? QJsonValue() : points.first().toObject().value(QStringLiteral("data"));
}
