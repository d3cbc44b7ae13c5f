#include "logging/vr_log.h"

#include "qt-svclib/workers/monitoring/monitoring_diff.h"

#include "logging/vr_logger.h"

#include <QDebug>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace Corvanta::Monitoring {

namespace {

const QString kAction = QStringLiteral("_action_");
const QString kData = QStringLiteral("data");
const QString kDatapoints = QStringLiteral("datapoints");
const QString kDatasets = QStringLiteral("datasets");
const QString kNodes = QStringLiteral("nodes");
const QString kName = QStringLiteral("dataspecName");
const QChar kKeySeparator(0x1f);

struct Definition {
    QStringList keyColumns;
    QStringList rmColumns;
    QHash<QString, std::int64_t> ignoredDelta;
    QString perfDataFilter;
    bool skipComparison = false;
    bool itemAction = false;
    bool alwaysInsert = false;
};

QStringList stringList(const QJsonValue& value)
{
    QStringList out;
    for (const QJsonValue& v : value.toArray())
        out.append(v.toString());
    return out;
}

Definition readDefinition(const QJsonObject& semanticMap, const QString& name)
{
    const QJsonObject d = semanticMap.value(kDatasets).toObject().value(name).toObject();
    Definition def;
    def.keyColumns = stringList(d.value(QStringLiteral("keyColumns")));
    def.rmColumns = stringList(d.value(QStringLiteral("rmColumns")));
    const QJsonObject deltas = d.value(QStringLiteral("ignoredDelta")).toObject();
    for (auto it = deltas.begin(); it != deltas.end(); ++it)
        def.ignoredDelta.insert(it.key(), it.value().toString().toLongLong());
    def.perfDataFilter = d.value(QStringLiteral("perfDataFilter")).toString();
    def.skipComparison = d.value(QStringLiteral("skipComparission")).toBool(false);
    def.itemAction = d.value(QStringLiteral("itemActionFieldExists")).toBool(false);
    def.alwaysInsert = d.value(QStringLiteral("alwaysInsert")).toBool(false);
    return def;
}

std::int64_t textToInt(const QString& text)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    return ok ? v : 0;
}

// The key of a row: the comparison texts of its key columns. A row without
// one of them has no key (it can match nothing).
bool rowKey(const QJsonObject& row, const QStringList& keyColumns, QString& key)
{
    if (keyColumns.size() == 1) {
        const auto it = row.constFind(keyColumns.first());
        if (it == row.constEnd())
            return false;
        key = valueText(it.value());
        return true;
    }
    key.clear();
    for (const QString& column : keyColumns) {
        const auto it = row.constFind(column);
        if (it == row.constEnd())
            return false;
        key += valueText(it.value());
        key += kKeySeparator;
    }
    return true;
}

// Equal comparison texts; two strings equal as they are need no trimming.
bool sameText(const QJsonValue& a, const QJsonValue& b, QString* aText = nullptr, QString* bText = nullptr)
{
    if (a.type() == QJsonValue::String && b.type() == QJsonValue::String) {
        const QString as = a.toString();
        const QString bs = b.toString();
        if (as == bs)
            return true;
        if (aText)
            *aText = as.trimmed();
        if (bText)
            *bText = bs.trimmed();
        return as.trimmed() == bs.trimmed();
    }
    const QString at = valueText(a);
    const QString bt = valueText(b);
    if (aText)
        *aText = at;
    if (bText)
        *bText = bt;
    return at == bt;
}

// Key text -> index of the first previous row with that key; keys[i] is the
// key of row i (hasKey[i] false for a row without all key columns).
QHash<QString, int> indexRows(const QJsonArray& rows, const QStringList& keyColumns, std::vector<QString>& keys,
                              std::vector<bool>& hasKey)
{
    QHash<QString, int> index;
    index.reserve(rows.size());
    keys.assign(rows.size(), QString());
    hasKey.assign(rows.size(), false);
    for (int i = 0; i < rows.size(); ++i) {
        if (!rowKey(rows.at(i).toObject(), keyColumns, keys[i]))
            continue;
        hasKey[i] = true;
        if (!index.contains(keys[i]))
            index.insert(keys[i], i);
    }
    return index;
}

