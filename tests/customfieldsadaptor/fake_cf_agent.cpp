#include "fake_cf_agent.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <memory>

FakeCFAgent::FakeCFAgent(const QString& name)
    : answer_([](const QJsonObject& request) { return reply(echo(request)); })
{
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        context_,
        [this, name] {
            server_ = new QLocalServer;
            QLocalServer::removeServer(name);
            listening_ = server_->listen(name);
            QObject::connect(server_, &QLocalServer::newConnection, server_, [this] { onNewConnection(); });
        },
        Qt::BlockingQueuedConnection);
}

FakeCFAgent::~FakeCFAgent()
{
    QMetaObject::invokeMethod(
        context_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete context_;
}

void FakeCFAgent::setAnswer(Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
}

QList<QJsonObject> FakeCFAgent::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeCFAgent::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

QList<QByteArray> FakeCFAgent::reply(const QJsonObject& obj)
{
    return {QJsonDocument(obj).toJson(QJsonDocument::Compact)};
}

QJsonObject FakeCFAgent::echo(const QJsonObject& request)
{
    QJsonObject answer = request;
    answer.insert(QStringLiteral("res"), 0);
    return answer;
}

void FakeCFAgent::onNewConnection()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(*buffer, &error);
            if (error.error != QJsonParseError::NoError)
                return;
            buffer->clear();
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_ << doc.object();
                answer = answer_;
            }
            const QList<QByteArray> chunks = answer(doc.object());
            for (int i = 0; i < chunks.size(); ++i) {
                if (i > 0)
                    QThread::msleep(static_cast<unsigned long>(chunkGapMs_));
                socket->write(chunks.at(i));
                socket->flush();
                socket->waitForBytesWritten(1000);
            }
            if (closeAfterAnswer_)
                socket->disconnectFromServer();
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}
