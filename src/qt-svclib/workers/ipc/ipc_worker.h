#pragma once
// The agent's end of the tray link: a local socket server for the tray
// application of every desktop user (and the agent's own updater link), the
// tray configuration the server keeps for the device, and the housekeeping of
// the heartbeat. Everything runs in the worker's thread.
//
// Frames on the socket are TrayFrame frames holding one JSON object. A
// connection starts under a key made from its address and descriptor and is
// re-keyed to the "user" its messages name, once. A peer that runs as root
// or as the agent's account names whom it likes; for any other peer the
// account the kernel reports replaces the names in what it sends (its "user",
// and in a help request the form's "name" and the environment's account
// variables, which keeps only the variables a tray sends).
// Only connections re-keyed to a user receive the configuration, start
// automation items and learn of the jobs they started.

#include "agent-common/once_per_episode.h"
#include "agent-common/vrbar_cache.h"
#include "qt-svclib/services/i_activity_queue.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/base/local_peer_limits.h"
#include "qt-svclib/workers/ipc/tray_sessions.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}
class QLocalServer;
class QLocalSocket;
namespace Corvanta::Common::TrayFrame {
class Decoder;
}

class IPCWorker : public BaseWorker {
    Q_OBJECT

public:
    // The key the updater link connects under.
    static const QString PatcherKey;

    static constexpr int DefaultPartialFrameLimitMs = 30000;
    static constexpr int MinPartialFrameLimitMs = 100;

    struct Options {
        // Empty: "/tmp/vrsvc0" as root, "/tmp/vrsvc_nonroot0" otherwise (rooted).
        QString socketName;
        std::optional<bool> runningAsRoot; // empty: the process's own
        uid_t ownUid;                      // the agent's account
        std::function<std::optional<uid_t>(int socketDescriptor)> peerUid;
        std::function<std::optional<uid_t>(const QString& account)> accountUid;
        // The account name of a uid; nullopt when it has none.
        std::function<std::optional<QString>(uid_t uid)> accountName;
        // The home folder of a uid's account; nullopt when it has none.
        std::function<std::optional<QString>(uid_t uid)> accountHome;
        // Empty: <programfiles>/vrbar.
        QString trayProgram;
        // Connections and received bytes the socket's peers may make the
        // agent hold (trayLinkLimits() unless changed).
        LocalPeerLimits::Limits limits;
        // Help requests waiting for the server (helpRequestLimits() unless
        // changed).
        LocalPeerRequests::Limits helpRequests;
        // How fast one account's configuration requests and stored values
        // are taken (trayRequestRate() unless changed).
        LocalPeerRate::Limits requestRate;
        // The launch in every graphical session; empty: the worker's own.
        std::function<void()> runTrayInAllSessions;
        // The tray package update of a configuration's "component"; empty:
        // the worker's own.
        std::function<void(const QJsonObject& component)> updateTrayComponent;
        // Downloads of the tray package (the agent's HTTP downloader).
        std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internet;
        // Empty: <programdata>/components/.
        QString componentsDir;
        // The account of a session's user, and the start of the tray as it.
        std::function<std::optional<Corvanta::TrayLink::Account>(const QString& user)> lookupAccount;
        std::function<bool(const Corvanta::TrayLink::Account&, const QString& program, const QStringList& env)> launch;
        // A pause that keeps the worker's events flowing (tests shorten it).
        std::function<void(int ms)> pause;
        // How long an update waits for the running tray applications to end.
        int trayEndWaitLimitMs = 60000;
        // How long a frame may take to arrive whole, from the read that
        // brought its first bytes; one that takes longer is passed over
        // (its bytes let go, the tray told). The agent setting
        // "TrayFrameTimeoutMs" (at least 100) sets it.
        int partialFrameLimitMs = DefaultPartialFrameLimitMs;
        Options();
    };

