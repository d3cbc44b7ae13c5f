#include "logging/vr_logger.h"
#include "logging/vr_log.h"
#include "logging/own_log_trim.h"
#include "logging/program_log.h"

#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/expressions/attr.hpp>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;
using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
using Formatter = void (*)(const logging::record_view&, logging::formatting_ostream&);

namespace {

thread_local std::string t_identity;
thread_local std::string t_threadText;
std::atomic<unsigned long long> g_threadCounter{0};

boost::shared_ptr<FileSink> g_fileSink;
std::mutex g_sinkMutex; // guards g_fileSink / g_layout against init/stop from tests
Formatter g_layout = nullptr;
std::string g_logVersion;
// Set by the sink's open handler, which runs under the backend's lock: a lock
// of its own, never held while taking another.
std::mutex g_openFileMutex;
AgentLogger::OpenFile g_openFile;

void rememberOpenFile(const struct stat* st)
{
    AgentLogger::OpenFile opened;
    if (st)
        opened = {true, static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
    std::lock_guard<std::mutex> lock(g_openFileMutex);
    g_openFile = opened;
}

// The descriptor under a file stream (the standard library keeps it to
// itself).
struct FileBufferDescriptor : std::filebuf {
    static int of(std::filebuf* buffer) { return buffer ? static_cast<FileBufferDescriptor*>(buffer)->_M_file.fd() : -1; }
};

// Whether the file the stream just opened is the logger's own: a regular
// file of the program's user with one name, and the very entry of that name
// in the log folder (not a link, nor a second name of a file elsewhere). An
// entry that is not is renamed aside in its folder, so that the next open
// creates a fresh file there; the stream is closed before a byte goes in.
bool keepOnlyOwnLogFile(std::ofstream& file, const boost::filesystem::path& name, struct stat& opened)
{
    const int fd = FileBufferDescriptor::of(file.rdbuf());
    const std::string folder = name.parent_path().string();
    const std::string entry = name.filename().string();
    struct stat named {};
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool own = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
                     opened.st_uid == ::geteuid() && folderFd >= 0 &&
                     ::fstatat(folderFd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                     named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (!own) {
        file.close();
        const std::string aside = folderFd >= 0 ? moveAsideAt(folderFd, entry) : std::string();
        if (!aside.empty())
            std::fprintf(stderr, "Moved aside %s (not the logger's own file) as %s\n", name.c_str(), aside.c_str());
        else
            std::fprintf(stderr, "Cannot write the log into %s: not the logger's own file\n", name.c_str());
    }
    if (folderFd >= 0)
        ::close(folderFd);
    return own;
}

// ---- the rotation collector ------------------------------------------------
//
// The library's own collector keeps its limits (number of files, their total
// size, the free space) by deleting the oldest files by their dates alone,
// and counts whatever matches its name pattern: files a clock that ran ahead
// left behind would push out every real log, and a file anyone put into the
// folder would count. This one keeps the same three limits, but which files
// go is the agent's one judge: its own regular files of the family directly
// in the folder, never the file just rotated or the open one, oldest by the
// trim order in which a file dated after now is the oldest.

// While a collector runs, the thread is inside the file sink: a line it has
// to say (a file it could not remove) waits and is written after the record
// that caused the rotation.
thread_local bool t_insideCollector = false;
std::mutex g_deferredMutex;
struct DeferredLine {
    int severity;
    const char* file;
    unsigned line;
    std::string text;
};
std::deque<DeferredLine> g_deferred;
std::atomic<bool> g_hasDeferred{false};
// A rotation that cannot remove anything says so for each file once per
// rotation; more than this waiting are dropped.
constexpr std::size_t kMaxDeferredLines = 64;

// The name pattern of the library's file names as a whole-name expression:
// the date and time fields as digits, the counter captured.
std::string patternExpression(const std::string& pattern)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size()) {
            std::size_t j = i + 1;
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
                ++j;
            if (j < pattern.size()) {
                switch (pattern[j]) {
                case 'Y': out += "\\d{4}"; i = j; continue;
                case 'y': case 'm': case 'd': case 'H': case 'M': case 'S': out += "\\d{2}"; i = j; continue;
                case 'f': out += "\\d+"; i = j; continue;
                case 'N': out += "(\\d+)"; i = j; continue;
                case '%': out += "%"; i = j; continue;
                default: break;
                }
            }
        }
        if (std::strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

// Before the logger opens a file, what holds a name it may open (one of
// the family, or the fixed active name) is the logger's own regular file
// with one name or nothing: a link, a FIFO, a second name of another file or
// another user's file there is renamed aside in the folder (through its
// descriptor), so that the open that follows never goes through it, never
// waits on it and never appends to it. Each one is named in the log once.
// The date a name of the family carries (its first eight digits in a row,
// YYYYMMDD); -1 when it has none.
long long nameDate(const std::string& name)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        run = std::isdigit(static_cast<unsigned char>(name[i])) ? run + 1 : 0;
        if (run == 8)
            return std::stoll(name.substr(i - 7, 8));
    }
    return -1;
}

void clearNamesToOpen(const boost::filesystem::path& folder, const std::regex* family, const std::string& active)
{
    // The names of files opened from now on carry today's date or a later
    // one (the library names them by the real clock): older names are never
    // opened again and what holds them is left as it is (a trim never
    // counts it). A day of slack for a change of the zone.
    const std::time_t yesterday = ::time(nullptr) - 86400;
    std::tm tm{};
    localtime_r(&yesterday, &tm);
    const long long earliest = (tm.tm_year + 1900LL) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int listFd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir && listFd >= 0)
        ::close(listFd);
    std::vector<std::string> aside;
    while (dir) {
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name != active && !(family && std::regex_match(name, *family) && nameDate(name) >= earliest))
            continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1))
            continue;
        aside.push_back(name);
    }
    if (dir)
        ::closedir(dir);
    for (const std::string& name : aside) {
        const std::string moved = moveAsideAt(fd, name);
        const bool ok = !moved.empty();
        std::lock_guard<std::mutex> lock(g_deferredMutex);
        if (g_deferred.size() < kMaxDeferredLines)
            g_deferred.push_back({VR_SEV_WARNING, __FILE__, __LINE__,
                                  ok ? "Moved aside " + (folder / name).string() + " (not the logger's own file) as " + moved
                                     : "Cannot move aside " + (folder / name).string() + " (not the logger's own file): " +
                                           std::strerror(errno)});
        g_hasDeferred.store(true, std::memory_order_release);
    }
    if (fd >= 0)
        ::close(fd);
}

