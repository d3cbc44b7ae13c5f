#pragma once
// The custom-fields worker's ("WORKER_CUSTOMFIELDS") test of a custom-field
// condition's parameters against the node's current values, for the
// alerting worker (top-level conditions and compound sub-conditions).
// Any thread.

#include <QJsonObject>

class ICustomFieldConditions {
public:
    virtual ~ICustomFieldConditions() = default;
    virtual bool matchConditionParameters(const QJsonObject& parameters) = 0;
};
