// The patcher link against a local server of the test, on the tray socket's
// path under a temporary root.

#include "qt-svclib/workers/patcher/patcher_worker.h"

#include "base/root_paths.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"
#include "support/scoped_root.h"

#include <QDataStream>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::Test {
namespace {

// A frame as a version-13 data stream writes a string.
QByteArray streamFrame(const QString& text)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12); // version 13
    out << text;
    return bytes;
}

const QString Identity = QStringLiteral("PCPLMKUBRXFXARYI8");

class PatcherWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(QString::fromStdString(root.path() + "/tmp"));
        path = QString::fromStdString(Common::rootedPath("/tmp/vrsvc0"));
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
    }
    void TearDown() override
    {
        if (worker)
            worker->stop();
        worker.reset();
        manager->releaseWorkers();
    }

    void listen()
    {
        server = std::make_unique<QLocalServer>();
        QLocalServer::removeServer(path);
        ASSERT_TRUE(server->listen(path)) << server->errorString().toStdString();
        QObject::connect(server.get(), &QLocalServer::newConnection, [this] {
            while (QLocalSocket* s = server->nextPendingConnection()) {
                clients.push_back(s);
                received.emplace_back();
                const std::size_t index = received.size() - 1;
                QObject::connect(s, &QLocalSocket::readyRead, [this, s, index] { received[index] += s->readAll(); });
            }
        });
    }
    void makeWorker(std::function<bool()> blocked = [] { return false; })
    {
        worker = std::make_unique<PatcherWorker>(manager);
        worker->setReconnectInterval(50);
        worker->setPatchingBlockedCheck(std::move(blocked));
    }
    // Waits for connection `index` to have said hello.
    bool waitHello(std::size_t index, int ms = 3000)
    {
        const QByteArray hello = streamFrame(PatcherWorker::helloMessage());
        return spinUntil([&] { return received.size() > index && received[index] == hello; }, ms);
    }

    ScopedCoreApplication app;
    ScopedRoot root;
    QString path;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::unique_ptr<QLocalServer> server;
    std::vector<QPointer<QLocalSocket>> clients;
    std::vector<QByteArray> received;
    std::unique_ptr<PatcherWorker> worker;
};

