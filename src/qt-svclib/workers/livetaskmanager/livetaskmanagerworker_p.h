#pragma once
// The platform part of the live task manager: its readings and its actions
// on processes and services. On Linux the process and service readings come
// from the monitoring worker's data sets; processor, memory, disk and
// network readings are not taken.

#include "qt-svclib/workers/livetaskmanager/live_data.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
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
    // A process is acted on only when it is the one the operator means: the
    // PID lies in 1 < pid <= pid_max and is not the agent's own; the name is
    // the one this agent listed for that PID, the name of the program's
    // first argument (what the process list shows: nginx workers, "sshd:"
    // sessions, a program started under another name) or the kernel's short
    // name; and a process listed by the agent has not started after it was
    // listed (a PID used again since). error gets the reason of a refusal or
    // failure.
    //
    // Processes end with SIGKILL.
    bool terminateProcess(std::uint32_t pid, const QString& name, QString& error);
    // The process's descendants (children first), then the process.
    bool terminateProcessTree(std::int32_t pid, const QString& name, QString& error);
    // The nice value of one process, clamped to -20..19 (text that is not a
    // number is 0).
    bool setProcessPriority(int pid, const QString& priority, const QString& name, QString& error);

    // What the checks above look at, read from /proc.
    struct ProcessFacts {
        QString kernelName;    // /proc/<pid>/comm (at most 15 bytes)
        QString commandName;   // the first word of the program's first argument
        std::uint64_t startTicks = 0; // clock ticks after boot
    };
    struct ListedProcess {
        QString name;
        std::uint64_t listedAtTicks = 0; // clock ticks after boot
    };
    // Why the process may not be acted on under `name`; empty when it may.
    static QString refusal(const QString& name, const ProcessFacts& facts, const std::optional<ListedProcess>& listed);
    // The process as the last process reading listed it.
    std::optional<ListedProcess> listed(std::int64_t pid) const;
    // The boot clock (/proc/uptime) in clock ticks, as /proc/<pid>/stat
    // counts a process's start; 0 when unreadable.
    static std::uint64_t ticksSinceBoot();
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
    // Names of the last process reading by PID, and when it was taken.
    QHash<std::int32_t, QString> listedNames_;
    std::uint64_t listedAtTicks_ = 0;
};
