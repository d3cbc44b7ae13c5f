#include "agent-common/monitoring/distresssignal.h"

#include "agent-common/bounded_name.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/json_document.h"
#include "agent-common/storage/i_agent_setting.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common {

const char* const kDistressPlaceholder = "@@@";

namespace {

const char kSignalMarker[] = "_ws_agent_signal";
const char kPendingSuffix[] = ".pending";
constexpr int kMaxNameAttempts = 1000;

// Guards the prototype: building a signal copies it, a refresh replaces parts of it.
std::mutex& prototypeMutex()
{
    static std::mutex m;
    return m;
}

// Makes the rate limit's read-modify-write of one code a single step.
std::mutex& rateMutex()
{
    static std::mutex m;
    return m;
}

bool endsWith(const std::string& s, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch()).count();
}

// Decimal text of a signed 64-bit number, the whole text and nothing else.
bool parseInt64(const std::string& text, long long& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size())
        return false;
    out = v;
    return true;
}

// A stored count; anything that is not an unsigned decimal reads as 0.
unsigned long readCount(IAgentSetting* store, const std::string& key, bool& present)
{
    std::string text;
    present = store->ReadSetting(key, text);
    if (!present)
        return 0;
    if (text.empty() || text[0] == '-')
        return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size())
        return 0;
    return v;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fills the buffer up to its size unless the file ends first; -1 on error.
ssize_t readFull(int fd, unsigned char* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool readWholeFile(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Streams the file's content as standard Base64 with "=" padding; only one
// chunk is held in memory at a time.
bool streamBase64(int in, int out)
{
    constexpr std::size_t kChunk = 3 * 16384; // a multiple of 3: no padding between chunks
    std::vector<unsigned char> raw(kChunk);
    std::vector<unsigned char> encoded(4 * (kChunk / 3) + 1);
    for (;;) {
        const ssize_t n = readFull(in, raw.data(), raw.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        const int len = EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(n));
        if (len < 0 || !writeAll(out, reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(len)))
            return false;
        if (static_cast<std::size_t>(n) < raw.size())
            return true;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// File names

SignalFileName::SignalFileName(std::string name) : filename_(std::move(name))
{
    isSignal_ = endsWith(filename_, ".json") && filename_.find(kSignalMarker) != std::string::npos;
    isBrief_ = endsWith(filename_, ".brief.json");
}

std::string DistressSignal::signalFileName(long long time, const std::string& code, bool brief)
{
    // A code may carry a part from outside (a procedure a server called, a
    // component's name): the name stays within what the file system takes
    // with the longest of its endings (".brief.json", then a temporary
    // file's or the pending marker's).
    std::string name = "/ws/agent/signal" + std::to_string(time) + "-" + boundedNamePart(code, kMaxCodeInFileName);
    for (char& c : name) {
        switch (c) {
        case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            c = '_';
            break;
        default:
            break;
        }
    }
    return name + (brief ? ".brief.json" : ".json");
}

long long DistressSignal::currentSignalTime()
{
    const auto now = Clock::instance().now();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return ms + static_cast<long long>(local.tm_gmtoff) * 1000;
}

// ---------------------------------------------------------------------------
// Tree

DistressSignal::Tree& DistressSignal::Tree::put(const std::string& key, const std::string& value)
{
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = value;
            return *this;
        }
    }
    members_.emplace_back(key, value);
    return *this;
}

const std::string* DistressSignal::Tree::find(const std::string& key) const
{
    for (const auto& m : members_)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

std::string DistressSignal::Tree::toJson() const
{
    // Invalid UTF-8 becomes U+FFFD rather than making the server refuse the file.
    auto quote = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out = "{\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        out += "    " + quote(members_[i].first) + ": " + quote(members_[i].second);
        out += i + 1 < members_.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

// ---------------------------------------------------------------------------
// Prototype

DistressSignal::DistressSignal()
    : at_save_([](const std::string&, const DistressSignal&, unsigned long, Done) { return false; })
{
}

DistressSignal& DistressSignal::commonFields()
{
    static DistressSignal* prototype = new DistressSignal(); // lives until exit
    return *prototype;
}

void DistressSignal::updateCommonFields(const std::function<void(DistressSignal&)>& edit)
{
    DistressSignal& prototype = commonFields();
    std::lock_guard<std::mutex> lock(prototypeMutex());
    edit(prototype);
}

void DistressSignal::setDirectory(const std::string& directory)
{
    std::string dir = directory;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    updateCommonFields([&](DistressSignal& p) { p.path_ = dir; });
}

void DistressSignal::setNotifier(Notifier notifier)
{
    updateCommonFields([&](DistressSignal& p) { p.at_save_ = std::move(notifier); });
}

DistressSignal::Tree& DistressSignal::setVersions(Tree& tree, const std::string& agentVersion,
                                                  const std::string& patcherVersion, const std::string& machineId,
                                                  const std::string& nodeId)
{
    tree.put("agentVersion", agentVersion);
    tree.put("patcherVersion", patcherVersion);
    tree.put("machineId", machineId);
    tree.put("nodeId", nodeId);
    return tree;
}

DistressSignal::Tree& DistressSignal::setOrganization(Tree& tree, const std::string& divisionUid,
                                                      const std::string& clientUid, const std::string& locationId)
{
    tree.put("divisionUid", divisionUid);
    tree.put("clientUid", clientUid);
    tree.put("locationId", locationId);
    return tree;
}

// ---------------------------------------------------------------------------
// Building and saving

DistressSignal::DistressSignal(const DistressSignal& prototype, long long time, const std::string& code,
                               const std::string& dataKey, const std::string& dataValue, unsigned long count,
                               Options options)
{
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(prototypeMutex());
        tree_ = prototype.tree_;
        at_save_ = prototype.at_save_;
        directory = prototype.path_;
    }
    VRLOG_TRACE_FUNCTION();
    tree_.put("signalTime", CommonUtils::isoUtcNow());
    code_ = code;
    tree_.put("code", code);
    tree_.put("count", std::to_string(count));
    tree_.put(dataKey, dataValue);
    time_ = time;
    saved_ = writeFile(directory, options.has(BRIEF));
}

bool DistressSignal::writeFile(const std::string& directory, bool brief)
{
    path_ = directory + signalFileName(time_, code_, brief);
    VRLOG_DEBUG("signal file \"{}\"", path_);
    if (directory.empty()) {
        // No output directory configured yet: there is nowhere to put the file.
        VRLOG_WARN("Distress signal {} not saved: no signal directory is set", code_);
        return false;
    }
    const std::string json = tree_.toJson();
    // Two signals of one code in one millisecond must not replace each other:
    // the later one moves to the next free millisecond.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                ++time_;
                path_ = directory + signalFileName(time_, code_, brief);
                continue;
            }
            VRLOG_ERROR("Cannot create distress signal file {}: {}", path_, std::strerror(errno));
            return false;
        }
        const bool ok = writeAll(fd, json.data(), json.size());
        const bool closed = ::close(fd) == 0;
        if (ok && closed)
            return true;
        VRLOG_ERROR("Cannot write distress signal file {}", path_);
        ::unlink(path_.c_str());
        return false;
    }
    VRLOG_ERROR("No free distress signal file name for {}", code_);
    return false;
}

