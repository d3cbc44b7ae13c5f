#include "qt-svclib/daemon/daemon_procedures.h"

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include <map>
#include <string>
#include <vector>

namespace Corvanta::Daemon {
namespace {

using Strings = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

std::shared_ptr<WampWorkerNG> wampWorker(const std::shared_ptr<Manager>& manager)
{
    return manager ? manager->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
}

QString dataDirectory()
{
    if (auto* g = Globals::GetInstance(); g && !g->dataPath.empty())
        return QString::fromStdString(g->dataPath);
    return QString::fromStdString(Corvanta::Common::programDataDir());
}

void answerStatus(const std::shared_ptr<Manager>& manager, vemra_wamp_invocation invocation)
{
    auto wamp = wampWorker(manager);
    if (!wamp || !wamp->checkInvocationAuthorization(invocation)) {
        VRLOG_WARN("Failed Authorization for .status");
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    const bool justRegistered =
        Settings::instance()->get(SettingsType::Memory, QStringLiteral("AgentJustRegistered"), false).toBool();
    const auto seconds = static_cast<std::uint32_t>(Corvanta::Common::Clock::instance().nowMs() / 1000);
    const TextMap agent = {{"status", "on"}, {"just_registered", justRegistered ? "1" : "0"},
                           {"machine_time", std::to_string(seconds)}};
    TextMap components;
    QJsonObject workers;
    const QMap<QString, bool> status = manager->workersStatus();
    for (auto it = status.cbegin(); it != status.cend(); ++it) {
        const std::string state = it.value() ? "enabled" : "disabled";
        components[it.key().toStdString()] = state;
        workers.insert(it.key(), QString::fromStdString(state));
    }
    QJsonObject agentJson;
    agentJson.insert(QStringLiteral("status"), QStringLiteral("on"));
    agentJson.insert(QStringLiteral("just_registered"), QString::fromStdString(agent.at("just_registered")));
    agentJson.insert(QStringLiteral("machine_time"), QString::fromStdString(agent.at("machine_time")));
    QJsonObject file;
    file.insert(QStringLiteral("agentStatus"), agentJson);
    file.insert(QStringLiteral("workersStatus"), workers);
    Utils::writeToFile(QJsonDocument(file).toJson(QJsonDocument::Indented), QStringLiteral("wamp.status_last.json"),
                       QStringLiteral("jsonoutput"), dataDirectory());
    invocation->result(Strings{"OK"}, std::map<std::string, TextMap>{{"agent_status", agent}, {"components", components}});
}

} // namespace

std::string loggedOnUserCount(const std::shared_ptr<IMonitoringData>& monitoring)
{
    if (!monitoring)
        return "0";
    const QJsonValue rows =
        monitoring->findDataspecRows(monitoring->getLastDocument(), QStringLiteral("loggedOnUser"), QString());
    return std::to_string(rows.toArray().size());
}

bool registerDaemonProcedures(const std::shared_ptr<Manager>& manager, const std::shared_ptr<ApplicationContext>& context,
                              Services::Need<IMonitoringData> monitoring)
{
    auto wamp = wampWorker(manager);
    if (!wamp || !context)
        return false;
    QObject* owner = context->mainThreadObject();

    wamp->registerWorkerHandler(".ping", owner, [context](vemra_wamp_invocation invocation) {
        VRLOG_INFO("Ping Wamp Signal");
        invocation->result(Strings{"OK"});
    });

    std::weak_ptr<Manager> weakManager = manager;
    wamp->registerWorkerHandler(".status", owner, [context, weakManager](vemra_wamp_invocation invocation) {
        answerStatus(weakManager.lock(), invocation);
    });

    wamp->registerWorkerHandler(".restart_agent", owner, [context, weakManager](vemra_wamp_invocation invocation) {
        auto w = wampWorker(weakManager.lock());
        if (!w || !w->isTrustedOrigin(invocation)) {
            VRLOG_WARN("Failed Authorization for restart_agent");
            invocation->result(Strings{"ERROR"});
            return;
        }
        VRLOG_INFO("Restarting agent due to WAMP restart invocation.");
        context->handleRestartAgent();
        invocation->result(Strings{"OK"});
    });

    wamp->registerWorkerHandler(".get_idle_time", owner, [context, weakManager, monitoring](vemra_wamp_invocation invocation) {
        qInfo() << "Getting idle time...";
        auto w = wampWorker(weakManager.lock());
        if (!w || !w->isTrustedOriginOrMspAgent(invocation)) {
            VRLOG_WARN("Failed Authorization for .get_idle_time");
            invocation->result(Strings{"ERROR"});
            return;
        }
        const TextMap answer = {
            {"error", ""}, {"idleTime", "0"}, {"loggedOnUserCount", loggedOnUserCount(monitoring.get())}, {"type", "rmm"}};
        invocation->result(Strings{"OK"}, answer);
    });

    wamp->registerWorkerHandler(".change_server", owner, [context, weakManager](vemra_wamp_invocation invocation) {
        VRLOG_INFO("Change Server Wamp Signal");
        auto w = wampWorker(weakManager.lock());
        if (!w || !w->isTrustedOrigin(invocation)) {
            VRLOG_WARN("Failed Authorization for change_server");
            invocation->result(Strings{"ERROR"});
            return;
        }
        const std::string forcedText = invocation->kwArgumentOr<std::string>("forced", "no");
        invocation->result(Strings{"OK"});
        const bool forced = forcedText == "yes";
        if (forced)
            VRLOG_INFO("Forced ChangeServer detected");
        w->requestServerChange(nullptr, forced);
    });
    return true;
}

} // namespace Corvanta::Daemon