class OwnLogCollector final : public sinks::file::collector {
public:
    OwnLogCollector(const boost::filesystem::path& target, std::uintmax_t maxSize, std::uintmax_t minFreeSpace,
                    std::uintmax_t maxFiles, std::string activeName)
        : target_(boost::filesystem::absolute(target)), activeName_(std::move(activeName))
    {
        limits_.maxFiles = maxFiles;
        limits_.maxBytes = maxSize;
        limits_.minFreeBytes = minFreeSpace;
    }

    void store_file(const boost::filesystem::path& source) override
    {
        boost::filesystem::path stored = source;
        if (boost::filesystem::absolute(source).parent_path() != target_) {
            stored = target_ / source.filename();
            boost::filesystem::rename(source, stored);
        }
        Corvanta::Common::OwnLogRule rule;
        rule.name = family_;
        struct stat st {};
        if (::lstat(stored.c_str(), &st) == 0)
            rule.spared.push_back(Corvanta::Common::identityOf(st));
        {
            std::lock_guard<std::mutex> lock(g_openFileMutex);
            if (g_openFile.known)
                rule.spared.push_back({static_cast<dev_t>(g_openFile.device), static_cast<ino_t>(g_openFile.inode)});
        }
        struct Inside {
            Inside() { t_insideCollector = true; }
            ~Inside() { t_insideCollector = false; }
        } inside;
        Corvanta::Common::trimOwnFiles(target_.string(), rule, limits_, Corvanta::Common::Clock::instance().now());
        // The next file is opened right after.
        clearNamesToOpen(target_, family_.get(), activeName_);
    }

