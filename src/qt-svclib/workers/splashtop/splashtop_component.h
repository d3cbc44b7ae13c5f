#pragma once
// One install attempt of the Splashtop package as a downloadable component:
// the policy's package is downloaded into the components folder, its SHA-256
// checked, and it is handed to the worker's install handler.

#include "agent-common/updates/component.h"
#include "agent-common/updates/component_definitions.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

namespace Corvanta::Common::Updates {

// The component record of a policy: key and name "splashtop", the policy's
// "downloadUrl", "version" and "sha256", a failed-download window of one day.
Component splashtopRecord(const QJsonObject& policy);

// One install attempt through the component updater over componentsDirectory
// (the agent's "components" folder); true when the package was downloaded,
// verified and deployed, or is already in place.
bool runSplashtopInstallAttempt(const QJsonObject& policy, const QString& componentsDirectory,
                                std::shared_ptr<Interfaces::IInternetAccess> internet);

} // namespace Corvanta::Common::Updates
