#pragma once
// The readings of a live view: one record per processor, memory, disk,
// network interface, service and process, their JSON forms, and the snapshot
// that holds the last reading of every section. The maps are Qt's implicitly
// shared containers, so keeping a reading as "the previous one" copies no
// records.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

enum class LiveSection : std::int32_t {
    Cpu = 1,
    Memory = 2,
    Disk = 4,
    Network = 8,
    Process = 16,
    Service = 32,
};

// The mask bit of a section name as the caller spells it (case-sensitive);
// 0 for any other name.
std::int32_t liveSectionBit(const QString& name);

// Every record carries the wall-clock moment it was read, in nanoseconds
// since 1970 (0 for records built from data-set items).
struct LiveDataRecord {
    LiveDataRecord() = default;
    explicit LiveDataRecord(std::int64_t timeNs) : time(timeNs) {}
    std::int64_t time = 0;
    std::int64_t seconds() const { return time / 1000000000; }
};

struct LiveCpuData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    std::uint64_t kernelTime = 0; // includes the idle time
    std::uint64_t userTime = 0;
    std::uint64_t idleTime = 0;
    float systemPct = 0;
    float userPct = 0;
    QJsonObject toJson() const;
};

struct LiveMemoryData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t used = 0;
    QJsonObject toJson() const;
};

struct LiveDiskData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t idleTime = 0; // in units of 100 ns
    QStringList volumes;
    QJsonObject toJson() const;
};

struct LiveNetworkData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    std::uint64_t linkSpeed = 0;
    std::int32_t sentRate = 0;     // first "sent_bps" of a new interface
    std::int32_t receivedRate = 0; // first "recv_bps" of a new interface
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    QString name;
    QJsonObject toJson() const;
};

struct LiveProcessData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    std::int32_t pid = 0;
    QString name;
    QString userName;
    QString version;
    QString path;
    std::int32_t parentPid = 0;
    QString description;
    QString status;
    std::int32_t threadCount = 0;
    std::int16_t priority = 0; // the nice value
    std::uint64_t workingSetSize = 0;
    std::uint64_t privateBytes = 0;
    std::uint64_t shareableBytes = 0;
    double cpuPercent = 0;

    // One "linuxRunningProcess" item: numbers may come as JSON numbers or as
    // decimal text; anything unreadable is 0.
    static LiveProcessData fromJson(const QJsonObject& item);
    QJsonObject toJson() const;
};

struct LiveServiceData : LiveDataRecord {
    using LiveDataRecord::LiveDataRecord;
    QString name;
    QString state;
    QString startMode;
    QString displayName;
    QString path;
    QString startUserName;
    std::int32_t pid = -1;
    QString description;

    // One "linuxDaemons" item; a missing pid reads as 0.
    static LiveServiceData fromJson(const QJsonObject& item);
    QJsonObject toJson() const;
};

using LiveNetworkMap = QMap<QString, LiveNetworkData>;
using LiveDiskMap = QMap<QString, LiveDiskData>;
using LiveServiceMap = QMap<QString, LiveServiceData>;
using LiveProcessMap = QMap<std::int32_t, LiveProcessData>;

// The records of a data set's "items" array, added to `out` by pid or by
// name; a later item with the same key replaces an earlier one.
void readProcessItems(const QJsonArray& items, LiveProcessMap& out);
void readServiceItems(const QJsonArray& items, LiveServiceMap& out);

struct LiveDataSnapshot {
    LiveNetworkMap network;
    LiveMemoryData memory;
    LiveDiskMap disk;
    LiveCpuData cpu;
    LiveServiceMap service;
    LiveProcessMap process;

    // {"data": {"network", "memory", "disk", "cpu", "service", "process"}},
    // every section whatever was asked for.
    QJsonObject toJson() const;
};
