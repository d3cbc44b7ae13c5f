#pragma once
// The shared services a worker is created with. The daemon's start sequence
// fills one record, keeps it for the daemon's life and hands it to the
// factory of every row of the worker table; a factory takes what its worker
// needs and ignores the rest. Services that the mode does not provide stay
// empty (update-only mode has no credential manager and no WAMP worker).
//
// The server link (the HTTP and WAMP workers, created in every full start)
// is looked up through the manager below. Every other service a worker
// offers or needs is declared on `services` by the factory of its row and
// resolved when the table is wired (qt-svclib/services/service_wiring.h).

#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class ApplicationContext;
class BaseWorker;
class HttpDownloader;
class INetWorker;
class WampWorkerNG;
template <typename Key, typename Worker>
class WorkerManager;

namespace Corvanta::AgentLib::Core {
class ActivityAggregator;
}
namespace Corvanta::AgentLib::Credentials {
class CredentialManager;
}
namespace Corvanta::Common::Interfaces {
class IWampRegistrator;
}
namespace Corvanta::Common::Monitoring {
class IWatchdog;
}
namespace Corvanta::Services {
class ServiceWiring;
}

struct WorkerContext {
    using Manager = WorkerManager<QString, BaseWorker>;
    using WatchdogPtr = std::shared_ptr<Corvanta::Common::Monitoring::IWatchdog>;
    // A new watchdog of the given name and period (seconds) that reports a
    // distress and ends the agent when it expires.
    using WatchdogFactory = std::function<WatchdogPtr(const QString& name, int periodSeconds)>;

    std::shared_ptr<Manager> manager;
    std::shared_ptr<ApplicationContext> application;
    std::shared_ptr<HttpDownloader> downloader;
    std::shared_ptr<Corvanta::AgentLib::Core::ActivityAggregator> activityAggregator;
    // Full mode only.
    std::shared_ptr<Corvanta::AgentLib::Credentials::CredentialManager> credentialManager;
    WatchdogFactory makeWatchdog;
    // What each created worker offers the others and needs of them.
    std::shared_ptr<Corvanta::Services::ServiceWiring> services;

    // From the login and the settings.
    bool debug = false;
    QString agentMode;                                         // "normal", "remote_support", ...
    QMap<QString, QMap<QString, QString>> featureProperties;  // feature -> property -> text
    std::int32_t serverTimeOffset = 0;                         // the login's server offset
    int monitoringIntervalSeconds = 60;                        // set before the monitoring row is created

    // The HTTP worker ("WORKER_NETNG"): every request to the server's API.
    std::shared_ptr<INetWorker> netWorker() const;
    // The WAMP worker ("WORKER_WAMPNG"), and the same as the registrar of
    // remote procedures.
    std::shared_ptr<WampWorkerNG> wampWorker() const;
    std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> wampRegistrator() const;
    // makeWatchdog(name, periodSeconds); empty when there is no factory.
    WatchdogPtr watchdog(const QString& name, int periodSeconds) const;
};