bool DistressSignal::SaveAndNotify(const std::string& code, unsigned long count, Done done)
{
    VRLOG_TRACE_FUNCTION();
    if (!saved_)
        return false;
    // The marker says "not yet taken"; it survives a crash or a refusal and
    // lets the next start offer the signal again.
    const std::string marker = path_ + kPendingSuffix;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
    const bool taken = at_save_ ? at_save_(code, *this, count, std::move(done)) : false;
    if (taken)
        ::unlink(marker.c_str());
    return taken;
}

bool DistressSignal::send(const std::string& code, const std::string& message, unsigned long count, Done done)
{
    VRLOG_DEBUG("Distress Signal[{}]:({}) {}", count, textExcerpt(code, 256), textExcerpt(message));
    DistressSignal signal(commonFields(), currentSignalTime(), code, "message", message, count);
    return signal.SaveAndNotify(code, count, std::move(done));
}

bool DistressSignal::CreateFromFile(const std::string& code, const std::string& file, Options options)
{
    return CreateFromFile(currentSignalTime(), code, file, options);
}

bool DistressSignal::CreateFromFile(long long time, const std::string& code, const std::string& file, Options options)
{
    VRLOG_TRACE_FUNCTION();
    DistressSignal signal(commonFields(), time, code, "data", kDistressPlaceholder, 0, options);
    if (!signal.saved())
        return false;
    if (!signal.ExpandPlaceholder(kDistressPlaceholder, file)) {
        // A signal without its file's content must not reach the server.
        ::unlink(signal.path_.c_str());
        return false;
    }
    if (options.has(SAVE_ONLY))
        return true;
    return signal.SaveAndNotify(code, 0, [] {});
}

