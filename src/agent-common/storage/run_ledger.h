#pragma once
// The one durable record of which jobs a worker has started: whether a job
// the server lists may run is decided here, and nowhere else. A job's uid is
// written (and synced) before the job starts; a job whose uid the ledger
// holds never starts again, however many jobs came since, whatever the
// restarts.
//
// Room: the file is made small (startSlots entries reserved with
// posix_fallocate) and grows ahead of need, doubling while fewer than
// marginSlots entries are free, up to maxSlots. A disk that fills after the
// ledger was made still takes the margin's worth of new jobs; a job waits
// only when no reserved entry is free (or the first, small reservation
// cannot be made at all). Memory follows the entries held, never the room
// reserved: a map of the entries and one bit per reserved slot.
//
// An entry holds a uid and its state (started; ended with a small result;
// final report taken by the server), never a text. A uid of up to
// kMaxUidLength bytes of any value is held whole: one that does not fit one
// slot (longer than kMaxSlotUidLength, or holding a NUL) is spread over
// further slots, so that it can be reported exactly as the server gave it.
//
// Notes that could not be written: a start that cannot be written is refused
// (the job must not start). Any other note (an end, a final taken, an entry
// forgotten) is kept in memory, marked as owed to the disk, and written once
// storage takes writes again: before the next change, or at flushPending(),
// which the workers call at each tick. Each owed slot is written once, in its
// latest state. The owed notes are bounded by the entries held.
//
// Life of an entry: its states (none, Started, Ended with its result,
// FinalTaken; forgotten is none again) against every event. What a worker
// reads: find/holds/entries/goneFromServer; what it tells: mark*,
// forgetUnlisted, forget.
//
//  event               | none              | Started           | Ended(result)     | FinalTaken
//  --------------------+-------------------+-------------------+-------------------+------------------
//  a listed job starts | Started, synced   | refused: held     | refused: held     | refused: held
//  (markStarted)       | before it runs    |                   |                   |
//  the job ends,       | Ended (a job run  | Ended(result)     | result updated    | stays (a state
//  stopped or killed   | before the ledger |                   | (cannot happen in | never goes back)
//  by the server       | knew it)          |                   | order)            |
//  (markEnded)         |                   |                   |                   |
//  the agent stops or  | -                 | stays (nothing is | stays             | stays
//  is killed           |                   | noted while the   |                   |
//                      |                   | stop runs)        |                   |
//  the agent starts    | -                 | stays; what is    | stays; its final  | stays
//  again               |                   | told is settled by| (full or short)   |
//                      |                   | run_settlement.h  | per the same      |
//                      |                   | (interrupted once | settlement        |
//                      |                   | a list names it)  |                   |
//  storage full (after | Started while a   | note written in   | note written in   | forgetting
//  it was made)        | reserved slot is  | place: lands      | place: lands      | written in place
//                      | free (the margin);|                   |                   |
//                      | else refused      |                   |                   |
//  storage refuses     | start refused     | note kept in      | note kept in      | forgetting kept
//  writes (read-only,  | (the job waits);  | memory, written   | memory, written   | in memory, the
//  immutable, I/O)     | an end or final   | once writes land  | once writes land  | slot cleared once
//                      | kept as below     |                   |                   | writes land
//  the server took the | FinalTaken (a job | cannot happen: no | FinalTaken        | stays
//  final               | run before the    | final before the  |                   |
//  (markFinalTaken)    | ledger knew it)   | end               |                   |
//  the server refused  | -                 | stays             | stays; the final  | -
//  the final, or no    |                   |                   | is sent again     |
//  answer came         |                   |                   | after a pause     |
//  the server says the | cannot happen: no answer of the job report tells it (a job the server
//  job is unknown      | does not know is one its lists leave out: see below)
//  a whole list leaves | -                 | stays (counted;   | stays (counted);  | stays (counted);
//  the job out         |                   | never forgotten;  | gone per the rule:| gone per the
//  (forgetUnlisted)    |                   | gone per the rule:| the OS patch      | rule: forgotten
//                      |                   | settled at start) |                   |
//                      |                   |                   | worker gives up   |
//                      |                   |                   | its final and     |
//                      |                   |                   | forgets it (the   |
//                      |                   |                   | scripting worker  |
//                      |                   |                   | keeps sending it) |
//  a list names the    | -                 | count reset       | count reset       | count reset
//  job again           |                   |                   |                   |
//
// An own run's entry (under ownRunKey) lives the same life: no list ever
// names it, so once the server took its final it is gone per the rule; a
// server job of the same uid is another entry, which neither its start nor
// its end touches.
//
// "Gone per the rule": left out of at least forgetAfterAnswers consecutive
// whole lists of the server that span at least forgetAfter (monotonic
// clock). One short or empty list is never the server forgetting a job. The
// counts live in memory: a restart begins them again (forgetting only later).
//
// Thread-safe. A file that is short, from another layout or damaged is
// handled without a crash: what can be read is kept, what cannot is named in
// openNote().

