// Fetches the agent's stop cut, each after a try the server had answered
// with "not approved": no worker takes the earlier try's answer as the
// server's word (no "not approved", no failed configuration) nor logs an
// error line; each logs that the fetch is not made now.

#include "agent-common/settings/settings.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/screenconnect/screenconnect_worker.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"
#include "qt-svclib/workers/thirdpartypatch/third_party_patch_worker.h"
#include "qt-svclib/workers/webroot/webrootworker.h"
#include "support/log_capture.h"
#include "support/manual_net.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::Test;

const QByteArray kNotApproved = R"({"errorMessage":"Node is not approved."})";

// Runs one worker's fetch, cuts it, and answers what went wrong (empty when
// nothing did).
struct Row {
    const char* worker;
    const char* stopLine;
    std::function<std::string(const TempDir&)> run;
};

std::string screenConnect(const TempDir& dir)
{
    auto net = std::make_shared<ManualNet>();
    ScreenConnectWorker worker(nullptr, 0);
    worker.setNetWorker(net);
    worker.setDataDirectory(QString::fromStdString(dir.file("data")));
    worker.setDelayFunction([](int, QObject*, std::function<void()>) {});
    worker.getScreenConnectConfig();
    if (!net->answer(QStringLiteral("/ws/agent/config/connectwise"), kNotApproved, false, 403, true))
        return "no configuration request";
    return worker.nodeNotApproved() ? "an earlier try's answer made the node not approved" : "";
}

std::string webroot(const TempDir& dir)
{
    auto net = std::make_shared<ManualNet>();
    WebrootWorker worker(nullptr, 0);
    worker.setNetWorker(net);
    worker.setDataDirectory(QString::fromStdString(dir.file("data")));
    worker.getWebrootConfig();
    if (!net->answer(QStringLiteral("/ws/agent/config/antivirus"), kNotApproved, false, 403, true))
        return "no configuration request";
    if (worker.nodeNotApproved())
        return "an earlier try's answer made the node not approved";
    return worker.configFetchFailed() ? "the configuration fetch counted as failed" : "";
}

std::string splashtop(const TempDir& dir)
{
    auto net = std::make_shared<ScriptedNetWorker>(nullptr);
    SplashtopWorker worker(nullptr);
    SplashtopWorker::Seams seams;
    seams.net = [net] { return std::static_pointer_cast<INetWorker>(net); };
    seams.isRoot = [] { return false; };
    seams.srUtilityPath = QString::fromStdString(dir.file("srs_uri"));
    seams.dataDirectory = QString::fromStdString(dir.file("data"));
    worker.setSeams(seams);
    worker.heartbeat();
    if (!net->cutByStop(403, kNotApproved, QStringLiteral("/ws/agent/config/splashtop")))
        return "no policy request";
    return worker.nodeNotApproved() ? "an earlier try's answer made the node not approved" : "";
}

std::string alerting(const TempDir& dir)
{
    auto net = std::make_shared<ScriptedNetWorker>(nullptr);
    AlertingWorker::Options options;
    options.net = net;
    options.dataPath = QString::fromStdString(dir.file("data"));
    AlertingWorker worker(nullptr, options, 0);
    worker.downloadConditionConfig();
    if (!net->cutByStop(403, kNotApproved, QStringLiteral("/ws/agent/config/conditions")))
        return "no configuration request";
    return worker.nodeNotApproved() ? "an earlier try's answer made the node not approved" : "";
}

// A job update the stop cut is kept to be sent again, as after a failed post.
std::string thirdPartyPatch(const TempDir& dir)
{
    auto manager = std::make_shared<BaseWorker::Manager>(nullptr);
    auto net = std::make_shared<ScriptedNetWorker>(nullptr);
    ThirdPartyPatchWorker worker(manager, nullptr, nullptr);
    worker.setNetWorker(net);
    worker.setDataDirectory(QString::fromStdString(dir.file("data")));
    worker.SendJobUpdate(R"({"jobId":"j-1"})", "j-1", true);
    if (!net->cutByStop(500))
        return "no job update posted";
    return worker.retryList().count("j-1") == 1 ? "" : "the cut job update is not kept to be sent again";
}

TEST(FetchCutByTheStop, IsNoFailureOfTheServerInAnyWorker)
{
    ScopedCoreApplication app;
    ScopedSettings settings;
    // The error lines are debug lines: they are written only when verbose.
    const bool verbose = AgentLogger::instance().verbose();
    AgentLogger::instance().setVerbose(true);
    settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("node-7"));
    const Row rows[] = {
        {"ScreenConnect", "The agent stops: the ScreenConnect configuration is not fetched now", screenConnect},
        {"Webroot", "The agent stops: the Webroot configuration is not fetched now", webroot},
        {"Splashtop", "The agent stops: the Splashtop configuration is not fetched now", splashtop},
        {"Alerting", "The agent stops: the conditions configuration is not fetched now", alerting},
        {"ThirdPartyPatch", "The agent stops: a job update is not fetched now", thirdPartyPatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.worker);
        TempDir dir;
        LogCapture log;
        EXPECT_EQ(row.run(dir), "");
        EXPECT_TRUE(log.contains(row.stopLine)) << log.text();
        EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    }
    AgentLogger::instance().setVerbose(verbose);
}

} // namespace
