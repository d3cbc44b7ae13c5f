#pragma once
// A stand-in for the agent's custom-field socket: a QLocalServer in a thread
// of its own, listening on the given name, recording every request and
// answering it through a test-supplied function (one or more chunks, written
// with a pause between them).
//
//   FakeCFAgent agent(CFAdaptor::ipcServerName());
//   agent.setAnswer([](const QJsonObject& req) { return FakeCFAgent::reply(...); });
//   ... run a client operation ...
//   EXPECT_EQ(agent.requests().size(), 2);

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>

class QLocalServer;
class QObject;

class FakeCFAgent {
public:
    using Answer = std::function<QList<QByteArray>(const QJsonObject& request)>;

    explicit FakeCFAgent(const QString& name);
    ~FakeCFAgent();
    FakeCFAgent(const FakeCFAgent&) = delete;
    FakeCFAgent& operator=(const FakeCFAgent&) = delete;

    bool listening() const { return listening_; }
    void setAnswer(Answer answer);
    // Pause between the chunks of one answer.
    void setChunkGapMs(int ms) { chunkGapMs_ = ms; }
    // Closes each connection once its answer is written.
    void setCloseAfterAnswer(bool close) { closeAfterAnswer_ = close; }
    QList<QJsonObject> requests() const;
    int connections() const;

    // One answer in one piece: the compact JSON text of the object.
    static QList<QByteArray> reply(const QJsonObject& obj);
    // The request sent back as it came, completed with res 0.
    static QJsonObject echo(const QJsonObject& request);

private:
    void onNewConnection();

    QThread thread_;
    QObject* context_ = nullptr;
    QLocalServer* server_ = nullptr;
    bool listening_ = false;
    int chunkGapMs_ = 40;
    std::atomic<bool> closeAfterAnswer_{false};
    mutable std::mutex mutex_;
    Answer answer_;
    QList<QJsonObject> requests_;
    int connections_ = 0;
};
