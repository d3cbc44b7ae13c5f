// At start the OS patch worker waits for the maintenance worker's first
// configuration: a patch job the server lists from the start, while the
// server's maintenance window holds patching back, is reported blocked and
// never runs.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kApplyNow[] = "ceb41a0a-bf93-4a08-97cf-c04eba5e6c81";

const Preparation prepare("patch job in a maintenance window", [](Setup& s) {
    s.document("/ws/agent/config/patchmanagement",
               QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                  {"controlPatchManagement", QJsonObject()}}}});
    s.document("/ws/agent/job/patch_management",
               QJsonObject{{"resultCode", "SUCCESS"},
                           {"jobs", QJsonArray{QJsonObject{{"jobUid", "wa-patch-job"},
                                                           {"jobType", "PATCH_MANAGEMENT"},
                                                           {"jobStatus", "START_REQUESTED"},
                                                           {"sourceUid", kApplyNow},
                                                           {"content", QJsonObject{{"patchesToApply", QJsonArray{"pkg-1"}}}}}}}});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    s.document("/ws/agent/config/maintenancemode",
               QJsonObject{{"type", "SCHEDULED"}, {"uid", "wa-window"}, {"action", "SCHEDULED"},
                           {"creationTime", now - 60}, {"startTime", now - 60}, {"endTime", now + 86400},
                           {"disabledOptions", QJsonArray{"PATCHING"}}});
});

TEST(WholeAgent, APatchJobListedAtStartWaitsForTheMaintenanceWindowAndIsBlocked)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(waitFor([&] { return !agent.jobReports("wa-patch-job").isEmpty(); }, 90000)) << agent.log();
    std::string sequence;
    for (const QJsonObject& r : agent.jobReports("wa-patch-job"))
        sequence += QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n";
    const QList<QJsonObject> reports = agent.jobReports("wa-patch-job");
    ASSERT_EQ(reports.size(), 1) << sequence;
    EXPECT_EQ(reports[0].value("jobStatus").toString(), "COMPLETED") << sequence;
    EXPECT_EQ(reports[0].value("jobResult").toString(), "FAILURE") << sequence;
    EXPECT_EQ(reports[0].value("message").toString(), "OS patch job blocked by Maintenance Mode") << sequence;

    // The jobs were asked for only after the maintenance configuration.
    const QList<QJsonObject> windows = requestsUnder(agent.server(), "/ws/agent/config/maintenancemode", 0);
    const QList<QJsonObject> jobs = requestsUnder(agent.server(), "/ws/agent/job/patch_management", 0);
    ASSERT_FALSE(windows.isEmpty());
    ASSERT_FALSE(jobs.isEmpty());
    EXPECT_LT(windows.first().value("id").toInt(), jobs.first().value("id").toInt());
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
