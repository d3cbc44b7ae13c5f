#include "agent-common/monitoring/crashreporter.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/fileutils.h"
#include "base/clock.h"
#include "agent-common/private_files.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::Common {

using Json = nlohmann::ordered_json;

namespace {

const char kContextFile[] = "handler-context.json";
// The events and crash reports of the folder, and how many of them are kept.
const char kReportNames[] = R"((event|crash)-[^/]+\.json)";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// How long the signal handler waits for the handler program.
constexpr int kHandlerWaitSteps = 1000; // x 10 ms

// Everything the signal handler needs, prepared beforehand: it only reads
// these buffers and calls async-signal-safe functions.
struct CrashState {
    std::string databasePath;
    std::string handlerPath;
    std::string contextPath;
    std::string head; // the report's JSON object without its closing brace
    const void* owner = nullptr;
};

std::atomic<const CrashState*> g_state{nullptr};
std::mutex g_stateMutex;
// States replaced while the handler is installed stay alive until it is
// removed: a crash in another thread may still be reading one.
std::vector<std::unique_ptr<CrashState>> g_states;
struct sigaction g_previous[NSIG];
bool g_installed = false;

// --- async-signal-safe helpers ------------------------------------------------

struct SafeText {
    char data[4096 + 256];
    std::size_t len = 0;
    void add(const char* s)
    {
        while (*s && len + 1 < sizeof data)
            data[len++] = *s++;
        data[len] = '\0';
    }
    void addNumber(unsigned long long v)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len + 1 < sizeof data)
            data[len++] = digits[--n];
        data[len] = '\0';
    }
};

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "UNKNOWN";
    }
}

void safeWrite(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Runs the handler program and waits for it; true when it wrote the report.
bool runHandlerProgram(const CrashState& st, int sig, pid_t pid, unsigned long long secs)
{
    SafeText pidText, sigText, timeText;
    pidText.addNumber(static_cast<unsigned long long>(pid));
    sigText.addNumber(static_cast<unsigned long long>(sig));
    timeText.addNumber(secs);
    const char* argv[] = {st.handlerPath.c_str(), "--database", st.databasePath.c_str(), "--pid", pidText.data,
                          "--signal", sigText.data, "--time", timeText.data, "--context", st.contextPath.c_str(),
                          nullptr};
    char* const envp[] = {nullptr};
    const pid_t child = ::_Fork();
    if (child < 0)
        return false;
    if (child == 0) {
        sigset_t all;
        ::sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::execve(argv[0], const_cast<char* const*>(argv), envp);
        ::_exit(127);
    }
    for (int step = 0; step < kHandlerWaitSteps; ++step) {
        int status = 0;
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR)
            return false;
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return false;
}

void writeOwnReport(const CrashState& st, int sig, pid_t pid, unsigned long long secs)
{
    SafeText path;
    path.add(st.databasePath.c_str());
    path.add("/crash-");
    path.addNumber(secs);
    path.add("-");
    path.addNumber(static_cast<unsigned long long>(pid));
    path.add(".json");
    // O_EXCL: a report the handler program already wrote is kept as it is.
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    safeWrite(fd, st.head.data(), st.head.size());
    SafeText tail;
    tail.add(",\"signal\":");
    tail.addNumber(static_cast<unsigned long long>(sig));
    tail.add(",\"signal_name\":\"");
    tail.add(signalName(sig));
    tail.add("\",\"pid\":");
    tail.addNumber(static_cast<unsigned long long>(pid));
    tail.add(",\"timestamp\":");
    tail.addNumber(secs);
    tail.add(",\"handler\":\"in-process\"}\n");
    safeWrite(fd, tail.data, tail.len);
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t*, void*)
{
    const int savedErrno = errno;
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        const CrashState* st = g_state.load();
        if (st && !st->databasePath.empty()) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const auto secs = static_cast<unsigned long long>(now.tv_sec);
            const pid_t pid = ::getpid();
            if (st->handlerPath.empty() || !runHandlerProgram(*st, sig, pid, secs))
                writeOwnReport(*st, sig, pid, secs);
        }
    }
    // Hand the signal on: to the handler that was there before, or to the
    // default action. It is delivered when this handler returns.
    struct sigaction next = g_previous[sig];
    if (next.sa_handler == SIG_IGN)
        next.sa_handler = SIG_DFL;
    ::sigaction(sig, &next, nullptr);
    ::raise(sig);
    errno = savedErrno;
}

void installHandler()
{
    if (g_installed)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &onFatalSignal;
    sa.sa_flags = SA_SIGINFO;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals)
        ::sigaction(sig, &sa, &g_previous[sig]);
    g_installed = true;
}

void removeHandler()
{
    if (!g_installed)
        return;
    for (int sig : kFatalSignals)
        ::sigaction(sig, &g_previous[sig], nullptr);
    g_installed = false;
}

// --- ordinary helpers --------------------------------------------------------

std::string randomId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes for an event id");
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool makeDirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Temporary file and rename, so a reader never sees half a file (the one
// atomic writer of the programs).
bool writeFileAtomically(const std::string& path, const std::string& content)
{
    return Corvanta::Common::writeFileAtomically(path, content.data(), content.size(), 0600);
}

std::string dumpJson(const Json& j, int indent = -1)
{
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

} // namespace

const char* crashLevelName(int level)
{
    switch (level) {
    case -1: return "debug";
    case 1: return "warning";
    case 2: return "error";
    case 3: return "fatal";
    default: return "info";
    }
}

std::vector<std::string> currentStackTrace()
{
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::vector<std::string> out;
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 1; i < n; ++i) // frame 0 is this function
        out.emplace_back(symbols ? symbols[i] : fmt::format("{}", frames[i]));
    std::free(symbols);
    return out;
}

