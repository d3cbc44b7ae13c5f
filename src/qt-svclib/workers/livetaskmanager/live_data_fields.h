#pragma once
// Field names of the live data the task manager streams to the server. Each
// group has its own constants even where texts repeat.

#include <QString>

namespace Corvanta::Common::LiveData {

// Process.
inline const QString ProcessName = QStringLiteral("name");
inline const QString ProcessUserName = QStringLiteral("username");
inline const QString ProcessVersion = QStringLiteral("version");
inline const QString ProcessPath = QStringLiteral("path");
inline const QString ProcessStatus = QStringLiteral("status");
inline const QString ProcessDescription = QStringLiteral("description");
inline const QString ProcessPid = QStringLiteral("pid");
inline const QString ProcessPpid = QStringLiteral("ppid");
inline const QString ProcessWorkingSet = QStringLiteral("wset");
inline const QString ProcessSharedMemory = QStringLiteral("share_mem");
inline const QString ProcessPrivateMemory = QStringLiteral("private_mem");
inline const QString ProcessCpuPct = QStringLiteral("cpuPct");
inline const QString ProcessThreads = QStringLiteral("threads");
inline const QString ProcessPriority = QStringLiteral("priority");

// Service.
inline const QString ServiceName = QStringLiteral("name");
inline const QString ServiceStatus = QStringLiteral("status");
inline const QString ServiceStartType = QStringLiteral("start_type");
inline const QString ServiceDisplayName = QStringLiteral("display_name");
inline const QString ServicePath = QStringLiteral("path");
inline const QString ServiceUserName = QStringLiteral("username");
inline const QString ServiceDescription = QStringLiteral("description");
inline const QString ServicePid = QStringLiteral("pid");

// Processor.
inline const QString ProcessorSystemPct = QStringLiteral("systemPct");
inline const QString ProcessorUserPct = QStringLiteral("userPct");

// Memory.
inline const QString MemoryAvailable = QStringLiteral("available");
inline const QString MemoryTotal = QStringLiteral("total");
inline const QString MemoryUsed = QStringLiteral("used");

// Network adapter (a full adapter object holds only the link speed).
inline const QString NetworkLinkSpeed = QStringLiteral("linkSpeed");
inline const QString NetworkReceivedBps = QStringLiteral("recv_bps");
inline const QString NetworkSentBps = QStringLiteral("sent_bps");

// Disk.
inline const QString DiskReadBytesPerSecond = QStringLiteral("readBytesPerSecond");
inline const QString DiskActivePct = QStringLiteral("activePct");
inline const QString DiskWriteBytesPerSecond = QStringLiteral("writeBytesPerSecond");

} // namespace Corvanta::Common::LiveData
