#pragma once
// Bounds of a local socket server that every local user can reach: how many
// connections one account and all peers together keep open, and how many
// received bytes the server holds for them.
//
// Bytes: a connection never holds more than its own cap. Each connection may
// hold a small allowance on its own; what it holds beyond that comes out of a
// pool shared by all connections. A peer that fills the pool therefore never
// stops other peers' short messages, and the server as a whole holds at most
// connections x allowance + pool. With a share per account, the connections of
// one account together take at most that share of the pool, so a pool larger
// than the share always leaves the rest to the other accounts.
//
// Refusals are meant to be logged once: a verdict says whether it is the
// first refusal of its kind since that account (or, for the whole server,
// any peer) last had a connection end.

#include <QHash>
#include <QSet>
#include <QtGlobal>

#include <chrono>
#include <optional>
#include <sys/types.h>

struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};

// The process on the other end of a connected local socket (SO_PEERCRED);
// nullopt when the kernel does not tell.
std::optional<PeerCredentials> peerCredentials(int socketDescriptor);

class LocalPeerLimits {
public:
    struct Limits {
        int maxConnections = 64;
        int maxConnectionsPerUid = 8;
        qint64 maxBytesPerConnection = 1024 * 1024;
        qint64 allowancePerConnection = 64 * 1024;
        qint64 sharedBytes = 8 * 1024 * 1024;
        // What all connections of one account may take from the pool
        // together; 0: the whole pool.
        qint64 sharedBytesPerUid = 0;
        // Root's connections are bounded only by the per-account limit and
        // do not count towards maxConnections: however many other accounts
        // hold, root still gets in (the server then holds at most
        // maxConnections + maxConnectionsPerUid).
        bool reserveRoot = false;
    };

    enum class Admission { Accepted, AccountFull, ServerFull };
    struct Verdict {
        Admission admission = Admission::Accepted;
        bool firstRefusal = false; // the first of its kind since a connection of that kind ended
    };

    enum class Hold { Ok, OverConnectionCap, OverAccountShare, OverSharedPool };

    explicit LocalPeerLimits(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }

    // A new connection of `uid` (nullopt: the kernel did not tell; such peers
    // count as one account of their own). Nothing is recorded unless accepted.
    Verdict admit(quintptr connection, std::optional<uid_t> uid);
    // The connection ended (or was dropped); its bytes go back to the pool.
    void release(quintptr connection);

    // The connection now holds `bytes` received bytes. Refused (and nothing
    // recorded) when that is over the connection's cap, over what its account
    // may take from the pool, or when it would not fit the pool.
    Hold hold(quintptr connection, qint64 bytes);

    int connections() const { return static_cast<int>(peers_.size()); }
    int connectionsOf(std::optional<uid_t> uid) const { return perAccount_.value(accountKey(uid)); }
    qint64 pooledBytes() const { return pooled_; }
    qint64 pooledBytesOf(std::optional<uid_t> uid) const { return pooledPerAccount_.value(accountKey(uid)); }

private:
    struct Peer {
        qint64 account = 0;
        qint64 pooled = 0; // bytes taken from the pool
    };
    static qint64 accountKey(std::optional<uid_t> uid) { return uid ? static_cast<qint64>(*uid) : -1; }

    Limits limits_;
    QHash<quintptr, Peer> peers_;
    QHash<qint64, int> perAccount_;
    QHash<qint64, qint64> pooledPerAccount_;
    qint64 pooled_ = 0;
    QSet<qint64> refusedAccounts_; // accounts refused since their last connection ended
    bool serverRefused_ = false;
};

// Requests of local peers that the server passes on and keeps until someone
// else (the management server) has answered them: a peer can send them far
// faster than they are answered. At most `perAccount` of one account wait at
// a time, holding at most `bytesPerAccount` together, and all waiting
// requests hold at most `totalBytes`; a request beyond that is refused at
// once, so that it is never held. With `bytesPerAccount` at most half of
// `totalBytes`, whatever one account holds leaves as much for the others.
class LocalPeerRequests {
public:
    struct Limits {
        int perAccount = 1;
        qint64 bytesPerAccount = 4 * 1024 * 1024;
        qint64 totalBytes = 8 * 1024 * 1024;
    };
    enum class Admission { Accepted, AccountBusy, OverAccountShare, OverTotal };
    struct Verdict {
        Admission admission = Admission::Accepted;
        // The first refusal of its kind since that account (or, for the
        // total, any account) last had a request answered.
        bool firstRefusal = false;
        quint64 ticket = 0; // what release() takes; 0 when refused
    };

    explicit LocalPeerRequests(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }
    // Whether `uid` already has as many requests waiting as it may (checked
    // before a request is built, so that one that cannot be taken costs
    // nothing more).
    bool accountFull(std::optional<uid_t> uid) const;
    // A request of `bytes` from `uid`; nothing is recorded unless accepted.
    Verdict admit(std::optional<uid_t> uid, qint64 bytes);
    // The request was answered (or dropped); unknown tickets are ignored, so
    // a ticket may be released more than once.
    void release(quint64 ticket);