    // What the worker needs of others; each empty while that worker is not
    // created.
    struct Needs {
        Corvanta::Services::Need<IScriptingJobs> scripting; // "WORKER_SCR": user automations
        Corvanta::Services::Need<IActivityQueue> activities; // "WORKER_MON": the missing-library notice
    };
    // A help request carries up to five pictures as Base64 text in a UTF-16
    // frame: one connection may hold the largest frame a tray makes
    // (TrayFrame::kMaxTrayTextBytes, 32 MiB); all together hold at most
    // 64 KiB each (4 MiB for 64 connections) plus a shared 64 MiB, of which
    // the connections of one account take at most 32 MiB: one largest
    // request at a time, and whatever one user holds, another user's largest
    // request still fits. A larger frame, or one that does not fit its
    // account's share or the shared bytes left, is refused with an error box
    // for the tray and passed over without being held; the connection stays.
    static LocalPeerLimits::Limits trayLinkLimits();
    // Help requests passed on to the server are kept until it answers: one
    // of each account at a time, of at most 24 MiB of body (a largest
    // request with pictures is 16 MiB), and 48 MiB of bodies in all. Beyond
    // that a request is refused with the error box at once.
    static LocalPeerRequests::Limits helpRequestLimits();
    // A tray asks for its configuration when it connects and stores a value
    // when its user says so: a handful in a row at most. 10 in a row, then
    // one every 10 s, is more than a real tray ever sends; beyond it the
    // request is passed over unanswered (one warning per account until its
    // requests slow down). Every preparation of the configuration gives the
    // automation items new identifiers and pushes them to every tray, so one
    // account's requests at a higher rate would leave the other users'
    // clicks naming items that are gone.
    static LocalPeerRate::Limits trayRequestRate();
    // Frames a client has not read yet; a client further behind is dropped.
    static constexpr qint64 MaxUnreadBytes = 1024 * 1024;
    // How much of a frame a verbose log line shows.
    static constexpr int MaxLoggedFrameChars = 4096;
    // Runs remembered per user for the completion question, once ended.
    static constexpr int MaxStartedJobsPerUser = 20;
    // Automation runs of one user that wait or run: one per item, and a few
    // in all. A click beyond that is dropped (no job, no activity, no
    // answer). Of each user one run at a time is with the scripting worker,
    // and of each job uid one, so the server's jobs wait for no user's queue.
    static constexpr int MaxAutomationRunsPerUser = 4;
    // Runs of all users that wait (accounts beyond 16 with full queues are
    // dropped until one ends).
    static constexpr int MaxWaitingAutomationRuns = 64;
    //
    // Life of a user's automation run (held in memory only):
    //
    //  event                  | waiting                | with the scripting worker
    //  -----------------------+------------------------+--------------------------
    //  the same item clicked  | dropped, one log line  | dropped, one log line
    //  a click past the user's| dropped, one log line  | dropped, one log line
    //  or all users' bound    |                        |
    //  the run before it ends | handed over (one per   | -
    //                         | user, one per job uid) |
    //  its job's reported end | -                      | ended: the next one goes;
    //                         |                        | the user may be told
    //  its job leaves without | -                      | ended as well (the worker
    //  an end (the server     |                        | tells a job's watcher
    //  cancelled it unstarted)|                        | when it drops it)
    //  the tray disconnects   | stays (the user's, not | stays
    //                         | the connection's)      |
    //  the agent stops or is  | lost with the memory:  | the scripting worker's own
    //  killed; it restarts    | the click is not run   | record: a started job is
    //                         | (its activity went)    | reported interrupted
    //  no scripting worker    | never made: the click  | -
    //                         | gets its activity only |

    explicit IPCWorker(ManagerPtr manager, QObject* parent = nullptr, Options options = Options());
    ~IPCWorker() override;
    // The services of other workers (before the worker starts).
    void setNeeds(Needs needs) { needs_ = std::move(needs); }

    QString socketName() const;
    QString trayProgram() const { return options_.trayProgram; }
    // Keys of the client table, sorted (tests and log lines).
    QStringList clientKeys() const;
    bool isListening() const;
    QJsonObject config() const { return m_Config; }
    bool trayEnabled() const { return m_TrayEnabled; }
    QString resultCode() const { return m_ResultCode; }
    bool doNotRetryConfig() const { return m_DoNotRetryConfig.load(); }
    // The answer to a tray configuration request: success, HTTP status, body.
    void handleConfigReply(bool success, int httpCode, const QByteArray& body, int jobId = 0);
    // Whether the installed tray program runs in any process.
    bool isAnyVRBarStarted() const;