bool compareObjects(const QString& name, const QJsonObject& data, const QJsonObject& previousData)
{
    QJsonObject current = data;
    QJsonObject previous = previousData;
    if (name == QLatin1String("processor")) {
        const double currentMax = current.value(QStringLiteral("maxClockSpeed")).toVariant().toDouble();
        const QJsonValue previousMax = previous.value(QStringLiteral("maxClockSpeed"));
        if (currentMax < previousMax.toVariant().toDouble()) {
            current.insert(QStringLiteral("maxClockSpeed"), previousMax);
            current.insert(QStringLiteral("currentClockSpeed"), previousMax);
        }
    }
    for (auto it = current.constBegin(); it != current.constEnd(); ++it) {
        QString now, before;
        if (!sameText(it.value(), previous.value(it.key()), &now, &before)) {
            qDebug().noquote() << "Changed field" << name << it.key() << it.value() << now << before << "false";
            return true;
        }
    }
    return false;
}

struct RowResult {
    QJsonArray rows;
    bool actionFlag = false;
};

RowResult compareRows(const QString& name, const Definition& def, const QJsonArray& rows, const QJsonArray& previousRows,
                      const DiffOptions& options)
{
    RowResult out;
    if (def.alwaysInsert) {
        for (const QJsonValue& v : rows) {
            QJsonObject row = v.toObject();
            for (const QString& c : def.rmColumns)
                row.remove(c);
            if (row.contains(kAction))
                row.insert(kAction, QStringLiteral("insert"));
            out.rows.append(row);
        }
        out.actionFlag = false;
        return out;
    }

    std::vector<QString> previousKeys;
    std::vector<bool> previousHasKey;
    const QHash<QString, int> previousIndex = indexRows(previousRows, def.keyColumns, previousKeys, previousHasKey);
    const bool portStatus = name == QLatin1String("portStatus");
    QString key;
    // The keys of the current rows serve the deletion pass too, unless a key
    // column is one of the removed ones.
    const bool keysSeen = std::none_of(def.keyColumns.begin(), def.keyColumns.end(),
                                       [&](const QString& k) { return def.rmColumns.contains(k); });
    QSet<QString> seenKeys;
    seenKeys.reserve(rows.size());
    for (const QJsonValue& v : rows) {
        QJsonObject row = v.toObject();
        for (const QString& c : def.rmColumns)
            row.remove(c);

        int match = -1;
        if (rowKey(row, def.keyColumns, key)) {
            if (keysSeen)
                seenKeys.insert(key);
            const auto found = previousIndex.constFind(key);
            if (found != previousIndex.constEnd())
                match = found.value();
        }
        if (match < 0) {
            out.rows.append(row);
            continue;
        }

        const QJsonObject previous = previousRows.at(match).toObject();
        bool changed = false;
        // Identical rows (the usual case) need no column walk.
        const bool identical = row == previous;
        for (auto it = row.constBegin(); !identical && it != row.constEnd(); ++it) {
            const QString column = it.key();
            if (column == kAction || (portStatus && column == QLatin1String("protocol")))
                continue;
            const auto delta = def.ignoredDelta.constFind(column);
            if (delta == def.ignoredDelta.constEnd()) {
                const QJsonValue previousValue = previous.value(column);
                if (!sameText(it.value(), previousValue)) {
                    changed = true;
                    if (options.trace)
                        qDebug().noquote() << "Changed value" << name << column << it.value() << valueText(it.value())
                                           << valueText(previousValue) << "false";
                }
                continue;
            }
            {
                const QString now = valueText(it.value());
                const QString before = valueText(previous.value(column));
                const std::int64_t difference = textToInt(now) - textToInt(before);
                if (std::llabs(difference) > delta.value()) {
                    changed = true;
                    if (options.trace)
                        qDebug().noquote() << "Changed value delta" << name << column << now << it.value()
                                           << previous.value(column) << before << difference << delta.value();
                }
            }
        }

        if (def.itemAction)
            out.actionFlag = true;
        if (changed && row.contains(kAction))
            row.insert(kAction, QStringLiteral("update"));

        if (changed) {
            out.rows.append(row);
        } else if (row.value(kAction).toString() == QLatin1String("update")) {
            if (AgentLogger::isVerbose())
                VRLOG_DEBUG("{} forced to be updated with no change", name);
            out.rows.append(row);
        } else if (matchesRowFilter(row, def.perfDataFilter)) {
            out.rows.append(row);
        }
    }

    // Previous rows that have no current counterpart.
    QSet<QString> currentKeys;
    currentKeys.reserve(rows.size());
    if (keysSeen) {
        currentKeys = std::move(seenKeys);
    } else {
        for (const QJsonValue& v : rows) {
            if (rowKey(v.toObject(), def.keyColumns, key))
                currentKeys.insert(key);
        }
    }
    for (int i = 0; i < previousRows.size(); ++i) {
        bool exists = false;
        if (def.keyColumns.isEmpty())
            exists = !rows.isEmpty();
        else if (previousHasKey[i])
            exists = currentKeys.contains(previousKeys[i]);
        if (exists)
            continue;
        QJsonObject previous = previousRows.at(i).toObject();
        if (previous.contains(kAction)) {
            previous.insert(kAction, QStringLiteral("delete"));
            out.rows.append(previous);
            out.actionFlag = true;
        }
        if (!def.itemAction && name == QLatin1String("diskVolume"))
            out.rows = rows;
    }
    return out;
}