struct CrashReporter::Impl {
    std::mutex mutex;
    bool initialized = false;
    bool active = false;
    CrashReporterOptions options;
    Json tags = Json::object();
    Json user = Json::object();
    std::deque<Json> breadcrumbs;

    Json breadcrumbArray() const
    {
        Json list = Json::array();
        for (const auto& b : breadcrumbs)
            list.push_back(b);
        return list;
    }

    // Prepares what a crash needs and publishes it to the signal handler.
    void publishCrashState()
    {
        if (!active || options.databasePath.empty())
            return;
        Json context;
        context["type"] = "crash";
        context["level"] = "fatal";
        context["platform"] = "native";
        context["release"] = options.release;
        context["environment"] = options.environment;
        context["tags"] = tags;
        context["user"] = user;
        context["breadcrumbs"] = breadcrumbArray();
        std::string text = dumpJson(context);
        auto state = std::make_unique<CrashState>();
        state->databasePath = options.databasePath;
        state->handlerPath = options.handlerPath;
        state->contextPath = options.databasePath + "/" + kContextFile;
        state->head = text.substr(0, text.size() - 1); // without the closing brace
        state->owner = this;
        if (!options.handlerPath.empty() && !writeFileAtomically(state->contextPath, text + "\n"))
            VRLOG_WARN("Cannot write the crash context {}", state->contextPath);
        std::lock_guard<std::mutex> lock(g_stateMutex);
        g_state.store(state.get());
        g_states.push_back(std::move(state));
    }
};

// Nothing uploads the reports: the folder keeps the newest of them, and
// which go is decided as for the agent's logs. Only the events and crash
// reports count: the handler's context file is no report.
void CrashReporter::trimReports(const std::string& databasePath)
{
    trimOwnFiles(databasePath, OwnLogRule(kReportNames), OwnTrimLimits{kMaxReports, kMaxReports},
                 Clock::instance().now());
}

std::string CrashReporter::reportFolder(const std::string& dataDirectory) { return dataDirectory + "/sentry_db"; }

CrashReporter::CrashReporter() : impl_(std::make_unique<Impl>()) {}

CrashReporter::~CrashReporter() { shutdown(); }

bool CrashReporter::init(const CrashReporterOptions& options)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->initialized)
        return false;
    impl_->initialized = true;
    impl_->active = true;
    impl_->options = options;
    if (!options.databasePath.empty() && !makeDirs(options.databasePath, 0700)) {
        VRLOG_ERROR("Cannot create the crash report folder {}: {}", options.databasePath, std::strerror(errno));
        impl_->options.databasePath.clear();
    }
    if (!impl_->options.databasePath.empty()) {
        // Crash reports the handler wrote since the last run count too, also
        // when this run captures no event.
        trimReports(impl_->options.databasePath);
        impl_->publishCrashState();
        std::lock_guard<std::mutex> stateLock(g_stateMutex);
        installHandler();
    }
    VRLOG_INFO("Crash reporting started: release {}, environment {}, reports in {}", options.release,
               options.environment, impl_->options.databasePath.empty() ? "(none)" : impl_->options.databasePath);
    return true;
}

void CrashReporter::setTag(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tags[key] = value;
    impl_->publishCrashState();
}

void CrashReporter::setUser(const Json& user)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->user = user;
    impl_->publishCrashState();
}

void CrashReporter::addBreadcrumb(const CrashBreadcrumb& crumb)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Json b;
    b["timestamp"] = CommonUtils::isoUtcNow();
    b["category"] = crumb.category;
    b["level"] = crumb.level;
    b["message"] = crumb.message;
    impl_->breadcrumbs.push_back(std::move(b));
    while (impl_->breadcrumbs.size() > kMaxBreadcrumbs)
        impl_->breadcrumbs.pop_front();
    impl_->publishCrashState();
}

std::string CrashReporter::captureEvent(const CrashEvent& event)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->active || impl_->options.databasePath.empty())
        return {};
    Json doc;
    const std::string id = randomId();
    doc["event_id"] = id;
    doc["timestamp"] = CommonUtils::isoUtcNow();
    doc["level"] = crashLevelName(event.level);
    doc["logger"] = event.logger;
    doc["message"] = Json{{"formatted", event.message}};
    doc["platform"] = "native";
    doc["release"] = impl_->options.release;
    doc["environment"] = impl_->options.environment;
    doc["tags"] = impl_->tags;
    doc["user"] = impl_->user;
    doc["breadcrumbs"] = impl_->breadcrumbArray();
    if (!event.stackTrace.empty()) {
        Json frames = Json::array();
        for (const auto& f : event.stackTrace)
            frames.push_back(f);
        doc["stacktrace"] = Json{{"frames", frames}};
    }
    const std::string path = impl_->options.databasePath + "/event-" + id + ".json";
    if (!writeFileAtomically(path, dumpJson(doc, 2) + "\n")) {
        VRLOG_ERROR("Cannot write crash report event {}", path);
        return {};
    }
    trimReports(impl_->options.databasePath);
    return id;
}

void CrashReporter::shutdown()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->active)
        return;
    impl_->active = false;
    if (impl_->options.databasePath.empty())
        return;
    std::lock_guard<std::mutex> stateLock(g_stateMutex);
    // Only the reporter whose state is installed removes the handler.
    const CrashState* current = g_state.load();
    if (current && current->owner == impl_.get()) {
        removeHandler();
        g_state.store(nullptr);
        g_states.clear();
    }
}

} // namespace Corvanta::Common