TEST_F(PatcherWorkerTest, MessagesGoOutAsExactFrames)
{
    EXPECT_EQ(PatcherWorker::helloMessage(), QStringLiteral("{\"user\": \"%1\", \"command\": \"hello\"}").arg(Identity));
    listen();
    makeWorker();
    EXPECT_EQ(worker->serverName(), path);
    ASSERT_TRUE(waitHello(0));
    EXPECT_EQ(worker->SaidHello(), 1);

    struct Case {
        const char* name;
        QString data;
        QString expectedSession;
        QString expectedDevice;
    };
    const QString s = QStringLiteral("{\"user\": \"%1\", \"command\": \"sessionEventHandled\" , \"data\": \"%2\"}");
    const QString d = QStringLiteral("{\"user\": \"%1\", \"command\": \"deviceEventHandled\", \"data\": \"%2\"}");
    const Case cases[] = {
        {"plain", QStringLiteral("logon:1000"), s.arg(Identity, QStringLiteral("logon:1000")),
         d.arg(Identity, QStringLiteral("logon:1000"))},
        {"quote and backslash", QStringLiteral("a\"b\\c"), s.arg(Identity, QStringLiteral("a\\\"b\\\\c")),
         d.arg(Identity, QStringLiteral("a\\\"b\\\\c"))},
        {"newline and umlaut", QStringLiteral("x\n\u00fc"), s.arg(Identity, QStringLiteral("x\\n\u00fc")),
         d.arg(Identity, QStringLiteral("x\\n\u00fc"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received[0].clear();
        const QByteArray session = streamFrame(c.expectedSession);
        EXPECT_EQ(worker->sessionEventHandled(c.data), session.size());
        worker->deviceEventHandled(c.data);
        const QByteArray both = session + streamFrame(c.expectedDevice);
        ASSERT_TRUE(spinUntil([&] { return received[0].size() >= both.size(); }, 3000));
        EXPECT_EQ(received[0], both);
        // Both are whole JSON objects that give the caller's text back.
        for (const QString& message : {c.expectedSession, c.expectedDevice}) {
            const QJsonObject o = QJsonDocument::fromJson(message.toUtf8()).object();
            EXPECT_EQ(o.value(QStringLiteral("data")).toString(), c.data);
            EXPECT_EQ(o.value(QStringLiteral("user")).toString(), Identity);
        }
    }
}

TEST_F(PatcherWorkerTest, ReconnectsAfterAServerRestartAndSaysHelloAgain)
{
    makeWorker();
    // Nothing listens yet: the worker keeps trying.
    QtMessageCapture qt;
    processEventsFor(200);
    EXPECT_TRUE(qt.contains("waitForConnect FAIL!")) << qt.text();
    listen();
    ASSERT_TRUE(waitHello(0));

    clients[0]->abort();
    server.reset();
    processEventsFor(100);
    listen();
    ASSERT_TRUE(waitHello(1, 6000));
    EXPECT_EQ(worker->SaidHello(), 1);
}

TEST_F(PatcherWorkerTest, ServerFramesAreConsumedWhenComplete)
{
    listen();
    makeWorker();
    ASSERT_TRUE(waitHello(0));
    const QByteArray frame = streamFrame(QStringLiteral("{\"command\":\"ping\"}"));

    // Split over two writes: read once complete.
    clients[0]->write(frame.left(5));
    clients[0]->flush();
    processEventsFor(100);
    EXPECT_EQ(worker->droppedMessages(), 0);
    clients[0]->write(frame.mid(5));
    clients[0]->flush();
    ASSERT_TRUE(spinUntil([&] { return worker->droppedMessages() == 1; }, 3000));

    // Two frames in one write: both consumed.
    clients[0]->write(frame + frame);
    clients[0]->flush();
    ASSERT_TRUE(spinUntil([&] { return worker->droppedMessages() == 3; }, 3000));
    processEventsFor(50);
    EXPECT_EQ(worker->droppedMessages(), 3);

    // A frame that announces an odd byte length ends the link; the worker reconnects.
    clients[0]->write(QByteArray::fromHex("00000003616263"));
    clients[0]->flush();
    ASSERT_TRUE(waitHello(1));
}

TEST_F(PatcherWorkerTest, MaintenanceWindowLeavesDataUnread)
{
    auto blocked = std::make_shared<std::atomic<bool>>(true);
    listen();
    makeWorker([blocked] { return blocked->load(); });
    ASSERT_TRUE(waitHello(0));
    QtMessageCapture qt;
    const QByteArray frame = streamFrame(QStringLiteral("{\"command\":\"x\"}"));
    clients[0]->write(frame);
    clients[0]->flush();
    ASSERT_TRUE(spinUntil([&] { return qt.contains("MaintMode preventing starting patcher"); }, 3000));
    EXPECT_EQ(worker->droppedMessages(), 0);

    // Once the window ends, the next arrival reads the waiting frame too.
    blocked->store(false);
    clients[0]->write(frame);
    clients[0]->flush();
    ASSERT_TRUE(spinUntil([&] { return worker->droppedMessages() == 2; }, 3000));
}

TEST_F(PatcherWorkerTest, ServerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a server under another user";
    // A child binds the path, becomes uid 65534, listens and reports how many
    // bytes its first client sent within two seconds.
    const std::string socketPath = path.toStdString();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0 || ::listen(fd, 4) != 0)
            _exit(2);
        const char ready = 'r';
        if (write(report[1], &ready, 1) != 1)
            _exit(3);
        const int client = accept(fd, nullptr, nullptr);
        long total = 0;
        pollfd p{client, POLLIN, 0};
        while (client >= 0 && poll(&p, 1, 2000) > 0) {
            char buffer[256];
            const ssize_t n = read(client, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            total += n;
        }
        if (write(report[1], &total, sizeof(total)) != sizeof(total))
            _exit(4);
        _exit(0);
    }
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);

    QtMessageCapture qt;
    makeWorker();
    ASSERT_TRUE(spinUntil([&] { return qt.contains("(not root); link dropped"); }, 3000)) << qt.text();
    EXPECT_EQ(worker->SaidHello(), 0);
    worker->stop();
    long total = -1;
    ASSERT_EQ(read(report[0], &total, sizeof(total)), static_cast<ssize_t>(sizeof(total)));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(total, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PatcherWorkerTest, StopEndsTheLinkForGood)
{
    listen();
    makeWorker();
    ASSERT_TRUE(waitHello(0));
    worker->stop();
    ASSERT_TRUE(spinUntil([&] { return !clients[0] || clients[0]->state() == QLocalSocket::UnconnectedState; }, 3000));
    processEventsFor(300);
    EXPECT_EQ(clients.size(), 1u);
    // Writes after stop fail quietly.
    EXPECT_EQ(worker->sessionEventHandled(QStringLiteral("late")), -1);
}

} // namespace
} // namespace Corvanta::Test