#include <chrono>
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
        Started = 1,    // recorded before the job started; its end is not known (`result`: its progress)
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
    static constexpr std::size_t kMaxUidLength = 4096;
    // Longest uid one slot holds (without a NUL); longer ones take more slots.
    static constexpr std::size_t kMaxSlotUidLength = 100;
    // Default largest number of slots: far above what the server lists at once.
    static constexpr std::size_t kDefaultCapacity = 65536;
    // Bytes one slot takes in the file.
    static constexpr std::size_t kSlotSize = 128;

    struct Options {
        std::size_t maxSlots = kDefaultCapacity; // the file never grows past it
        std::size_t startSlots = 1024;           // reserved when the file is made (128 KiB)
        std::size_t marginSlots = 512;           // grown while fewer are free
        unsigned forgetAfterAnswers = 5;         // whole lists that leave a job out...
        std::chrono::milliseconds forgetAfter = std::chrono::hours(1); // ...spanning at least this
    };

    // Opens the ledger at `path`, creating it (mode 0600, never through a
    // link) with options.startSlots reserved (when even that cannot be
    // reserved, a few slots). An existing file keeps all its entries (also
    // one larger than maxSlots). Null, with the reason in *error, when the
    // file cannot be opened or no room at all can be reserved.
    static std::unique_ptr<RunLedger> open(const std::string& path, const Options& options,
                                           std::string* error = nullptr);
    // The default options with at most `maxSlots` slots.
    static std::unique_ptr<RunLedger> open(const std::string& path, std::size_t maxSlots,
                                           std::string* error = nullptr);
    ~RunLedger();
    RunLedger(const RunLedger&) = delete;
    RunLedger& operator=(const RunLedger&) = delete;

    // Whether an entry can hold `uid` (1 to kMaxUidLength bytes); the reason
    // in *why when not.
    static bool canHold(const std::string& uid, std::string* why = nullptr);
    // The key of the entry that stands for a job whose uid no entry can
    // hold: its failed final goes once, also across restarts, while the
    // server lists it. Made of the uid's SHA-256 behind a control character
    // no server uid starts with; the worker notes it as FinalTaken when it
    // queues that final (the report store keeps the final itself), and lists
    // it among the listed uids while the server lists the job.
    static std::string refusedUidKey(const std::string& uid);
    // A listed job the worker refuses (it never runs: no entry can hold its
    // uid, or the job cannot be read) gets one failed final, also across
    // restarts, while the server lists it. The entry refusedUidKey(uid)
    // stands for the answer: it is added to `listed` (kept while the server
    // lists the job), and noted as the final taken before the worker queues
    // the final (the worker's store of held reports keeps the final itself
    // until the server takes it). True when the final is to be queued now;
    // false when it was queued before, in this run or an earlier one. The
    // final is queued all the same when the note cannot be written now
    // (*error says why): storage that refuses writes gets it owed; with no
    // slot free it is not kept, and a later list answers the job again
    // unless the worker remembers it.
    bool answerRefusedOnce(const std::string& uid, std::set<std::string>& listed, std::string* error = nullptr);

    // The key of the entry of one of the agent's own runs (a schedule, a
    // tray automation, a pre/post script, an alert's job) of `uid`: kept
    // apart from the entry of a server job of the same uid, which is another
    // job (the server's lists never name the key). Made of the uid behind a
    // control character no server uid starts with; a uid too long for it
    // gives a key no entry can hold (that run's end is not noted).
    static std::string ownRunKey(const std::string& uid);
    // The uid an own run's key stands for; nullopt when `key` is no such key.
    static std::optional<std::string> ownRunUid(const std::string& key);

    // Records the job as started, durably. False when the job must not
    // start: the uid is already held (the job ran or runs), the uid is not
    // one an entry can hold (empty, too long), no slot is free, or the write
    // failed (the reason in *error); nothing changes then.
    bool markStarted(const std::string& uid, std::string* error = nullptr);
    // Records the job's end and its result. A uid not held yet is added (a
    // job started before the ledger knew of it). False when it could not be
    // written now: the note is kept and written once storage takes writes.
    bool markEnded(const std::string& uid, int result, std::string* error = nullptr);
    // Records that the server took the job's final report (added when not
    // held, so that a job the server still lists is refused). False as
    // markEnded.
    bool markFinalTaken(const std::string& uid, std::string* error = nullptr);

    // Notes how far a started job got (a small number the worker gives, such
    // as the action then running; 0 none), kept in the entry's result while
    // it is Started, so that a start after the running-jobs record was lost
    // still knows it. Nothing for an entry not Started. False as markEnded.
    bool markProgress(const std::string& uid, int progress, std::string* error = nullptr);

    std::optional<Entry> find(const std::string& uid) const;
    bool holds(const std::string& uid) const;
    // Whether the server took the job's final report. The rule of every
    // store of held reports (the scripting report store, the OS patch kept
    // finals): a held report of such a job is one the server took whose
    // removal the storage refused (a job's reports go in order, its final
    // last), so it is dropped unsent, never sent again.
    bool finalTaken(const std::string& uid) const;

    // One whole list of the server (a successful answer): counts the entries
    // it leaves out and forgets those whose final report was taken and that
    // are gone per the rule. Returns how many were forgotten.
    // Entries in `kept` are counted as any other but never forgotten here
    // (another record still names them).
    std::size_t forgetUnlisted(const std::set<std::string>& listedNow, const std::set<std::string>* kept = nullptr);
    // Whether the server's lists have left the uid out per the rule.
    bool goneFromServer(const std::string& uid) const;
    // Forgets the entry whatever its state (its final report was given up
    // once the job was gone from the server's lists). False when the entry's
    // slot could not be cleared now (cleared once storage takes writes).
    bool forget(const std::string& uid, std::string* error = nullptr);

    // Writes the notes owed to the disk. True when none is owed any more.
    bool flushPending(std::string* error = nullptr);
    // Notes (slots) still owed to the disk.
    std::size_t pendingNotes() const;

    // Every entry, oldest first.
    std::vector<Entry> entries() const;
    std::size_t size() const;
    // Slots reserved in the file now (grows up to the options' maxSlots).
    std::size_t capacity() const;
    // Bytes of memory the ledger holds for its entries and its slot map.
    std::size_t memoryBytes() const;

    // What open() found and mended (slots it could not read, a file it set
    // aside); empty when the file was whole. Worth one log line.
    const std::string& openNote() const { return openNote_; }

