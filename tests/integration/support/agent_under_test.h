#pragma once
// The real agent program under test: its installation settings written into a
// temporary root for the development server, its environment, its start and
// stop, and the server-side views the integration programs poll.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "support/sanitizer_cost.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class Settings;

namespace Corvanta::Test {

class DevServer;
class TempDir;

// Polls `condition` every `pollMs` until it holds or `timeoutMs` passed; the
// last look comes after the deadline, so a late success still counts. Under
// the sanitizers the deadline grows by their time factor (timeBoundMs): the
// agent and the tools it starts run slower there, not differently.
bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 100);

// Writes the installation's settings into `root` the way the agent reads them:
// the development server as its server (Host, Port, ClientUID, ExtraCaFile) and
// the updater's schedule left alone. `more` adds a program's own values to the
// same store before it is written.
void writeAgentSettings(const TempDir& root, const DevServer& server, const QString& clientUid,
                        const std::function<void(Settings&)>& more = {});

// Stand-ins that only exit 0, as root/bin/<tool>.
void writeStandIns(const TempDir& root, std::initializer_list<const char*> tools);

// The agent's environment: root/bin first on PATH, CORVANTA_ROOT, DAEMON_RUN,
// the per-user settings inside root, USER=root.
QProcessEnvironment agentEnvironment(const TempDir& root);

// Preloads `library` into the agent program that `env` starts, before the
// agent's own libraries. Under AddressSanitizer the sanitizer's runtime ends
// an instrumented program whose first library is not the runtime, before
// any report; the agent still starts the runtime first (from its own start-up
// code) and such a library defines none of the allocator's functions, so that
// check is turned off for it. (Naming the runtime first in the list instead
// hangs every uninstrumented program the agent starts, the shell of a script
// among them: the runtime's start then runs inside the library's.)
// `env` may be the whole environment or only what is added to it.
void preloadIntoAgent(QProcessEnvironment& env, const QString& library);

// The library that moves a program's wall clock (libfaketime); empty when it
// is not installed.
QString wallClockLibrary();

// Runs the agent that `env` starts on a wall clock that libfaketime moves
// (the caller adds the library's FAKETIME or FAKETIME_TIMESTAMP_FILE); its
// monotonic clock and every wait on it stay real. On this glibc the library
// by default turns on its "monotonic fix" for pthread_cond_timedwait, and
// with the monotonic clock left alone that makes every timed wait on a
// monotonic condition variable (each of Qt's, QThread::wait among them)
// return at once: the agent's stop would no longer wait for its worker
// threads and the process would end under them, and each timed wait would
// spin. FAKETIME_FORCE_MONOTONIC_FIX=0 turns it off; the fix is only of use
// when the monotonic clock is faked as well. False when the library is not
// installed (`env` is left as it was).
bool moveWallClockOnly(QProcessEnvironment& env);

// Starts the agent program with `env`, its console into root/agent-console.log
// (appended to when `appendConsole`); false when it did not start.
bool startAgent(QProcess& agent, const TempDir& root, const QProcessEnvironment& env, bool appendConsole = false);

// Every regular file under the agent's `root` of at least `bytes`, relative to
// it: what a download or a package left. The agent's own copy of its
// command-line tool is left out (no download; in the sanitizer build it is
// larger than 1 MiB itself).
std::vector<std::string> filesOfAtLeast(const TempDir& root, std::uintmax_t bytes);

// Makes the zip at `zipPath` exactly `bytes` long with a member "padding"
// of zeros, stored (a package of that size on the wire that every reader of
// zips takes as it is); false when it cannot be made so.
bool padZip(const std::string& zipPath, std::int64_t bytes);

// SIGTERM, up to `termWaitMs` (grown by the sanitizers' time factor) for the
// agent to end, then a kill.
void stopAgent(QProcess& agent, int termWaitMs = 15000);
// A kill right away.
void killAgent(QProcess& agent);

// The node the server registered for `clientUid`; 0 while there is none.
int nodeIdOf(DevServer& server, const QString& clientUid);

// One call of `procedure` on `node` through the server's router (empty `args`
// and `kwargs` are left out of the call); the router waits `timeoutSeconds`
// for the answer, under the sanitizers that grown by their time factor.
QJsonObject callAgent(DevServer& server, int node, const QString& procedure, const QString& role,
                      int timeoutSeconds, const QJsonArray& args = {}, const QJsonObject& kwargs = {});

// JSON bodies of the POSTs to `path` the server recorded after request `since`.
QList<QJsonObject> postedBodies(DevServer& server, const QString& path, int since);
// How many requests to `path` after request `since` hold `needle` in their body.
int bodiesContaining(DevServer& server, const QString& path, const QString& needle, int since);
// The `method` requests the server recorded after request `since` to `path`
// itself or below it (the agent appends update times to some paths), oldest first.
QList<QJsonObject> requestsUnder(DevServer& server, const QString& path, int since, const QString& method = "GET");

// The agent's own log files under root (their tail, so failure messages stay readable).
std::string agentLog(const TempDir& root, std::size_t tail = 6000);

// Agent logs of earlier runs in root's log folder: `count` files of 1000
// bytes named as the logger names them, a day apart and older than now;
// their paths.
std::vector<std::string> plantEarlierAgentLogs(const TempDir& root, int count);
// The bytes of every regular file in the agent's log folder.
std::uintmax_t agentLogBytes(const TempDir& root);

// ---- local users on the agent's sockets ----

// What runs a program as uid 65534 (runuser -u nobody), or as a uid that
// needs no account name (setpriv, groups cleared).
QStringList asNobody();
QStringList asUid(uid_t uid);

// The command line of local_peer.py (copied into root, readable by every
// user) under `as` with `args`, for a test that reads its lines as they come.
QStringList localPeerCommand(const TempDir& root, const QStringList& as, const QStringList& args);

// local_peer.py (copied into root, readable by every user) run under `as`
// with `args`; the JSON line it printed, empty when it printed none. With a
// `watchPid`, `peakKib` gets the highest resident memory of that process
// seen while the peer ran (sampled every 20 ms).
QJsonObject runLocalPeer(const TempDir& root, const QStringList& as, const QStringList& args, qint64 watchPid = 0,
                         long* peakKib = nullptr, int timeoutMs = 180000);

// local_peer.py "hold": connections kept open until release().
class HeldConnections {
public:
    HeldConnections(const TempDir& root, const QStringList& as, const QString& socket, int connections);
    ~HeldConnections();
    // What it reported once the agent had taken or closed them: "kept" and "opened".
    const QJsonObject& report() const { return report_; }
    void release();

private:
    QProcess process_;
    QJsonObject report_;
};

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); -1 when unknown.
long residentKib(qint64 pid);
// The most resident memory the process has had so far, in KiB (VmHWM of
// /proc/<pid>/status); -1 when unknown.
long peakResidentKib(qint64 pid);

// The bounds on an agent's memory and time under the sanitizers
// (residentGrowthBoundKib, residentBoundKib, timeBound): support/sanitizer_cost.h.

} // namespace Corvanta::Test
