#include "agent-common/storage/run_ledger.h"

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
//   `capacity` slots: checksum, state, uid length, result, sequence, uid
// An all-zero slot is free. A slot is written whole with one pwrite, so the
// checksum tells a torn or damaged slot from a written one.
constexpr char kMagic[8] = {'C', 'V', 'R', 'U', 'N', 'L', 'G', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = RunLedger::kSlotSize;
constexpr std::size_t kHeaderChecked = 20;   // bytes the header checksum covers
constexpr std::size_t kUidOffset = 24;
static_assert(kUidOffset + RunLedger::kMaxUidLength <= RunLedger::kSlotSize, "a uid fits its slot");

std::uint32_t fnv1a(const unsigned char* data, std::size_t size)
{
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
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

void slotBytes(unsigned char* out, const RunLedger::Entry* entry)
{
    std::memset(out, 0, RunLedger::kSlotSize);
    if (!entry)
        return;
    out[4] = static_cast<unsigned char>(entry->state);
    out[5] = static_cast<unsigned char>(entry->uid.size());
    put<std::int32_t>(out + 8, entry->result);
    put<std::uint64_t>(out + 16, entry->seq);
    std::memcpy(out + kUidOffset, entry->uid.data(), entry->uid.size());
    put<std::uint32_t>(out, fnv1a(out + 4, RunLedger::kSlotSize - 4));
}

enum class SlotRead { Free, Entry, Damaged };

SlotRead readSlot(const unsigned char* in, RunLedger::Entry& entry)
{
    if (std::all_of(in, in + RunLedger::kSlotSize, [](unsigned char c) { return c == 0; }))
        return SlotRead::Free;
    const unsigned state = in[4];
    const std::size_t length = in[5];
    if (get<std::uint32_t>(in) != fnv1a(in + 4, RunLedger::kSlotSize - 4) || state < 1 || state > 3 ||
        length == 0 || length > RunLedger::kMaxUidLength)
        return SlotRead::Damaged;
    entry.uid.assign(reinterpret_cast<const char*>(in + kUidOffset), length);
    if (entry.uid.find('\0') != std::string::npos)
        return SlotRead::Damaged;
    entry.state = static_cast<RunLedger::State>(state);
    entry.result = get<std::int32_t>(in + 8);
    entry.seq = get<std::uint64_t>(in + 16);
    return SlotRead::Entry;
}

bool usableUid(const std::string& uid, std::string* error)
{
    if (uid.empty() || uid.size() > RunLedger::kMaxUidLength || uid.find('\0') != std::string::npos) {
        if (error)
            *error = "a job uid must be 1 to " + std::to_string(RunLedger::kMaxUidLength) + " bytes";
        return false;
    }
    return true;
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

} // namespace

RunLedger::RunLedger(int fd, std::string path, std::size_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(capacity), slots_(capacity)
{
}

RunLedger::~RunLedger()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<RunLedger> RunLedger::open(const std::string& path, std::size_t capacity, std::string* error)
{
    auto fail = [&](std::string why) -> std::unique_ptr<RunLedger> {
        if (error)
            *error = path + ": " + std::move(why);
        return nullptr;
    };
    if (capacity == 0 || capacity > 0xffffffffu)
        return fail("capacity out of range");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    std::string note;

    // What the file holds now: its header's capacity, or as many whole slots
    // as it is long when the header cannot be read (the slots check
    // themselves).
    std::size_t held = 0;
    bool headerWhole = false;
    if (!created) {
        unsigned char header[kHeaderSize] = {};
        const bool read = static_cast<std::size_t>(st.st_size) >= kHeaderSize && readAll(fd, header, kHeaderSize, 0);
        const auto named = read ? headerCapacity(header) : std::nullopt;
        const std::size_t slotsInFile =
            static_cast<std::size_t>(st.st_size) > kHeaderSize ? (static_cast<std::size_t>(st.st_size) - kHeaderSize) / kSlotSize : 0;
        if (named) {
            headerWhole = true;
            held = std::min(*named, slotsInFile);
            if (held < *named)
                note += "the file was cut short (" + std::to_string(held) + " of " + std::to_string(*named) + " slots); ";
        } else {
            held = slotsInFile;
            note += "its header was unreadable; ";
        }
    }

    std::size_t slots = std::max(capacity, held);
    const off_t want = static_cast<off_t>(kHeaderSize + slots * kSlotSize);
    // Reserves every block now (also those of a file written sparse), so
    // that no later slot write needs space the disk may no longer have.
    const int reserved = ::posix_fallocate(fd, 0, want);
    if (reserved != 0) {
        if (held == 0) {
            if (created)
                ::unlink(path.c_str());
            ::close(fd);
            return fail(errnoText("reserve", reserved));
        }
        note += "could not grow to " + std::to_string(slots) + " slots (" + std::strerror(reserved) + "), keeps " +
                std::to_string(held) + "; ";
        slots = held;
    }

    std::unique_ptr<RunLedger> ledger(new RunLedger(fd, path, slots));
    std::vector<unsigned char> bytes(held * kSlotSize);
    if (held > 0 && !readAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(kHeaderSize)))
        return fail("read failed");
    std::size_t damaged = 0;
    for (std::size_t i = 0; i < held; ++i) {
        Entry entry;
        switch (readSlot(bytes.data() + i * kSlotSize, entry)) {
        case SlotRead::Free:
            break;
        case SlotRead::Damaged:
            ++damaged;
            break;
        case SlotRead::Entry: {
            ledger->nextSeq_ = std::max(ledger->nextSeq_, entry.seq + 1);
            auto known = ledger->index_.find(entry.uid);
            if (known != ledger->index_.end()) {
                // Two slots for one uid (cannot be written by this code):
                // the further state wins, the other slot is reused.
                auto& other = *ledger->slots_[known->second];
                if (other.state >= entry.state)
                    break;
                ledger->slots_[known->second].reset();
                known->second = i;
            } else {
                ledger->index_.emplace(entry.uid, i);
            }
            ledger->slots_[i] = std::move(entry);
            break;
        }
        }
    }
    if (damaged > 0)
        note += std::to_string(damaged) + " damaged slot(s) dropped; ";
    for (std::size_t i = slots; i-- > 0;)
        if (!ledger->slots_[i])
            ledger->free_.push_back(i);

    if (created || !headerWhole || slots != held) {
        unsigned char header[kHeaderSize];
        headerBytes(header, slots);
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
    if (!note.empty())
        note.resize(note.size() - 2);
    ledger->openNote_ = std::move(note);
    return ledger;
}

bool RunLedger::writeSlot(std::size_t index, const Entry* entry, std::string* error)
{
    unsigned char bytes[kSlotSize];
    slotBytes(bytes, entry);
    return writeAll(fd_, bytes, kSlotSize, static_cast<off_t>(kHeaderSize + index * kSlotSize), error) &&
           sync(fd_, error);
}

bool RunLedger::put(const std::string& uid, State state, int result, bool mustBeNew, std::string* error)
{
    if (!usableUid(uid, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = index_.find(uid);
    if (known != index_.end()) {
        if (mustBeNew) {
            if (error)
                *error = "already recorded";
            return false;
        }
        Entry& entry = *slots_[known->second];
        // A state never goes back: an end told after the final was taken
        // (cannot happen in order) keeps the final taken.
        if (entry.state > state || (entry.state == state && entry.result == result))
            return true;
        Entry changed = entry;
        changed.state = state;
        if (state == State::Ended)
            changed.result = result;
        if (!writeSlot(known->second, &changed, error))
            return false;
        entry = std::move(changed);
        return true;
    }
    if (free_.empty()) {
        if (error)
            *error = "every one of its " + std::to_string(capacity_) + " slots holds a job whose end the server has not taken";
        return false;
    }
    const std::size_t index = free_.back();
    Entry entry{uid, state, state == State::Ended ? result : 0, nextSeq_};
    if (!writeSlot(index, &entry, error))
        return false;
    free_.pop_back();
    ++nextSeq_;
    index_.emplace(uid, index);
    slots_[index] = std::move(entry);
    return true;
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

std::optional<RunLedger::Entry> RunLedger::find(const std::string& uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = index_.find(uid);
    if (known == index_.end())
        return std::nullopt;
    return slots_[known->second];
}

bool RunLedger::holds(const std::string& uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.count(uid) != 0;
}

std::size_t RunLedger::forgetUnlisted(const std::set<std::string>& listedNow)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t dropped = 0;
    unsigned char zero[kSlotSize] = {};
    for (auto it = index_.begin(); it != index_.end();) {
        const std::size_t index = it->second;
        if (slots_[index]->state != State::FinalTaken || listedNow.count(it->first) != 0 ||
            !writeAll(fd_, zero, kSlotSize, static_cast<off_t>(kHeaderSize + index * kSlotSize), nullptr)) {
            ++it;
            continue;
        }
        slots_[index].reset();
        free_.push_back(index);
        it = index_.erase(it);
        ++dropped;
    }
    // A drop that does not reach the disk only brings the entry back at the
    // next start, where the next listing drops it again.
    if (dropped > 0)
        sync(fd_, nullptr);
    return dropped;
}

std::vector<RunLedger::Entry> RunLedger::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> all;
    all.reserve(index_.size());
    for (const auto& slot : slots_)
        if (slot)
            all.push_back(*slot);
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    return all;
}

std::size_t RunLedger::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

std::size_t RunLedger::capacity() const
{
    return capacity_;
}

} // namespace Corvanta::Common