    // The help form's remembered contact details of a user (agent settings,
    // keys "vrbHRF_<user>_<suffix>").
    using VRBarCache = shared_agent_vrbar::VRBarCache;
    static QString vrBarCacheKey(const QString& user, const QString& suffix);
    static VRBarCache getVrBarCache(const QString& user);
    // A record whose remember is "false" is deleted instead, and emptied.
    static void saveVrBarCache(const QString& user, VRBarCache& cache);
    static void deleteVrBarCache(const QString& user, VRBarCache& cache);
    // Stores one field of a user's details; false, and nothing stored, when
    // the value is longer than that field may be (maxStoredChars).
    static bool setVrBarField(const QString& user, const QString& suffix, const QString& value);
    void sendCacheToClient(const QString& user, const VRBarCache& cache);
    // Posts a help request of a peer of `account` (nullopt: the kernel did
    // not tell); the answer and the cache go to `replyTo`, the verified key
    // of the connection that sent it. Only the request's body is kept until
    // the server answers; a request beyond helpRequestLimits() is refused
    // with the error box.
    void submitHelpRequest(QJsonObject data, const QString& replyTo, std::optional<uid_t> account);
    // `sentForm`: the data posted was not empty and had a "form".
    void handleHelpRequestReply(bool success, int httpCode, const QString& errorText, bool sentForm,
                                VRBarCache cache, const QString& replyTo);

    // Automation items of the menu: a fresh "uid" each, stored whole, sent
    // without "scripts".
    QMap<QString, QJsonObject> automationItems() const { return m_AutomationItems; }
    // The tray package named by a configuration's "component"; true when the
    // component updater reports success.
    bool updateVrBarComponent(const QJsonObject& component);
    // Installs a downloaded, verified package; stages the restart of the
    // running tray applications.
    bool installVRBarComponentHandler(const QString& packagePath);
    bool isVrBarInstalled() const;
    bool updateInProgress() const { return m_UpdateInProgress; }
    QStringList getPIDsForUser(const QString& user) const;
    static QJsonObject TransformUserAutomationJsonIntoAutomationJob(const QJsonObject& message);
    // Queues a run of the stored item the message names for `starter` (empty:
    // the message's "user"), within the bounds above; the job's uid when the
    // run was taken (it waits or is with the scripting worker).
    std::optional<QString> startUserAutomation(const QJsonObject& message, const QString& starter = QString());
    // Runs of `user` that wait or are with the scripting worker.
    int automationRunsOf(const QString& user) const;
    int waitingAutomationRuns() const { return static_cast<int>(automationWaiting_.size()); }

signals:
    void allClientsDisconnected();

public slots:
    void init() override;
    void stop() override;
    quint32 isPatcherConnected();
    void downloadVRBarConfig();
    bool sendMessageToClient(const QString& message, const QString& user = QStringLiteral("*"));
    bool sendMessageToAllClients(const QString& message, const QString& user = QStringLiteral("*"));
    void startListening();
    void stopListening();
    void handleNewConnection();
    void readClientMess();
    void singleClientDisconnected();
    void processConfig();
    void disconnectAllClients(bool abortOnly);
    bool isVrBarConnected();
    void runVrBarInAllSessions();
    void RecurseAutomationMenus(QJsonObject& object);
    void perepedalVrBar();

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;

protected:
    void cleanDataFolders();
    void checkDistressSignals();
    // The tray program's libraries that the loader would not find, reported
    // once as an activity of the monitoring worker.
    void checkTrayLibraries();

private:
    struct Connection {
        std::shared_ptr<Corvanta::Common::TrayFrame::Decoder> decoder;
        std::optional<uid_t> peerUid;
        // Root or the agent's own account: its claims stand as made.
        bool trusted = false;
        // Any other peer's account, which replaces the names it sends.
        std::optional<QString> account;
        std::optional<QString> home; // that account's home folder
        bool named = false; // re-keyed to a user; the name is final
        int refusedFrames = 0;
        // Runs while a frame has arrived in part (child of the connection).
        QPointer<QTimer> frameTimer;
    };

