// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/settings/settings.h"
#include "agentlib/core/activity_aggregator.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/components/monitoringworkeractivities.h"
#include "qt-svclib/workers/monitoring/monitoring_diff.h"

#include <QSet>

namespace {

const QString kStatus = QStringLiteral("activityStatus");

void noteScriptTriggers(const QJsonObject& activity)
{
    const QString status = activity.value(kStatus).toString();
    if (status == QLatin1String("USER_LOGGED_IN"))
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("LaunchLoginScript"), 1);
    else if (status == QLatin1String("SYSTEM_REBOOTED"))
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("LaunchStartupScript"), 1);
}

} // namespace

void MonitoringWorker::addQueuedActivity(const QString& activityType, const QString& activityStatus,
                                         const QString& message, const QString& severity,
                                         const QJsonObject& localizationData)
{
    // The time of the cycle it belongs to; one made before the first cycle
    // (at start-up) carries the time it was made rather than no time.
    const QDateTime time = m_lastTick.isValid() ? m_lastTick : Utils::currentDateTimeUtc();
    QJsonObject activity;
    activity.insert(QStringLiteral("activityTime"), Utils::dateTimeToJson(time, false, true));
    activity.insert(QStringLiteral("severity"), severity);
    activity.insert(QStringLiteral("activityType"), activityType);
    activity.insert(kStatus, activityStatus);
    activity.insert(QStringLiteral("message"), message);
    activity.insert(QStringLiteral("data"), localizationData);
    m_queuedActivities.append(activity);
}

void MonitoringWorker::generateActivities(const QJsonDocument& diff, const QList<QJsonObject>& inventoryActivities,
                                          bool suppress)
{
    // Batches whose submission has not been answered yet stay queued.
    keepActivityBatches(m_activityBatches);
    m_activityBatches = QJsonArray();
    const QJsonDocument base = activityBase();
    const QJsonObject datasetsMap = m_dataSemanticMap.value(QStringLiteral("datasets")).toObject();

    for (const QJsonValue& n : diff.object().value(QStringLiteral("nodes")).toArray()) {
        const QJsonObject node = n.toObject();
        const bool force = !qEnvironmentVariable("FORCE_ACTIVITY").isEmpty();
        QJsonArray activities;
        for (const QJsonValue& ds : node.value(QStringLiteral("datasets")).toArray()) {
            const QJsonObject dataset = ds.toObject();
            const QString name = dataset.value(QStringLiteral("dataspecName")).toString();
            if (name == QLatin1String("softwareInventory"))
                continue;
            const QJsonObject definition = datasetsMap.value(name).toObject();
            const QString filter = definition.value(QStringLiteral("perfDataFilter")).toString();
            const bool itemAction = definition.value(QStringLiteral("itemActionFieldExists")).toBool(false);

            for (const QJsonValue& p : dataset.value(QStringLiteral("datapoints")).toArray()) {
                const QJsonObject datapoint = p.toObject();
                QJsonObject prefilled;
                prefilled.insert(QStringLiteral("activityTime"), Utils::dateTimeToJson(m_lastTick, false, true));
                prefilled.insert(QStringLiteral("activityType"), QStringLiteral("MONITOR"));
                prefilled.insert(QStringLiteral("severity"), QStringLiteral("INFORMATION"));
                const QJsonValue data = datapoint.value(QStringLiteral("data"));
                if (data.isArray()) {
                    QJsonArray rows = data.toArray();
                    if (!itemAction)
                        addForcedVolumeRemovals(name, filter, rows, datapoint);
                    for (const QJsonValue& r : rows) {
                        const QJsonObject row = r.toObject();
                        if (matchesPerfDataFilter(row, filter))
                            continue;
                        QJsonObject act = prefilled;
                        using A = MonitoringWorkerActivities;
                        A::generateAntivirusThreatActivity(suppress, name, row, act, activities);
                        A::generateNetworkInterfaceActivity(suppress, name, row, datapoint, act, activities);
                        A::generatePortStatusActivity(suppress, name, row, base, m_lastDocument, act,
                                                      activities);
                        A::generateDiskDriveActivity(suppress, name, row, datapoint, act, activities);
                        A::generateDiskPartitionActivity(suppress, name, row, datapoint, act, activities);
                        A::generateDiskVolumeActivity(suppress, itemAction, name, row, datapoint, base,
                                                      m_lastDocument, act, activities);
                        A::generateLoggedOnUserActivity(suppress, name, row, datapoint, act, activities);
                        A::generateMemoryActivity(suppress, name, row, datapoint, base, m_lastDocument,
                                                  act, activities);
                        noteScriptTriggers(act);
                    }
                } else if (data.isObject()) {
                    QJsonObject act = prefilled;
                    MonitoringWorkerActivities::generateOSActivity(force, name, data.toObject(), base, act,
                                                                   activities);
                    MonitoringWorkerActivities::generateFileVaultActivity(force, name, data.toObject(),
                                                                          base, act, activities);
                    noteScriptTriggers(act);
                }
            }
        }
        if (!suppress)
            m_queuedActivities.append(inventoryActivities);
        for (const QJsonObject& queued : m_queuedActivities)
            activities.append(queued);
        m_queuedActivities.clear();

        if (!activities.isEmpty()) {
            removeBackupVolumeActivities(activities);
            m_activityBatches.append(QJsonObject{{QStringLiteral("activities"), activities},
                                                 {QStringLiteral("nodeId"), node.value(QStringLiteral("nodeId"))
                                                                                .toVariant()
                                                                                .toString()}});
        }
    }
}

