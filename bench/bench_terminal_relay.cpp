// 50 MB of shell output through the pseudo-terminal, the terminal worker and
// a loopback websocket relay (in a thread of its own). Passes at 20 MB/s or
// more with the process's resident memory growing by less than 20 MB.

#include "qt-shared/utils.h"
#include "qt-svclib/workers/cli/cli_worker_ng.h"

#include <autobahn/wamp_invocation.hpp>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <cstdio>

namespace {

constexpr qint64 kBytes = 50LL * 1024 * 1024;

long residentKb() { return static_cast<long>(Utils::residentMemoryBytes() / 1024); }

// Counts what the peer sends; keeps only the tail to spot the end mark.
class CountingRelay : public QObject {
public:
    std::atomic<qint64> received{0};
    std::atomic<bool> ended{false};
    std::atomic<quint16> port{0};

    void listen()
    {
        server_ = new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode, this);
        server_->listen(QHostAddress::LocalHost, 0);
        port = server_->serverPort();
        connect(server_, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* peer = server_->nextPendingConnection();
            connect(peer, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                received += text.toUtf8().size();
                tail_ = (tail_ + text).right(64);
                if (tail_.contains(QLatin1String("BENCH-2END")))
                    ended = true;
            });
        });
    }

private:
    QWebSocketServer* server_ = nullptr;
    QString tail_;
};

vemra_wamp_invocation startCall(const nlohmann::json& kwargs)
{
    const auto packed = nlohmann::json::to_msgpack(kwargs);
    static msgpack::object_handle handle;
    handle = msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size());
    auto raw = std::make_shared<autobahn::wamp_invocation_impl>();
    raw->set_request_id(1);
    raw->set_kw_arguments(handle.get());
    raw->set_send_result_fn([](const std::shared_ptr<autobahn::wamp_message>&) {});
    return std::make_shared<Corvanta::WAMP::Invocation>(raw);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<QAbstractSocket::SocketState>();

    QThread relayThread;
    CountingRelay relay;
    relay.moveToThread(&relayThread);
    relayThread.start();
    QMetaObject::invokeMethod(&relay, [&] { relay.listen(); }, Qt::BlockingQueuedConnection);

    CLIWorkerNG worker(nullptr);
    CLIWorkerNG::Seams seams;
    seams.authorize = [](vemra_wamp_invocation) { return true; };
    worker.setSeams(seams);

    const long before = residentKb();
    long peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentKb()); });
    sampler.start(20);

    QElapsedTimer timer;
    timer.start();
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port.load()) + "/bench";
    worker.startTerminalCall(startCall(
        {{"shell", "/bin/sh"},
         {"type", "system"},
         {"nodeEndpoint", url},
         {"autorun", {"stty -echo", "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a; echo BENCH-$((1+1))END"}}}));
    if (worker.sessionCount() != 1) {
        std::fprintf(stderr, "the terminal session did not start\n");
        return 2;
    }
    while (!relay.ended && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.elapsed() / 1000.0;
    peak = std::max(peak, residentKb());
    worker.stop();
    relayThread.quit();
    relayThread.wait();

    const double mbPerSecond = relay.received / (1024.0 * 1024.0) / seconds;
    const double growthMb = (peak - before) / 1024.0;
    std::printf("{\"bytes\": %lld, \"seconds\": %.3f, \"mb_per_s\": %.1f, \"rss_growth_mb\": %.1f}\n",
                static_cast<long long>(relay.received.load()), seconds, mbPerSecond, growthMb);
    const bool ok = relay.ended && relay.received >= kBytes && mbPerSecond >= 20.0 && growthMb < 20.0;
    return ok ? 0 : 1;
}
