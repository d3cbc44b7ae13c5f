#include "fake_agent.h"

#include "support/qt_app.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMessageBox>

namespace Corvanta::TrayTest {

FakeAgent::FakeAgent(const QString& path) : path_(path)
{
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::WorldAccessOption);
    server_.listen(path);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            ++connections_;
            auto client = std::make_unique<Client>();
            client->socket = s;
            Client* c = client.get();
            clients_.push_back(std::move(client));
            connect(s, &QLocalSocket::readyRead, this, [this, c] {
                c->decoder.append(c->socket->readAll());
                QString text;
                while (c->decoder.next(text) == Common::TrayFrame::Decoder::Result::Frame) {
                    received_ << text;
                    if (onFrame)
                        onFrame(text);
                }
            });
        }
    });
}

FakeAgent::~FakeAgent()
{
    for (auto& c : clients_)
        c->socket->abort();
    server_.close();
}

QList<QJsonObject> FakeAgent::commands(const QString& command) const
{
    QList<QJsonObject> found;
    for (const QString& text : received_) {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (o.value(QLatin1String("command")).toString() == command)
            found << o;
    }
    return found;
}

bool FakeAgent::waitForCommand(const QString& command, int count, int timeoutMs) const
{
    return Test::spinUntil([&] { return commands(command).size() >= count; }, timeoutMs);
}

bool FakeAgent::waitForClient(int timeoutMs) const
{
    return Test::spinUntil([&] { return !clients_.empty(); }, timeoutMs);
}

void FakeAgent::send(const QString& text)
{
    sendRaw(Common::TrayFrame::encode(text));
}

void FakeAgent::sendRaw(const QByteArray& bytes)
{
    if (clients_.empty())
        return;
    clients_.back()->socket->write(bytes);
    clients_.back()->socket->flush();
}

void FakeAgent::dropClients()
{
    for (auto& c : clients_)
        c->socket->disconnectFromServer();
}

ModalAnswerer::ModalAnswerer(std::function<int(const Seen&)> choose) : choose_(std::move(choose))
{
    timer_ = startTimer(20);
}

ModalAnswerer::~ModalAnswerer()
{
    killTimer(timer_);
}

void ModalAnswerer::timerEvent(QTimerEvent*)
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("answered").toBool())
        return;
    box->setProperty("answered", true);
    Seen s{box->windowTitle(), box->text(), box->objectName(), {}};
    for (QAbstractButton* b : box->buttons())
        s.buttons << b->text();
    seen_ << s;
    const int which = choose_(s);
    if (QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(which)))
        b->click();
    else
        box->done(which);
}

} // namespace Corvanta::TrayTest
