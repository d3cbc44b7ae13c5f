#pragma once
// A stand-in for the agent's end of the tray socket: listens on a path (in a
// temporary root), records every frame a tray sends and sends frames back.

#include "agent-common/tray_frame.h"

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace Corvanta::TrayTest {

class FakeAgent : public QObject {
public:
    explicit FakeAgent(const QString& path);
    ~FakeAgent() override;

    bool isListening() const { return server_.isListening(); }
    const QString& path() const { return path_; }
    int clientCount() const { return static_cast<int>(clients_.size()); }
    int connectionsSeen() const { return connections_; }

    QStringList received() const { return received_; }
    // Received frames that are JSON objects with this "command".
    QList<QJsonObject> commands(const QString& command) const;
    bool waitForCommand(const QString& command, int count = 1, int timeoutMs = 10000) const;
    bool waitForClient(int timeoutMs = 10000) const;

    // To the newest client.
    void send(const QString& text);
    void sendRaw(const QByteArray& bytes);
    void dropClients();
    // Called for every frame received (after recording).
    std::function<void(const QString&)> onFrame;

private:
    struct Client {
        QLocalSocket* socket;
        // The agent's own bound: what it would not take is not recorded.
        Common::TrayFrame::Decoder decoder{Common::TrayFrame::kMaxTrayTextBytes};
    };
    QString path_;
    QLocalServer server_;
    std::vector<std::unique_ptr<Client>> clients_;
    QStringList received_;
    int connections_ = 0;
};

// Presses a button of every modal message box that opens while it lives,
// recording the boxes' titles, texts and object names.
class ModalAnswerer : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        QString objectName;
        QStringList buttons;
    };
    // `choose` picks the standard button to press (QMessageBox::StandardButton).
    explicit ModalAnswerer(std::function<int(const Seen&)> choose);
    ~ModalAnswerer() override;
    QList<Seen> seen() const { return seen_; }

protected:
    void timerEvent(QTimerEvent*) override;

private:
    std::function<int(const Seen&)> choose_;
    QList<Seen> seen_;
    int timer_;
};

} // namespace Corvanta::TrayTest
