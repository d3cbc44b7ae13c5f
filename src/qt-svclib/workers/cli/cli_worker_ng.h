#pragma once
// The remote terminal: the server calls ".rtc.terminal.start" with a relay's
// websocket address; the worker starts a shell on a pseudo-terminal and
// relays between the two until either side ends. Every session, socket and
// terminal lives in this worker's thread and all their connections are
// direct calls, so the session table needs no lock.
//
// The seams (terminal factory, file checks, environment, authorisation,
// connect limit) default to the real machine and are replaced by tests.

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/cli/pty/i_pty_process.h"

#include <QList>
#include <QProcessEnvironment>

#include <cstdint>
#include <functional>
#include <memory>

class CLIWorkerNG : public BaseWorker {
    Q_OBJECT

public:
    class TerminalSession;

    struct Seams {
        std::function<std::unique_ptr<IPtyProcess>()> makePty;
        // An existing regular file (a link to one counts) that is executable.
        std::function<bool(const QString& path)> isExecutableFile;
        std::function<QProcessEnvironment()> environment;
        // The server's verdict on the call; by default the WAMP worker's.
        std::function<bool(vemra_wamp_invocation)> authorize;
        int connectTimeoutMs = 30000;
    };

    // Log identity "CLIWNG".
    explicit CLIWorkerNG(ManagerPtr manager, QObject* parent = nullptr, int heartBeatInterval = 15000);
    ~CLIWorkerNG() override;

    // Set before the first call. Empty members keep their defaults.
    void setSeams(Seams seams);

    // Registers ".rtc.terminal.start" with the WAMP worker, this worker as owner.
    void registerWAMPHandlers();
    // The handler of ".rtc.terminal.start" (this worker's thread). Throws
    // msgpack::type_error for arguments of the wrong type.
    void startTerminalCall(vemra_wamp_invocation invocation);

    int sessionCount() const { return static_cast<int>(m_sessions.size()); }
    // The id the latest session took (process-wide, 0 before the first).
    static std::int32_t lastSessionId();

public slots:
    // Ends every running session, then stops like every worker.
    void stop() override;

protected slots:
    void afterStart() override;

private:
    friend class TerminalSession;
    // Removes and destroys every session whose socket or shell has ended.
    void sweep();
    void closeAllSessions();

    Seams m_seams;
    QList<TerminalSession*> m_sessions;
};
