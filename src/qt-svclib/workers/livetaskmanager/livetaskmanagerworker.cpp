// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"

#include "agent-common/msgpack/qt_msgpack.h"
#include "agent-common/stopwatch.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/utcwatchmanager.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/livetaskmanager/live_data_compare.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDebug>
#include <QThread>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

std::shared_ptr<WampWorkerNG> wampOf(const BaseWorker::ManagerPtr& manager)
{
    return manager ? manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG)) : nullptr;
}

} // namespace

LiveTaskManagerWorker::LiveTaskManagerWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("LTMWRK"), std::move(manager), parent, heartBeatInterval),
      clock_(Corvanta::Common::Clock::shared()),
      continueWatch(std::make_unique<Corvanta::Common::StopWatch>(clock_)),
      d(std::make_unique<LiveTaskManagerWorkerPrivate>(this))
{
    continueWatch->restart();
    tickPeriodMs_ = heartBeatInterval;
}

LiveTaskManagerWorker::~LiveTaskManagerWorker() = default;

void LiveTaskManagerWorker::setClock(std::shared_ptr<Corvanta::Common::Clock> clock)
{
    clock_ = clock ? std::move(clock) : Corvanta::Common::Clock::shared();
    continueWatch = std::make_unique<Corvanta::Common::StopWatch>(clock_);
    continueWatch->restart();
}

void LiveTaskManagerWorker::afterStart()
{
    registerHandlers();
    BaseWorker::afterStart();
}

void LiveTaskManagerWorker::registerHandlers()
{
    auto wamp = wampOf(manager);
    if (!wamp) {
        VRLOG_ERROR("LTM: no WAMP worker, procedures not registered");
        return;
    }
    auto bind = [this](void (LiveTaskManagerWorker::*handler)(vemra_wamp_invocation)) {
        return [this, handler](vemra_wamp_invocation invocation) { (this->*handler)(std::move(invocation)); };
    };
    wamp->registerWorkerHandler(".live.enable", this, bind(&LiveTaskManagerWorker::handleLiveEnable));
    wamp->registerWorkerHandler(".live.continue", this, bind(&LiveTaskManagerWorker::handleLiveContinue));
    wamp->registerWorkerHandler(".rmm.os.process.control", this, bind(&LiveTaskManagerWorker::handleProcessControl));
    wamp->registerWorkerHandler(".rmm.os.process.terminate", this,
                                bind(&LiveTaskManagerWorker::handleProcessTerminate));
    wamp->registerWorkerHandler(".rmm.os.service.control", this, bind(&LiveTaskManagerWorker::handleServiceControl));
}

void LiveTaskManagerWorker::stop()
{
    m_bProcessData = false;
    sequence = 1;
    if (tickTimerId_ != 0 && QThread::currentThread() == thread()) {
        killTimer(tickTimerId_);
        tickTimerId_ = 0;
    }
    BaseWorker::stop();
}

// ---- seams -------------------------------------------------------------------------

bool LiveTaskManagerWorker::authorize(const vemra_wamp_invocation& invocation, const nlohmann::json& request)
{
    if (authorizer_)
        return authorizer_(invocation, request);
    auto wamp = wampOf(manager);
    return wamp && wamp->checkInvocationAuthorization(invocation, request);
}

void LiveTaskManagerWorker::sendActivity(const QString& status, const QString& message,
                                         const LocalizedMessage& localized)
{
    const QString type = QStringLiteral("REMOTE_TOOLS");
    if (activitySink_)
        activitySink_(status, message, localized, type);
    else
        sendActivityStatus(status, message, localized, type);
}

QString LiveTaskManagerWorker::timestamp(const char* watchName) const
{
    if (timestampSource_)
        return timestampSource_(watchName);
    std::string text;
    Corvanta::Common::UtcWatchManager::instance().currentUtcString(watchName, text);
    return QString::fromStdString(text);
}

std::int64_t LiveTaskManagerWorker::nowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
}

// ---- session -----------------------------------------------------------------------

