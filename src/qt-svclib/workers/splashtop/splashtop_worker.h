#pragma once
// Deploys and drives the Splashtop streamer as the server's Splashtop policy
// asks, and reports its identity as an installed product. Heartbeat, handlers,
// HTTP results and hold timers all run in this worker's thread.
//
// The seams (HTTP worker, authorisation, root check, the install attempt, the
// streamer's files and command utility) default to the real machine; tests
// replace them.

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class INetWorker;
namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

class SplashtopWorker : public BaseWorker {
    Q_OBJECT

public:
    static constexpr int kMaxDownloadAttempts = 5;
    static constexpr int kMaxBusyTicks = 18;

    struct Seams {
        std::function<std::shared_ptr<INetWorker>()> net;
        std::function<bool(vemra_wamp_invocation)> authorize;
        std::function<bool()> isRoot;
        // The package downloader of the install attempt.
        std::function<std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess>()> internet;
        // One download attempt of the policy's package, its check and the
        // deployment; true when all of it succeeded. Default: the component
        // updater over the data directory's "components" folder.
        std::function<bool(const QJsonObject& policy)> installAttempt;
        // The streamer's own command utility (absolute path).
        QString srUtilityPath;
        // Base directory of the policy and report copies; empty: the agent's.
        QString dataDirectory;
    };

    SplashtopWorker(ManagerPtr manager, int heartBeatMs = 15000, QObject* parent = nullptr);
    ~SplashtopWorker() override;
    void setSeams(Seams seams);

    // Runs the removal when this worker installed the streamer (no worker needed).
    static void uninstall();
    // Never on this platform.
    static bool isSplashtopInstalled() { return false; }
    // The component's install handler: unpacks the package next to itself and
    // runs its deployment script against its installer.
    static bool installSplashtopComponentHandler(const QString& packagePath);
    // Finds the SUUID in the streamer's property list, else its log (both
    // read through the host-file reader); empty when neither names one.
    static QString findSuuid();
    // "rmm_session_pwd=<password>" with the password masked, other texts as they are.
    static QString maskParameter(const QString& parameter);

    // One heartbeat's work (after the base heartbeat).
    void heartbeat();
    void getSplashtopConfig();
    void installSplashtop();
    void runSrUtility(const QString& parameter, qint64 holdMs);
    void notifyProductInstall();
    void submitSetNodeProduct(const QByteArray& report);

    // The procedure handlers; the password handler throws on a bad argument.
    void fetchConfigCall(vemra_wamp_invocation invocation);
    void suuidCall(vemra_wamp_invocation invocation);
    void setPasswordCall(vemra_wamp_invocation invocation);

    QJsonObject config() const { return m_config; }
    int downloadAttempts() const { return m_downloadAttempts; }
    bool installing() const { return m_installing; }
    bool busy() const { return m_busy.load(); }
    void setBusy(bool busy) { m_busy = busy; }
    int busyTicks() const { return m_busyTicks; }
    bool nodeNotApproved() const { return m_nodeNotApproved.load(); }
    static void resetReportCounter();

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    void configFinished(const NetJobPtr& job);
    void setNodeProductFinished(const NetJobPtr& job);
    QStringList missingFields() const;
    void hold(qint64 ms);
    QString dataDirectory() const;

    Seams m_seams;
    int m_downloadAttempts = 1;
    std::atomic<bool> m_configRequestFailed{false};
    // The last answer was refused past its bound: the policy held stays (or
    // none), and only a push asks again; told once until one is taken.
    bool m_configRefused = false;
    bool m_configRefusalSaid = false;
    QJsonObject m_config;
    bool m_installing = false;
    std::atomic<bool> m_nodeNotApproved{false};
    std::atomic<bool> m_busy{false};
    int m_busyTicks = 0;
    // The version a pass installed successfully; empty while none did.
    QString m_installedVersion;
    // Whether the settings were asked once for a streamer an earlier run installed.
    bool m_installedChecked = false;
};
