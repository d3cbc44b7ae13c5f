#pragma once
// Shared pieces of the tray link tests: a tray-side client on a real local
// socket, a worker on a private socket name, and an HTTP worker stand-in
// that records requests and lets the test finish them.

#include "agent-common/tray_frame.h"
#include "logging/tracer.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/ipc/ipc_worker.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/qt_app.h"
#include "support/settings_root.h"
#include "support/temp_dir.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkRequest>

#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Test {

// One tray application's end of the socket.
class TrayClient {
public:
    explicit TrayClient(const QString& name)
    {
        socket_.connectToServer(name);
        socket_.waitForConnected(2000);
        QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { drain(); });
    }
    bool connected() const { return socket_.state() == QLocalSocket::ConnectedState; }
    void send(const QJsonObject& message)
    {
        sendRaw(Common::TrayFrame::encode(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))));
    }
    void sendRaw(const QByteArray& bytes)
    {
        socket_.write(bytes);
        socket_.flush();
    }
    // Texts received so far.
    const std::vector<QString>& received() const { return received_; }
    bool waitForCount(std::size_t n, int ms = 3000)
    {
        return spinUntil([&] { return received_.size() >= n; }, ms);
    }
    bool waitForDisconnect(int ms = 3000)
    {
        return spinUntil([&] { return socket_.state() == QLocalSocket::UnconnectedState; }, ms);
    }
    void close() { socket_.disconnectFromServer(); }

private:
    void drain()
    {
        decoder_.append(socket_.readAll());
        QString text;
        while (decoder_.next(text) == Common::TrayFrame::Decoder::Result::Frame)
            received_.push_back(text);
    }
    QLocalSocket socket_;
    Common::TrayFrame::Decoder decoder_;
    std::vector<QString> received_;
};

// The HTTP worker's interface without a network: requests are recorded and
// finished by the test.
class RecordingNetWorker : public BaseWorker, public INetWorker {
public:
    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        NetJobCallback callback;
        QObject* receiver;
        QNetworkRequest setup;
    };
    explicit RecordingNetWorker(ManagerPtr manager) : BaseWorker(QStringLiteral("NETNG"), std::move(manager)) {}
    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject* receiver, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64, NetStopCallback) override
    {
        Request r{method, path, payload, callback, receiver, QNetworkRequest()};
        if (setup)
            setup(r.setup);
        requests.push_back(r);
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return loggedOn; }
    // Finishes request i with the outcome; cutByStop: ended by the agent's
    // stop after a try that got httpCode and body.
    void finish(std::size_t i, bool success, int httpCode, const QByteArray& body, bool cutByStop = false)
    {
        auto job = std::make_shared<NetJob>(static_cast<int>(i + 1), requests[i].method, requests[i].receiver,
                                            requests[i].payload, QDateTime(), false);
        job->success = success;
        job->httpCode = httpCode;
        job->response = body;
        job->cutByStop = cutByStop;
        requests[i].callback(job);
    }
    std::vector<Request> requests;
    bool loggedOn = true;
};

// A worker on a socket in a private folder, never started as a thread: its
// slots run in the test's thread.
struct WorkerFixture {
    explicit WorkerFixture(IPCWorker::Options options = IPCWorker::Options())
    {
        manager = std::make_shared<WorkerContext::Manager>(nullptr);
        net = manager->add<RecordingNetWorker>(QStringLiteral("WORKER_NETNG"), manager);
        if (!options.runningAsRoot)
            options.runningAsRoot = true;
        if (options.socketName.isEmpty())
            options.socketName = QString::fromStdString(dir.file("tray.sock"));
        if (options.trayProgram.isEmpty())
            options.trayProgram = QString::fromStdString(dir.file("programfiles/vrbar"));
        worker = manager->add<IPCWorker>(QStringLiteral("WORKER_IPC"), manager, nullptr, options);
        QObject::connect(worker.get(), &IPCWorker::allClientsDisconnected, [this] { ++allDisconnected; });
    }
    ~WorkerFixture()
    {
        worker->disconnectAllClients(true);
        worker->stopListening();
        processEventsFor(20);
        manager->releaseWorkers();
    }
    void listen()
    {
        QObject::connect(worker->findChild<QLocalServer*>(), &QLocalServer::newConnection, worker.get(),
                         &IPCWorker::handleNewConnection);
        worker->startListening();
    }
    std::unique_ptr<TrayClient> client()
    {
        auto c = std::make_unique<TrayClient>(worker->socketName());
        spinUntil([&] { return worker->clientKeys().size() > 0; }, 500);
        return c;
    }
    // A scripting worker under its key, as the worker's need.
    template <typename W>
    std::shared_ptr<W> addScripting()
    {
        auto scripting = manager->add<W>(QStringLiteral("WORKER_SCR"), manager);
        IPCWorker::Needs needs;
        needs.scripting = Corvanta::Services::Need<IScriptingJobs>::bound(scripting, QStringLiteral("WORKER_SCR"));
        worker->setNeeds(needs);
        return scripting;
    }
    bool waitForKeys(const QStringList& keys, int ms = 3000)
    {
        return spinUntil([&] { return worker->clientKeys() == keys; }, ms);
    }

    ScopedSettingsRoot root; // the worker's data folder and settings live here
    TempDir dir;
    std::shared_ptr<WorkerContext::Manager> manager;
    std::shared_ptr<RecordingNetWorker> net;
    std::shared_ptr<IPCWorker> worker;
    int allDisconnected = 0;
};

inline QJsonObject parseMessage(const QString& text)
{
    QString t = text;
    if (t.startsWith(QStringLiteral("\"command\":")))
        t = t.mid(10);
    return QJsonDocument::fromJson(t.toUtf8()).object();
}

} // namespace Corvanta::Test