void MonitoringWorker::addForcedVolumeRemovals(const QString& dataspecName, const QString& perfDataFilter,
                                               QJsonArray& rows, const QJsonObject& datapoint) const
{
    if (dataspecName != QLatin1String("diskVolume"))
        return;
    if (!rows.isEmpty() && matchesPerfDataFilter(datapoint, perfDataFilter))
        return;
    const auto firstRows = [](const QJsonDocument& document) {
        return findDataset(document, QStringLiteral("diskVolume"))
            .value(QStringLiteral("datapoints"))
            .toArray()
            .first()
            .toObject()
            .value(QStringLiteral("data"))
            .toArray();
    };
    QSet<QString> current;
    for (const QJsonValue& r : firstRows(m_lastDocument))
        current.insert(r.toObject().value(QStringLiteral("name")).toString());
    for (const QJsonValue& r : firstRows(activityBase())) {
        QJsonObject volume = r.toObject();
        if (current.contains(volume.value(QStringLiteral("name")).toString()))
            continue;
        volume.insert(QStringLiteral("forceRemove"), true);
        rows.append(volume);
    }
}

void MonitoringWorker::removeBackupVolumeActivities(QJsonArray& activities)
{
    static const char* const markers[] = {"com.apple.TimeMachine", ".backupdb", "Time Machine Backups"};
    for (int i = activities.size() - 1; i >= 0; --i) {
        const QJsonObject activity = activities.at(i).toObject();
        if (!activity.contains(QStringLiteral("message")))
            continue;
        const QString message = activity.value(QStringLiteral("message")).toString();
        for (const char* marker : markers) {
            if (message.contains(QLatin1String(marker), Qt::CaseInsensitive)) {
                activities.removeAt(i);
                break;
            }
        }
    }
}

void MonitoringWorker::sendActivityPayload()
{
    if (!m_activityAggregator)
        return;
    const std::int32_t nodeId = Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId"), 0).toInt();
    // Activities the post did not get through go back into the aggregator
    // for the next cycle instead of being lost.
    const auto result = m_activityAggregator->submit(nodeId, [this](const std::string& payload) {
        VRLOG_DEBUG("Send Activity Payload start");
        if (!m_downloader)
            return false;
        std::string response;
        const bool ok = m_downloader->Post("ACTIVITY", ActivityPath, payload, response);
        if (ok)
            VRLOG_DEBUG("reponse {}", Corvanta::Common::textExcerpt(response));
        return ok;
    });
    if (result != Aggregator::SubmitResult::NothingToSend)
        VRLOG_DEBUG("Finished sending activity payload");
}