void LiveTaskManagerWorker::setTickPeriod(int periodMs)
{
    if (periodMs < kMinTickMs)
        periodMs = kMinTickMs;
    // The heartbeat (if it still runs) and an earlier session timer give way
    // to one timer with the new period.
    stopTimer();
    if (tickTimerId_ != 0) {
        killTimer(tickTimerId_);
        tickTimerId_ = 0;
    }
    tickTimerId_ = startTimer(periodMs, Qt::CoarseTimer);
    tickPeriodMs_ = periodMs;
}

bool LiveTaskManagerWorker::setLiveContinueTime()
{
    continueWatch->restart();
    return m_bProcessData;
}

void LiveTaskManagerWorker::checkLiveDataContinued()
{
    const std::int64_t passed = continueWatch->elapsedSeconds();
    VRLOG_DEBUG("checkLiveDataContinued seconds_passed={}", passed);
    if (passed >= kContinueSeconds) {
        m_bProcessData = false;
        VRLOG_DEBUG("There is no live.continue in time... m_bProcessData = false");
        setTickPeriod(kIdleTickMs);
        channelId.clear();
    }
}

void LiveTaskManagerWorker::refreshSnapshot()
{
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Network)) {
        LiveNetworkMap fresh;
        d->collectNetworkData(fresh);
        snapshot.network = fresh;
    }
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Disk)) {
        LiveDiskMap fresh;
        d->collectDiskData(fresh);
        snapshot.disk = fresh;
    }
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Memory)) {
        LiveMemoryData fresh(nowNs());
        d->collectMemoryData(fresh);
        snapshot.memory = fresh;
    }
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Cpu)) {
        LiveCpuData fresh(nowNs());
        d->collectCpuData(fresh);
        snapshot.cpu = fresh;
    }
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Process)) {
        LiveProcessMap fresh;
        d->collectProcessData(fresh);
        snapshot.process = fresh;
    }
    if (sectionMask & static_cast<std::int32_t>(LiveSection::Service)) {
        LiveServiceMap fresh;
        d->collectServiceData(fresh);
        snapshot.service = fresh;
    }
}

QByteArray LiveTaskManagerWorker::getLiveEnableData(const QStringList& names, qint32 interval)
{
    if (interval > kMaxIntervalSeconds)
        interval = kMaxIntervalSeconds;
    setTickPeriod(interval * 1000);
    sectionMask = 0;
    for (const QString& name : names)
        sectionMask |= liveSectionBit(name);
    refreshSnapshot();
    const QJsonObject reply{
        {QStringLiteral("data"), snapshot.toJson().value(QLatin1String("data"))},
        {QStringLiteral("metadata"),
         QJsonObject{{QStringLiteral("timestamp"), timestamp("LiveTaskManager:getLiveEnableData")}}}};
    const QByteArray packed = Corvanta::Common::QtMsgPack::pack(reply);
    setLiveContinueTime();
    m_bProcessData = true;
    return packed;
}

void LiveTaskManagerWorker::timerEvent(QTimerEvent*)
{
    tick();
}

