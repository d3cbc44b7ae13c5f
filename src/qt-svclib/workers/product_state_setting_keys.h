#pragma once
// Settings under which the product workers keep the state of what they
// deploy. "Agent" keys live in the agent configuration file (kept across
// restarts), "Memory" keys in the in-memory store (empty at every start).

#include <QString>

namespace Corvanta::Common {

// GravityZone worker (all Agent).
inline const QString GravityZoneNotifiedKey = QStringLiteral("GravityZoneNotified");
inline const QString GravityZoneNotifiedInstalledIdKey = QStringLiteral("GravityZoneNotifiedInstalledId");
inline const QString GravityZoneNotifiedCompanyIdKey = QStringLiteral("GravityZoneNotifiedCompanyId");
inline const QString GravityZoneInstallationStatusKey = QStringLiteral("GravityZoneInstallationStatus");
inline const QString GravityZoneActivationStatusKey = QStringLiteral("GravityZoneActivationStatus");

// Webroot worker.
inline const QString WebrootInstalledByWorkerKey = QStringLiteral("WebrootInstalledByWorker"); // Agent
inline const QString WebrootNotifiedKey = QStringLiteral("WebrootNotified");                   // Agent
inline const QString WebrootInstallationAbortKey = QStringLiteral("WebrootInstallationAbort"); // Memory
inline const QString WebrootDownloadFileUrlKey = QStringLiteral("WebrootDownloadFileUrl");     // Memory
// Memory; also written by the logged-on-user collector.
inline const QString IsUserLoggedInKey = QStringLiteral("IsUserLoggedIn");

// Splashtop worker.
inline const QString SplashtopNotifiedKey = QStringLiteral("SplashtopNotified");                       // Agent
inline const QString SplashtopVersionKey = QStringLiteral("SplashtopVersion");                         // Agent
inline const QString SplashtopInstalledByWorkerKey = QStringLiteral("SplashtopInstalledByWorker");     // Agent
inline const QString SplashtopSRUtilityRmmCodeKey = QStringLiteral("SplashtopSRUtilityRmmCode");       // Memory
inline const QString SplashtopSRUtilityHideTrayIconKey = QStringLiteral("SplashtopSRUtilityHideTrayIcon"); // Memory
inline const QString SplashtopSRUtilityReqPermKey = QStringLiteral("SplashtopSRUtilityReqPerm");       // Memory
inline const QString SplashtopSecurityRestrictionsNotifiedKey =
    QStringLiteral("SplashtopSecurityRestrictionsNotified");                                           // Agent
inline const QString SplashtopSUUIDKey = QStringLiteral("SplashtopSUUID");                             // Agent
inline const QString SplashtopDownloadFileUrlKey = QStringLiteral("SplashtopDownloadFileUrl");         // Memory
inline const QString SplashtopDownloadScriptUrlKey = QStringLiteral("SplashtopDownloadScriptUrl");     // Memory

} // namespace Corvanta::Common
