#pragma once
// The OS patch worker on fakes: scripted server documents and posts, a
// recording push registrar, a scripted patch engine, a private root with the
// settings store, a host tree with os-release and the command runner double.

#include "agent-common/interfaces/i_internet_access.h"
#include "agentlib/core/activity_aggregator.h"
#include "agent-common/interfaces/i_wamp_registrator.h"
#include "base/host_files.h"
#include "logging/tracer.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"
#include "qt-svclib/payloads/payload_sender.h"
#include "qt-svclib/workers/ospatch/ospatchworker.h"
#include "qt-svclib/workers/maintenance/maintenanceworker.h"
#include "qt-svclib/workers/ospatch/ospatchworker_p.h"
#include "support/fake_command_runner.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::Test::OsPatch {

using Common::PatchManagement::TrelmOsApplyResult;
using Common::PatchManagement::TrelmOsScanReport;

class FakeInternet : public Common::Interfaces::IInternetAccess {
public:
    struct Sent {
        std::string path;
        std::string body;
    };
    // path -> answer; a missing path fails.
    std::map<std::string, std::string> documents;
    bool postsSucceed = true;
    // Called as each post is made (a slow server: a clock moved on).
    std::function<void()> duringPost;

    bool Get(const std::string&, const std::string& url, std::string& response) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        gets.push_back(url);
        auto it = documents.find(url);
        if (it == documents.end())
            return false;
        response = it->second;
        return true;
    }
    bool Post(const std::string&, const std::string& url, const std::string& body, std::string& response) override
    {
        if (duringPost)
            duringPost();
        std::lock_guard<std::mutex> lock(mutex);
        posts.push_back({url, body});
        response = R"({"resultCode":"SUCCESS"})";
        return postsSucceed;
    }
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&, Common::Interfaces::HttpResponse&,
                      bool) override
    {
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    int GetLastHttpCode() override { return 200; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }

    std::vector<Sent> postsTo(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Sent> out;
        for (const auto& p : posts)
            if (p.path == path)
                out.push_back(p);
        return out;
    }
    // The job updates posted, as (status, result, message code) of their one job.
    std::vector<nlohmann::json> jobUpdates()
    {
        std::vector<nlohmann::json> out;
        for (const auto& p : postsTo("/ws/agent/submit/job"))
            out.push_back(nlohmann::json::parse(p.body)["nodes"][0]["jobs"][0]);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        posts.clear();
        gets.clear();
    }

    std::mutex mutex;
    std::vector<std::string> gets;
    std::vector<Sent> posts;
};

class FakeRegistrator : public Common::Interfaces::IWampRegistrator {
public:
    void registerAsyncHandler(const char* key, Common::Interfaces::WampHandler handler) override
    {
        keys.push_back(key);
        handlers[key] = std::move(handler);
    }
    void publish(const char*, const nlohmann::json&) override {}
    bool checkInvocationAuthorization(vemra_wamp_invocation) override { return true; }
    bool isTrustedOrigin(vemra_wamp_invocation) override { return true; }
    bool isTrustedOriginOrMspAgent(vemra_wamp_invocation) override { return true; }

    std::vector<std::string> keys;
    std::map<std::string, Common::Interfaces::WampHandler> handlers;
};

class FakeEngine : public Common::PatchManagement::ITrelmPatchManagementSDK {
public:
    std::vector<TrelmOsScanReport> scans;      // used in order, the last repeats
    std::vector<TrelmOsApplyResult> applies;   // likewise
    std::vector<std::string> calls;            // "os-scan deb", "os-apply deb", "install"
    std::function<void()> duringApply;
    std::function<void()> duringScan;

