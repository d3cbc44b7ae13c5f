#include "qt-svclib/workers/cli/terminal_session.h"

#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/cli/pty/shell_process.h"
#include "qt-svclib/workers/cli/pty/unix_pty_process.h"

#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QTextCodec>
#include <QTextDecoder>
#include <QTimer>
#include <QWebSocket>

#include <msgpack.hpp>

#include <string>
#include <vector>

namespace {

std::int32_t g_lastSessionId = 0;

constexpr int kDefaultRows = 30;
constexpr int kDefaultColumns = 100;
constexpr int kMaxSize = 1000;
// Output handed to the socket and not yet written; above it the shell waits.
constexpr qint64 kUnsentLimit = 512 * 1024;
// How long a closing socket may take for the closing handshake.
constexpr int kCloseGraceMs = 5000;

const char* const kUnavailable = "ptyProcess is null or connection is not valid,  cannot process.";

// Rows or columns: empty gives the default, other text its decimal value
// (0 for non-numbers); anything outside 1..1000 gives the default too.
std::int32_t terminalSize(const QString& text, std::int32_t fallback)
{
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > kMaxSize)
        return fallback;
    return value;
}

bool listedInEtcShells(const QString& shell)
{
    for (const std::string& raw : Corvanta::Common::HostFiles::readLines("/etc/shells")) {
        const QString line = QString::fromStdString(raw).trimmed();
        if (!line.isEmpty() && !line.startsWith('#') && line == shell)
            return true;
    }
    return false;
}

// A ws:// endpoint is accepted only on this machine; everything else is wss.
bool endpointSchemeAllowed(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss"))
        return true;
    if (scheme != QLatin1String("ws"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Proxy variables whose value names a user or password.
bool proxyWithCredentials(const QString& name, const QString& value)
{
    if (!name.endsWith(QLatin1String("_proxy"), Qt::CaseInsensitive))
        return false;
    QString text = value.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text);
    return !url.userName().isEmpty() || !url.password().isEmpty() || value.contains('@');
}

void requireMapOrNothing(const msgpack::object& kwargs)
{
    if (kwargs.type != msgpack::type::MAP && kwargs.type != msgpack::type::NIL)
        throw msgpack::type_error();
}

} // namespace

std::int32_t CLIWorkerNG::lastSessionId()
{
    return g_lastSessionId;
}

CLIWorkerNG::TerminalSession::TerminalSession(const Seams& seams) : id(g_lastSessionId + 1), seams_(seams)
{
    g_lastSessionId = id;
    decoder_.reset(QTextCodec::codecForName("UTF-8")->makeDecoder(QTextCodec::IgnoreHeader));
}

CLIWorkerNG::TerminalSession::~TerminalSession()
{
    for (const QMetaObject::Connection& link : links_)
        QObject::disconnect(link);
    if (socket_) {
        QWebSocket* socket = socket_;
        socket_ = nullptr;
        if (socket->isValid()) {
            // Released once the closing handshake ends (or its grace ran out).
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kCloseGraceMs, socket, &QObject::deleteLater);
            socket->close(QWebSocketProtocol::CloseCodeNormal, closeReason);
        } else {
            socket->deleteLater();
        }
    }
    if (pty_) {
        pty_->kill();
        pty_.reset();
    }
}

