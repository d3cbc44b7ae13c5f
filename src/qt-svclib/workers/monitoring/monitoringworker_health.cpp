// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include "agent-common/worker_keys.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace {

struct Threshold {
    const char* statistic;
    std::uint64_t limit;
    const char* message;
};

// Checked in this order.
const Threshold kThresholds[] = {
    {"cpu_usage", 25, "Threshold reached: AGENT_STATS: CPU Usage over 25 percent->{}"},
    {"physical_size", 1000000000ULL, "Threshold reached: AGENT_STATS: Physical Bytes->{}"},
    {"handles", 10000, "Threshold reached: AGENT_STATS: handles->{}"},
};

// The answer of one security-product worker, shared with the queued call so
// that a late answer writes into this and never into the cycle's document.
struct ProductCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    QJsonDocument document;
};

} // namespace

bool MonitoringWorker::checkAgentHealth(const QDateTime& now)
{
    const std::int64_t seconds = now.toSecsSinceEpoch();
    bool logStats = false;
    if (m_lastStatsLog == 0)
        m_lastStatsLog = seconds;
    if (seconds - m_lastStatsLog > 300) {
        m_lastStatsLog = seconds;
        logStats = true;
    }

    QMap<QString, std::uint64_t> stats;
    if (d)
        d->collectAgentStats(stats, logStats);

    bool healthy = true;
    for (const Threshold& row : kThresholds) {
        const QString name = QString::fromLatin1(row.statistic);
        const std::uint64_t value = stats.value(name, 0);
        std::int64_t& since = m_statExceededSince[name];
        if (value < row.limit) {
            since = 0;
        } else if (since == 0) {
            since = seconds;
        } else if (seconds - since > 599) {
            since = 0;
            VRLOG_ERROR(row.message, value);
            healthy = false;
        }
    }
    return healthy;
}

void MonitoringWorker::collectSecurityProductStatus(QJsonDocument& document, const QDateTime& time)
{
    using Collect = void (ISecurityProductStatus::*)(QJsonDocument&, QDateTime);
    struct Step {
        const char* key;
        const char* dataset; // the step's name in log lines and for the test seam
        const Need<ISecurityProductStatus>& product;
        Collect collect;
    };
    const Step steps[] = {
        {Corvanta::Common::WORKER_WBR, "collectStatusData", m_needs.webroot, &ISecurityProductStatus::collectStatusData},
        {Corvanta::Common::WORKER_WBR, "collectActiveThreatData", m_needs.webroot,
         &ISecurityProductStatus::collectActiveThreatData},
        {Corvanta::Common::WORKER_SENTINELONE, "collectStatusData", m_needs.sentinelOne,
         &ISecurityProductStatus::collectStatusData},
        {Corvanta::Common::WORKER_CROWDSTRIKE, "collectStatusData", m_needs.crowdStrike,
         &ISecurityProductStatus::collectStatusData},
    };
    for (const Step& step : steps) {
        const QString key = QString::fromLatin1(step.key);
        if (securityProductCall) {
            securityProductCall(key, step.dataset, document, time);
            continue;
        }
        const std::shared_ptr<ISecurityProductStatus> product = step.product.get();
        auto* target = dynamic_cast<QObject*>(product.get());
        if (!product || !target)
            continue; // that worker is not created
        const Collect collect = step.collect;
        if (target->thread() == QThread::currentThread()) {
            (product.get()->*collect)(document, time);
            continue;
        }
        // A queued call into the product worker's thread with a deadline: a
        // worker that does not answer in time is skipped, the cycle goes on.
        auto call = std::make_shared<ProductCall>();
        call->document = document;
        // The event dies with its target: the call holds no reference of it.
        ISecurityProductStatus* service = product.get();
        const bool queued = QMetaObject::invokeMethod(
            target,
            [call, service, collect, time] {
                QJsonDocument working;
                {
                    std::lock_guard<std::mutex> lock(call->mutex);
                    working = call->document;
                }
                (service->*collect)(working, time);
                std::lock_guard<std::mutex> lock(call->mutex);
                call->document = working;
                call->finished = true;
                call->done.notify_all();
            },
            Qt::QueuedConnection);
        if (!queued)
            continue;
        std::unique_lock<std::mutex> lock(call->mutex);
        if (call->done.wait_for(lock, m_securityProductDeadline, [&] { return call->finished; })) {
            document = call->document;
        } else {
            VRLOG_WARN("{} did not answer {} within {} ms; skipped this cycle", key, step.dataset,
                       static_cast<long long>(m_securityProductDeadline.count()));
        }
    }
}