    std::uintmax_t scan_for_files(sinks::file::scan_method method, const boost::filesystem::path& pattern,
                                  unsigned int* counter) override
    {
        if (method == sinks::file::no_scan)
            return 0;
        std::shared_ptr<const std::regex> family;
        if (method == sinks::file::scan_matching && !pattern.empty())
            family = std::make_shared<const std::regex>(patternExpression(pattern.filename().string()),
                                                        std::regex::ECMAScript);
        family_ = family;
        clearNamesToOpen(target_, family.get(), activeName_);
        // What counts is what the judge lets count; the counter goes on after
        // the highest one of the agent's own files.
        Corvanta::Common::OwnLogRule rule;
        rule.name = family;
        std::uintmax_t found = 0;
        unsigned next = 0;
        const int fd = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir && fd >= 0)
            ::close(fd);
        while (dir) {
            const dirent* e = ::readdir(dir);
            if (!e)
                break;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                Corvanta::Common::judgeOwnLog(rule, Corvanta::Common::TrimCandidate{e->d_name, st}) ==
                    Corvanta::Common::OwnLogVerdict::NotOwn)
                continue;
            ++found;
            std::cmatch m;
            if (family && std::regex_match(e->d_name, m, *family) && m.size() > 1 && m[1].matched &&
                m[1].length() < 10)
                next = std::max(next, static_cast<unsigned>(std::stoul(m[1].str())) + 1);
        }
        if (dir)
            ::closedir(dir);
        if (counter && method == sinks::file::scan_matching)
            *counter = std::max(*counter, next);
        return found;
    }

private:
    const boost::filesystem::path target_;
    const std::string activeName_; // the fixed name of the file written into, if it has one
    Corvanta::Common::OwnTrimLimits limits_;
    std::shared_ptr<const std::regex> family_;
};

// Writes the lines collectors had to hold back.
void writeDeferredLines()
{
    if (!g_hasDeferred.load(std::memory_order_acquire) || t_insideCollector)
        return;
    std::deque<DeferredLine> lines;
    {
        std::lock_guard<std::mutex> lock(g_deferredMutex);
        lines.swap(g_deferred);
        g_hasDeferred.store(false, std::memory_order_release);
    }
    for (const DeferredLine& l : lines)
        AgentLogger::instance().writeRecord(l.severity, l.file, l.line, l.text);
}

int recordSeverity(const logging::record_view& rec)
{
    auto sev = rec[logging::trivial::severity];
    return sev ? static_cast<int>(*sev) : 0;
}

struct LocalParts {
    long long year, month, day, hour, minute, second, millis;
};

LocalParts localNow()
{
    using namespace std::chrono;
    const auto now = Corvanta::Common::Clock::instance().now();
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long long micro = us % 1000000;
    if (micro < 0) {
        micro += 1000000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900LL, tm.tm_mon + 1LL, tm.tm_mday + 0LL, tm.tm_hour + 0LL, tm.tm_min + 0LL,
            tm.tm_sec + 0LL, micro / 1000};
}

std::string paddedThreadText()
{
    return fmt::format("{:<13}", threadTag());
}

void formatTimeOfDayRecord(const logging::record_view& rec, logging::formatting_ostream& strm)
{
    const LocalParts t = localNow();
    char head[32];
    std::snprintf(head, sizeof(head), "%02lld:%02lld:%02lld.%03lld ", t.hour, t.minute, t.second, t.millis);
    std::string line = head;
    line += severityLetter(recordSeverity(rec));
    line += ' ';
    line += paddedThreadText();
    if (auto msg = rec[logging::expressions::smessage])
        line += *msg;
    strm << line;
    if (std::getenv("SCREENDUPLICATE")) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void formatDateTimeRecord(const logging::record_view& rec, logging::formatting_ostream& strm)
{
    const LocalParts t = localNow();
    strm << fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} ", t.year, t.month, t.day, t.hour, t.minute,
                        t.second, t.millis)
         << severityLetter(recordSeverity(rec)) << ' ' << paddedThreadText();
    if (auto msg = rec[logging::expressions::smessage])
        strm << *msg;
}

std::string simpleLocalTime()
{
    const auto now = Corvanta::Common::Clock::instance().now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    boost::posix_time::ptime utc =
        boost::posix_time::from_time_t(static_cast<std::time_t>(us / 1000000)) + boost::posix_time::microseconds(us % 1000000);
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm local{};
    localtime_r(&secs, &local);
    boost::posix_time::ptime localTime = utc + boost::posix_time::seconds(local.tm_gmtoff);
    return boost::posix_time::to_simple_string(localTime);
}

void writeStartBanner(sinks::text_file_backend::stream_type& file)
{
    const bool hasContent = file.tellp() > 0;
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                           Corvanta::Common::Clock::instance().now().time_since_epoch())
                           .count();
    file << fmt::format("{}=============== Started at {}({}), version {}\n", hasContent ? "\n\n\n\n\n\n\n\n\n" : "",
                        simpleLocalTime(), epoch, g_logVersion);
}