bool CLIWorkerNG::TerminalSession::init(const vemra_wamp_invocation& invocation)
{
    requireMapOrNothing(invocation->kwArguments());
    shellPath = QString::fromStdString(invocation->kwArgumentOr<std::string>("shell", std::string()));
    const QString endpointText =
        QString::fromStdString(invocation->kwArgumentOr<std::string>("nodeEndpoint", std::string())).trimmed();
    const QString heightText =
        QString::fromStdString(invocation->kwArgumentOr<std::string>("ptyHeight", std::string())).trimmed();
    const QString widthText =
        QString::fromStdString(invocation->kwArgumentOr<std::string>("ptyWidth", std::string())).trimmed();
    const QString typeArgument =
        QString::fromStdString(invocation->kwArgumentOr<std::string>("type", std::string())).trimmed();
    debugMode = invocation->kwArgumentOr<bool>("debug", false);
    const auto commands = invocation->kwArgumentOr<std::vector<std::string>>("autorun", {});

    if (shellPath == QLatin1String("DEFAULT")) {
        VRLOG_INFO("Default shellPath detected");
        shellPath = seams_.isExecutableFile(QStringLiteral("/bin/bash")) ? QStringLiteral("/bin/bash")
                                                                         : QStringLiteral("/bin/sh");
    } else {
        VRLOG_ERROR("DEFAULT token not detected: {}", shellPath.toStdString());
    }

    if (!seams_.isExecutableFile(shellPath)) {
        error = QStringLiteral("Given shell doesn't exists or broken (it is not file, is symlink or not executable): %1")
                    .arg(shellPath);
        errorCode = QStringLiteral("ERROR_SHELL_PATH");
        return false;
    }
    // Only the machine's own login shells may be asked for.
    if (!listedInEtcShells(shellPath)) {
        error = QStringLiteral("Given shell is not listed in /etc/shells: %1").arg(shellPath);
        errorCode = QStringLiteral("ERROR_SHELL_PATH");
        return false;
    }

    nodeEndpoint = QUrl(endpointText, QUrl::TolerantMode);
    if (nodeEndpoint.isEmpty() || !nodeEndpoint.isValid()) {
        error = QStringLiteral("Node endpoint URI is empty or broken: %1").arg(nodeEndpoint.toString());
        return false;
    }
    // The relay carries a root shell: its certificate must be checked.
    if (!endpointSchemeAllowed(nodeEndpoint)) {
        error = QStringLiteral("Node endpoint URI must be wss (ws only to this machine): %1")
                    .arg(nodeEndpoint.toString());
        return false;
    }

    rows = terminalSize(heightText, kDefaultRows);
    columns = terminalSize(widthText, kDefaultColumns);
    autorun.clear();
    for (const std::string& command : commands)
        autorun.append(QByteArray::fromStdString(command));

    const QProcessEnvironment environment = seams_.environment();
    const QString forcedType = environment.value(QStringLiteral("VR_CLI_USER_TYPE"));
    if (!forcedType.trimmed().isEmpty())
        type = forcedType;
    else if (!typeArgument.isEmpty())
        type = typeArgument;
    else
        type = QStringLiteral("user");

    if (type != QLatin1String("system")) {
        shellPath = seams_.isExecutableFile(QStringLiteral("/usr/bin/login")) ? QStringLiteral("/usr/bin/login")
                                                                               : QStringLiteral("/bin/login");
        if (!seams_.isExecutableFile(shellPath)) {
            error = QStringLiteral("login shell doesn't exist or broken (it is not a file, or not an executable): %1")
                        .arg(shellPath);
            errorCode = QStringLiteral("ERROR_SHELL_PATH");
            return false;
        }
    }

    QStringList autorunTexts;
    for (const QByteArray& command : autorun)
        autorunTexts.append(QString::fromUtf8(command));
    VRLOG_DEBUG("{}", QStringLiteral("CLI Params. Shell: %1; Endpoint: %2; Cols: %3; Rows %4; DebugMode: %5; "
                                     "Autorun: %6; Type: %7; SessionId: %8, tgtAcc: %9")
                          .arg(shellPath, nodeEndpoint.toString(), QString::number(columns), QString::number(rows),
                               QString::number(debugMode ? 1 : 0), autorunTexts.join(QStringLiteral(", ")),
                               typeArgument, QString::number(id), type)
                          .toStdString());
    return true;
}

bool CLIWorkerNG::TerminalSession::connectEndpoint()
{
    if (socket_) {
        error = QStringLiteral("Already connected");
        return false;
    }
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
    // A relay message is held whole before it is typed in: no larger than
    // the input the terminal may have queued. A larger one closes the socket.
    socket_->setMaxAllowedIncomingMessageSize(static_cast<quint64>(ShellProcess::kInputLimit));
    socket_->setMaxAllowedIncomingFrameSize(static_cast<quint64>(ShellProcess::kInputLimit));

    QEventLoop loop;
    bool done = false;
    auto finish = [&] {
        done = true;
        loop.quit();
    };
    QList<QMetaObject::Connection> waits;
    waits << QObject::connect(socket_, &QWebSocket::connected, &loop, finish);
    waits << QObject::connect(socket_, &QWebSocket::disconnected, &loop, finish);
    // A refused or failed attempt never was connected, so it reports an error
    // rather than a disconnection.
    waits << QObject::connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &loop,
                              finish);
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    waits << QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        finish();
    });
    limit.start(seams_.connectTimeoutMs);
    socket_->open(nodeEndpoint);
    if (!done)
        loop.exec();
    for (const QMetaObject::Connection& wait : waits)
        QObject::disconnect(wait);

    if (!socket_->isValid()) {
        if (timedOut)
            VRLOG_ERROR("Connecting to the terminal endpoint timed out after {} ms", seams_.connectTimeoutMs);
        socket_->abort();
        error = QStringLiteral("Invalid connection");
        return false;
    }
    return true;
}