    int waiting() const { return static_cast<int>(requests_.size()); }
    int waitingOf(std::optional<uid_t> uid) const { return perAccount_.value(accountKey(uid)); }
    qint64 waitingBytes() const { return bytes_; }

private:
    struct Request {
        qint64 account = 0;
        qint64 bytes = 0;
    };
    static qint64 accountKey(std::optional<uid_t> uid) { return uid ? static_cast<qint64>(*uid) : -1; }
    Verdict refuse(Admission why, qint64 account);

    Limits limits_;
    QHash<quint64, Request> requests_;
    QHash<qint64, int> perAccount_;
    QHash<qint64, qint64> bytesPerAccount_;
    qint64 bytes_ = 0;
    quint64 nextTicket_ = 1;
    QSet<qint64> refusedAccounts_;
    bool totalRefused_ = false;
};

// How fast one account's requests that make the server do work for every
// peer (rebuild and push a configuration, write the settings file) are
// taken: `burst` in a row, then one per `refillMs` as the allowance comes
// back. A request beyond that is passed over at once, so that it costs no
// more than being read: one account sending as fast as it can leaves the
// server's time to the others. A refusal is meant to be logged once per
// episode: the verdict says whether it is the first since that account's
// allowance was last whole again.
//
// Life of one account's allowance (memory only; keyed by the uid the kernel
// gives for the connection, -1 for all peers it names no uid for). States:
// absent, whole (left = burst), drawn (0 < left < burst), spent (left = 0,
// no refusal yet), refusing (left = 0 or refilled short of whole, episode
// open). Tests: R = LocalPeerRate.ABurstThenOnePerRefillAndOneFirstRefusalPerEpisode,
// T = LocalPeerRate.AnEarlierTimeGivesNothingBackAndALongIdleNoMoreThanTheBurst,
// I = IpcBoundsIntegration.OneUsersConfigurationRequestsEvery50MsLeaveAnotherUsersClickServed,
// C = TraySocket.AnAccountPassedOverStaysPassedOverAcrossReconnects,
// K = TrayDispatch.AUsersOwnChangePastTheRateIsKeptAndDoneWhenTheRateAllows,
// F = IpcBoundsIntegration.ForgetMyDetailsAsTheEleventhRatedRequestRemovesTheDetails.
//
// A request passed over that changes the user's own data (forget my details,
// set or remove the forget date) is not dropped: the IPC worker keeps it, one
// per user and kind (the latest), and does it first when the allowance gives
// a unit back (untilNext tells when), before any later request of that
// account is taken (K, F). The stop does every kept one whatever the
// allowance; a kill loses them with the memory (as it loses the allowance).
//
//  event \ state          | absent         | whole        | drawn              | spent             | refusing
//  ------------------------+----------------+--------------+--------------------+-------------------+--------------------
//  request                 | whole, taken R | drawn,       | taken while left R | refused, first of | refused, not first R
//                          |                | taken R      |                    | the episode R     | (one warning line)
//  the user's own change   | as a request   | as a request | as a request       | kept (latest of   | kept (latest of its
//  (forget details/date)   |                |              |                    | its kind) K F     | kind) K F
//  a unit comes back with  | -              | -            | the kept change is | the kept change   | the kept change is
//  a change kept           |                |              | done first K F     | is done first K   | done first K
//  time passes (refill)    | -              | stays whole  | whole units back,  | units back R      | units back; open
//                          |                | R            | remainder counts R |                   | until whole R
//  a time before the last  | -              | nothing back | nothing back T     | nothing back T    | nothing back T
//  long idle (days)        | -              | whole, never | whole, never past  | whole T           | whole: next refusal
//                          |                | past burst T | burst T            |                   | a new episode R T
//  another uid's requests  | its own entry  | untouched R  | untouched R        | untouched R       | untouched R I
//  disconnect, reconnect   | -              | kept: keyed by the uid, not the connection C
//  uid reused by a new     | -              | the same entry: the new account inherits at most one refill's wait
//  account                 |                | (the same cell as the same account, R)
//  root, the agent's own   | never entered: the IPC worker does not count them (impossible here)
//  restart, kill, stop     | every entry goes with the memory: each account starts whole (a restart costs more
//                          | than the burst it gives back)
//  storage full/refusing,  | impossible: nothing is stored, and a request passed over reaches no server
//  server answer, refusal, |
//  silence                 |
class LocalPeerRate {
public:
    struct Limits {
        int burst = 20;
        qint64 refillMs = 1000;
    };
    struct Verdict {
        bool accepted = true;
        bool firstRefusal = false;
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LocalPeerRate(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }
    Verdict take(std::optional<uid_t> uid, TimePoint now);
    // How long from `now` until take() would accept a request of `uid`
    // (0: at once). Changes nothing.
    std::chrono::milliseconds untilNext(std::optional<uid_t> uid, TimePoint now) const;

private:
    struct Allowance {
        int left = 0;
        TimePoint since{}; // when the next unit of it began to come back
        bool refusing = false;
    };

    Limits limits_;
    // One entry per account that sent such a request: the kernel names the
    // account, so there are never more than the machine has accounts.
    QHash<qint64, Allowance> accounts_;
};