// Log files are for their owner (and its group) only: they hold host names,
// paths, user names and server answers that other local users have no
// business reading. Applied to each file as it is opened, before its first
// line, and to files earlier runs left readable.
constexpr mode_t kLogFileMode = 0640;

void restrictLogFile(const boost::filesystem::path& file)
{
    struct stat st {};
    // A regular file only: a link planted in its place is not followed.
    if (!file.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777 & ~kLogFileMode) != 0)
        ::chmod(file.c_str(), st.st_mode & kLogFileMode);
}

void restrictExistingLogFiles(const boost::filesystem::path& dir, const std::string& baseName)
{
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, baseName.size(), baseName) == 0 && it->path().extension() == ".log")
            restrictLogFile(it->path());
    }
}

void writeRotationBanner(sinks::text_file_backend::stream_type& file)
{
    file << fmt::format("=============== Rotated log at {}.\n", simpleLocalTime());
}

logging::sources::severity_logger_mt<logging::trivial::severity_level>& source()
{
    static logging::sources::severity_logger_mt<logging::trivial::severity_level> src;
    return src;
}

// Passes records that carry a severity of at least the threshold; records
// without one never pass.
std::function<bool(const logging::attribute_value_set&)> severityAtLeast(int threshold)
{
    return [threshold](const logging::attribute_value_set& values) {
        auto sev = values[logging::trivial::severity];
        return sev && static_cast<int>(*sev) >= threshold;
    };
}

} // namespace

struct AgentLogger::Impl {
    boost::shared_ptr<logging::core> core;
};

AgentLogger& AgentLogger::instance()
{
    static AgentLogger* logger = new AgentLogger();
    return *logger;
}

AgentLogger::AgentLogger() : impl_(new Impl)
{
    impl_->core = logging::core::get();
    impl_->core->add_global_attribute("LineID", logging::attributes::counter<unsigned int>(1));
    impl_->core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    impl_->core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
    impl_->core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    source();
}

AgentLogger::~AgentLogger()
{
    stop();
    delete impl_;
}

