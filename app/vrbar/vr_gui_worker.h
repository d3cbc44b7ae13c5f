#pragma once
// The tray application's one connection to the agent: connects over the
// agent's local socket, greets it, sends what the dialog hands it and turns
// every message the agent pushes into a call on the dialog.

#include <QObject>
#include <QQueue>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <sys/types.h>

#include "agent-common/tray_frame.h"

class QLocalSocket;
class QTimer;
class VRBarGui;

namespace Corvanta::Common {
class Translations;
}

// Where and how the client connects; tests shorten the waits and point the
// names into a temporary root.
struct VRGuiWorkerOptions {
    QStringList socketNames;           // tried once each, in order
    int connectWaitMs = 30000;         // per name
    int retryDelayMs = 50;             // before the next name
    int recoveryMs = 33000;            // clears a stuck apply lock
    int maxQueuedFrames = 256;         // frames waiting while one is handled
    std::function<void()> initialPause;        // before the first attempt
    std::function<bool(uid_t)> peerAllowed;    // the listening process's uid

    // The agent's sockets under the installation root, a one-second pause,
    // and a peer that is root or owns the agent's program folder.
    static VRGuiWorkerOptions defaults();
};

class VRGuiWorker : public QObject {
    Q_OBJECT
public:
    VRGuiWorker(const QString& logFilePath, std::shared_ptr<Corvanta::Common::Translations> texts, QObject* parent,
                const VRGuiWorkerOptions& options = VRGuiWorkerOptions::defaults());
    ~VRGuiWorker() override;

    // True when the agent reported the job complete; the id is then forgotten.
    bool takeCompletedJob(const QString& id);
    // Interface text of a "/section/key" path, the path when absent.
    QString text(const QString& key) const;

    QLocalSocket* localSocket() const { return socket; }
    QString currentServerName() const { return serverName; }
    bool isApplyLocked() const { return applyLock; }
    QTimer* recoveryTimerObject() const { return recoveryTimer; }
    int queuedFrames() const { return pending.size(); }

protected slots:
    void readFromSvc();

public slots:
    void sayHelloToMother();
    void sendToSvc(const QString& message);
    void connectToSvc();
    void getReadyToRecovery();
    void recovery();

private:
    bool peerIsTrusted();
    void handlePending();
    void dispatch(const QString& text);
    void dispatchCommand(const QString& text);

    QLocalSocket* socket;
    Corvanta::Common::TrayFrame::Decoder decoder;
    VRBarGui* gui;
    bool applyLock = false;
    QTimer* recoveryTimer;
    QString logFilePath;
    QString serverName;
    int serverIndex = 0;
    QStringList completedJobs;
    QReadWriteLock completedJobsLock;
    std::shared_ptr<Corvanta::Common::Translations> texts;
    VRGuiWorkerOptions options;
    QQueue<QString> pending;
};
