// The in-process built-in actions: OS patch scan and apply through the patch
// worker's automation interface, and the maintenance actions through their
// operations; both directly and as a job's action.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/services/i_os_patch_automation.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <nlohmann/json.hpp>
#include <QJsonDocument>

using Corvanta::AgentLib::Core::ActionOutput;
using Corvanta::AgentLib::Scripting::Action;

namespace {

const char kScan[] = "eeccf70f-46d0-4d25-8d2f-e1401415851f";
const char kScanFirst[] = "9463ecd3-5ce4-4620-94da-2802efe9fcb0";
const char kApply[] = "d4817ce8-3f66-482f-8855-88dae630e79d";
const char kApplyFirst[] = "1ee490cc-14e3-47a6-b775-b5ee5dcf0548";
const char kMmStart[] = "b142b40d-ca3f-4d4e-a567-bfa5fccd8709";
const char kMmStartFirst[] = "153a4da2-580a-4825-aa7c-222d4be9dcdc";
const char kMmEnd[] = "38b43ea4-4cd8-4b96-b777-b22b444ac440";
const char kMmEndFirst[] = "fc899cc0-2c1d-4729-a713-537d7a3b8a04";
const char kNoPatchWorker[] = "Failed to get OS patch mgmt worker when running automation";

class FakePatchWorker : public BaseWorker, public IOsPatchAutomation {
public:
    explicit FakePatchWorker(ManagerPtr manager) : BaseWorker("OSPWRK", std::move(manager)) {}
    bool requestAutomationScan(QString& output) override { return answer("scan", output); }
    bool requestAutomationApply(QString& output) override { return answer("apply", output); }

    QString refusal; // empty: the module may run
    QStringList asked;

private:
    bool answer(const char* what, QString& output)
    {
        asked << what;
        if (refusal.isEmpty())
            return true;
        output = refusal;
        return false;
    }
};

Action actionWithUid(const std::string& uid)
{
    return Action(nlohmann::json{{"actionUid", uid}, {"actionName", "Built in"}, {"actionParams", nlohmann::json::object()}},
                  Corvanta::AgentLib::Scripting::ACTION);
}

class InternalActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<Corvanta::Test::ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        worker->init();
    }
    void TearDown() override { manager->releaseWorkers(); }

    // The patch worker under its key, as the scripting worker's need.
    std::shared_ptr<FakePatchWorker> addPatchWorker()
    {
        auto patch = manager->add<FakePatchWorker>("WORKER_OSPATCHING", manager);
        ScriptingWorker::Needs needs;
        needs.osPatch = Corvanta::Services::Need<IOsPatchAutomation>::bound(patch, "WORKER_OSPATCHING");
        worker->setNeeds(needs);
        return patch;
    }
    bool run(const std::string& uid, QString& output)
    {
        return worker->runInternalAction(actionWithUid(uid), "job-7", output);
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<Corvanta::Test::ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
};

TEST_F(InternalActionsTest, PatchWorkerAbsentFailsWithDistressPerAttempt)
{
    Corvanta::Test::ScopedDistress distress;
    int attempts = 0;
    for (const char* uid : {kScan, kScanFirst, kApply, kApplyFirst, kScan}) {
        QString output;
        EXPECT_FALSE(run(uid, output)) << uid;
        EXPECT_EQ(output, kNoPatchWorker) << uid;
        ++attempts;
    }
    const auto captures = distress->captures();
    ASSERT_EQ(static_cast<int>(captures.size()), attempts);
    for (const auto& c : captures) {
        EXPECT_EQ(c.code, "OS_PATCH_WORKER_AUTOMATION_NULLPTR");
        EXPECT_EQ(c.message, kNoPatchWorker);
    }
}

TEST_F(InternalActionsTest, PatchWorkerDecides)
{
    auto patch = addPatchWorker();
    Corvanta::Test::ScopedDistress distress;
    QString output;
    EXPECT_TRUE(run(kScan, output));
    EXPECT_TRUE(run(kApplyFirst, output));
    EXPECT_EQ(patch->asked, (QStringList{"scan", "apply"}));

    patch->refusal = "OS patch management is disabled by policy";
    output.clear();
    EXPECT_FALSE(run(kApply, output));
    EXPECT_EQ(output, "OS patch management is disabled by policy");
    EXPECT_TRUE(distress->captures().empty());
}

