#pragma once
// The maintenance worker in the test's thread: a recording HTTP worker the
// test answers by hand, a manual clock, a private installation (the policy
// file lives under it) and a real activity aggregator.

#include "agentlib/core/activity_aggregator.h"
#include "base/clock.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/maintenance/maintenanceworker.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>

#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Test {

namespace MM = Corvanta::Common::MaintenanceMode;

class MaintenanceWorkerFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t T0 = 1700000000; // 2023-11-14T22:13:20Z

    void SetUp() override
    {
        MM::MaintenanceConfigManager::DestroyInstance();
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        // Replies may queue further requests while the test answers one.
        net->requests.reserve(256);
        aggregator = std::make_shared<AgentLib::Core::ActivityAggregator>(
            [] { return std::string("filled by the aggregator"); });
    }
    void TearDown() override
    {
        worker.reset();
        manager->releaseWorkers();
        MM::MaintenanceConfigManager::DestroyInstance();
    }

    std::shared_ptr<MaintenanceWorker> makeWorker()
    {
        // The previous worker goes first: its end destroys the window store
        // (as at the end of an agent), the new one loads the policy file.
        worker.reset();
        manager->add<BaseWorker>("WORKER_MAINT", QStringLiteral("GONE"), manager);
        worker = manager->add<MaintenanceWorker>("WORKER_MAINT", manager, aggregator, 90000);
        return worker;
    }

    MM::MaintenanceConfigManager& store() { return *MM::MaintenanceConfigManager::instance(); }

    std::string policyPath() const { return installation.root().path() + "/opt/CorvantaAgent/programdata/storage/mm_config.json"; }
    bool policyFileExists() const { return QFile::exists(QString::fromStdString(policyPath())); }
    nlohmann::json policyFile() const
    {
        QFile f(QString::fromStdString(policyPath()));
        if (!f.open(QIODevice::ReadOnly))
            return nullptr;
        return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
    }
    void writePolicyFile(const std::string& text) const
    {
        QDir().mkpath(QString::fromStdString(installation.root().path() + "/opt/CorvantaAgent/programdata/storage"));
        QFile f(QString::fromStdString(policyPath()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }

    // Requests of one path, in order.
    std::vector<const ScriptedNetWorker::Request*> requestsTo(const char* path) const
    {
        std::vector<const ScriptedNetWorker::Request*> out;
        for (const auto& r : net->requests)
            if (r.path == QLatin1String(path))
                out.push_back(&r);
        return out;
    }
    std::size_t fetches() const { return requestsTo("/ws/agent/config/maintenancemode").size(); }
    std::vector<nlohmann::json> reports() const
    {
        std::vector<nlohmann::json> out;
        for (const auto* r : requestsTo("/ws/agent/maintenancemode"))
            out.push_back(nlohmann::json::parse(r->payload.toStdString()));
        return out;
    }
    bool answerFetch(const std::string& body, int status = 200, bool success = true)
    {
        return net->answer(status, QByteArray::fromStdString(body), success, "/ws/agent/config/maintenancemode");
    }
    bool answerReport(bool success = true)
    {
        return net->answer(success ? 200 : 500, QByteArray("{\"resultCode\":\"SUCCESS\"}"), success,
                           "/ws/agent/maintenancemode");
    }

    // The activities handed to the aggregator so far (taken out of it).
    std::vector<nlohmann::json> takeActivities()
    {
        std::string document;
        if (!aggregator->serialize(5, document))
            return {};
        const nlohmann::json parsed = nlohmann::json::parse(document);
        std::vector<nlohmann::json> out;
        for (const auto& a : parsed["nodes"][0]["activities"])
            out.push_back(a);
        return out;
    }

    // A server window document.
    static std::string scheduledWindow(const std::string& uid, std::int64_t start, std::int64_t end,
                                       const char* options = R"(["ALERTS","NOTIFICATIONS"])")
    {
        return R"({"type":"SCHEDULED","uid":")" + uid + R"(","action":"SCHEDULED","creationTime":)" +
               std::to_string(start) + R"(,"startTime":)" + std::to_string(start) + R"(,"endTime":)" +
               std::to_string(end) + R"(,"disabledOptions":)" + options + "}";
    }

    void advance(std::int64_t seconds) { clock->advance(std::chrono::seconds(seconds)); }

    ScopedCoreApplication app;
    ScopedSettings installation;
    std::shared_ptr<Common::ManualClock> clock =
        std::make_shared<Common::ManualClock>(Common::Clock::SystemTime(std::chrono::seconds(T0)));
    Common::ScopedClock scopedClock{clock};
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<AgentLib::Core::ActivityAggregator> aggregator;
    std::shared_ptr<MaintenanceWorker> worker;
};

} // namespace Corvanta::Test