QJsonObject findDatasetIn(const QJsonObject& node, const QString& name)
{
    for (const QJsonValue& d : node.value(kDatasets).toArray()) {
        const QJsonObject dataset = d.toObject();
        if (dataset.value(kName) == QJsonValue(name))
            return dataset;
    }
    return {};
}

} // namespace

QString valueText(const QJsonValue& value)
{
    QString text;
    switch (value.type()) {
    case QJsonValue::String:
        text = value.toString();
        break;
    case QJsonValue::Double:
        text = QString::number(value.toDouble(), 'f', 0);
        break;
    case QJsonValue::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Array:
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        break;
    default:
        text = QStringLiteral("UNDEFINED_VALUE");
        if (qEnvironmentVariableIsSet("VR_DEBUG"))
            qDebug() << "UNDEFINED_VALUE in jsonValueToString" << value;
        break;
    }
    return text.trimmed();
}

bool matchesRowFilter(const QJsonObject& row, const QString& filter)
{
    if (filter.isEmpty())
        return false;
    const QStringList parts = filter.split(QLatin1Char(','));
    for (const QString& part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='));
        const QString& column = pieces.first();
        const QString wanted = pieces.size() == 2 ? pieces.at(1) : QString();
        const auto it = row.constFind(column);
        if (it == row.constEnd())
            return false;
        if (!wanted.isEmpty() && it.value() != QJsonValue(wanted))
            return false;
    }
    return true;
}

QJsonDocument compareDocuments(const QJsonDocument& last, const QJsonDocument& previous, const QJsonObject& semanticMap,
                               const DiffOptions& options)
{
    QJsonObject result = last.object();
    const QJsonObject previousNode = previous.object().value(kNodes).toArray().first().toObject();
    QJsonArray outNodes;
    for (const QJsonValue& n : result.value(kNodes).toArray()) {
        QJsonObject node = n.toObject();
        QJsonArray outDatasets;
        for (const QJsonValue& d : node.value(kDatasets).toArray()) {
            QJsonObject dataset = d.toObject();
            const QString name = dataset.value(kName).toString();
            const QJsonArray previousPoints = findDatasetIn(previousNode, name).value(kDatapoints).toArray();
            const Definition def = readDefinition(semanticMap, name);

            QJsonArray keptPoints;
            const QJsonArray points = dataset.value(kDatapoints).toArray();
            for (int j = 0; j < points.size(); ++j) {
                QJsonObject point = points.at(j).toObject();
                const QJsonValue data = point.value(kData);
                const QJsonObject previousPoint = j < previousPoints.size() ? previousPoints.at(j).toObject() : QJsonObject();
                const QJsonValue previousData = previousPoint.value(kData);
                QJsonValue result;
                bool actionFlag = false;

                if (def.skipComparison) {
                    result = data;
                    if (data.isArray())
                        actionFlag = name != QLatin1String("softwareInventory") || !options.agentJustRegistered;
                } else if (data.isObject()) {
                    if (previousPoint.isEmpty() || compareObjects(name, data.toObject(), previousData.toObject()))
                        result = data;
                } else if (data.isArray()) {
                    RowResult rows = compareRows(name, def, data.toArray(), previousData.toArray(), options);
                    result = rows.rows;
                    actionFlag = rows.actionFlag;
                }

                point.insert(kData, result);
                if (actionFlag)
                    point.insert(QStringLiteral("action"), QStringLiteral("update"));
                if (def.alwaysInsert)
                    point.insert(QStringLiteral("action"), QStringLiteral("insert"));
                const bool keep = result.isObject() || (result.isArray() && !result.toArray().isEmpty());
                if (keep)
                    keptPoints.append(point);
            }
            if (keptPoints.isEmpty()) {
                if (options.trace)
                    qDebug().noquote() << "Skip empty dataset" << name;
                continue;
            }
            dataset.insert(kDatapoints, keptPoints);
            outDatasets.append(dataset);
        }
        node.insert(kDatasets, outDatasets);
        outNodes.append(node);
    }
    result.insert(kNodes, outNodes);
    return QJsonDocument(result);
}

