#include "qt-svclib/workers/gravityzone/gravityzone_state.h"

namespace Corvanta::Common {

GravityZoneState GravityZoneRuntimeState;
QJsonObject GravityZoneServerConfig;
QJsonObject GravityZoneSdkManifest;

} // namespace Corvanta::Common
