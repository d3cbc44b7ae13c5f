// The bounds of a local socket server against its peers: connections per
// account and in all, bytes per connection and in the shared pool, and when
// a refusal is the first of its kind (the one that gets a log line).

#include "qt-svclib/workers/base/local_peer_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

LocalPeerLimits::Limits small()
{
    LocalPeerLimits::Limits l;
    l.maxConnections = 4;
    l.maxConnectionsPerUid = 2;
    l.maxBytesPerConnection = 1000;
    l.allowancePerConnection = 100;
    l.sharedBytes = 1500;
    return l;
}

using Admission = LocalPeerLimits::Admission;
using Hold = LocalPeerLimits::Hold;

TEST(LocalPeerLimits, ConnectionsAreCountedPerAccountAndInAll)
{
    LocalPeerLimits limits(small());
    struct Step {
        const char* what;
        quintptr connection;
        std::optional<uid_t> uid;
        Admission expected;
        bool firstRefusal;
    } steps[] = {
        {"first of 1000", 1, 1000u, Admission::Accepted, false},
        {"second of 1000", 2, 1000u, Admission::Accepted, false},
        {"third of 1000", 3, 1000u, Admission::AccountFull, true},
        {"fourth of 1000: logged already", 4, 1000u, Admission::AccountFull, false},
        {"another account still gets in", 5, 1001u, Admission::Accepted, false},
        {"an unknown peer is an account of its own", 6, std::nullopt, Admission::Accepted, false},
        {"the server is full", 7, 1002u, Admission::ServerFull, true},
        {"still full: logged already", 8, 1003u, Admission::ServerFull, false},
    };
    for (const Step& s : steps) {
        const LocalPeerLimits::Verdict v = limits.admit(s.connection, s.uid);
        EXPECT_EQ(v.admission, s.expected) << s.what;
        EXPECT_EQ(v.firstRefusal, s.firstRefusal) << s.what;
    }
    EXPECT_EQ(limits.connections(), 4);
    EXPECT_EQ(limits.connectionsOf(1000u), 2);
    EXPECT_EQ(limits.connectionsOf(std::nullopt), 1);

    // A connection of 1000 ends: the server and that account take one more,
    // and a later refusal is logged again.
    limits.release(1);
    EXPECT_EQ(limits.admit(9, 1000u).admission, Admission::Accepted);
    const LocalPeerLimits::Verdict again = limits.admit(10, 1000u);
    EXPECT_EQ(again.admission, Admission::ServerFull);
    EXPECT_TRUE(again.firstRefusal);
    limits.release(5);
    const LocalPeerLimits::Verdict account = limits.admit(11, 1000u);
    EXPECT_EQ(account.admission, Admission::AccountFull);
    EXPECT_TRUE(account.firstRefusal);
    // Releasing what was never admitted changes nothing.
    limits.release(42);
    EXPECT_EQ(limits.connections(), 3);
}

TEST(LocalPeerLimits, RootIsNeverLockedOutByOtherAccountsWhenReserved)
{
    for (const bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "root reserved" : "root counted like the others");
        LocalPeerLimits::Limits l = small();
        l.reserveRoot = reserve;
        LocalPeerLimits limits(l);
        // Two accounts fill the server.
        for (quintptr c = 1; c <= 4; ++c)
            ASSERT_EQ(limits.admit(c, static_cast<uid_t>(1000 + (c - 1) / 2)).admission, Admission::Accepted);
        struct Step {
            const char* what;
            quintptr connection;
            std::optional<uid_t> uid;
            Admission reserved;
            Admission counted;
        } steps[] = {
            {"root while others fill the server", 10, 0u, Admission::Accepted, Admission::ServerFull},
            {"root's second", 11, 0u, Admission::Accepted, Admission::ServerFull},
            {"root keeps its own per-account bound", 12, 0u, Admission::AccountFull, Admission::ServerFull},
            {"another account is still refused", 13, 1005u, Admission::ServerFull, Admission::ServerFull},
            {"an unknown peer is not root", 14, std::nullopt, Admission::ServerFull, Admission::ServerFull},
        };
        for (const Step& s : steps)
            EXPECT_EQ(limits.admit(s.connection, s.uid).admission, reserve ? s.reserved : s.counted) << s.what;
        // Root's connections take no place of the others': one that ends lets another account in.
        limits.release(1);
        EXPECT_EQ(limits.admit(20, 1006u).admission, Admission::Accepted);
        EXPECT_EQ(limits.connections(), reserve ? 6 : 4);
    }
}

