#include "qt-svclib/workers/base/local_peer_limits.h"

#include <algorithm>

#include <sys/socket.h>

std::optional<PeerCredentials> peerCredentials(int socketDescriptor)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (socketDescriptor < 0 || ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof(cred))
        return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
}

LocalPeerLimits::Verdict LocalPeerLimits::admit(quintptr connection, std::optional<uid_t> uid)
{
    release(connection); // a recycled key starts afresh
    const qint64 account = accountKey(uid);
    Verdict verdict;
    const bool reserved = limits_.reserveRoot && uid && *uid == 0;
    const int counted = static_cast<int>(peers_.size()) - (limits_.reserveRoot ? perAccount_.value(0) : 0);
    if (!reserved && counted >= limits_.maxConnections) {
        verdict.admission = Admission::ServerFull;
        verdict.firstRefusal = !serverRefused_;
        serverRefused_ = true;
        return verdict;
    }
    if (perAccount_.value(account) >= limits_.maxConnectionsPerUid) {
        verdict.admission = Admission::AccountFull;
        verdict.firstRefusal = !refusedAccounts_.contains(account);
        refusedAccounts_.insert(account);
        return verdict;
    }
    peers_.insert(connection, Peer{account, 0});
    ++perAccount_[account];
    return verdict;
}

void LocalPeerLimits::release(quintptr connection)
{
    const auto it = peers_.find(connection);
    if (it == peers_.end())
        return;
    pooled_ -= it->pooled;
    const qint64 account = it->account;
    if ((pooledPerAccount_[account] -= it->pooled) <= 0)
        pooledPerAccount_.remove(account);
    peers_.erase(it);
    if (--perAccount_[account] <= 0)
        perAccount_.remove(account);
    refusedAccounts_.remove(account);
    serverRefused_ = false;
}

LocalPeerLimits::Hold LocalPeerLimits::hold(quintptr connection, qint64 bytes)
{
    const auto it = peers_.find(connection);
    if (it == peers_.end())
        return Hold::OverConnectionCap; // not admitted: nothing may be held for it
    if (bytes > limits_.maxBytesPerConnection)
        return Hold::OverConnectionCap;
    const qint64 wanted = bytes > limits_.allowancePerConnection ? bytes - limits_.allowancePerConnection : 0;
    const qint64 change = wanted - it->pooled;
    const qint64 accountPooled = pooledPerAccount_.value(it->account);
    if (limits_.sharedBytesPerUid > 0 && change > 0 && accountPooled + change > limits_.sharedBytesPerUid)
        return Hold::OverAccountShare;
    if (change > 0 && pooled_ + change > limits_.sharedBytes)
        return Hold::OverSharedPool;
    pooled_ += change;
    if (accountPooled + change > 0)
        pooledPerAccount_.insert(it->account, accountPooled + change);
    else
        pooledPerAccount_.remove(it->account);
    it->pooled = wanted;
    return Hold::Ok;
}

bool LocalPeerRequests::accountFull(std::optional<uid_t> uid) const
{
    return perAccount_.value(accountKey(uid)) >= limits_.perAccount;
}

LocalPeerRequests::Verdict LocalPeerRequests::refuse(Admission why, qint64 account)
{
    Verdict verdict;
    verdict.admission = why;
    if (why != Admission::OverTotal) {
        verdict.firstRefusal = !refusedAccounts_.contains(account);
        refusedAccounts_.insert(account);
    } else {
        verdict.firstRefusal = !totalRefused_;
        totalRefused_ = true;
    }
    return verdict;
}

LocalPeerRequests::Verdict LocalPeerRequests::admit(std::optional<uid_t> uid, qint64 bytes)
{
    const qint64 account = accountKey(uid);
    if (accountFull(uid))
        return refuse(Admission::AccountBusy, account);
    if (bytes < 0 || bytes > limits_.bytesPerAccount - bytesPerAccount_.value(account))
        return refuse(Admission::OverAccountShare, account);
    if (bytes > limits_.totalBytes - bytes_)
        return refuse(Admission::OverTotal, account);
    Verdict verdict;
    verdict.ticket = nextTicket_++;
    requests_.insert(verdict.ticket, Request{account, bytes});
    ++perAccount_[account];
    bytesPerAccount_[account] += bytes;
    bytes_ += bytes;
    return verdict;
}

void LocalPeerRequests::release(quint64 ticket)
{
    const auto it = requests_.find(ticket);
    if (it == requests_.end())
        return;
    const qint64 account = it->account;
    bytes_ -= it->bytes;
    if ((bytesPerAccount_[account] -= it->bytes) <= 0)
        bytesPerAccount_.remove(account);
    requests_.erase(it);
    if (--perAccount_[account] <= 0)
        perAccount_.remove(account);
    refusedAccounts_.remove(account);
    totalRefused_ = false;
}

LocalPeerRate::Verdict LocalPeerRate::take(std::optional<uid_t> uid, TimePoint now)
{
    const qint64 key = uid ? static_cast<qint64>(*uid) : -1;
    const qint64 burst = std::max(1, limits_.burst);
    const qint64 refill = std::max<qint64>(1, limits_.refillMs);
    auto found = accounts_.find(key);
    if (found == accounts_.end())
        found = accounts_.insert(key, Allowance{static_cast<int>(burst), now, false});
    Allowance& a = *found;
    // What came back since: whole units only, the rest of the time counts on.
    if (a.left < burst && now > a.since) {
        const qint64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - a.since).count();
        const qint64 units = std::min(burst - a.left, elapsed / refill);
        a.left += static_cast<int>(units);
        a.since = a.left >= burst ? now : a.since + std::chrono::milliseconds(units * refill);
    }
    if (a.left >= burst)
        a.refusing = false; // whole again: a later refusal is a new episode
    if (a.left > 0) {
        if (a.left == burst)
            a.since = now; // the first unit taken starts coming back now
        --a.left;
        return Verdict{true, false};
    }
    const bool first = !a.refusing;
    a.refusing = true;
    return Verdict{false, first};
}

std::chrono::milliseconds LocalPeerRate::untilNext(std::optional<uid_t> uid, TimePoint now) const
{
    const qint64 key = uid ? static_cast<qint64>(*uid) : -1;
    const auto found = accounts_.constFind(key);
    if (found == accounts_.constEnd() || found->left > 0)
        return std::chrono::milliseconds(0);
    const std::chrono::milliseconds refill(std::max<qint64>(1, limits_.refillMs));
    const auto elapsed = now > found->since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - found->since)
                                            : std::chrono::milliseconds(0);
    return elapsed >= refill ? std::chrono::milliseconds(0) : refill - elapsed;
}
