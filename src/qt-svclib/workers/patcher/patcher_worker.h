#pragma once
// A local-socket client of the agent's own tray socket under the reserved
// patcher identity. It says hello once connected, reports handled session and
// device events, drops whatever the server sends and reconnects on a timer
// while the link is down.
//
// Only a server running as root (or as this process's own user) is talked
// to: the peer's credentials are read right after connecting.

#include "qt-svclib/workers/base/base_worker.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QLocalSocket;
class QTimer;
namespace Corvanta::Common::TrayFrame {
class Decoder;
}

class PatcherWorker : public BaseWorker {
    Q_OBJECT

public:
    static constexpr int kHeartBeatMs = 30000;
    static constexpr int kReconnectMs = 5000;
    static constexpr int kConnectWaitMs = 2000;
    static constexpr int kStopWaitMs = 1000;

    PatcherWorker(ManagerPtr manager, QObject* parent = nullptr);
    ~PatcherWorker() override;

    // ---- inputs ----
    // Default: rootedPath("/tmp/vrsvc0").
    void setServerName(const QString& name);
    void setReconnectInterval(int ms);
    // True while a maintenance window holds patching back (default: the
    // maintenance store at the current server time).
    void setPatchingBlockedCheck(std::function<bool()> check);

    QString serverName() const { return serverName_; }
    // The three messages, as written.
    static QString helloMessage();
    static QString sessionEventMessage(const QString& data);
    static QString deviceEventMessage(const QString& data);
    // Frames received and dropped so far.
    int droppedMessages() const { return dropped_.load(); }

public slots:
    void stop() override;
    void sayHelloToMother();
    int sendToSvc(const QString& text);
    void connectToSvc();
    void reconnectByTimer();
    int sessionEventHandled(const QString& data);
    void deviceEventHandled(const QString& data);
    int SaidHello() const;

protected slots:
    void readFromSvc();

private:
    bool peerTrusted();

    QLocalSocket* socket_ = nullptr;
    QTimer* timer_ = nullptr;
    std::unique_ptr<Corvanta::Common::TrayFrame::Decoder> decoder_;
    std::atomic<bool> applyConfigLocked_{false};
    std::atomic<int> saidHello_{0};
    std::atomic<int> dropped_{0};
    QString serverName_;
    std::function<bool()> patchingBlocked_;
};
