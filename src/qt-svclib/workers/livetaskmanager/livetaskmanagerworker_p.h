#pragma once
// The platform part of the live task manager: its readings and its actions
// on processes and services. On Linux the process and service readings come
// from the monitoring worker's data sets; processor, memory, disk and
// network readings are not taken.

#include "qt-svclib/workers/livetaskmanager/live_data.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class LiveTaskManagerWorker;

class LiveTaskManagerWorkerPrivate {
public:
    // A data set by name ({"items": [...]}, or empty).
    using DatasetSource = std::function<QJsonObject(const QString& name)>;

    explicit LiveTaskManagerWorkerPrivate(LiveTaskManagerWorker* q);
    ~LiveTaskManagerWorkerPrivate();

    void setDatasetSource(DatasetSource source) { datasetSource_ = std::move(source); }

    void collectCpuData(LiveCpuData& data);
    void collectMemoryData(LiveMemoryData& data);
    void collectDiskData(LiveDiskMap& data);
    void collectNetworkData(LiveNetworkMap& data);
    void collectProcessData(LiveProcessMap& data);
    void collectServiceData(LiveServiceMap& data);

    // ---- actions ----
    // Processes end with SIGKILL. The PID must lie in 1 < pid <= pid_max and
    // not be the agent's own, and name must be the process's name as the
    // kernel keeps it (/proc/<pid>/comm), so that a PID reused since the
    // operator looked is not hit. error gets the reason of a failure.
    bool terminateProcess(std::uint32_t pid, const QString& name, QString& error);
    // The process's descendants (children first), then the process.
    bool terminateProcessTree(std::int32_t pid, const QString& name, QString& error);
    // The nice value of one process, clamped to -20..19 (text that is not a
    // number is 0).
    bool setProcessPriority(int pid, const QString& priority, QString& error);
    // Services: a checked unit name ([A-Za-z0-9:_.@-]+, not starting with
    // "-", ".service" added without a unit suffix, never the agent's own
    // unit); systemctl's exit code first, then its "Active:" line.
    bool startService(const QString& name, QString& error);
    bool stopService(const QString& name, QString& error);
    bool restartService(const QString& name, QString& error);
    // startType: 0 Disabled, 2 Manual -> disable; 1 Enabled, 3 Auto,
    // 4 AutoDelayed -> enable; anything else is refused.
    bool changeServiceStart(const QString& name, QString& error, const QString& startType);
    bool checkStartedService(const QString& name);

    // The unit systemctl is given, or empty when the name is refused.
    static QString unitName(const QString& name);
    // Descendants of root in the (pid, parent pid) table, deepest first.
    static std::vector<std::int32_t> descendantsOf(std::int32_t root,
                                                   const std::vector<std::pair<std::int32_t, std::int32_t>>& table);

private:
    QJsonObject dataset(const QString& name) const;
    bool validProcess(std::int64_t pid, const QString& name, QString& error) const;

    LiveTaskManagerWorker* q_;
    DatasetSource datasetSource_;
};