bool DistressSignal::ExpandPlaceholder(const std::string& placeholder, const std::string& file)
{
    VRLOG_TRACE_FUNCTION();
    std::string text;
    if (!readWholeFile(path_, text)) {
        VRLOG_ERROR("Cannot read distress signal file {}", path_);
        return false;
    }
    const auto at = placeholder.empty() ? std::string::npos : text.find(placeholder);
    if (at == std::string::npos) {
        VRLOG_ERROR("Placeholder {} not found in distress signal file {}", placeholder, path_);
        return false;
    }
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        VRLOG_ERROR("Cannot open {} for distress signal {}: {}", file, code_, std::strerror(errno));
        return false;
    }
    std::string tmp = path_ + ".tmpXXXXXX";
    const int out = ::mkstemp(tmp.data());
    if (out < 0) {
        VRLOG_ERROR("Cannot create a temporary file next to {}: {}", path_, std::strerror(errno));
        ::close(in);
        return false;
    }
    ::fchmod(out, 0600);
    bool ok = writeAll(out, text.data(), at);
    ok = ok && streamBase64(in, out);
    ok = ok && writeAll(out, text.data() + at + placeholder.size(), text.size() - at - placeholder.size());
    ::close(in);
    ok = (::close(out) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path_.c_str()) == 0)
        return true;
    VRLOG_ERROR("Cannot write the content of {} into distress signal file {}", file, path_);
    ::unlink(tmp.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Rate limit

unsigned DistressSignal::distressSignalInterval(const std::string& code)
{
    static const std::vector<std::pair<std::string, unsigned>> table = {
        {"AGENT_LOGS_UPLOAD", 300},
        {"AGENT_UNHANDLED_EXCEPTION", 300},
        {"AGENT_MINIDUMP", 300},
        {"VEMRAPM_ENABLEMENT", 10},
        {"AGENT_UPGRADE_BLOCKED_BY_PROCESS", 21600},
        {"AGENT_START_BLOCKED_BY_PROCESS", 21600},
    };
    for (const auto& row : table)
        if (row.first == code)
            return row.second;
    return 86400;
}

long long DistressSignal::lastSentTime(IAgentSetting* store, const std::string& key)
{
    if (!store)
        return 0;
    std::string text;
    if (!store->ReadSetting(key, text))
        return 0;
    long long value = 0;
    return parseInt64(text, value) ? value : 0;
}

std::pair<bool, unsigned long> DistressSignal::shouldSend(IAgentSetting* store, const std::string& code)
{
    const RateDecision d = decideSend(store, code);
    return {d.send, d.count};
}

DistressSignal::RateDecision DistressSignal::decideSend(IAgentSetting* store, const std::string& code)
{
    RateDecision d;
    if (!store)
        return d;
    std::lock_guard<std::mutex> lock(rateMutex());
    const long long now = nowSeconds();
    const long long last = lastSentTime(store, code);
    long long interval = distressSignalInterval(code);

    // Within the given window after the given time; a time in the future
    // (the clock was set back) does not hold anything back.
    auto within = [now](long long since, long long window) { return since > 0 && now >= since && now - since <= window; };

    bool held = false;
    if (startsWith(code, "AGENT_UNHANDLED_EXCEPTION") || startsWith(code, "AGENT_MINIDUMP")) {
        const long long killed = lastSentTime(store, "AGENT_PROCESS_KILLED_BY_PATCHER");
        held = within(killed, interval);
    }
    if (startsWith(code, "COMPONENT_FAILED_TO_DOWNLOAD_"))
        interval = 300;
    if (!held)
        held = within(last, interval);

    const std::string countKey = code + "_count";
    bool present = false;
    const unsigned long stored_count = readCount(store, countKey, present);
    if (held) {
        d.send = false;
        d.count = (present ? stored_count : 1) + 1;
        store->WriteSetting(countKey, std::to_string(d.count));
        return d;
    }
    d.send = true;
    d.count = present ? stored_count : 1;
    store->WriteSetting(code, std::to_string(now));
    store->WriteSetting(countKey, "1");
    return d;
}

// ---------------------------------------------------------------------------
// Signal files on disk

bool DistressSignal::signalFileLess(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    if (!SignalFileName(a).isSignal_ || !SignalFileName(b).isSignal_)
        return false;
    try {
        const auto na = std::stoull(a.substr(a.find(kSignalMarker) + std::strlen(kSignalMarker)), nullptr, 0);
        const auto nb = std::stoull(b.substr(b.find(kSignalMarker) + std::strlen(kSignalMarker)), nullptr, 0);
        if (na != nb)
            return na < nb;
        return a.size() < b.size();
    } catch (const std::exception& e) {
        VRLOG_DEBUG("exception \"{}\" at compare filename_ \"{}\" with other filename_ \"{}\"", e.what(), a, b);
    } catch (...) {
        VRLOG_DEBUG("unknown exception at compare filename_ \"{}\" with other filename_ \"{}\"", a, b);
    }
    return true;
}

bool DistressSignal::isBriefPartnerOf(const std::string& brief, const std::string& full)
{
    const SignalFileName b(brief);
    const SignalFileName f(full);
    if (!b.isBrief_ || f.isBrief_ || brief.size() < full.size() || full.size() < 5)
        return false;
    const std::size_t n = full.size() - 5;
    return brief.compare(0, n, full, 0, n) == 0;
}

std::vector<std::string> DistressSignal::pairSignalFiles(
    std::vector<std::string> names, const std::function<bool(const std::string& full, const std::string& brief)>& handler)
{
    // signalFileLess answers true for pairs it cannot compare, so it is not a
    // strict weak order for every input; a stable insertion keeps the sort safe.
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (auto& n : names) {
        auto pos = sorted.end();
        while (pos != sorted.begin() && signalFileLess(n, *(pos - 1)))
            --pos;
        sorted.insert(pos, std::move(n));
    }
    std::vector<std::string> briefs;
    std::size_t i = 0;
    while (i < sorted.size()) {
        const std::string& first = sorted[i];
        if (SignalFileName(first).isBrief_) {
            briefs.push_back(first);
            ++i;
            continue;
        }
        const bool paired = i + 1 < sorted.size() && isBriefPartnerOf(sorted[i + 1], first);
        if (!handler(first, paired ? sorted[i + 1] : std::string()))
            break;
        i += paired ? 2 : 1;
    }
    return briefs;
}

int DistressSignal::sendPending()
{
    std::string directory;
    Notifier notifier;
    {
        std::lock_guard<std::mutex> lock(prototypeMutex());
        directory = commonFields().path_;
        notifier = commonFields().at_save_;
    }
    if (directory.empty() || !notifier)
        return 0;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!endsWith(name, kPendingSuffix))
            continue;
        const std::string signalName = name.substr(0, name.size() - std::strlen(kPendingSuffix));
        struct stat st;
        if (::lstat((directory + signalName).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(signalName);
        else
            ::unlink((directory + name).c_str()); // its signal file is gone (trimmed)
    }
    ::closedir(dir);

    int taken = 0;
    auto offer = [&](const std::string& name) {
        DistressSignal signal;
        signal.at_save_ = notifier;
        signal.path_ = directory + name;
        signal.saved_ = true;
        std::string text;
        unsigned long count = 0;
        try {
            if (!readWholeFile(signal.path_, text))
                throw std::runtime_error("unreadable");
            const auto doc = Corvanta::Common::parseJson(text);
            signal.code_ = doc.at("code").get<std::string>();
            count = std::stoul(doc.value("count", std::string("0")));
            const auto at = name.find(kSignalMarker) + std::strlen(kSignalMarker);
            signal.time_ = std::stoll(name.substr(at));
        } catch (...) {
            VRLOG_WARN("Dropping unreadable pending distress signal {}", signal.path_);
            ::unlink((signal.path_ + kPendingSuffix).c_str());
            return true;
        }
        if (!notifier(signal.code_, signal, count, [] {}))
            return false;
        ::unlink((signal.path_ + kPendingSuffix).c_str());
        ++taken;
        return true;
    };
    bool stopped = false;
    const auto briefs = pairSignalFiles(names, [&](const std::string& full, const std::string& brief) {
        if (!offer(full)) {
            stopped = true;
            return false;
        }
        if (!brief.empty() && !offer(brief)) {
            stopped = true;
            return false;
        }
        return true;
    });
    for (const auto& brief : briefs) {
        if (stopped || !offer(brief))
            break;
    }
    if (taken > 0)
        VRLOG_INFO("Sent {} distress signal(s) left from an earlier run", taken);
    return taken;
}

} // namespace Corvanta::Common
