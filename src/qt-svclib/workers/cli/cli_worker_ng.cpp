#include "qt-svclib/workers/cli/cli_worker_ng.h"

#include "logging/vr_log.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/cli/pty/shell_process.h"
#include "qt-svclib/workers/cli/pty/unix_pty_process.h"
#include "qt-svclib/workers/cli/terminal_session.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>
#include <QThread>
#include <QWebSocketProtocol>

#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

bool executableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

} // namespace

CLIWorkerNG::CLIWorkerNG(ManagerPtr manager, QObject* parent, int heartBeatInterval)
    : BaseWorker(QStringLiteral("CLIWNG"), std::move(manager), parent, heartBeatInterval)
{
    setSeams(Seams());
}

CLIWorkerNG::~CLIWorkerNG()
{
    for (TerminalSession* session : m_sessions)
        delete session;
    m_sessions.clear();
}

void CLIWorkerNG::setSeams(Seams seams)
{
    if (!seams.makePty)
        seams.makePty = [] { return std::unique_ptr<IPtyProcess>(new UnixPtyProcess()); };
    if (!seams.isExecutableFile)
        seams.isExecutableFile = executableFile;
    if (!seams.environment)
        seams.environment = [] { return QProcessEnvironment::systemEnvironment(); };
    if (!seams.authorize) {
        std::weak_ptr<Manager> weakManager = manager;
        seams.authorize = [weakManager](vemra_wamp_invocation invocation) {
            const auto owner = weakManager.lock();
            const auto wamp = owner ? owner->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
            return wamp && wamp->checkInvocationAuthorization(std::move(invocation), nlohmann::json::object());
        };
    }
    m_seams = std::move(seams);
}

void CLIWorkerNG::afterStart()
{
    BaseWorker::afterStart();
    registerWAMPHandlers();
}

void CLIWorkerNG::registerWAMPHandlers()
{
    VRLOG_DEBUG("registerWAMPHandlers called...");
    const auto wamp = manager ? manager->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
    if (!wamp)
        return;
    wamp->registerWorkerHandler(".rtc.terminal.start", this,
                                [this](vemra_wamp_invocation invocation) { startTerminalCall(std::move(invocation)); });
}

void CLIWorkerNG::startTerminalCall(vemra_wamp_invocation invocation)
{
    if (!m_seams.authorize(invocation)) {
        VRLOG_ERROR("CLI Error: {}", "Check invocation authorization failed");
        invocation->result(Strings{"ERROR"});
        return;
    }

    auto* session = new TerminalSession(m_seams);
    bool ok = false;
    try {
        ok = session->init(invocation) && session->connectEndpoint() && session->startTerminal();
    } catch (...) {
        delete session; // wrong argument types: the call ends with the runtime error
        throw;
    }
    if (ok) {
        session->watchEnd([this] { sweep(); });
        m_sessions.append(session);
        invocation->result(Strings{"OK"});
        return;
    }
    VRLOG_ERROR("CLI Error: {}", session->error.toStdString());
    invocation->result(Strings{"ERROR"}, std::map<std::string, std::string>{{"error", session->errorCode.toStdString()}});
    delete session;
}

void CLIWorkerNG::sweep()
{
    QList<TerminalSession*> ended;
    for (TerminalSession* session : m_sessions)
        if (!session->socketValid() || !session->shellRunning())
            ended.append(session);
    for (TerminalSession* session : ended) {
        QString reason = QStringLiteral("Unknown reason");
        if (session->socketValid()) {
            VRLOG_DEBUG("{}", QStringLiteral("Closing because of state: %1").arg(session->shellState()).toStdString());
            reason = QStringLiteral("Terminal application closed");
        } else {
            reason = QStringLiteral("Connection to server closed");
            if (session->socketCloseCode() == QWebSocketProtocol::CloseCodeTooMuchData)
                VRLOG_WARN("Terminal session {}: the relay sent a message over {} bytes; the session ends",
                           session->id, ShellProcess::kInputLimit);
        }
        VRLOG_DEBUG("{}", QStringLiteral("CLI Info: Destroy terminal session %1, because of: %2")
                              .arg(session->id)
                              .arg(reason)
                              .toStdString());
        m_sessions.removeAll(session);
        session->closeReason = reason;
        delete session;
    }
}

void CLIWorkerNG::closeAllSessions()
{
    const QList<TerminalSession*> all = m_sessions;
    m_sessions.clear();
    for (TerminalSession* session : all) {
        VRLOG_DEBUG("{}", QStringLiteral("CLI Info: Destroy terminal session %1, because of: %2")
                              .arg(session->id)
                              .arg(QStringLiteral("Terminal service stopped"))
                              .toStdString());
        session->closeReason = QStringLiteral("Terminal service stopped");
        delete session;
    }
}

void CLIWorkerNG::stop()
{
    // The sessions' sockets and terminals live in this worker's thread.
    if (QThread::currentThread() == thread())
        closeAllSessions();
    BaseWorker::stop();
}
