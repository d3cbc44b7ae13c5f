#pragma once
// The one durable record of which jobs a worker has started: whether a job
// the server lists may run is decided here, and nowhere else. A job's uid is
// written (and synced) before the job starts; a job whose uid the ledger
// holds never starts again, however many jobs came since, whatever the
// restarts.
//
// The file is sized in full when it is created (its blocks are reserved), and
// every later change writes one fixed-size slot in place: a full disk never
// keeps a job from being recorded, nor lets one run unrecorded. Only when the
// write itself fails (an I/O error, storage made read-only) does markStarted
// say no, and the job must not start.
//
// An entry holds a uid and its state (started; ended with a small result;
// final report taken by the server), never a text. An entry stays until its
// final report was taken and the server no longer lists the job
// (forgetUnlisted). When every slot is used by entries that must stay, a new
// job is not started (taken again at a later fetch, once room is free).
//
// Thread-safe. A file that is short, from another layout or damaged is
// handled without a crash: what can be read is kept, what cannot is named in
// openNote().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Corvanta::Common {

class RunLedger {
public:
    enum class State : std::uint8_t {
        Started = 1,    // recorded before the job started; its end is not known
        Ended = 2,      // ran to its end; `result` holds how it ended
        FinalTaken = 3, // the server took the job's final report
    };
    struct Entry {
        std::string uid;
        State state = State::Started;
        int result = 0;
        std::uint64_t seq = 0; // order of first recording (older is smaller)
    };

    // Longest uid an entry holds; a longer one is refused (never cut, which
    // could make two jobs one).
    static constexpr std::size_t kMaxUidLength = 100;
    // Default number of slots: far above what the server lists at once.
    static constexpr std::size_t kDefaultCapacity = 65536;
    // Bytes one slot takes in the file.
    static constexpr std::size_t kSlotSize = 128;

    // Opens the ledger at `path`, creating it (mode 0600, never through a
    // link) with room for `capacity` entries reserved. An existing file keeps
    // its entries; when it holds fewer slots than asked, it is grown. Null,
    // with the reason in *error, when the file cannot be opened or its room
    // cannot be reserved.
    static std::unique_ptr<RunLedger> open(const std::string& path, std::size_t capacity,
                                           std::string* error = nullptr);
    ~RunLedger();
    RunLedger(const RunLedger&) = delete;
    RunLedger& operator=(const RunLedger&) = delete;

    // Records the job as started, durably. False when the job must not
    // start: the uid is already held (the job ran or runs), the uid is not
    // one an entry can hold (empty, too long), no slot is free, or the write
    // failed (the reason in *error).
    bool markStarted(const std::string& uid, std::string* error = nullptr);
    // Records the job's end and its result. A uid not held yet is added (a
    // job started before the ledger knew of it). False when it could not be
    // written.
    bool markEnded(const std::string& uid, int result, std::string* error = nullptr);
    // Records that the server took the job's final report (added when not
    // held, so that a job the server still lists is refused).
    bool markFinalTaken(const std::string& uid, std::string* error = nullptr);

    std::optional<Entry> find(const std::string& uid) const;
    bool holds(const std::string& uid) const;

    // Drops the entries whose final report was taken and whose uid the
    // server does not list now. `listedNow` must be the server's whole
    // list. Returns how many were dropped.
    std::size_t forgetUnlisted(const std::set<std::string>& listedNow);

    // Every entry, oldest first.
    std::vector<Entry> entries() const;
    std::size_t size() const;
    std::size_t capacity() const;

    // What open() found and mended (slots it could not read, a file it set
    // aside); empty when the file was whole. Worth one log line.
    const std::string& openNote() const { return openNote_; }

private:
    RunLedger(int fd, std::string path, std::size_t capacity);
    bool writeSlot(std::size_t index, const Entry* entry, std::string* error);
    bool put(const std::string& uid, State state, int result, bool mustBeNew, std::string* error);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    std::size_t capacity_ = 0;
    std::vector<std::optional<Entry>> slots_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::size_t> free_;
    std::uint64_t nextSeq_ = 1;
    std::string openNote_;
};

} // namespace Corvanta::Common
