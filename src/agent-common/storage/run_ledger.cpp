#include "agent-common/storage/run_ledger.h"

#include "agent-common/commonutils_system.h"
#include "base/clock.h"
#include "agent-common/private_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common {

namespace {

// File layout (host byte order; the file never leaves the machine):
//   header, one slot long: magic, version, slot size, capacity, checksum
//   slots, each: checksum (of the other 124 bytes), kind/state, then
//     an entry whose uid fits:  state 1..3, uid length 1..100, result,
//                               sequence, uid
//     an entry with a long uid: state 1..3, 0xff, uid length (16 bits),
//                               result, uid checksum, sequence, first 104
//                               bytes of the uid
//     a further part of a long uid: 0x40, part length, part number (from
//                               1), the entry's sequence, 104 bytes
// An all-zero slot is free. A slot is written whole with one pwrite, so the
// checksum tells a torn or damaged slot from a written one. The capacity of
// the header is what was reserved when it was written; slots the file holds
// beyond it (a growth whose header did not land) are read too.
constexpr char kMagic[8] = {'C', 'V', 'R', 'U', 'N', 'L', 'G', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = RunLedger::kSlotSize;
constexpr std::size_t kHeaderChecked = 20; // bytes the header checksum covers
constexpr std::size_t kUidOffset = 24;
constexpr std::size_t kPartBytes = RunLedger::kSlotSize - kUidOffset; // uid bytes in a long head or a part
constexpr unsigned char kLongUid = 0xff;
constexpr unsigned char kPartKind = 0x40;
// Reserved when not even the asked start fits on the disk.
constexpr std::size_t kSmallestStart = 16;
// Slots read at once when the file is opened.
constexpr std::size_t kReadChunk = 512;
static_assert(kUidOffset + RunLedger::kMaxSlotUidLength <= RunLedger::kSlotSize, "a uid fits its slot");
static_assert(RunLedger::kMaxUidLength <= 0xffff, "a long uid's length fits its field");

std::uint32_t fnv1a(const unsigned char* data, std::size_t size, std::uint32_t hash = 2166136261u)
{
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

std::uint32_t fnv1a(const std::string& text)
{
    return fnv1a(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

template <typename T>
void put(unsigned char* at, T value)
{
    std::memcpy(at, &value, sizeof value);
}

template <typename T>
T get(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::string errnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset, std::string* error)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (error)
                *error = errnoText("write", wrote < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool readAll(int fd, unsigned char* data, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool sync(int fd, std::string* error)
{
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        if (error)
            *error = errnoText("sync", errno);
        return false;
    }
    return true;
}

off_t slotOffset(std::size_t slot)
{
    return static_cast<off_t>(kHeaderSize + slot * RunLedger::kSlotSize);
}

void headerBytes(unsigned char* out, std::size_t capacity)
{
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    put<std::uint32_t>(out + 8, kVersion);
    put<std::uint32_t>(out + 12, static_cast<std::uint32_t>(RunLedger::kSlotSize));
    put<std::uint32_t>(out + 16, static_cast<std::uint32_t>(capacity));
    put<std::uint32_t>(out + kHeaderChecked, fnv1a(out, kHeaderChecked));
}

// The capacity a whole header names; nullopt when the header is not one.
std::optional<std::size_t> headerCapacity(const unsigned char* in)
{
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || get<std::uint32_t>(in + 8) != kVersion ||
        get<std::uint32_t>(in + 12) != RunLedger::kSlotSize ||
        get<std::uint32_t>(in + kHeaderChecked) != fnv1a(in, kHeaderChecked))
        return std::nullopt;
    return get<std::uint32_t>(in + 16);
}

void seal(unsigned char* out)
{
    put<std::uint32_t>(out, fnv1a(out + 4, RunLedger::kSlotSize - 4));
}

bool fitsOneSlot(const std::string& uid)
{
    return uid.size() <= RunLedger::kMaxSlotUidLength && uid.find('\0') == std::string::npos;
}

void headBytes(unsigned char* out, const std::string& uid, RunLedger::State state, int result, std::uint64_t seq)
{
    std::memset(out, 0, RunLedger::kSlotSize);
    out[4] = static_cast<unsigned char>(state);
    put<std::int32_t>(out + 8, result);
    put<std::uint64_t>(out + 16, seq);
    if (fitsOneSlot(uid)) {
        out[5] = static_cast<unsigned char>(uid.size());
        std::memcpy(out + kUidOffset, uid.data(), uid.size());
    } else {
        out[5] = kLongUid;
        put<std::uint16_t>(out + 6, static_cast<std::uint16_t>(uid.size()));
        put<std::uint32_t>(out + 12, fnv1a(uid));
        std::memcpy(out + kUidOffset, uid.data(), std::min(uid.size(), kPartBytes));
    }
    seal(out);
}

void partBytes(unsigned char* out, const std::string& uid, std::size_t part, std::uint64_t seq)
{
    std::memset(out, 0, RunLedger::kSlotSize);
    const std::size_t from = part * kPartBytes;
    const std::size_t size = std::min(kPartBytes, uid.size() - from);
    out[4] = kPartKind;
    out[5] = static_cast<unsigned char>(size);
    put<std::uint16_t>(out + 6, static_cast<std::uint16_t>(part));
    put<std::uint64_t>(out + 16, seq);
    std::memcpy(out + kUidOffset, uid.data() + from, size);
    seal(out);
}

struct SlotRead {
    enum Kind { Free, Entry, LongHead, Part, Damaged } kind = Free;
    RunLedger::Entry entry;   // Entry; LongHead: state, result, seq and the uid's first bytes
    std::size_t length = 0;   // LongHead: the whole uid's length
    std::uint32_t check = 0;  // LongHead: the whole uid's checksum
    std::size_t part = 0;     // Part: its number
    std::string bytes;        // Part: its bytes
};

SlotRead readSlot(const unsigned char* in)
{
    SlotRead read;
    if (std::all_of(in, in + RunLedger::kSlotSize, [](unsigned char c) { return c == 0; }))
        return read;
    read.kind = SlotRead::Damaged;
    if (get<std::uint32_t>(in) != fnv1a(in + 4, RunLedger::kSlotSize - 4))
        return read;
    const unsigned kind = in[4];
    const std::size_t length = in[5];
    if (kind == kPartKind) {
        const std::size_t part = get<std::uint16_t>(in + 6);
        if (length == 0 || length > kPartBytes || part == 0)
            return read;
        read.kind = SlotRead::Part;
        read.part = part;
        read.entry.seq = get<std::uint64_t>(in + 16);
        read.bytes.assign(reinterpret_cast<const char*>(in + kUidOffset), length);
        return read;
    }
    if (kind < 1 || kind > 3)
        return read;
    read.entry.state = static_cast<RunLedger::State>(kind);
    read.entry.result = get<std::int32_t>(in + 8);
    read.entry.seq = get<std::uint64_t>(in + 16);
    if (length == kLongUid) {
        read.length = get<std::uint16_t>(in + 6);
        if (read.length == 0 || read.length > RunLedger::kMaxUidLength)
            return read;
        read.check = get<std::uint32_t>(in + 12);
        read.entry.uid.assign(reinterpret_cast<const char*>(in + kUidOffset), std::min(read.length, kPartBytes));
        read.kind = SlotRead::LongHead;
        return read;
    }
    if (length == 0 || length > RunLedger::kMaxSlotUidLength)
        return read;
    read.entry.uid.assign(reinterpret_cast<const char*>(in + kUidOffset), length);
    if (read.entry.uid.find('\0') != std::string::npos)
        return read;
    read.kind = SlotRead::Entry;
    return read;
}

void syncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// Reserves the file's first `slots` slots (and the header); an errno value.
int reserve(int fd, std::size_t slots)
{
    // Every block now (also those of a file written sparse), so that no
    // later slot write needs space the disk may no longer have.
    return ::posix_fallocate(fd, 0, slotOffset(slots));
}

} // namespace

RunLedger::RunLedger(int fd, std::string path, const Options& options)
    : fd_(fd), path_(std::move(path)), options_(options)
{
}

RunLedger::~RunLedger()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RunLedger::canHold(const std::string& uid, std::string* why)
{
    if (uid.empty() || uid.size() > kMaxUidLength) {
        if (why)
            *why = "a job uid must be 1 to " + std::to_string(kMaxUidLength) + " bytes; this one has " +
                   std::to_string(uid.size());
        return false;
    }
    return true;
}

std::string RunLedger::refusedUidKey(const std::string& uid)
{
    static const char digits[] = "0123456789abcdef";
    std::string key = "\x1f" "refused uid sha256 ";
    for (const unsigned char c : CommonUtils::sha256(uid)) {
        key += digits[c >> 4];
        key += digits[c & 15];
    }
    return key;
}

namespace {
const char kOwnRunPrefix[] = "\x1e" "own run ";
}

std::string RunLedger::ownRunKey(const std::string& uid)
{
    return kOwnRunPrefix + uid;
}

std::optional<std::string> RunLedger::ownRunUid(const std::string& key)
{
    const std::size_t prefix = sizeof kOwnRunPrefix - 1;
    if (key.size() <= prefix || key.compare(0, prefix, kOwnRunPrefix) != 0)
        return std::nullopt;
    return key.substr(prefix);
}

bool RunLedger::answerRefusedOnce(const std::string& uid, std::set<std::string>& listed, std::string* error)
{
    const std::string key = refusedUidKey(uid);
    listed.insert(key);
    if (holds(key))
        return false;
    std::string why;
    if (!markFinalTaken(key, &why) && error)
        *error = why;
    return true;
}

std::size_t RunLedger::slotsFor(const std::string& uid)
{
    if (fitsOneSlot(uid))
        return 1;
    return (uid.size() + kPartBytes - 1) / kPartBytes;
}

std::unique_ptr<RunLedger> RunLedger::open(const std::string& path, std::size_t maxSlots, std::string* error)
{
    Options options;
    options.maxSlots = maxSlots;
    return open(path, options, error);
}

std::unique_ptr<RunLedger> RunLedger::open(const std::string& path, const Options& asked, std::string* error)
{
    auto fail = [&](std::string why) -> std::unique_ptr<RunLedger> {
        if (error)
            *error = path + ": " + std::move(why);
        return nullptr;
    };
    if (asked.maxSlots == 0 || asked.maxSlots > 0xffffffffu)
        return fail("capacity out of range");
    Options options = asked;
    options.startSlots = std::max<std::size_t>(1, std::min(options.startSlots, options.maxSlots));
    // A FIFO or a device in the ledger's place is moved aside (a fresh ledger
    // is made), and none met later is waited on.
    moveAsideSpecialFile(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errnoText("open", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("not a regular file of this user");
    }
    if ((st.st_mode & 07777) != 0600)
        (void)::fchmod(fd, 0600);
    const bool created = st.st_size == 0;
    std::unique_ptr<RunLedger> ledger(new RunLedger(fd, path, options)); // closes fd from here on
    std::string note;

    // What the file holds now: as many whole slots as it is long (the slots
    // check themselves); a header naming more tells of a file cut short.
    std::size_t held = 0;
    bool headerWhole = false;
    if (!created) {
        unsigned char header[kHeaderSize] = {};
        const bool read = static_cast<std::size_t>(st.st_size) >= kHeaderSize && readAll(fd, header, kHeaderSize, 0);
        const std::optional<std::size_t> named = read ? headerCapacity(header) : std::nullopt;
        held = static_cast<std::size_t>(st.st_size) > kHeaderSize
                   ? (static_cast<std::size_t>(st.st_size) - kHeaderSize) / kSlotSize
                   : 0;
        if (named.has_value()) {
            const std::size_t namedSlots = named.value_or(0);
            headerWhole = namedSlots == held;
            if (held < namedSlots)
                note += "the file was cut short (" + std::to_string(held) + " of " + std::to_string(namedSlots) +
                        " slots); ";
        } else {
            note += "its header was unreadable; ";
        }
        held = std::min<std::size_t>(held, 0xffffffffu);
    }

    if (held == 0) {
        // Made small; when even that does not fit, smaller still.
        int reserved = reserve(fd, options.startSlots);
        std::size_t slots = options.startSlots;
        if (reserved != 0 && options.startSlots > kSmallestStart) {
            slots = kSmallestStart;
            reserved = reserve(fd, slots);
        }
        if (reserved != 0) {
            if (created)
                ::unlink(path.c_str());
            return fail(errnoText("reserve", reserved));
        }
        held = slots;
        headerWhole = false;
    }
    ledger->setCapacity(held);

    // Read in chunks: an old file can be 8 MiB; what stays in memory is
    // the entries only.
    struct LongHead {
        std::size_t slot;
        SlotRead read;
    };
    std::vector<LongHead> longHeads;
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, SlotRead>>> parts;
    std::size_t damaged = 0;
    std::vector<unsigned char> bytes(kReadChunk * kSlotSize);
    auto adopt = [&](std::size_t slot, Entry entry, std::vector<std::uint32_t> partSlots) {
        auto known = ledger->records_.find(entry.uid);
        if (known != ledger->records_.end()) {
            // Two entries for one uid (cannot be written by this code): the
            // further state wins, the other's slots are reused.
            if (known->second.state >= entry.state)
                return;
            ledger->records_.erase(known);
        }
        Record record;
        record.slot = static_cast<std::uint32_t>(slot);
        record.state = entry.state;
        record.result = entry.result;
        record.seq = entry.seq;
        record.onDisk = true;
        record.parts = std::move(partSlots);
        ledger->records_.emplace(std::move(entry.uid), std::move(record));
    };
    for (std::size_t first = 0; first < held; first += kReadChunk) {
        const std::size_t count = std::min(kReadChunk, held - first);
        if (!readAll(fd, bytes.data(), count * kSlotSize, slotOffset(first)))
            return fail("read failed");
        for (std::size_t i = 0; i < count; ++i) {
            SlotRead read = readSlot(bytes.data() + i * kSlotSize);
            if (read.kind != SlotRead::Free && read.kind != SlotRead::Damaged)
                ledger->nextSeq_ = std::max(ledger->nextSeq_, read.entry.seq + 1);
            switch (read.kind) {
            case SlotRead::Free:
                break;
            case SlotRead::Damaged:
                ++damaged;
                break;
            case SlotRead::Entry:
                adopt(first + i, std::move(read.entry), {});
                break;
            case SlotRead::LongHead:
                longHeads.push_back({first + i, std::move(read)});
                break;
            case SlotRead::Part: {
                const std::uint64_t seq = read.entry.seq;
                parts[seq].emplace_back(first + i, std::move(read));
                break;
            }
            }
        }
    }
    std::size_t broken = 0;
    for (LongHead& head : longHeads) {
        auto found = parts.find(head.read.entry.seq);
        std::vector<std::pair<std::size_t, SlotRead>> partsRead;
        if (found != parts.end()) {
            partsRead = std::move(found->second);
            parts.erase(found);
        }
        std::sort(partsRead.begin(), partsRead.end(),
                  [](const auto& a, const auto& b) { return a.second.part < b.second.part; });
        std::string uid = std::move(head.read.entry.uid);
        std::vector<std::uint32_t> partSlots;
        bool whole = true;
        for (std::size_t n = 0; n < partsRead.size() && whole; ++n) {
            whole = partsRead[n].second.part == n + 1;
            uid += partsRead[n].second.bytes;
            partSlots.push_back(static_cast<std::uint32_t>(partsRead[n].first));
        }
        if (!whole || uid.size() != head.read.length || fnv1a(uid) != head.read.check) {
            ++broken;
            continue;
        }
        head.read.entry.uid = std::move(uid);
        adopt(head.slot, std::move(head.read.entry), std::move(partSlots));
    }
    if (damaged > 0)
        note += std::to_string(damaged) + " damaged slot(s) dropped; ";
    if (broken > 0)
        note += std::to_string(broken) + " entry(ies) with a long uid not whole, dropped; ";
    // Parts without their entry (an entry whose write did not finish) are
    // free slots.
    for (const auto& record : ledger->records_) {
        ledger->setUsed(record.second.slot, true);
        for (std::uint32_t part : record.second.parts)
            ledger->setUsed(part, true);
    }

    if (created || !headerWhole) {
        unsigned char header[kHeaderSize];
        headerBytes(header, held);
        std::string why;
        if (!writeAll(fd, header, kHeaderSize, 0, &why) || !sync(fd, &why)) {
            if (created) {
                ::unlink(path.c_str());
                return fail(why);
            }
            note += "header not rewritten (" + why + "); ";
        }
        if (created)
            syncFolderOf(path);
    }
    {
        // Room for what comes, while the disk has it.
        std::lock_guard<std::mutex> lock(ledger->mutex_);
        ledger->room(0, nullptr);
    }
    if (!note.empty())
        note.resize(note.size() - 2);
    ledger->openNote_ = std::move(note);
    return ledger;
}

void RunLedger::setCapacity(std::size_t slots)
{
    // The last word may have bits past the old end, now free.
    searchFrom_ = std::min(searchFrom_, capacity_ / 64);
    capacity_ = slots;
    used_.resize((slots + 63) / 64, 0);
}

bool RunLedger::isUsed(std::size_t slot) const
{
    return (used_[slot / 64] >> (slot % 64)) & 1u;
}

void RunLedger::setUsed(std::size_t slot, bool used)
{
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    std::uint64_t& word = used_[slot / 64];
    if (((word & bit) != 0) == used)
        return;
    if (used) {
        word |= bit;
        ++usedCount_;
    } else {
        word &= ~bit;
        --usedCount_;
        searchFrom_ = std::min(searchFrom_, slot / 64);
    }
}

std::size_t RunLedger::takeSlot()
{
    for (std::size_t w = searchFrom_; w < used_.size(); ++w) {
        if (used_[w] == ~std::uint64_t{0})
            continue;
        const std::size_t slot = w * 64 + static_cast<std::size_t>(__builtin_ctzll(~used_[w]));
        if (slot >= capacity_)
            break;
        searchFrom_ = w;
        setUsed(slot, true);
        return slot;
    }
    searchFrom_ = used_.size();
    return capacity_; // none (room() was asked first)
}

bool RunLedger::room(std::size_t needed, std::string* error)
{
    const std::size_t free = capacity_ - usedCount_;
    const bool short_ = free < needed + options_.marginSlots;
    if (short_ && capacity_ < options_.maxSlots && (usedCount_ >= growRetryAt_ || free < needed)) {
        const std::size_t want =
            std::min(options_.maxSlots, std::max(capacity_ * 2, capacity_ + needed + options_.marginSlots));
        const int reserved = reserve(fd_, want);
        if (reserved == 0) {
            setCapacity(want);
            growFailure_.clear();
            growRetryAt_ = 0;
            // The header tells the new size; should it not land, the next
            // open reads the slots the file holds anyway.
            unsigned char header[kHeaderSize];
            headerBytes(header, want);
            if (writeAll(fd_, header, kHeaderSize, 0, nullptr))
                sync(fd_, nullptr);
        } else {
            growFailure_ = std::strerror(reserved);
            // Tried again once a few more entries came (or when none is free).
            growRetryAt_ = usedCount_ + std::max<std::size_t>(1, options_.marginSlots / 8);
        }
    }
    if (capacity_ - usedCount_ >= needed)
        return true;
    if (error) {
        *error = "every one of its " + std::to_string(capacity_) +
                 " slots holds a job whose end the server has not taken";
        if (!growFailure_.empty())
            *error += " (it could not grow: " + growFailure_ + ")";
    }
    return false;
}

bool RunLedger::writeRecord(const std::string& uid, Record& record, std::string* error)
{
    unsigned char bytes[kSlotSize];
    if (!record.onDisk) {
        for (std::size_t n = 0; n < record.parts.size(); ++n) {
            partBytes(bytes, uid, n + 1, record.seq);
            if (!writeAll(fd_, bytes, kSlotSize, slotOffset(record.parts[n]), error))
                return false;
        }
    }
    headBytes(bytes, uid, record.state, record.result, record.seq);
    return writeAll(fd_, bytes, kSlotSize, slotOffset(record.slot), error);
}

bool RunLedger::flushLocked(std::string* error)
{
    if (owedRecords_.empty() && owedClears_.empty())
        return true;
    std::size_t written = 0;
    bool ok = true;
    for (; written < owedRecords_.size() && ok; ++written) {
        auto it = records_.find(owedRecords_[written]);
        if (it == records_.end() || !it->second.owed)
            continue; // forgotten since (its slots are cleared below)
        ok = writeRecord(it->first, it->second, error);
        if (!ok)
            break;
    }
    std::size_t cleared = 0;
    const unsigned char zero[kSlotSize] = {};
    for (; ok && cleared < owedClears_.size(); ++cleared)
        ok = writeAll(fd_, zero, kSlotSize, slotOffset(owedClears_[cleared]), error);
    if (ok)
        ok = sync(fd_, error);
    if (!ok)
        return false;
    for (const std::string& uid : owedRecords_) {
        auto it = records_.find(uid);
        if (it != records_.end()) {
            it->second.owed = false;
            it->second.onDisk = true;
        }
    }
    owedRecords_.clear();
    for (std::uint32_t slot : owedClears_)
        setUsed(slot, false);
    owedClears_.clear();
    return true;
}

bool RunLedger::flushPending(std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flushLocked(error);
}

std::size_t RunLedger::pendingNotes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return owedRecords_.size() + owedClears_.size();
}

bool RunLedger::noteChangeLocked(const std::string& uid, Record& record, bool owedWritten, const std::string& owedWhy,
                                 std::string* error)
{
    // A record owed already is written, in its latest state, with the
    // other owed notes.
    if (!record.owed) {
        if (owedWritten && writeRecord(uid, record, error) && sync(fd_, error)) {
            record.onDisk = true;
            return true;
        }
        record.owed = true;
        owedRecords_.push_back(uid);
    }
    if (error && !owedWritten)
        *error = owedWhy;
    return false;
}

bool RunLedger::put(const std::string& uid, State state, int result, bool mustBeNew, std::string* error)
{
    if (!canHold(uid, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // What is owed goes first: a note never lands after a later one.
    std::string owedWhy;
    const bool owedWritten = flushLocked(&owedWhy);
    const auto known = records_.find(uid);
    if (known != records_.end()) {
        if (mustBeNew) {
            if (error)
                *error = "already recorded";
            return false;
        }
        Record& record = known->second;
        // A state never goes back: an end told after the final was taken
        // (cannot happen in order) keeps the final taken.
        if (record.state > state || (record.state == state && record.result == result))
            return owedWritten || !record.owed;
        record.state = state;
        if (state == State::Ended)
            record.result = result;
        return noteChangeLocked(uid, record, owedWritten, owedWhy, error);
    }
    if (mustBeNew && !owedWritten) {
        // The disk refuses writes now: a start that could not land must not
        // run the job.
        if (error)
            *error = owedWhy;
        return false;
    }
    const std::size_t needed = slotsFor(uid);
    if (!room(needed, error))
        return false;
    Record record;
    record.slot = static_cast<std::uint32_t>(takeSlot());
    for (std::size_t n = 1; n < needed; ++n)
        record.parts.push_back(static_cast<std::uint32_t>(takeSlot()));
    record.state = state;
    record.result = state == State::Ended ? result : 0;
    record.seq = nextSeq_++;
    if (owedWritten && writeRecord(uid, record, error) && sync(fd_, error)) {
        record.onDisk = true;
        records_.emplace(uid, std::move(record));
        return true;
    }
    if (mustBeNew) {
        // Nothing changes: the slots are free again. What may have reached
        // the head slot is cleared while the disk still takes a write (else
        // a next start reads a job that never ran as interrupted).
        const unsigned char zero[kSlotSize] = {};
        (void)writeAll(fd_, zero, kSlotSize, slotOffset(record.slot), nullptr);
        setUsed(record.slot, false);
        for (std::uint32_t part : record.parts)
            setUsed(part, false);
        return false;
    }
    if (error && !owedWritten)
        *error = owedWhy;
    record.owed = true;
    owedRecords_.push_back(uid);
    records_.emplace(uid, std::move(record));
    return false;
}

bool RunLedger::markStarted(const std::string& uid, std::string* error)
{
    return put(uid, State::Started, 0, true, error);
}

bool RunLedger::markEnded(const std::string& uid, int result, std::string* error)
{
    return put(uid, State::Ended, result, false, error);
}

bool RunLedger::markFinalTaken(const std::string& uid, std::string* error)
{
    return put(uid, State::FinalTaken, 0, false, error);
}

bool RunLedger::markProgress(const std::string& uid, int progress, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string owedWhy;
    const bool owedWritten = flushLocked(&owedWhy);
    const auto known = records_.find(uid);
    if (known == records_.end() || known->second.state != State::Started || known->second.result == progress)
        return true; // nothing to note
    known->second.result = progress;
    return noteChangeLocked(uid, known->second, owedWritten, owedWhy, error);
}

std::optional<RunLedger::Entry> RunLedger::find(const std::string& uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = records_.find(uid);
    if (known == records_.end())
        return std::nullopt;
    return Entry{known->first, known->second.state, known->second.result, known->second.seq};
}

bool RunLedger::finalTaken(const std::string& uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = records_.find(uid);
    return known != records_.end() && known->second.state == State::FinalTaken;
}

bool RunLedger::holds(const std::string& uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.count(uid) != 0;
}

bool RunLedger::gone(const Record& record, std::chrono::steady_clock::time_point now) const
{
    return record.missing >= std::max(1u, options_.forgetAfterAnswers) && now - record.missingSince >= options_.forgetAfter;
}

void RunLedger::dropLocked(Records::iterator it, bool& synced)
{
    // The slots are cleared now, or owed; they stay taken until cleared.
    const unsigned char zero[kSlotSize] = {};
    std::vector<std::uint32_t> slots{it->second.slot};
    slots.insert(slots.end(), it->second.parts.begin(), it->second.parts.end());
    // Also those of an entry never written whole: part of it may have landed.
    for (std::uint32_t slot : slots) {
        if (owedClears_.empty() && writeAll(fd_, zero, kSlotSize, slotOffset(slot), nullptr)) {
            setUsed(slot, false);
            synced = false;
        } else {
            owedClears_.push_back(slot);
        }
    }
    records_.erase(it);
}

std::size_t RunLedger::forgetUnlisted(const std::set<std::string>& listedNow, const std::set<std::string>* kept)
{
    const auto now = Clock::instance().steadyNow();
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked(nullptr);
    std::size_t dropped = 0;
    bool synced = true;
    for (auto it = records_.begin(); it != records_.end();) {
        Record& record = it->second;
        if (listedNow.count(it->first) != 0) {
            record.missing = 0;
            ++it;
            continue;
        }
        if (record.missing == 0)
            record.missingSince = now;
        if (record.missing < 0xffff)
            ++record.missing;
        if (record.state != State::FinalTaken || !gone(record, now) || (kept && kept->count(it->first) != 0)) {
            ++it;
            continue;
        }
        dropLocked(it++, synced);
        ++dropped;
    }
    // A clearing that does not reach the disk only brings the entry back at
    // the next start, where the rule forgets it again.
    if (!synced)
        sync(fd_, nullptr);
    return dropped;
}

bool RunLedger::goneFromServer(const std::string& uid) const
{
    const auto now = Clock::instance().steadyNow();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = records_.find(uid);
    return known != records_.end() && gone(known->second, now);
}

bool RunLedger::forget(const std::string& uid, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked(nullptr);
    auto it = records_.find(uid);
    if (it == records_.end())
        return true;
    bool synced = true;
    dropLocked(it, synced);
    if (!synced && !sync(fd_, error))
        return false;
    if (!owedClears_.empty()) {
        if (error)
            *error = "its slot is cleared once storage takes writes";
        return false;
    }
    return true;
}

std::vector<RunLedger::Entry> RunLedger::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> all;
    all.reserve(records_.size());
    for (const auto& record : records_)
        all.push_back(Entry{record.first, record.second.state, record.second.result, record.second.seq});
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    return all;
}

std::size_t RunLedger::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::size_t RunLedger::capacity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

std::size_t RunLedger::memoryBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A node of the map: the key, the record and the chain and hash words.
    std::size_t bytes = records_.bucket_count() * sizeof(void*) + used_.capacity() * sizeof(std::uint64_t) +
                        owedRecords_.capacity() * sizeof(std::string) + owedClears_.capacity() * sizeof(std::uint32_t);
    for (const auto& record : records_) {
        bytes += sizeof(Records::value_type) + 2 * sizeof(void*);
        if (record.first.capacity() > 15)
            bytes += record.first.capacity() + 1;
        bytes += record.second.parts.capacity() * sizeof(std::uint32_t);
    }
    return bytes;
}

} // namespace Corvanta::Common
