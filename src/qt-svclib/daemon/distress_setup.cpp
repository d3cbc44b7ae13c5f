#include "qt-svclib/daemon/distress_setup.h"

#include "agent-common/globals.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/private_files.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include <QFile>
#include <QtDebug>

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

using Corvanta::Common::DistressSignal;

namespace {

// What one saved signal file may hold at most.
constexpr std::size_t kSignalFileBytes = 4 * 1024 * 1024;

std::mutex g_expiryMutex;
std::function<void()> g_expiryWait = [] { Corvanta::Common::Clock::instance().sleepFor(std::chrono::seconds(120)); };
std::function<void()> g_expiryAbort = [] { std::abort(); };

std::string dataDirectory()
{
    if (auto* g = Globals::GetInstance(); g && !g->dataPath.empty())
        return g->dataPath;
    return Corvanta::Common::programDataDir();
}

std::shared_ptr<NetWorkerNG> httpWorker()
{
    auto* g = Globals::GetInstance();
    if (!g || !g->workerManager)
        return nullptr;
    return g->workerManager->get<NetWorkerNG>(QStringLiteral("WORKER_NETNG"));
}

} // namespace

void configure_distress_signal(std::shared_ptr<ApplicationContext> context)
{
    const std::string folder = dataDirectory() + "/jsonoutput";
    ::mkdir(folder.c_str(), 0700);
    DistressSignal::setDirectory(folder);
    DistressSignal::setNotifier([context](const std::string& code, const DistressSignal& signal, unsigned long,
                                          DistressSignal::Done done) {
        qWarning() << "Distress Signal[" << QString::fromStdString(code).left(256) << "]";
        auto worker = httpWorker();
        if (!worker || !context) {
            // Kept on disk as pending; offered again once the worker exists.
            return false;
        }
        // A signal file is the agent's own: what is not one (a FIFO, a
        // device) is moved aside and nothing is posted for it.
        std::string text;
        if (Corvanta::Common::readOwnFile(signal.path_, kSignalFileBytes, text) != Corvanta::Common::FileRead::Read)
            return false;
        const QByteArray body = QByteArray::fromStdString(text);
        const int id = worker->Iservice(
            makeTracer(__FILE__, __LINE__, "Iservice"), POST, context->mainThreadObject(), body,
            QStringLiteral("/ws/agent/signal"),
            [done](NetJobPtr) {
                if (done)
                    done();
            },
            [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 10); }, -1, nullptr);
        if (id == 0)
            return false;
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("LastSignalTimestamp"),
                                 QString::number(signal.time_));
        return true;
    });
}

void setDistressIdentity()
{
    auto* s = Settings::instance();
    const std::string nodeId = s->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toStdString();
    const std::string machineId = s->get(SettingsType::Agent, QStringLiteral("MachineId"), QString()).toString().toStdString();
    const std::string version = s->get(SettingsType::Agent, QStringLiteral("Version")).toString().toStdString();
    const std::string clientUid = s->get(SettingsType::Server, QStringLiteral("ClientUID")).toString().toStdString();
    const std::string divisionUid = s->get(SettingsType::Server, QStringLiteral("DivisionUID")).toString().toStdString();
    DistressSignal::updateCommonFields([&](DistressSignal& prototype) {
        DistressSignal::setVersions(prototype.tree_, version, "", machineId, nodeId);
        DistressSignal::setOrganization(prototype.tree_, divisionUid, clientUid, "");
    });
}

void setWatchdogExpiryActions(std::function<void()> wait, std::function<void()> abortProcess)
{
    std::lock_guard<std::mutex> lock(g_expiryMutex);
    if (wait)
        g_expiryWait = std::move(wait);
    if (abortProcess)
        g_expiryAbort = std::move(abortProcess);
}

void watchdogExpired()
{
    VRLOG_ERROR("Aborting the agent in {} minutes (Watchdog Signal).", 2);
    std::function<void()> wait, abortProcess;
    {
        std::lock_guard<std::mutex> lock(g_expiryMutex);
        wait = g_expiryWait;
        abortProcess = g_expiryAbort;
    }
    wait();
    abortProcess();
}