void AgentLogger::setReadyFlag(bool on)
{
    ready_.store(on, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void AgentLogger::setVerbose(bool on)
{
    verbose_.store(on, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void AgentLogger::setInternalEnvironment(bool on)
{
    internal_.store(on, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void AgentLogger::init(const std::string& logDirectory, const std::string& baseName, bool verbose,
                       const std::string& version, int threshold, bool autoFlush, int rotationSize, int maxFiles,
                       std::uint32_t maxTotalSize, int layout, int naming, bool banners)
{
    if (logDirectory.empty() || baseName.empty())
        return;
    if (ready()) {
        stop();
        Corvanta::Common::Clock::instance().sleepFor(std::chrono::seconds(1));
    }
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_logVersion = version;
    if (layout == TimeOfDay)
        g_layout = &formatTimeOfDayRecord;
    else if (layout == DateTime)
        g_layout = &formatDateTimeRecord;

    const boost::filesystem::path dir(logDirectory);
    boost::filesystem::path active;
    boost::filesystem::path target;
    switch (naming) {
    case SingleFile:
        active = dir / (baseName + ".log");
        target = active;
        break;
    case RenameOnRotation:
        active = dir / (baseName + ".log");
        target = dir / (baseName + "_%Y%m%d_%H%M%S.log");
        break;
    default:
        active = dir / (baseName + "_%Y%m%dT%H.%M.%S.%1N.log");
        break;
    }

    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = active, keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::rotation_size = static_cast<std::uintmax_t>(rotationSize == 0 ? 10000000 : rotationSize),
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing,
        keywords::enable_final_rotation = false);
    if (!target.empty())
        backend->set_target_file_name_pattern(target);

    backend->set_file_collector(boost::make_shared<OwnLogCollector>(
        dir, static_cast<std::uintmax_t>(maxTotalSize), static_cast<std::uintmax_t>(104857600),
        static_cast<std::uintmax_t>(maxFiles < 0 ? 0 : maxFiles),
        active.filename().string().find('%') == std::string::npos ? active.filename().string() : std::string()));
    backend->scan_for_files(sinks::file::scan_matching, true);
    backend->auto_flush(autoFlush);
    restrictExistingLogFiles(dir, baseName);
    const boost::weak_ptr<sinks::text_file_backend> opened = backend;
    backend->set_open_handler([opened, banners](sinks::text_file_backend::stream_type& file) {
        // A record the file system does not take (full, gone) raises from the
        // write, so that the log call reports its loss on standard error
        // instead of dropping it in silence; the sink opens the file anew
        // for the next record.
        file.exceptions(std::ios_base::badbit);
        if (const auto self = opened.lock()) {
            struct stat st {};
            // What was at the name went aside: the file is made afresh there.
            // The sink's stream is a file stream of the standard library.
            auto* stream = dynamic_cast<std::ofstream*>(&file);
            bool own = false;
            for (int attempt = 0; stream && attempt < 3 && !own; ++attempt) {
                if (attempt > 0)
                    stream->open(self->get_current_file_name().string(), std::ios_base::out | std::ios_base::app);
                own = stream->is_open() && keepOnlyOwnLogFile(*stream, self->get_current_file_name(), st);
            }
            if (!own) {
                rememberOpenFile(nullptr);
                return;
            }
            rememberOpenFile(&st);
            restrictLogFile(self->get_current_file_name());
        }
        if (banners)
            writeStartBanner(file);
    });
    if (banners)
        backend->set_close_handler(&writeRotationBanner);

    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(g_layout ? g_layout : &formatDateTimeRecord);
    impl_->core->add_sink(sink);
    g_fileSink = sink;

    mutedTags_.clear();
    impl_->core->set_filter(severityAtLeast(threshold));
    setReadyFlag(true);
    setVerbose(verbose);
}

void AgentLogger::addConsoleSink(int threshold)
{
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<ConsoleSink>(backend);
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink->set_formatter(g_layout ? g_layout : &formatDateTimeRecord);
    }
    sink->set_filter(severityAtLeast(threshold));
    impl_->core->add_sink(sink);
}

void AgentLogger::setThreadIdentity(const std::string& name)
{
    const std::string tag = identityTag(name.c_str());
    try {
        if (!impl_->core->get_logging_enabled())
            return;
        logging::record rec = source().open_record(logging::keywords::severity = logging::trivial::info);
        if (rec) {
            logging::record_ostream strm(rec);
            strm << fmt::format("{:#08x} will be represented as <{}>",
                                static_cast<unsigned long long>(pthread_self()), tag);
            strm.flush();
            source().push_record(boost::move(rec));
        }
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

std::string AgentLogger::identityTag(const char* name)
{
    const bool noName = name == nullptr || *name == '\0';
    if (t_identity.empty() && noName)
        t_identity = "      ";
    if (noName || t_identity == name)
        return t_identity;
    t_identity = fmt::format("{:6.6}", name);
    return t_identity;
}

std::string AgentLogger::currentIdentity()
{
    std::string s = t_identity;
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

void AgentLogger::setThreadAttribute(const std::string& text)
{
    impl_->core->add_thread_attribute(text, logging::attributes::constant<std::string>(text));
}

void AgentLogger::rebuildFilter()
{
    const std::vector<std::string> muted = mutedTags_;
    impl_->core->set_filter([muted](const logging::attribute_value_set& values) {
        for (const auto& tag : muted) {
            if (values.find(tag) != values.end())
                return false;
        }
        return values.find("Severity") != values.end();
    });
}

void AgentLogger::muteThreadTag(const std::string& tag)
{
    if (std::find(mutedTags_.begin(), mutedTags_.end(), tag) == mutedTags_.end())
        mutedTags_.push_back(tag);
    rebuildFilter();
}

void AgentLogger::unmuteThreadTag(const std::string& tag)
{
    mutedTags_.erase(std::remove(mutedTags_.begin(), mutedTags_.end(), tag), mutedTags_.end());
    rebuildFilter();
}

std::string AgentLogger::currentLogFile()
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (!g_fileSink)
        return {};
    auto backend = g_fileSink->locked_backend();
    return backend->get_current_file_name().string();
}

AgentLogger::OpenFile AgentLogger::currentLogFileIdentity()
{
    std::lock_guard<std::mutex> lock(g_openFileMutex);
    return g_openFile;
}

void AgentLogger::disable()
{
    setReadyFlag(false);
    impl_->core->flush();
}

void AgentLogger::enable() { setReadyFlag(true); }

void AgentLogger::stop()
{
    setReadyFlag(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    impl_->core->remove_all_sinks();
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_fileSink.reset();
    std::lock_guard<std::mutex> openLock(g_openFileMutex);
    g_openFile = {};
}

bool AgentLogger::coreEnabled() const { return impl_->core->get_logging_enabled(); }

void AgentLogger::writeRecord(int severity, const char* file, unsigned line, const std::string& message)
{
    if (!impl_->core->get_logging_enabled())
        return;
    if (t_insideCollector) {
        std::lock_guard<std::mutex> lock(g_deferredMutex);
        if (g_deferred.size() < kMaxDeferredLines)
            g_deferred.push_back({severity, file, line, message});
        g_hasDeferred.store(true, std::memory_order_release);
        return;
    }
    const std::string tag = formatSourceLocation(file, file ? std::strlen(file) : 0, line);
    logging::record rec =
        source().open_record(logging::keywords::severity = static_cast<logging::trivial::severity_level>(severity));
    if (!rec)
        return;
    logging::record_ostream strm(rec);
    strm << tag << message;
    strm.flush();
    source().push_record(boost::move(rec));
    writeDeferredLines();
}

void AgentLogger::writeUntagged(int severity, const std::string& message)
{
    if (!impl_->core->get_logging_enabled() || t_insideCollector)
        return;
    logging::record rec =
        source().open_record(logging::keywords::severity = static_cast<logging::trivial::severity_level>(severity));
    if (!rec)
        return;
    logging::record_ostream strm(rec);
    strm << message;
    strm.flush();
    source().push_record(boost::move(rec));
    writeDeferredLines();
}

// ---------------------------------------------------------------------------

std::string threadTag()
{
    if (t_threadText.empty()) {
        const unsigned long long number = g_threadCounter.fetch_add(1);
        t_threadText = AgentLogger::instance().identityTag(nullptr) + ":" + std::to_string(number);
    }
    return t_threadText;
}

char severityLetter(int severity)
{
    static const char letters[] = {'T', 'D', 'I', 'W', 'E', 'F'};
    return (severity >= 0 && severity <= 5) ? letters[severity] : '?';
}

int parseSeverity(const std::string& text)
{
    if (text == "trace")
        return 0;
    if (text == "debug")
        return 1;
    if (text == "normal" || text == "info")
        return 2;
    if (text == "warning")
        return 3;
    if (text == "error")
        return 4;
    if (text == "critical" || text == "fatal")
        return 5;
    return 0;
}

std::string formatFileLine(const std::string& file, unsigned line)
{
    std::string name;
    const auto bs = file.find_last_of('\\');
    if (bs != std::string::npos)
        name = file.substr(bs + 1);
    if (name.empty()) {
        const auto slash = file.find_last_of('/');
        if (slash != std::string::npos)
            name = file.substr(slash + 1);
    }
    if (name.empty())
        name = file;
    return fmt::format("{}:{}", name, line);
}

std::string formatSourceLocation(const char* file, std::size_t length, unsigned line)
{
    const std::string path = file ? std::string(file, length) : std::string();
    std::string name;
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos)
        pos = path.find_last_of('\\');
    name = pos == std::string::npos ? path : path.substr(pos + 1);
    const std::string text = fmt::format("{}:{}", name, line);
    if (text.size() <= 30)
        return fmt::format(" [{: >30.30}] ", text);
    return fmt::format(" [{}] ", text);
}

std::string errorCodeText(std::uint64_t code)
{
    return code == 0 ? std::string() : "Error: " + std::to_string(code);
}

std::string errorCodeText32(std::uint32_t code)
{
    return code == 0 ? std::string() : "Error " + std::to_string(code);
}

std::string formatCompactTimestamp()
{
    const LocalParts t = localNow();
    return fmt::format("{:#04}{:#02}{:#02}T{:#02}.{:#02}.{:#02}.{:#03}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.millis);
}

void addConsoleSink(int threshold) { AgentLogger::instance().addConsoleSink(threshold); }
void disableLogging() { AgentLogger::instance().disable(); }
void flushLogFile()
{
    boost::shared_ptr<FileSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_fileSink;
    }
    if (sink)
        sink->flush();
}

FunctionTraceScope::FunctionTraceScope(const char* function, const char* file, unsigned line) : function_(function)
{
    if (AgentLogger::isVerbose())
        vrlog::log(VR_SEV_DEBUG, __FILE__, __LINE__, std::string("-->") + (function_ ? function_ : ""));
}

FunctionTraceScope::~FunctionTraceScope()
{
    if (AgentLogger::isVerbose())
        vrlog::log(VR_SEV_DEBUG, __FILE__, __LINE__, std::string("<--") + (function_ ? function_ : ""));
}
