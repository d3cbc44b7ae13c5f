// The production worker table, wired as the daemon wires it: the server link
// rows and then every optional row created by its own factory through
// createOptionalWorkers (the function the start sequence calls), then
// wireWorkers. No fakes: every declared need must resolve to the worker the
// table created under the provider's key, and the seams between workers that
// once were broken are among the declared ones.

#include "qt-svclib/daemon/worker_table.h"

#include "agent-common/globals.h"
#include "agentlib/core/activity_aggregator.h"
#include "agentlib/credentials/credential_manager.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/net/net_proxy_link.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace Corvanta::Daemon;

namespace {

class ProductionWorkerTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        globals_ = std::make_unique<Globals>("LINUX_AGENT");
        globals_->dataPath = installation_.root().file("opt/CorvantaAgent/programdata");
        Corvanta::Test::makeDirs(globals_->dataPath);
        globals_->setRunningAsRoot(true);
        Globals::setInstance(globals_.get());

        context_.application = std::make_shared<ApplicationContext>();
        context_.manager = std::make_shared<WorkerContext::Manager>(context_.application);
        context_.downloader = std::make_shared<HttpDownloader>(std::weak_ptr<WorkerContext::Manager>(context_.manager));
        context_.activityAggregator = std::make_shared<Corvanta::AgentLib::Core::ActivityAggregator>(
            Corvanta::AgentLib::Core::ActivityAggregator::epochMillisPlusOne());
        context_.credentialManager =
            std::make_shared<Corvanta::AgentLib::Credentials::CredentialManager>(context_.downloader, nullptr);
        context_.services = std::make_shared<Corvanta::Services::ServiceWiring>();
    }
    void TearDown() override
    {
        // The HTTP worker's factory linked it to the process's proxy settings.
        if (const auto net = context_.manager->get<NetWorkerNG>(QStringLiteral("WORKER_NETNG")))
            unlinkNetWorkerFromProxy(net.get());
        context_.manager->releaseWorkers();
        Globals::setInstance(nullptr);
    }

    // The full start's rows, as the daemon creates them.
    std::vector<std::string> createAll()
    {
        std::vector<std::string> keys;
        for (const char* key : {"WORKER_WAMPNG", "WORKER_NETNG"}) {
            const WorkerRow* row = findWorkerRow(workerTable(), key);
            if (row && row->factory && row->factory(context_, QString::fromLatin1(key), row->heartbeatMs))
                keys.push_back(key);
        }
        for (const std::string& key : createOptionalWorkers(workerTable(), context_, "normal",
                                                            [](const WorkerRow& row) { return row.heartbeatMs; }))
            keys.push_back(key);
        return keys;
    }

    Corvanta::Test::ScopedCoreApplication app_;
    Corvanta::Test::ScopedSettings installation_;
    std::unique_ptr<Globals> globals_;
    WorkerContext context_;
};