void LiveTaskManagerWorker::tick()
{
    check(); // for its shut-down handling; the tick goes on whatever it says
    if (!m_bProcessData || tickInProgress) {
        VRLOG_DEBUG("m_bProcessData = false");
        tickInProgress = false;
        return;
    }
    tickInProgress = true;

    QJsonObject cpu, memory, network, disk, process, service;
    const auto asked = [this](LiveSection s) { return (sectionMask & static_cast<std::int32_t>(s)) != 0; };
    // A comparison that finds nothing, or throws, leaves its section as far
    // as it got; the other sections and the publication go on.
    const auto section = [](const char* noData, const std::function<bool()>& compare) {
        bool found = false;
        try {
            found = compare();
        } catch (const std::exception& e) {
            VRLOG_WARN("{}: {}", noData, e.what());
        } catch (...) {
        }
        if (!found)
            VRLOG_DEBUG("{}", noData);
    };
    if (asked(LiveSection::Disk))
        section("compare_diskdrive_data NO_DATA", [&] {
            LiveDiskMap fresh;
            d->collectDiskData(fresh);
            return compare_diskdrive_data(fresh, snapshot.disk, disk);
        });
    if (asked(LiveSection::Process))
        section("compare_process_data NO_DATA", [&] {
            LiveProcessMap fresh;
            d->collectProcessData(fresh);
            return compare_process_data(fresh, snapshot.process, process);
        });
    if (asked(LiveSection::Service))
        section("compare_service_data NO_DATA", [&] {
            LiveServiceMap fresh;
            d->collectServiceData(fresh);
            return compare_service_data(fresh, snapshot.service, service);
        });
    if (asked(LiveSection::Cpu))
        section("compare_cpu_data NO_DATA", [&] {
            LiveCpuData fresh(nowNs());
            d->collectCpuData(fresh);
            return compare_cpu_data(fresh, snapshot.cpu, cpu);
        });
    if (asked(LiveSection::Network))
        section("compare_network_data NO_DATA", [&] {
            LiveNetworkMap fresh;
            d->collectNetworkData(fresh);
            return compare_network_data(fresh, snapshot.network, network);
        });
    if (asked(LiveSection::Memory))
        section("compare_memory_data NO_DATA", [&] {
            LiveMemoryData fresh(nowNs());
            d->collectMemoryData(fresh);
            return compare_memory_data(fresh, snapshot.memory, memory);
        });

    const std::int64_t left = kContinueSeconds - continueWatch->elapsedSeconds();
    const QJsonObject message{
        {QStringLiteral("metadata"),
         QJsonObject{{QStringLiteral("sequence"), QString::number(sequence)},
                     {QStringLiteral("timeLeft"), QString::number(left)},
                     {QStringLiteral("timestamp"), timestamp("LiveTaskManager:timerEvent")}}},
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("cpu"), cpu},
                                             {QStringLiteral("memory"), memory},
                                             {QStringLiteral("network"), network},
                                             {QStringLiteral("disk"), disk},
                                             {QStringLiteral("process"), process},
                                             {QStringLiteral("service"), service}}}};
    publishLiveData(message);
    ++sequence;
    checkLiveDataContinued();
    tickInProgress = false;
}

void LiveTaskManagerWorker::publishLiveData(const QJsonObject& message)
{
    const QByteArray packed = Corvanta::Common::QtMsgPack::pack(message);
    VRLOG_DEBUG("Sending .live.data on channel {}", channelId);
    const std::string topic = channelId.toStdString() + ".live.data";
    if (publisher_) {
        publisher_(topic, packed);
        return;
    }
    auto wamp = wampOf(manager);
    if (!wamp)
        return;
    const msgpack::object_handle handle = msgpack::unpack(packed.constData(), static_cast<std::size_t>(packed.size()));
    wamp->publish(topic, handle.get());
}

// ---- handlers ----------------------------------------------------------------------

void LiveTaskManagerWorker::handleLiveEnable(vemra_wamp_invocation invocation)
{
    if (!authorize(invocation, nlohmann::json{{"uri", "rmm.os.process.live"}})) {
        VRLOG_WARN("LTM: .live.enable not authorized");
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    // A missing or mistyped argument throws: the WAMP worker answers it.
    const auto interval = invocation->kwArgument<std::int32_t>("interval");
    const auto stream = invocation->kwArgument<std::vector<std::string>>("stream");
    QStringList names;
    for (const std::string& name : stream)
        names << QString::fromStdString(name);

    const QByteArray packed = getLiveEnableData(names, interval);
    if (packed.isEmpty()) {
        invocation->result(Strings{"ERROR", "failed_get_data"});
        return;
    }
    if (channelId.isEmpty()) {
        channelId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        VRLOG_DEBUG("Generated new channel uuid for live data: {}", channelId);
    }
    const msgpack::object_handle data = msgpack::unpack(packed.constData(), static_cast<std::size_t>(packed.size()));
    invocation->result(Strings{"OK", channelId.toStdString()}, data.get());
}

void LiveTaskManagerWorker::handleLiveContinue(vemra_wamp_invocation invocation)
{
    // The server's backend keeps the live view alive, from whichever of its
    // sessions: the keep-alive asks the server nothing, so the router's word
    // on the caller's role is the check.
    if (!invocation->callerTrusted()) {
        VRLOG_WARN("LTM: .live.continue from a caller without the backend role refused");
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    if (setLiveContinueTime())
        invocation->result(Strings{"OK"});
    else
        invocation->result(Strings{"DISABLED", "failed_live_continue"});
}
