// The reporting side of the maintenance worker: the state report to the
// server and the activity sent when a report finds that the state changed.

#include "qt-svclib/workers/maintenance/maintenanceworker.h"

#include "agent-common/commonutils_time.h"
#include "agentlib/core/activity_aggregator.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <fmt/format.h>

#include <algorithm>

using namespace Corvanta::Common::MaintenanceMode;

namespace {

constexpr char kStatePath[] = "/ws/agent/maintenancemode";

MaintenanceConfigManager* store() { return MaintenanceConfigManager::instance(); }

} // namespace

std::string maintenanceDurationText(const MaintenanceConfigUpdate& update)
{
    if (update.endTime != MaintenanceNoEnd)
        return fmt::format("The mode will last until {}", CommonUtils::isoUtcTime(update.endTime));
    const MaintenanceFlags patching = flag(MaintenanceModeType::PATCHING);
    if (update.sources == patching)
        return "The mode will last until patching is complete";
    if (update.sources & patching)
        return "The mode will last until patching is complete or manually disabled";
    return "The mode will last until manually disabled";
}

void MaintenanceWorker::ManageSendStatusToServer()
{
    // Taken in one step: two threads that change windows at once must not
    // both start a report.
    bool idle = false;
    if (!stateReportInFlight_.compare_exchange_strong(idle, true)) {
        VRLOG_DEBUG("[MMC] The state cannot be sent to the server because a previous state is currently being sent.");
        return;
    }
    if (store()->GetUnsynchronizedConfigs().empty()) {
        stateReportInFlight_.store(false);
        return;
    }
    SendStatusToServer();
}

void MaintenanceWorker::SendStatusToServer()
{
    const MaintenanceConfigUpdate previous = store()->currentUpdate();
    MaintenanceConfigUpdate update;
    if (store()->BuildUpdate(update, currentServerTime(0)))
        reportStateChange(previous, update);
    VRLOG_DEBUG("[MMC] [SendStatusToServer]: {}", update.toJson(true));

    auto net = netWorker();
    int id = 0;
    if (net) {
        QPointer<MaintenanceWorker> self(this);
        const std::int64_t reported = update.creationTime;
        id = net->Iservice(
            VR_TRACER("Iservice"), POST, this, QByteArray::fromStdString(update.toJson(false)),
            QString::fromLatin1(kStatePath),
            [self, reported](NetJobPtr job) {
                if (self)
                    self->onSendStatusReply(job, reported);
            },
            [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, StateReportRetries); },
            -1, {});
    }
    VRLOG_DEBUG("[MMC] [SendStatusToServer] jobID#{} to netNG submitted", id);
    if (id == 0) {
        // Nothing was queued, so no answer will come to release the flag:
        // release it here, or no report would ever be sent again.
        VRLOG_WARN("[MMC] [SendStatusToServer] The state report was not queued; it is sent again later");
        stateReportInFlight_.store(false);
    }
}

void MaintenanceWorker::onSendStatusReply(const NetJobPtr& job, std::int64_t reportedCreationTime)
{
    if (job && job->success) {
        store()->MarkSynchronized(reportedCreationTime);
        // Disabled windows the server now knows of need no keeping.
        store()->RemoveSynchronizedDisabledConfigs();
        savePolicyFile();
        VRLOG_DEBUG("[MMC] [SendStatusToServer] OK! LAMBDA jobID#{}. Info: {}", job->id,
                    describeThreadContext(this));
    } else if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the maintenance status report"))) {
        std::string error = "jReply is null";
        if (job && job->reply)
            error = job->reply->error() != QNetworkReply::NoError ? job->reply->errorString().toStdString() : "None";
        VRLOG_DEBUG("[MMC] [SendStatusToServer] ERROR LAMBDA jobID#{}. Info: {}, error {}", job ? job->id : 0,
                    describeThreadContext(this), error);
        if (job)
            job->dump();
    }
    stateReportInFlight_.store(false);
}

void MaintenanceWorker::reportStateChange(const MaintenanceConfigUpdate& previous, const MaintenanceConfigUpdate& next)
{
    const std::string duration = maintenanceDurationText(next);
    ActivityKind kind = ActivityKind::UPDATED;
    std::string options;
    if (next.state == MaintenanceModeState::NOT_IN_MAINTENANCE) {
        kind = ActivityKind::COMPLETED;
    } else {
        if (next.state == MaintenanceModeState::IN_MAINTENANCE &&
            previous.state == MaintenanceModeState::NOT_IN_MAINTENANCE)
            kind = ActivityKind::ACTIVE;
        options = maintenanceOptionsToString(next.disabledOptions);
        std::replace(options.begin(), options.end(), '|', ',');
    }
    sendActivity(kind, options, duration);
}

void MaintenanceWorker::sendActivity(ActivityKind kind, const std::string& options, const std::string& duration)
{
    auto activity = std::make_shared<Corvanta::AgentLib::Core::Activity>();
    activity->activityTime = CommonUtils::isoUtcTime(currentServerTime(0));
    activity->activityType = "MAINTENANCE_MODE";
    activity->severity = "INFORMATION";
    switch (kind) {
    case ActivityKind::ACTIVE:
        activity->activityStatus = "MAINTENANCE_MODE_ACTIVE";
        activity->message = fmt::format("Maintenance Mode is Active, suppressing {}. {}.", options, duration);
        activity->data.key = "maintenance_mode_is_active";
        break;
    case ActivityKind::UPDATED:
        activity->activityStatus = "MAINTENANCE_MODE_UPDATED";
        activity->message = fmt::format("Maintenance Mode has been updated, suppressing {}. {}.", options, duration);
        activity->data.key = "maintenance_mode_is_updated";
        break;
    case ActivityKind::COMPLETED:
        activity->activityStatus = "MAINTENANCE_MODE_COMPLETED";
        activity->message = "Maintenance Mode has completed.";
        activity->data.key = "maintenance_mode_is_completed";
        break;
    }
    if (kind != ActivityKind::COMPLETED) {
        activity->data.addParam("options", options);
        activity->data.addParam("duration", duration);
    }
    VRLOG_DEBUG("[MMC] SendActivity: {} with message: {}", activity->activityStatus, activity->message);
    if (activityAggregator_)
        activityAggregator_->add(activity);
}