TEST(LocalPeerLimits, BytesBeyondTheAllowanceComeFromTheSharedPool)
{
    LocalPeerLimits limits(small());
    for (quintptr c = 1; c <= 4; ++c)
        ASSERT_EQ(limits.admit(c, static_cast<uid_t>(1000 + c)).admission, Admission::Accepted);
    struct Step {
        const char* what;
        quintptr connection;
        qint64 bytes;
        Hold expected;
        qint64 pooledAfter;
    } steps[] = {
        {"within the allowance", 1, 100, Hold::Ok, 0},
        {"beyond it", 1, 900, Hold::Ok, 800},
        {"over the connection's cap", 1, 1001, Hold::OverConnectionCap, 800},
        {"a second one in the pool", 2, 800, Hold::Ok, 1500},
        {"the pool is full", 3, 101, Hold::OverSharedPool, 1500},
        {"but the allowance is always there", 3, 100, Hold::Ok, 1500},
        {"a connection that shrinks gives back", 1, 50, Hold::Ok, 700},
        {"and the pool has room again", 3, 900, Hold::Ok, 1500},
        {"a connection never admitted holds nothing", 9, 1, Hold::OverConnectionCap, 1500},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(limits.hold(s.connection, s.bytes), s.expected) << s.what;
        EXPECT_EQ(limits.pooledBytes(), s.pooledAfter) << s.what;
    }
    limits.release(3);
    EXPECT_EQ(limits.pooledBytes(), 700);
    // A recycled key starts afresh.
    ASSERT_EQ(limits.admit(2, 1000u).admission, Admission::Accepted);
    EXPECT_EQ(limits.pooledBytes(), 0);
}

TEST(LocalPeerLimits, OneAccountTakesAtMostItsShareOfThePoolOverAllItsConnections)
{
    LocalPeerLimits::Limits l = small();
    l.sharedBytesPerUid = 1000; // the pool is 1500: 500 always left to the others
    LocalPeerLimits limits(l);
    ASSERT_EQ(limits.admit(1, 1000u).admission, Admission::Accepted);
    ASSERT_EQ(limits.admit(2, 1000u).admission, Admission::Accepted);
    ASSERT_EQ(limits.admit(3, 1001u).admission, Admission::Accepted);
    ASSERT_EQ(limits.admit(4, 1002u).admission, Admission::Accepted);
    struct Step {
        const char* what;
        quintptr connection;
        qint64 bytes;
        Hold expected;
        qint64 pooledAfter;
        qint64 pooledOf1000After;
    } steps[] = {
        {"one account's largest frame", 1, 1000, Hold::Ok, 900, 900},
        {"its second connection beyond the allowance", 2, 201, Hold::OverAccountShare, 900, 900},
        {"up to the share", 2, 200, Hold::Ok, 1000, 1000},
        {"the allowance is always there", 2, 100, Hold::Ok, 900, 900},
        {"another account takes what is left", 3, 700, Hold::Ok, 1500, 900},
        {"the pool is full for a third", 4, 101, Hold::OverSharedPool, 1500, 900},
        {"shrinking is always taken", 1, 50, Hold::Ok, 600, 0},
        {"and the share has room again", 2, 1000, Hold::Ok, 1500, 900},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(limits.hold(s.connection, s.bytes), s.expected) << s.what;
        EXPECT_EQ(limits.pooledBytes(), s.pooledAfter) << s.what;
        EXPECT_EQ(limits.pooledBytesOf(1000u), s.pooledOf1000After) << s.what;
    }
    // An ended connection gives its account's bytes back.
    limits.release(2);
    EXPECT_EQ(limits.pooledBytesOf(1000u), 0);
    EXPECT_EQ(limits.pooledBytes(), 600);
    EXPECT_EQ(limits.hold(1, 1000), Hold::Ok);
}

