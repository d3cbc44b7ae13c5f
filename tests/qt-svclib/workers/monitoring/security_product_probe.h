#pragma once
// A security-product worker for the monitoring tests: its status service adds
// a data set named after the worker; a hanging one blocks until released.
// Global name on purpose: moc needs the class outside a local scope.

#include "qt-svclib/services/i_security_product_status.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <condition_variable>
#include <mutex>

class SecurityProductProbe : public BaseWorker, public ISecurityProductStatus {
    Q_OBJECT

public:
    SecurityProductProbe(ManagerPtr manager, const QString& key, bool hang)
        : BaseWorker(key, std::move(manager)), key_(key), hang_(hang)
    {
        // A new hanging probe hangs until released again.
        if (hang_) {
            std::lock_guard<std::mutex> lock(hangMutex());
            released() = false;
        }
    }
    QStringList calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Lets every hanging probe return.
    static void release()
    {
        std::lock_guard<std::mutex> lock(hangMutex());
        released() = true;
        hangCondition().notify_all();
    }

    void collectStatusData(QJsonDocument& document, QDateTime time) override
    {
        record("collectStatusData");
        if (hang_) {
            std::unique_lock<std::mutex> lock(hangMutex());
            hangCondition().wait_for(lock, std::chrono::seconds(5), [] { return released(); });
        }
        MonitoringWorker::addDataspecData(document, "antivirusStatus", time,
                                          QJsonArray{QJsonObject{{"productCode", key_}}});
    }
    void collectActiveThreatData(QJsonDocument& document, QDateTime time) override
    {
        record("collectActiveThreatData");
        MonitoringWorker::addDataspecData(document, "antivirusThreat", time,
                                          QJsonArray{QJsonObject{{"name", "Eicar"}, {"_action_", "insert"}}});
    }

private:
    void record(const char* slot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_ << QLatin1String(slot);
    }
    static std::mutex& hangMutex()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& hangCondition()
    {
        static std::condition_variable c;
        return c;
    }
    static bool& released()
    {
        static bool r = false;
        return r;
    }

    QString key_;
    bool hang_;
    mutable std::mutex mutex_;
    QStringList calls_;
};
