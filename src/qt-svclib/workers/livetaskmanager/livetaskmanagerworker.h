#pragma once
// The live task manager: the server's live view of this machine's processes
// and services, and the operator's actions on them.
//
// A live session starts with ".live.enable" (an interval and a list of
// sections): the worker answers with the whole snapshot and a channel id,
// then at each tick reduces every asked-for section to what changed and
// publishes one message on "<authid>.<channel>.live.data". ".live.continue"
// from the server's backend (the router discloses the caller's role) keeps it
// alive; 120 seconds without one end it, and the tick then slows to once an
// hour.
//
// Everything runs in the worker's thread: the ticks, the handlers and the
// readings. Exactly one tick timer runs at a time (the heartbeat until the
// first session, then the session's own).

#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/livetaskmanager/live_data.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class LiveTaskManagerWorkerPrivate;
struct LocalizedMessage;
namespace Corvanta::Common {
class Clock;
class StopWatch;
}

class LiveTaskManagerWorker : public BaseWorker {
    Q_OBJECT

public:
    static constexpr int kMinTickMs = 3000;
    static constexpr int kIdleTickMs = 3600000;
    static constexpr int kContinueSeconds = 120;
    // Longer intervals are taken as one hour (the millisecond period must fit
    // 32 bits).
    static constexpr int kMaxIntervalSeconds = 3600;

    // Publishes packed MessagePack (a map) under the topic suffix
    // "<channel>.live.data"; the WAMP worker puts the authid in front.
    using Publisher = std::function<void(const std::string& topic, const QByteArray& packed)>;
    // The server's answer whether the call may go on (request completed with
    // the caller's identity).
    using Authorizer = std::function<bool(const vemra_wamp_invocation& invocation, const nlohmann::json& request)>;
    using ActivitySink = std::function<void(const QString& status, const QString& message,
                                            const LocalizedMessage& localized, const QString& type)>;
    // Server time as "YYYY-MM-DDThh:mm:ssZ" for a watch name.
    using TimestampSource = std::function<QString(const char* watchName)>;

    LiveTaskManagerWorker(ManagerPtr manager, int heartBeatInterval = 15000, QObject* parent = nullptr);
    ~LiveTaskManagerWorker() override;

    // ---- seams (set before the worker starts) ----
    // The clock of the continue watch and of the readings' times.
    void setClock(std::shared_ptr<Corvanta::Common::Clock> clock);
    void setPublisher(Publisher publisher) { publisher_ = std::move(publisher); }
    void setAuthorizer(Authorizer authorizer) { authorizer_ = std::move(authorizer); }
    void setActivitySink(ActivitySink sink) { activitySink_ = std::move(sink); }
    void setTimestampSource(TimestampSource source) { timestampSource_ = std::move(source); }
    LiveTaskManagerWorkerPrivate& platform() { return *d; }
    // The monitoring worker, whose live data sets the sections are read from
    // (set by the worker table's factory; empty: no monitoring worker).
    void setMonitoring(Corvanta::Services::Need<IMonitoringData> monitoring) { monitoring_ = std::move(monitoring); }
    std::shared_ptr<IMonitoringData> monitoring() const { return monitoring_.get(); }

    // ---- the procedures' handlers (registered by afterStart) ----
    void handleLiveEnable(vemra_wamp_invocation invocation);
    void handleLiveContinue(vemra_wamp_invocation invocation);
    void handleProcessControl(vemra_wamp_invocation invocation);
    void handleProcessTerminate(vemra_wamp_invocation invocation);
    void handleServiceControl(vemra_wamp_invocation invocation);

    // ---- session ----
    void setTickPeriod(int periodMs);
    int tickPeriodMs() const { return tickPeriodMs_; }
    // The id of the running tick timer (0: none).
    int tickTimerId() const { return tickTimerId_; }
    void checkLiveDataContinued();
    // One tick's work (what the tick timer runs).
    void tick();
    void publishLiveData(const QJsonObject& message);

    bool isLive() const { return m_bProcessData; }
    QString channel() const { return channelId; }
    std::uint64_t nextSequence() const { return sequence; }
    std::int32_t sections() const { return sectionMask; }
    const LiveDataSnapshot& currentSnapshot() const { return snapshot; }

public slots:
    // Starts or renews the session; the enable reply's data as MessagePack
    // (empty on failure).
    QByteArray getLiveEnableData(const QStringList& names, qint32 interval);
    bool setLiveContinueTime();
    void stop() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    Corvanta::Services::Need<IMonitoringData> monitoring_;
    void registerHandlers();
    bool authorize(const vemra_wamp_invocation& invocation, const nlohmann::json& request);
    void sendActivity(const QString& status, const QString& message, const LocalizedMessage& localized);
    QString timestamp(const char* watchName) const;
    std::int64_t nowNs() const;
    void refreshSnapshot();

    std::int32_t sectionMask = 0;
    bool m_bProcessData = false;
    bool tickInProgress = false;
    std::uint64_t sequence = 1;
    LiveDataSnapshot snapshot;
    std::shared_ptr<Corvanta::Common::Clock> clock_;
    std::unique_ptr<Corvanta::Common::StopWatch> continueWatch;
    QString channelId;
    std::unique_ptr<LiveTaskManagerWorkerPrivate> d;

    int tickTimerId_ = 0;
    int tickPeriodMs_ = 0;
    Publisher publisher_;
    Authorizer authorizer_;
    ActivitySink activitySink_;
    TimestampSource timestampSource_;
};
