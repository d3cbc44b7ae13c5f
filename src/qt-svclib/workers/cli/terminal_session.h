#pragma once
// One remote terminal: a shell on a pseudo-terminal joined to a relay's
// websocket. Created per start call; enters the worker's table only once it
// runs and leaves it through the worker's sweep.

#include "qt-svclib/workers/cli/cli_worker_ng.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QTextDecoder;
class QWebSocket;

class CLIWorkerNG::TerminalSession {
public:
    // Takes the next session id.
    explicit TerminalSession(const Seams& seams);
    // Closes a connected socket (code 1000, closeReason) and kills the shell.
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    bool init(const vemra_wamp_invocation& invocation);
    bool connectEndpoint();
    bool startTerminal();
    QStringList shellEnvironment() const;

    // Joins the socket's end and the shell's end to onEnded (direct calls).
    void watchEnd(const std::function<void()>& onEnded);

    bool socketValid() const;
    // The close code of the relay's socket (1009: a message over the limit).
    int socketCloseCode() const;
    bool shellRunning() const;
    int shellState() const;

    QString error;
    QString errorCode = QStringLiteral("ERROR_UNKNOWN");
    std::int32_t id;
    QString shellPath;
    QUrl nodeEndpoint;
    std::int32_t columns = -1;
    std::int32_t rows = -1;
    bool debugMode = false;
    QList<QByteArray> autorun;
    QString type;
    PtyTargetAccount targetAccount;
    // The reason sent with the closing frame when the session ends.
    QString closeReason;

    // Text the relay receives for one chunk of shell output: cut at its first
    // zero byte, decoded as UTF-8 with the state of earlier chunks.
    QString decodeOutput(QByteArray chunk);

private:
    void forwardOutput();
    void forwardInput(const QString& message);
    void socketBytesWritten(qint64 bytes);

    const Seams& seams_;
    QWebSocket* socket_ = nullptr;
    std::unique_ptr<IPtyProcess> pty_;
    std::unique_ptr<QTextDecoder> decoder_;
    QList<QMetaObject::Connection> links_;
    // Bytes handed to the socket and not yet reported written; output waits
    // in the terminal while this is over its limit.
    qint64 unsent_ = 0;
    bool outputWaiting_ = false;
};