bool CLIWorkerNG::TerminalSession::startTerminal()
{
    if (pty_)
        return false;
    pty_ = seams_.makePty();
    if (!pty_) {
        error = QStringLiteral("No pseudo-terminal available");
        return false;
    }
    pty_->start(shellPath, shellEnvironment(), static_cast<std::int16_t>(columns), static_cast<std::int16_t>(rows),
                targetAccount);
    if (!pty_->lastError().isEmpty()) {
        error = pty_->lastError();
        return false;
    }
    ShellProcess* shell = pty_->notifier();
    if (!shell || !socket_) {
        VRLOG_ERROR(kUnavailable);
        return false;
    }
    links_ << QObject::connect(shell, &ShellProcess::readyRead, shell, [this] { forwardOutput(); },
                               Qt::DirectConnection);
    links_ << QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_,
                               [this](const QString& message) { forwardInput(message); }, Qt::DirectConnection);
    links_ << QObject::connect(socket_, &QWebSocket::bytesWritten, socket_,
                               [this](qint64 bytes) { socketBytesWritten(bytes); }, Qt::DirectConnection);

    for (const QByteArray& command : autorun) {
        if (!pty_ || !pty_->notifier()) {
            VRLOG_ERROR(kUnavailable);
            return false;
        }
        pty_->write(command + '\n');
    }
    return true;
}

QStringList CLIWorkerNG::TerminalSession::shellEnvironment() const
{
    QProcessEnvironment environment = seams_.environment();
    VRLOG_DEBUG("CLI connected as {}", type.toStdString());
    // Markers of the agent's own start and the proxy credentials it was
    // given stay with the agent.
    for (const char* name : {"DAEMON_RUN", "RUNFROMINSTALLER", "GENERIC_UNINSTALLER"})
        environment.remove(QString::fromLatin1(name));
    for (const QString& name : environment.keys())
        if (proxyWithCredentials(name, environment.value(name)))
            environment.remove(name);
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    if (type != QLatin1String("system")) {
        environment.insert(QStringLiteral("USER"), targetAccount.userName);
        environment.insert(QStringLiteral("LOGNAME"), targetAccount.userName);
        const QString home = QStringLiteral("/home/") + targetAccount.userName;
        if (QDir(home).exists())
            environment.insert(QStringLiteral("HOME"), home);
    }
    return environment.toStringList();
}

void CLIWorkerNG::TerminalSession::watchEnd(const std::function<void()>& onEnded)
{
    if (socket_)
        links_ << QObject::connect(socket_, &QWebSocket::disconnected, socket_, onEnded, Qt::DirectConnection);
    if (pty_ && pty_->notifier())
        links_ << QObject::connect(pty_->notifier(), &ShellProcess::finished, pty_->notifier(), onEnded,
                                   Qt::DirectConnection);
}

bool CLIWorkerNG::TerminalSession::socketValid() const
{
    return socket_ && socket_->isValid();
}

int CLIWorkerNG::TerminalSession::shellState() const
{
    ShellProcess* shell = pty_ ? pty_->notifier() : nullptr;
    return shell ? static_cast<int>(shell->state()) : 0;
}

bool CLIWorkerNG::TerminalSession::shellRunning() const
{
    return shellState() != ShellProcess::NotRunning;
}

QString CLIWorkerNG::TerminalSession::decodeOutput(QByteArray chunk)
{
    const int zero = chunk.indexOf('\0');
    if (zero >= 0)
        chunk.truncate(zero);
    return decoder_->toUnicode(chunk);
}

void CLIWorkerNG::TerminalSession::forwardOutput()
{
    if (!pty_ || !socketValid()) {
        VRLOG_ERROR(kUnavailable);
        return;
    }
    // The socket has enough queued: the output waits in the terminal until
    // bytesWritten reports progress.
    if (unsent_ > kUnsentLimit) {
        outputWaiting_ = true;
        return;
    }
    const QByteArray chunk = pty_->readAll();
    if (chunk.isEmpty())
        return;
    const QString text = decodeOutput(chunk);
    if (text.isEmpty())
        return;
    unsent_ += socket_->sendTextMessage(text);
}

void CLIWorkerNG::TerminalSession::socketBytesWritten(qint64 bytes)
{
    unsent_ = std::max<qint64>(0, unsent_ - bytes);
    if (outputWaiting_ && unsent_ <= kUnsentLimit / 2) {
        outputWaiting_ = false;
        forwardOutput();
    }
}

void CLIWorkerNG::TerminalSession::forwardInput(const QString& message)
{
    if (!pty_) {
        VRLOG_ERROR(kUnavailable);
        return;
    }
    try {
        const QByteArray bytes = message.toUtf8();
        if (!pty_->write(bytes) && shellRunning()) {
            const ShellProcess* shell = pty_->notifier();
            VRLOG_WARN("Terminal session {}: {} bytes of input dropped: the shell has not yet read {} bytes "
                       "(at most {} are kept)",
                       id, bytes.size(), shell ? shell->queuedInput() : 0, ShellProcess::kInputLimit);
        }
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
    }
}

int CLIWorkerNG::TerminalSession::socketCloseCode() const
{
    return socket_ ? static_cast<int>(socket_->closeCode()) : 0;
}