    TrelmOsScanReport OsScan(const std::string& distribution, std::int64_t) override
    {
        calls.push_back("os-scan " + distribution);
        if (duringScan)
            duringScan();
        if (scans.empty())
            return {};
        TrelmOsScanReport r = scans.front();
        if (scans.size() > 1)
            scans.erase(scans.begin());
        return r;
    }
    TrelmOsApplyResult OsApply(const std::string& distribution, std::int64_t) override
    {
        calls.push_back("os-apply " + distribution);
        if (duringApply)
            duringApply();
        if (applies.empty())
            return {};
        TrelmOsApplyResult r = applies.front();
        if (applies.size() > 1)
            applies.erase(applies.begin());
        return r;
    }
    bool InstallEngine(bool) override
    {
        calls.push_back("install");
        return true;
    }
    Common::PatchManagement::TrelmListResult List() override { return {}; }
    Common::PatchManagement::TrelmScanResult Scan(bool, bool, bool) override { return {}; }
    Common::PatchManagement::TrelmApplyResult Apply(bool, bool) override { return {}; }
    Common::PatchManagement::TrelmUpgradeReport Upgrade(bool) override { return {}; }
    Common::PatchManagement::TrelmDownloadReport Download(bool) override { return {}; }
    void SetForceClose(bool) override {}
    bool UpdateEngine(const std::string&, const std::string&, const std::string&, InstallCallback) override
    {
        return false;
    }
    bool InstallEngine(const Common::Updates::ComponentData&, InstallCallback) override { return false; }
    bool InstallEngine(InstallCallback) override { return false; }
    bool IsEngineUpToDate() override { return true; }
};

inline const char* kDebian = "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n";

// A configuration answer with the switch and, when given, the policy body.
inline std::string configAnswer(bool enabled, const std::string& control = "{}")
{
    return std::string(R"({"config":{"general":{"enabled":)") + (enabled ? "true" : "false") +
           R"(},"controlPatchManagement":)" + control + "}}";
}

class OsPatchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Common::MaintenanceMode::MaintenanceConfigManager::DestroyInstance();
        settings.settings().set(SettingsType::Agent, "NodeId", "4711");
        host.write("etc/os-release", kDebian);
        OSPatchWorker::HelperInterfaces helpers;
        helpers.sender = std::make_shared<PayloadSender>(internet);
        helpers.registrator = registrator;
        helpers.internet = internet;
        worker = std::make_unique<OSPatchWorker>(helpers, OSPatchWorker::kHeartBeatMs);
        maintenanceNet->requests.reserve(256);
        maintenance = std::make_shared<MaintenanceWorker>(nullptr, maintenanceActivities, 90000);
        maintenance->setNetWorker(maintenanceNet);
        // The server's maintenance configuration is known (none configured).
        maintenance->GetServerConfig();
        maintenanceNet->answer(200, R"({"resultCode":"NOT_CONFIGURED"})");
        setMaintenancePresent(true);
        d().setEngineFactory([this] {
            auto e = std::make_unique<FakeEngine>();
            engine = e.get();
            return e;
        });
        d().setPrePostRunner([this](const QString& name, const QJsonArray& scripts, bool& ok, bool& blocked) {
            prePostNames.push_back(name.toStdString());
            return prePost ? prePost(ok, blocked) : (ok = true, true);
        });
        d().setRebootPendingCheck([this] { return rebootPending; });
        d().setActivitySender([this](const std::string& key, const std::string&) { activities.push_back(key); });
        d().initialize();
    }
    void TearDown() override
    {
        worker.reset();
        maintenance.reset();
        Common::MaintenanceMode::MaintenanceConfigManager::DestroyInstance();
    }

    OSPatchWorkerPrivate& d() { return worker->platform(); }
    void giveConfig(const std::string& answer)
    {
        internet->documents["/ws/agent/config/patchmanagement/0"] = answer;
        worker->getConfig();
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    TempDir host;
    Common::ScopedHostRoot hostRoot{host.path()};
    ScopedFakeCommands fake;
    std::shared_ptr<FakeInternet> internet = std::make_shared<FakeInternet>();
    std::shared_ptr<FakeRegistrator> registrator = std::make_shared<FakeRegistrator>();
    std::unique_ptr<OSPatchWorker> worker;
    FakeEngine* engine = nullptr;
    // The maintenance worker as the patch worker's need, or none.
    void setMaintenancePresent(bool present)
    {
        OSPatchWorker::Needs needs;
        if (present)
            needs.maintenance = Services::Need<IMaintenanceWindows>::bound(maintenance, "WORKER_MAINT");
        worker->setNeeds(needs);
    }
    std::shared_ptr<ScriptedNetWorker> maintenanceNet = std::make_shared<ScriptedNetWorker>(nullptr);
    std::shared_ptr<AgentLib::Core::ActivityAggregator> maintenanceActivities =
        std::make_shared<AgentLib::Core::ActivityAggregator>([] { return std::string("activity"); });
    std::shared_ptr<MaintenanceWorker> maintenance;
    bool rebootPending = false;
    std::function<bool(bool&, bool&)> prePost;
    std::vector<std::string> prePostNames;
    std::vector<std::string> activities;
};

} // namespace Corvanta::Test::OsPatch
