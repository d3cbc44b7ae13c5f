// The scripting worker's in-process actions reach the workers they belong
// to: an OS patch scan is handed to the OS patch worker and a maintenance
// window is opened by the maintenance worker, which reports it.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kOsPatchScan[] = "eeccf70f-46d0-4d25-8d2f-e1401415851f";
const char kStartMaintenance[] = "b142b40d-ca3f-4d4e-a567-bfa5fccd8709";

TEST(WholeAgent, InProcessActionsReachThePatchAndMaintenanceWorkers)
{
    Agent& agent = Agent::get();
    const QJsonArray actions{
        QJsonObject{{"actionUid", kOsPatchScan}, {"actionName", "Scan OS patches"}, {"actionParams", QJsonObject()}},
        // A window that holds back nothing another case depends on.
        QJsonObject{{"actionUid", kStartMaintenance},
                    {"actionName", "Quiet channels"},
                    {"actionParams", QJsonObject{{"durationInSeconds", "600"},
                                                 {"options", QJsonObject{{"notificationChannels", true}}}}}}};
    agent.pushActionSetJobs(QJsonArray{QJsonObject{
        {"jobUid", "wa-in-process"}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"}, {"nodeId", agent.node()},
        {"createTime", "2024-05-01T10:00:00Z"},
        {"content", QJsonObject{{"actionsetScheduleName", "In process"}, {"enabled", true}, {"actions", actions}}}}});

    const auto whole = [&] {
        for (const QJsonObject& r : agent.jobReports("wa-in-process"))
            if (r.value("jobType").toString() == "ACTIONSET" && r.value("jobStatus").toString() == "COMPLETED")
                return r;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !whole().isEmpty(); }, 90000)) << agent.log();
    std::string sequence;
    int completedActions = 0;
    for (const QJsonObject& r : agent.jobReports("wa-in-process")) {
        sequence += QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n";
        completedActions += r.value("jobType").toString() == "ACTION" && r.value("jobStatus").toString() == "COMPLETED";
    }
    EXPECT_EQ(whole().value("jobResult").toString(), "SUCCESS") << sequence;
    EXPECT_EQ(completedActions, 2) << sequence;
    EXPECT_EQ(QString::fromStdString(sequence).indexOf("Failed to get OS patch mgmt worker"), -1) << sequence;
    EXPECT_EQ(QString::fromStdString(sequence).indexOf("due to worker failure"), -1) << sequence;

    // The maintenance worker tells the server of the window the job opened.
    const auto reported = [&] {
        for (const QJsonObject& state : postedBodies(agent.server(), "/ws/agent/maintenancemode", 0))
            if (state.value("sources").toArray().contains("AUTOMATION"))
                return state;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !reported().isEmpty(); }, 30000)) << agent.log();
    EXPECT_TRUE(reported().value("disabledOptions").toArray().contains("NOTIFICATION_CHANNELS"))
        << QJsonDocument(reported()).toJson().toStdString();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
