#pragma once
// What other workers (and the daemon's own procedures) read from the
// monitoring worker ("WORKER_MON"): the machine's release facts, live data
// sets collected in the caller's thread, copies of its latest snapshots and
// the data of one data set picked out of a snapshot, and the names of the
// installed packages of its latest inventory scan. Every member may be
// called from any thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class IMonitoringData {
public:
    virtual ~IMonitoringData() = default;

    // The operating system's release facts from /etc/os-release: always the
    // texts "id" and "idLike" (empty when unknown), and the name fields.
    virtual QJsonObject osReleaseFacts() = 0;
    // Fresh rows of one live data set ("linuxDaemons", "linuxRunningProcess",
    // "linuxThirdPartyAVSoftware", ...) under "items"; an empty object for a
    // name not served.
    virtual QJsonObject collectDataspec(const QString& name, int value) = 0;
    // The top processes by a sort key, collected now.
    virtual QJsonObject collectTopProcesses(const QString& sortKey, int count) = 0;
    // Copies of the latest static and performance snapshots, the data
    // semantic map and the last running-process rows.
    virtual QJsonObject getLastDocument() const = 0;
    virtual QJsonObject getLastPerformanceDocument() const = 0;
    virtual QJsonObject getDataSemanticMap() const = 0;
    virtual QJsonArray getRunningProcesses() const = 0;
    // The data of one data set of a snapshot ("linuxDaemon", "os", ...):
    // rows, one object, or null when nothing matches.
    virtual QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataspecName,
                                        const QString& filter) = 0;
    // The names of the installed packages of the latest inventory scan;
    // nothing before the first scan.
    virtual std::optional<std::vector<std::string>> installedSoftwareNames() const = 0;
};