TEST_F(InternalActionsTest, IdentifiersAreComparedAsExactText)
{
    auto patch = addPatchWorker();
    for (const char* uid : {"EECCF70F-46D0-4D25-8D2F-E1401415851F", "{eeccf70f-46d0-4d25-8d2f-e1401415851f}",
                            "00000000-0000-0000-0000-000000000000"}) {
        QString output = "stale";
        EXPECT_FALSE(run(uid, output)) << uid;
        EXPECT_EQ(output, "") << uid;
    }
    EXPECT_TRUE(patch->asked.isEmpty());
}

TEST_F(InternalActionsTest, MaintenanceActionsWithoutOperationsFail)
{
    struct Case {
        const char* uid;
        const char* message;
    } cases[] = {
        {kMmStart, "Couldn't start Maintenance Mode due to worker failure"},
        {kMmStartFirst, "Couldn't start Maintenance Mode due to worker failure"},
        {kMmEnd, "Couldn't disable Maintenance Mode due to worker failure"},
        {kMmEndFirst, "Couldn't disable Maintenance Mode due to worker failure"},
    };
    for (const auto& c : cases) {
        QString output;
        EXPECT_FALSE(run(c.uid, output)) << c.uid;
        EXPECT_EQ(output, c.message) << c.uid;
    }
}

TEST_F(InternalActionsTest, MaintenanceActionsGoThroughTheirOperations)
{
    QStringList calls;
    worker->setMaintenanceActions(
        [&](const Action& action, ActionOutput& record) {
            calls << QString("start %1 %2").arg(QString::fromStdString(action.actionUid), QString::fromStdString(record.jobUid));
            record.outputMsg = "Maintenance mode started";
            return true;
        },
        [&](const Action&, ActionOutput& record) {
            calls << QString("end %1").arg(QString::fromStdString(record.jobUid));
            record.outputMsg = "No maintenance mode to end";
            return false;
        });
    QString output;
    EXPECT_TRUE(run(kMmStart, output));
    EXPECT_EQ(output, "Maintenance mode started");
    EXPECT_FALSE(run(kMmEndFirst, output));
    EXPECT_EQ(output, "No maintenance mode to end");
    EXPECT_EQ(calls, (QStringList{QString("start %1 job-7").arg(kMmStart), "end job-7"}));
}

// As a job's action: an accepted request completes the action, a refusal
// cancels it with the patch worker's text.
TEST_F(InternalActionsTest, JobReportsTheOutcome)
{
    auto patch = addPatchWorker();
    const auto runJob = [&](const char* uid) {
        net->requests.clear();
        const QJsonObject action{{"actionUid", uid}, {"actionName", "Patch"}, {"actionParams", QJsonObject{}}};
        worker->jobs().append(JobQt(QJsonObject{
            {"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"}, {"nodeId", 5},
            {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true}, {"actions", QJsonArray{action}}}}}));
        worker->RunJobs();
        QStringList out;
        for (const auto& r : net->requests) {
            if (r.path != "/ws/agent/submit/job")
                continue;
            const QJsonObject node =
                QJsonDocument::fromJson(r.payload).object().value("nodes").toArray().at(0).toObject();
            for (const auto& e : node.value("jobs").toArray()) {
                const QJsonObject o = e.toObject();
                if (o.value("jobType").toString() == "ACTION")
                    out << QString("%1 [%2]").arg(o.value("jobStatus").toString(),
                                                  o.value("resultContent").toObject().value("errorMessage").toString());
            }
        }
        worker->RunJobs();
        return out;
    };
    EXPECT_EQ(runJob(kScan), (QStringList{"COMPLETED []"}));
    patch->refusal = "Patch module not allowed";
    const QStringList refused = runJob(kApply);
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_EQ(refused.first(), "CANCELLED [Patch module not allowed]");
}

} // namespace