private:
    struct Record {
        std::uint32_t slot = 0;
        State state = State::Started;
        bool onDisk = false; // its slots were written once
        bool owed = false;   // its head slot lags behind this record
        int result = 0;
        std::uint64_t seq = 0;
        std::vector<std::uint32_t> parts; // further slots of a long uid
        std::uint16_t missing = 0;        // consecutive lists that left it out
        std::chrono::steady_clock::time_point missingSince{};
    };
    using Records = std::unordered_map<std::string, Record>;

    RunLedger(int fd, std::string path, const Options& options);
    static std::size_t slotsFor(const std::string& uid);
    bool gone(const Record& record, std::chrono::steady_clock::time_point now) const;
    bool isUsed(std::size_t slot) const;
    void setUsed(std::size_t slot, bool used);
    void setCapacity(std::size_t slots);
    // Makes sure `needed` slots are free, growing the file when the margin
    // is short. False (with the reason) when they are not.
    bool room(std::size_t needed, std::string* error);
    std::size_t takeSlot();
    bool writeRecord(const std::string& uid, Record& record, std::string* error);
    bool flushLocked(std::string* error);
    // Writes the changed record of a held entry now, when the notes owed
    // before it were written (`owedWritten`), or marks it owed. False (the
    // reason in *error) when it is owed.
    bool noteChangeLocked(const std::string& uid, Record& record, bool owedWritten, const std::string& owedWhy,
                          std::string* error);
    void dropLocked(Records::iterator it, bool& synced);
    bool put(const std::string& uid, State state, int result, bool mustBeNew, std::string* error);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    Options options_;
    std::size_t capacity_ = 0;
    std::vector<std::uint64_t> used_; // one bit per slot: it holds bytes (or will)
    std::size_t usedCount_ = 0;
    std::size_t searchFrom_ = 0; // first word of used_ that may have a free bit
    std::size_t growRetryAt_ = 0; // after a failed growth: used count of the next try
    std::string growFailure_;
    Records records_;
    std::vector<std::string> owedRecords_;   // uids whose head slot waits to be written
    std::vector<std::uint32_t> owedClears_;  // slots of forgotten entries that wait to be zeroed
    std::uint64_t nextSeq_ = 1;
    std::string openNote_;
};

} // namespace Corvanta::Common
