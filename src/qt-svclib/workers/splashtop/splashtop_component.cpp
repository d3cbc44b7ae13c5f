#include "qt-svclib/workers/splashtop/splashtop_component.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/updates/component.h"
#include "agent-common/updates/component_updater.h"
#include "common/logging/vr_log.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"

#include <QDir>

namespace Corvanta::Common::Updates {

Component splashtopRecord(const QJsonObject& policy)
{
    Component record;
    record.name_ = "splashtop";
    record.url_ = policy.value(QStringLiteral("downloadUrl")).toString().toStdString();
    record.version_ = policy.value(QStringLiteral("version")).toString().toStdString();
    // A digest that is no text leaves the record without one: the updater
    // then refuses the package rather than installing it unchecked.
    record.sha256_ = policy.value(QStringLiteral("sha256")).toString().toStdString();
    record.seconds_to_retry_download_ = Component::DefaultRetrySeconds;
    return record;
}

bool runSplashtopInstallAttempt(const QJsonObject& policy, const QString& componentsDirectory,
                                std::shared_ptr<Interfaces::IInternetAccess> internet)
{
    if (componentsDirectory.isEmpty() || !internet)
        return false;
    QDir().mkpath(componentsDirectory);
    ComponentUpdater updater(componentsDirectory.toStdString(), std::move(internet), true);
    SplashTopComponent definition;
    definition.installFunction = [](const Component&, const std::string& archive) {
        return SplashtopWorker::installSplashtopComponentHandler(QString::fromStdString(archive));
    };
    const Component record = splashtopRecord(policy);
    if (!updater.isUpdateRequired(definition, record)) {
        VRLOG_DEBUG("Splashtop detected as up to date.");
        return true;
    }
    return updater.evaluateComponent({&definition}, {{"splashtop", record}});
}

} // namespace Corvanta::Common::Updates