TEST_F(ProductionWorkerTable, EveryDeclaredNeedResolvesToTheWorkerTheTableCreated)
{
    const std::vector<std::string> created = createAll();
    std::vector<std::string> everyRow;
    for (const WorkerRow& row : workerTable())
        if (row.factory)
            everyRow.push_back(row.key);
    ASSERT_EQ(created, everyRow) << "every row this build serves is created in a normal start";

    Corvanta::Test::LogCapture log;
    const std::vector<std::string> errors = wireWorkers(workerTable(), context_);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_FALSE(log.contains("Worker wiring error")) << log.text();

    const auto needs = context_.services->needs();
    ASSERT_FALSE(needs.empty());
    for (const auto& need : needs) {
        const std::string edge =
            need.consumer.toStdString() + " -> " + need.provider.toStdString() + " (" + need.service + ")";
        EXPECT_TRUE(need.resolved) << edge;
        const auto provider = context_.manager->get<BaseWorker>(need.provider);
        ASSERT_TRUE(provider) << edge;
        EXPECT_EQ(need.worker, dynamic_cast<const void*>(provider.get())) << edge << ": not the table's worker";
    }
    for (const auto& offer : context_.services->offers()) {
        const auto worker = context_.manager->get<BaseWorker>(offer.key);
        ASSERT_TRUE(worker) << offer.key.toStdString();
        EXPECT_EQ(offer.worker, dynamic_cast<const void*>(worker.get())) << offer.key.toStdString();
    }

    // The seams between workers that the agent depends on, each declared
    // (consumer, provider, interface).
    std::set<std::tuple<std::string, std::string, std::string>> declared;
    for (const auto& need : needs)
        declared.insert({need.consumer.toStdString(), need.provider.toStdString(), need.service});
    const std::tuple<std::string, std::string, std::string> seams[] = {
        {"WORKER_SCR", "WORKER_MON", "IMonitoringData"},          // the distribution of the patch actions
        {"WORKER_SCR", "WORKER_OSPATCHING", "IOsPatchAutomation"}, // in-process patch actions
        {"WORKER_SCR", "WORKER_ALR", "IActionSetJobSink"},
        {"WORKER_SCR", "WORKER_MAINT", "IMaintenanceWindows"},     // maintenance actions
        {"WORKER_ALR", "WORKER_MON", "IMonitoringData"},          // daemon rows, software inventory
        {"WORKER_ALR", "WORKER_CUSTOMFIELDS", "ICustomFieldConditions"},
        {"WORKER_ALR", "WORKER_OSPATCHING", "IOsPatchHistory"},
        {"WORKER_ALR", "WORKER_SCR", "IScriptingJobs"},
        {"WORKER_ALR", "WORKER_SCR", "IScriptLibrary"},
        {"WORKER_SENTINELONE", "WORKER_MON", "IMonitoringData"},  // other security products
        {"WORKER_CROWDSTRIKE", "WORKER_MON", "IMonitoringData"},
        {"WORKER_GRAVITYZONE", "WORKER_MON", "IMonitoringData"},
        {"WORKER_OSPATCHING", "WORKER_MAINT", "IMaintenanceWindows"}, // the first configuration, windows
        {"WORKER_OSPATCHING", "WORKER_SCR", "IPrePostScripts"},
        {"WORKER_MON", "WORKER_WBR", "ISecurityProductStatus"},
        {"WORKER_MON", "WORKER_SENTINELONE", "ISecurityProductStatus"},
        {"WORKER_MON", "WORKER_CROWDSTRIKE", "ISecurityProductStatus"},
        {"WORKER_MON", "WORKER_SENTINELONE", "IInstalledSecurityProduct"},
        {"WORKER_WBR", "WORKER_MON", "IActivityQueue"},
        {"WORKER_IPC", "WORKER_SCR", "IScriptingJobs"},
        {"WORKER_IPC", "WORKER_MON", "IActivityQueue"},
        {"WORKER_LTM", "WORKER_MON", "IMonitoringData"},
    };
    for (const auto& seam : seams)
        EXPECT_TRUE(declared.count(seam)) << std::get<0>(seam) << " -> " << std::get<1>(seam) << " ("
                                          << std::get<2>(seam) << ") is not declared";
}

TEST_F(ProductionWorkerTable, AWorkerLeftOutIsANormalEmptyNeedAndAForeignWorkerUnderAKeyIsAWiringError)
{
    // The remote-support mode creates a few rows only: the needs of the
    // created workers on the others stay empty without any error.
    std::vector<WorkerRow> table = workerTable();
    for (WorkerRow& row : table)
        if (row.feature && std::string(row.key) != "WORKER_SCR")
            row.factory = nullptr;
    createOptionalWorkers(table, context_, "normal", [](const WorkerRow& row) { return row.heartbeatMs; });
    EXPECT_TRUE(wireWorkers(table, context_).empty());
    for (const auto& need : context_.services->needs())
        EXPECT_FALSE(need.resolved) << need.provider.toStdString();

    // A worker under the monitoring key that offers nothing: the scripting
    // worker's need of it is a wiring error, logged at start.
    context_.manager->add<BaseWorker>(QStringLiteral("WORKER_MON"), QStringLiteral("STRANGER"), context_.manager);
    Corvanta::Test::LogCapture log;
    const std::vector<std::string> errors = wireWorkers(table, context_);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("WORKER_SCR needs IMonitoringData from WORKER_MON, which does not offer it"),
              std::string::npos)
        << errors[0];
    EXPECT_TRUE(log.contains("Worker wiring error: WORKER_SCR needs IMonitoringData from WORKER_MON")) << log.text();
}

} // namespace
