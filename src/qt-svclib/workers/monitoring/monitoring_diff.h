#pragma once
// Differencing of monitoring documents: what of the latest snapshot the server
// must be told, given the snapshot it is believed to hold and the data set
// definitions of the data semantic map ({"datasets": {name: definition}}).
//
// Values are compared by their comparison text (valueText). Rows of multi-row
// data sets are matched through their key columns; the index that does it
// keeps the first previous row of each key, so the result is the one a walk
// of the previous rows in order would give.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Corvanta::Monitoring {

// Comparison text: a string as it is, a number in fixed-point with no
// decimals (rounded), "true"/"false", an array's compact JSON, anything else
// "UNDEFINED_VALUE"; trimmed at both ends.
QString valueText(const QJsonValue& value);

// Row filter "col=value,col2=,col3": every comma-separated part must hold; a
// part holds when the row has the column and the wanted value is empty or
// equals the row's value as a JSON string. An empty filter matches nothing.
bool matchesRowFilter(const QJsonObject& row, const QString& filter);

struct DiffOptions {
    // The in-memory "AgentJustRegistered": an inventory array right after
    // registration goes out without the "update" mark.
    bool agentJustRegistered = false;
    // Writes the per-column trace lines to the debug output.
    bool trace = false;
};

// The diff document of `last` against `previous` (see the class comment of
// the worker for the document shape).
QJsonDocument compareDocuments(const QJsonDocument& last, const QJsonDocument& previous, const QJsonObject& semanticMap,
                               const DiffOptions& options = {});

// The comparison base seeded from boot data. The local form (a monitoring
// document, no "node") is taken as it is. The server form's "node" becomes
// the only node of "nodes" ("node" and "resultCode" removed); in item-action
// data sets, rows passing "perfDataFilter" are dropped, the others get
// "_action_": "insert" when they have none and a numeric "portNo" as text;
// every node's "submitTime" becomes submitTimeJson. datasetsEmpty tells
// whether the (last) node had no data sets.
QJsonDocument baseFromBootData(const QJsonDocument& bootData, const QJsonObject& semanticMap,
                               const QJsonValue& submitTimeJson, bool& datasetsEmpty);

// The "data" of a data set of the document's first node, picked by a filter
// of column=value parts tested on each datapoint's first row (see the
// worker's findDataspecRows); null when nothing qualifies.
QJsonValue findRows(const QJsonObject& document, const QString& dataspecName, const QString& filter);

} // namespace Corvanta::Monitoring
