#pragma once
// How the agent uses its SQLite files (the agent database, the credential
// store, the patching database), whoever opens them: every connection is set
// up by prepareConnection right after it is opened, and every store names
// its write failures through one WriteFailureNotice.
//
// Storage can stop taking writes at any moment (a full disk, a read-only
// file system, files made immutable, I/O errors). The agent must then go on
// answering, and SQLite must report such a failure as an error of the
// statement, never as a signal: no file of these databases is ever written
// through a memory mapping. The write-ahead log keeps its index in a mapped
// file beside the database ("-shm"); once that file refuses writes, the next
// write to a page of the mapping kills the whole process with SIGBUS. So the
// databases use a rollback journal (truncated after each transaction) and no
// memory-mapped reads; a database an earlier version left in write-ahead
// mode is brought back to a rollback journal by the first connection that
// finds it alone.

#include <cstdint>
#include <mutex>
#include <string>

struct sqlite3;
namespace soci {
class session;
}

namespace Corvanta::Common::Storage {

// Sets up a connection just opened: waits at most busyTimeoutMs for another
// connection's lock, no memory-mapped I/O, every commit synced to the disk
// (synchronous FULL), a rollback journal. Never throws;
// returns an empty text, or what could not be set up (the connection stays
// usable, the caller logs it).
std::string prepareConnection(sqlite3* db, int busyTimeoutMs);
// The same for a session of the SQLite back end of soci.
std::string prepareConnection(soci::session& session, int busyTimeoutMs);

// Names a store's failed writes once per outage: the first failure is
// logged with its error, the ones after it only counted, and the first write
// that succeeds again logs how many were refused meanwhile. Thread-safe.
class WriteFailureNotice {
public:
    // store: what the log lines call the store ("Job reports", ...).
    explicit WriteFailureNotice(std::string store);

    // A write failed: `what` names the write, `error` the cause. True when
    // this is the failure that was logged.
    bool failed(const std::string& what, const std::string& error);
    // A write succeeded.
    void succeeded();
    // True between a failure and the next success.
    bool failing() const;
    // Writes refused since the outage began.
    std::uint64_t refused() const;

private:
    const std::string store_;
    mutable std::mutex mutex_;
    bool failing_ = false;
    std::uint64_t refused_ = 0;
};

} // namespace Corvanta::Common::Storage