// Requests waiting for the server: per account in number and bytes, in bytes
// over all, and a refusal logged once until a request of that kind is
// answered.
TEST(LocalPeerRequests, WaitingRequestsAreBoundedPerAccountAndInBytes)
{
    using Admission = LocalPeerRequests::Admission;
    LocalPeerRequests requests({1, 600, 1000});
    struct Step {
        const char* what;
        std::optional<uid_t> uid;
        qint64 bytes;
        Admission expected;
        bool firstRefusal;
    } steps[] = {
        {"first of 1000", 1000u, 600, Admission::Accepted, false},
        {"second of 1000 while the first waits", 1000u, 10, Admission::AccountBusy, true},
        {"third of 1000: logged already", 1000u, 10, Admission::AccountBusy, false},
        {"over one account's share", 1003u, 601, Admission::OverAccountShare, true},
        {"another account's that fits", 1001u, 400, Admission::Accepted, false},
        {"a third account's over the total", 1002u, 1, Admission::OverTotal, true},
        {"an unknown peer's over the total: logged already", std::nullopt, 1, Admission::OverTotal, false},
        {"a busy account is told so before the total", 1001u, 1, Admission::AccountBusy, true},
    };
    std::map<uid_t, quint64> tickets;
    for (const Step& s : steps) {
        EXPECT_EQ(requests.accountFull(s.uid), s.expected == Admission::AccountBusy) << s.what;
        const LocalPeerRequests::Verdict v = requests.admit(s.uid, s.bytes);
        EXPECT_EQ(v.admission, s.expected) << s.what;
        EXPECT_EQ(v.firstRefusal, s.firstRefusal) << s.what;
        EXPECT_EQ(v.ticket != 0, s.expected == Admission::Accepted) << s.what;
        if (v.ticket)
            tickets[*s.uid] = v.ticket;
    }
    EXPECT_EQ(requests.waiting(), 2);
    EXPECT_EQ(requests.waitingBytes(), 1000);
    EXPECT_EQ(requests.waitingOf(1000u), 1);

    // The first is answered (twice over: a ticket goes back once): its
    // account sends again, and the next refusal of either kind is logged.
    requests.release(tickets[1000]);
    requests.release(tickets[1000]);
    EXPECT_EQ(requests.waitingBytes(), 400);
    EXPECT_EQ(requests.waitingOf(1000u), 0);
    const LocalPeerRequests::Verdict again = requests.admit(1000u, 600);
    EXPECT_EQ(again.admission, Admission::Accepted);
    const LocalPeerRequests::Verdict over = requests.admit(1002u, 1);
    EXPECT_EQ(over.admission, Admission::OverTotal);
    EXPECT_TRUE(over.firstRefusal);
    requests.release(again.ticket);
    requests.release(tickets[1001]);
    EXPECT_EQ(requests.waiting(), 0);
    EXPECT_EQ(requests.waitingBytes(), 0);
    EXPECT_EQ(requests.admit(1002u, 600).admission, Admission::Accepted) << "a whole share";
    EXPECT_EQ(requests.admit(1003u, 400).admission, Admission::Accepted) << "and the rest for another";
    EXPECT_EQ(requests.waitingBytes(), 1000);
}

TEST(LocalPeerLimits, PeerCredentialsNameThisProcess)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto peer = peerCredentials(fds[0]);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->pid, ::getpid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peerCredentials(-1).has_value());
}