    void disconnectOneClient(QLocalSocket* socket);
    // Whether a line that the peers of one account can make the agent write
    // again and again (a connection opened and closed in a loop, a frame
    // sent over and over) is written now: once per episode of that account
    // (its peer uid as the kernel gives it), the repeats counted and told in
    // one line when the episode ends (repeatLines_).
    bool lineOnce(const char* line, std::optional<uid_t> uid);
    bool lineOnce(const char* line, QLocalSocket* socket);
    bool lineOnce(const char* line, const QString& user);
    void tellEnded(const std::vector<Corvanta::Common::OncePerEpisode::Ended>& ended);
    void refuseHelpRequest(const QString& replyTo, std::optional<uid_t> account, const LocalPeerRequests::Verdict& verdict);
    // Tells a connection that the frame it sent (of `length` text bytes) was
    // not taken; false when the connection was dropped instead.
    bool refuseFrame(QLocalSocket* socket, quint32 length, const char* why,
                     const QString& message = QStringLiteral("Your request is too large to be sent"));
    // Starts the time of a frame that has arrived in part, or stops it when
    // nothing is pending.
    void watchPartialFrame(QLocalSocket* socket);
    void partialFrameTimedOut(QLocalSocket* socket);
    // Puts the peer's own account in place of the names a message carries.
    void applyPeerIdentity(const Connection& connection, QJsonObject& message) const;
    // The user a connection was re-keyed to; empty when it never was.
    QString verifiedUser(QLocalSocket* socket) const;
    void answerJobCompleted(QLocalSocket* socket, QJsonObject message);
    // Hands every waiting run that may go now to the scripting worker.
    void handOverAutomationRuns();
    void automationRunEnded(const QString& user, const QString& jobUid);
    // A request that changes the user's own data ("vrbar_delete_user_data",
    // "vrbar_remember_forget_dt", "vrbar_delete_forget_dt"), done at once or
    // kept while the account's rate passes its requests over.
    struct OwnChange {
        QString command;
        QString user;
        QString data;
    };
    static bool isOwnChange(const QString& command);
    // Does the change; the same for one taken at once and one kept.
    void applyOwnChange(const OwnChange& change);
    // Keeps a change passed over by the rate (the latest of its kind per
    // account); false when it would do nothing or could not be stored
    // anyway.
    bool keepOwnChange(std::optional<uid_t> uid, OwnChange change);
    // Does the kept changes of `uid` the rate allows now.
    void doKeptOwnChanges(std::optional<uid_t> uid);
    // Starts the timer for the next kept change.
    void scheduleKeptOwnChanges();
    // Logs a refused value of `user` once, until a value of that user is
    // taken again.
    void refuseStoredValue(const QString& user, const QString& field);
    // Takes the text: it is let go as soon as it has been parsed.
    void handleFrame(QLocalSocket* socket, QString text);
    bool acceptClaim(QLocalSocket* socket, const Connection& connection, const QString& user) const;
    void dispatch(QLocalSocket* socket, QJsonObject message, const QString& user, const QString& command);
    bool fromRoot(QLocalSocket* socket) const;
    void updateTrayComponent(const QJsonObject& component);
    void launchTrayInAllSessions();
    void pauseMs(int ms);
    void registerFetchHandlers();

    Options options_;
    Needs needs_;
    QLocalServer* m_LocalServer = nullptr;
    QMap<QString, QPointer<QLocalSocket>> m_Clients;
    QHash<QLocalSocket*, Connection> connections_;
    LocalPeerLimits peerLimits_;
    LocalPeerRequests helpRequests_;
    LocalPeerRate requestRate_;
    Corvanta::Common::OncePerEpisode repeatLines_;
    // Changes of each account (its peer uid, -1 for none) kept for the
    // rate, oldest first; at most one of each kind.
    QHash<qint64, QList<OwnChange>> keptOwnChanges_;
    QTimer* keptOwnChangeTimer_ = nullptr;
    struct AutomationRun {
        QString user;
        QString jobUid;
        QJsonObject job;
    };
    // Runs that wait, in order of the clicks.
    std::deque<AutomationRun> automationWaiting_;
    // The job uid of each user's run that is with the scripting worker.
    QHash<QString, QString> automationRunning_;
    // Users whose dropped clicks were logged since a run of theirs ended.
    QSet<QString> automationDropLogged_;
    bool automationTotalLogged_ = false;
    // Automation jobs each user started whose run has ended and who has not
    // yet been told.
    QHash<QString, QStringList> endedJobs_;
    // Users whose too long values were logged since one of theirs was taken.
    QSet<QString> oversizeLogged_;
    std::atomic<bool> m_ConfigBusy{false};
    QJsonObject m_Config;
    bool m_TrayEnabled = false;
    bool m_UpdateInProgress = false;
    QString m_ResultCode;
    QString m_DataPath;
    QMap<QString, QJsonObject> m_AutomationItems;
    std::atomic<bool> m_DoNotRetryConfig{false};
    // A tray configuration refused past its bound was told (until one is taken).
    bool m_ConfigRefusalSaid = false;
};