QJsonDocument baseFromBootData(const QJsonDocument& bootData, const QJsonObject& semanticMap,
                               const QJsonValue& submitTimeJson, bool& datasetsEmpty)
{
    QJsonObject object = bootData.object();
    if (!object.contains(QStringLiteral("node")))
        return QJsonDocument(object);

    const QJsonArray nodes{object.value(QStringLiteral("node"))};
    object.remove(QStringLiteral("node"));
    object.remove(QStringLiteral("resultCode"));

    QJsonArray outNodes;
    for (const QJsonValue& n : nodes) {
        QJsonObject node = n.toObject();
        const QJsonArray datasets = node.value(kDatasets).toArray();
        datasetsEmpty = datasets.isEmpty();
        QJsonArray outDatasets;
        for (const QJsonValue& d : datasets) {
            QJsonObject dataset = d.toObject();
            const Definition def = readDefinition(semanticMap, dataset.value(kName).toString());
            if (def.itemAction) {
                QJsonArray points;
                for (const QJsonValue& p : dataset.value(kDatapoints).toArray()) {
                    QJsonObject point = p.toObject();
                    if (point.value(kData).isArray()) {
                        QJsonArray rows;
                        for (const QJsonValue& r : point.value(kData).toArray()) {
                            QJsonObject row = r.toObject();
                            if (matchesRowFilter(row, def.perfDataFilter))
                                continue;
                            if (!row.contains(kAction))
                                row.insert(kAction, QStringLiteral("insert"));
                            const QJsonValue port = row.value(QStringLiteral("portNo"));
                            if (port.isDouble())
                                row.insert(QStringLiteral("portNo"), QString::asprintf("%g", port.toDouble()));
                            rows.append(row);
                        }
                        point.insert(kData, rows);
                    }
                    points.append(point);
                }
                dataset.insert(kDatapoints, points);
            }
            outDatasets.append(dataset);
        }
        node.insert(QStringLiteral("submitTime"), submitTimeJson);
        node.insert(kDatasets, outDatasets);
        outNodes.append(node);
    }
    object.insert(kNodes, outNodes);
    return QJsonDocument(object);
}

QJsonValue findRows(const QJsonObject& document, const QString& dataspecName, const QString& filter)
{
    const QJsonArray nodes = document.value(kNodes).toArray();
    if (document.isEmpty() || nodes.isEmpty() || nodes.first().toObject().isEmpty())
        return QJsonValue::Null;
    bool found = false;
    QJsonObject dataset;
    for (const QJsonValue& d : nodes.first().toObject().value(kDatasets).toArray()) {
        if (d.toObject().value(kName) == QJsonValue(dataspecName)) {
            dataset = d.toObject();
            found = true;
            break;
        }
    }
    if (!found)
        return QJsonValue::Null;
    const QJsonArray points = dataset.value(kDatapoints).toArray();

    if (!filter.isEmpty() && filter.contains(QLatin1Char('='))) {
        struct Part {
            QString column, value;
        };
        QList<Part> parts;
        for (const QString& text : filter.split(QLatin1Char(','))) {
            const int eq = text.indexOf(QLatin1Char('='));
            if (eq < 0) {
                parts.append({text, QString()});
            } else {
                const QString rest = text.mid(eq + 1);
                parts.append({text.left(eq), rest.section(QLatin1Char('='), 0, 0)});
            }
        }
        for (const QJsonValue& p : points) {
            const QJsonArray rows = p.toObject().value(kData).toArray();
            if (!p.toObject().value(kData).isArray() || rows.isEmpty())
                continue;
            const QJsonObject first = rows.first().toObject();
            bool all = true;
            for (const Part& part : parts) {
                const auto it = first.constFind(part.column);
                if (it == first.constEnd() || (!part.value.isEmpty() && it.value() != QJsonValue(part.value))) {
                    all = false;
                    break;
                }
            }
            if (all)
                return p.toObject().value(kData);
        }
        return QJsonValue::Null;
    }
    if (points.isEmpty())
        return QJsonValue::Null;
    return points.first().toObject().value(kData);
}

} // namespace Corvanta::Monitoring