// One account's requests against the rate: a burst, then one per refill;
// the first refusal of an episode is flagged, and an episode ends only once
// the allowance is whole again. Each step: account, milliseconds since the
// start, "A" (taken), "R!" (refused, first of the episode) or "R".
// How long until a request would be taken: nothing for an account never
// seen or with units left, the rest of the refill once spent, nothing once
// a unit is back; asking changes nothing.
TEST(LocalPeerRate, UntilNextTellsWhenTheNextUnitComesBack)
{
    using std::chrono::milliseconds;
    LocalPeerRate rate(LocalPeerRate::Limits{2, 1000});
    const LocalPeerRate::TimePoint t{};
    EXPECT_EQ(rate.untilNext(7u, t), milliseconds(0)) << "never seen";
    ASSERT_TRUE(rate.take(7u, t).accepted);
    EXPECT_EQ(rate.untilNext(7u, t), milliseconds(0)) << "a unit left";
    ASSERT_TRUE(rate.take(7u, t).accepted);
    EXPECT_EQ(rate.untilNext(7u, t + milliseconds(300)), milliseconds(700));
    EXPECT_EQ(rate.untilNext(7u, t + milliseconds(999)), milliseconds(1));
    EXPECT_FALSE(rate.take(7u, t + milliseconds(999)).accepted) << "asking took nothing back early";
    EXPECT_EQ(rate.untilNext(7u, t + milliseconds(1000)), milliseconds(0));
    EXPECT_TRUE(rate.take(7u, t + milliseconds(1000)).accepted);
    EXPECT_EQ(rate.untilNext(7u, t + milliseconds(1000)), milliseconds(1000)) << "spent again: a whole refill";
    EXPECT_EQ(rate.untilNext(8u, t), milliseconds(0)) << "another account";
}

TEST(LocalPeerRate, ABurstThenOnePerRefillAndOneFirstRefusalPerEpisode)
{
    struct Step {
        int uid; // -1: the kernel did not tell
        int ms;
        const char* verdict;
    };
    const std::vector<Step> steps = {
        {1, 0, "A"},     {1, 0, "A"},     {1, 0, "A"},     {1, 0, "R!"},    {1, 100, "R"},   {1, 999, "R"},
        {1, 1000, "A"},  {1, 1000, "R"},  {1, 1999, "R"},  {1, 2000, "A"},  // one a second while it lasts
        {2, 2000, "A"},  {2, 2000, "A"},  {2, 2000, "A"},  {2, 2000, "R!"}, // another account has its own
        {-1, 2000, "A"}, {-1, 2000, "A"}, {-1, 2000, "A"}, {-1, 2000, "R!"},
        {1, 3500, "A"},  {1, 3600, "R"},  // not whole again: the same episode
        {1, 9000, "A"},  {1, 9000, "A"},  {1, 9000, "A"},  {1, 9000, "R!"}, // whole again: a new episode
    };
    LocalPeerRate rate(LocalPeerRate::Limits{3, 1000});
    const LocalPeerRate::TimePoint start{};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::optional<uid_t> uid = s.uid < 0 ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(s.uid));
        const LocalPeerRate::Verdict v = rate.take(uid, start + std::chrono::milliseconds(s.ms));
        const std::string got = v.accepted ? "A" : (v.firstRefusal ? "R!" : "R");
        EXPECT_EQ(got, s.verdict) << "step " << i << " uid " << s.uid << " at " << s.ms << " ms";
    }
}

// The cells of the allowance's life the table above leaves out: a time
// before the last one seen gives nothing back (and takes nothing away), and
// an idle of days refills to the burst and never beyond it.
TEST(LocalPeerRate, AnEarlierTimeGivesNothingBackAndALongIdleNoMoreThanTheBurst)
{
    using std::chrono::milliseconds;
    LocalPeerRate rate(LocalPeerRate::Limits{3, 1000});
    const LocalPeerRate::TimePoint start = LocalPeerRate::TimePoint{} + std::chrono::hours(1);
    const std::optional<uid_t> uid = 1000u;
    auto verdict = [&](milliseconds at) {
        const LocalPeerRate::Verdict v = rate.take(uid, start + at);
        return std::string(v.accepted ? "A" : (v.firstRefusal ? "R!" : "R"));
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(verdict(milliseconds(0)), "A");
    EXPECT_EQ(verdict(milliseconds(0)), "R!");
    // Earlier than anything seen: nothing comes back.
    EXPECT_EQ(verdict(milliseconds(-5000)), "R");
    EXPECT_EQ(verdict(milliseconds(-1)), "R");
    // The refill still counts from where it was.
    EXPECT_EQ(verdict(milliseconds(999)), "R");
    EXPECT_EQ(verdict(milliseconds(1000)), "A");
    // Days idle: whole again, exactly the burst, and a new episode.
    const milliseconds days = std::chrono::hours(24 * 40);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(verdict(days), "A") << i;
    EXPECT_EQ(verdict(days), "R!");
}

} // namespace
