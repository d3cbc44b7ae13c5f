#pragma once
// Process-wide state of the GravityZone worker. Only that worker touches it
// (from its own thread), so it has no lock.

#include <QJsonObject>
#include <QString>

namespace Corvanta::Common {

struct GravityZoneState {
    QString sdkToolPath;          // downloaded product SDK tool
    QString sdkToolHash;          // its expected digest
    QString installerPath;        // downloaded product installer
    QString installerHash;        // its expected digest ("none" when the server names none)
    bool busy = false;            // downloading or installing the endpoint
    qint32 endpointState = -1;    // 1 running, 2 partly running, -1 not yet determined
    QString companyId;
    QString groupId;
    QString hardwareId;
    qint32 endpointInfoExtra = 0;
    bool lastUpToDate = false;
    qint32 lastUpdateCheckTime = 0; // seconds since the epoch
    QString statusText;
};

extern GravityZoneState GravityZoneRuntimeState;
// The product configuration last received from the server, and the manifest
// of the SDK tool last downloaded; both emptied when the configuration is
// fetched again.
extern QJsonObject GravityZoneServerConfig;
extern QJsonObject GravityZoneSdkManifest;

} // namespace Corvanta::Common
