#pragma once
// What other workers ask of the monitoring worker ("WORKER_MON") without
// depending on its class: facts it reads from the machine.

#include <QJsonObject>

class IMonitoringData {
public:
    virtual ~IMonitoringData() = default;

    // The operating system's release facts: at least the texts "id" and
    // "idLike" of /etc/os-release (empty when unknown).
    virtual QJsonObject readOsRelease() = 0;
};
