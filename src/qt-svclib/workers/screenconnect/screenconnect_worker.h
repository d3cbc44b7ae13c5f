#pragma once
// Watches for the ScreenConnect client of the instance the server names and
// tells the server whether it is installed ("CONNECTWISE" node product). It
// installs and removes nothing.
//
// Threads: every HTTP result is delivered to this worker's own thread (the
// worker is the receiver of its requests), so configuration, session id and
// flags are only touched there; the not-approved flag is atomic because a
// test or a WAMP call may read it from elsewhere.

#include "qt-svclib/workers/base/base_worker.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class INetWorker;
class ScreenConnectWorker;

// The platform part: the client's session id from its launch parameters.
class ScreenConnectWorkerPrivate {
public:
    explicit ScreenConnectWorkerPrivate(ScreenConnectWorker* worker) : q(worker) {}
    // Reads the session id into the worker; false (and an empty id) when the
    // client of the instance is not there or names no session.
    bool readSessionId();
    // The launch-parameters file of an instance ("" for an instance id that
    // is not [A-Za-z0-9-]+).
    static QString launchParametersPath(const QString& instanceId);
    // The "s" value of launch parameters ("&"-separated key=value pairs after
    // an optional "?"), trimmed; empty when there is none.
    static QString sessionIdFrom(const QString& parameters);

private:
    ScreenConnectWorker* q;
};

class ScreenConnectWorker : public BaseWorker {
    Q_OBJECT
    friend class ScreenConnectWorkerPrivate;

public:
    // Runs `task` in the worker's thread after `ms` milliseconds.
    using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> task)>;

    ScreenConnectWorker(ManagerPtr manager, int heartBeatInterval);
    ~ScreenConnectWorker() override;

    // ---- seams (set before start) ----
    void setNetWorker(std::shared_ptr<INetWorker> net);
    void setDelayFunction(DelayFunction delay);
    // The data folder holding "policy" and "jsonoutput"; default: the program data directory.
    void setDataDirectory(const QString& directory);

    // ---- state (worker thread) ----
    QJsonObject config() const { return config_; }
    bool enabled() const { return enabled_; }
    QString instanceId() const { return instanceId_; }
    QString sessionId() const { return sessionId_; }
    bool nodeNotApproved() const { return nodeNotApproved_.load(); }

    void submitSetNodeProduct(const QByteArray& body, const QString& status);
    void reportNodeProduct(const QString& status);

public slots:
    void getScreenConnectConfig();
    void detectInstallation();
    void uninstallAndClear();

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;

private:
    void storeConfig(const QByteArray& body);
    void later(int ms, void (ScreenConnectWorker::*slot)());
    std::shared_ptr<INetWorker> netWorker() const;
    QString dataDirectory() const;

    QJsonObject config_;
    QString sessionId_;
    QString instanceId_;
    bool enabled_ = false;
    std::atomic<bool> nodeNotApproved_{false};
    std::unique_ptr<ScreenConnectWorkerPrivate> d;

    std::shared_ptr<INetWorker> net_;
    DelayFunction delay_;
    QString dataDirectory_;
};
