#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/monitoring/distressmonitor_sentry.h"

#include "agent-common/monitoring/crashreporter.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/json_document.h"
#include "agent-common/once_per_episode.h"
#include "base/clock.h"
#include "agent-common/private_files.h"
#include "agent-common/resources/common_resources.h"
#include "agent-common/storage/i_agent_setting.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The crash-report service address the build carries; reports stay local.
#ifndef CORVANTA_CRASH_REPORT_DSN
#define CORVANTA_CRASH_REPORT_DSN ""
#endif

namespace Corvanta::Common {

namespace {


std::atomic<IAgentSetting*> g_signalStore{nullptr};

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// SHA-256 of a file (a Qt resource or a plain file); empty when unreadable.
std::string sha256OfQFile(const QString& path)
{
    QFile file(path);
    if (path.startsWith(QLatin1Char(':'))) {
        if (!file.open(QIODevice::ReadOnly))
            return {};
    } else {
        // The handler on disk is the agent's own file: what is not a regular
        // file there is moved aside (and the handler written again).
        const int fd = openOwnFile(QFile::encodeName(path).toStdString());
        if (fd < 0)
            return {};
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return {};
        }
    }
    DigestContext d;
    if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1)
        return {};
    char buf[65536];
    for (;;) {
        const qint64 n = file.read(buf, sizeof buf);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (EVP_DigestUpdate(d.ctx, buf, static_cast<std::size_t>(n)) != 1)
            return {};
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(d.ctx, md, &len) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The target's digest without following a symbolic link at its place.
std::string sha256OfTarget(const std::string& target)
{
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return sha256OfQFile(QString::fromStdString(target));
}

bool copyResource(const QString& source, const std::string& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    Corvanta::Common::AtomicFileWriter out(target, 0550);
    bool ok = out.open();
    char buf[65536];
    while (ok) {
        const qint64 n = in.read(buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = out.write(buf, static_cast<std::size_t>(n));
    }
    if (ok && out.commit())
        return true;
    VRLOG_ERROR("Cannot write the crash handler at {}: {}", target,
                out.failed() ? out.error() : std::string("the resource cannot be read"));
    return false;
}

bool extractHandler(const std::string& source, const std::string& target)
{
    const QString src = QString::fromStdString(source);
    if (!QFile::exists(src)) {
        VRLOG_DEBUG("Crashpad handler file is not found in resources");
        return false;
    }
    const std::string embedded = sha256OfQFile(src);
    if (embedded.empty())
        return false;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        // Only the very program we carry, as the agent's own file nobody
        // else can change, is ever run from there: a copy another user
        // owns or can write is rewritten, whatever it holds.
        if (!Corvanta::Common::isProgramOwnFile(target))
            VRLOG_INFO("Replacing the crash handler at {}: it is not the agent's own file", target);
        else if (sha256OfTarget(target) == embedded)
            return true;
        else
            VRLOG_INFO("Replacing the crash handler at {}: it differs from the embedded one", target);
    }
    return copyResource(src, target);
}

int severityOfLevel(int level)
{
    switch (level) {
    case -1: return VR_SEV_DEBUG;
    case 1: return VR_SEV_WARNING;
    case 2: return VR_SEV_ERROR;
    case 3: return VR_SEV_FATAL;
    default: return VR_SEV_INFO;
    }
}

} // namespace

// The default route of VR_CAPTURE_DISTRESS (distress_capture.cpp).
std::shared_ptr<IDistressSink> distressMonitorSink()
{
    static const std::shared_ptr<IDistressSink> sink(&DistressMonitor::instance(), [](IDistressSink*) {});
    return sink;
}

DistressMonitor& DistressMonitor::instance()
{
    static DistressMonitor* monitor = [] {
        auto* m = new DistressMonitor(); // lives until the process ends
        setDefaultDistressSink(&distressMonitorSink);
        return m;
    }();
    return *monitor;
}

void enableCrashReporting() { DistressMonitor::instance().enableCrashReporting(); }

DistressMonitor::DistressMonitor(std::shared_ptr<ICrashReporter> reporter)
    : m_reporter(reporter ? std::move(reporter) : std::make_shared<CrashReporter>()),
      m_handlerSource(CrashHandlerResourcePath.toStdString())
{
}

DistressMonitor::~DistressMonitor()
{
    for (auto& closer : m_closers)
        closer();
}

void DistressMonitor::setSignalStore(IAgentSetting* store) { g_signalStore.store(store); }
IAgentSetting* DistressMonitor::signalStore() { return g_signalStore.load(); }

long long DistressMonitor::lastSentTime(const std::string& key) const
{
    return DistressSignal::lastSentTime(signalStore(), key);
}

const char* DistressMonitor::distressStateName(int state)
{
    switch (state) {
    case 0: return "disabled";
    case 1: return "enabled";
    default: return "???";
    }
}

void DistressMonitor::enableCrashReporting()
{
    VRLOG_INFO("Enabled Sentry.");
    m_state.store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void DistressMonitor::setDataDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataDirectory = directory;
    while (m_dataDirectory.size() > 1 && m_dataDirectory.back() == '/')
        m_dataDirectory.pop_back();
}

std::string DistressMonitor::dataDirectory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dataDirectory.empty() ? programDataDir() : m_dataDirectory;
}

void DistressMonitor::setCrashHandlerSource(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlerSource = source;
}

bool DistressMonitor::extractCrashHandler(const std::string& target)
{
    std::string source;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        source = m_handlerSource;
    }
    return extractHandler(source, target);
}

void DistressMonitor::setIdentity(const std::string& host, const std::string& agentVersion, const std::string& nodeUid,
                                  const std::string& divisionUid, const std::string& clientUid)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!host.empty())
            m_host = host;
        if (!agentVersion.empty() && m_agentVersion.empty())
            m_agentVersion = agentVersion;
        if (!nodeUid.empty())
            m_nodeUid = nodeUid;
        if (!divisionUid.empty())
            m_divisionUid = divisionUid;
        if (!clientUid.empty())
            m_clientUid = clientUid;
    }
    trySentry();
}

void DistressMonitor::setVersionInfo(const std::string& agentVersion, const std::string& patcherVersion, int nodeId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!agentVersion.empty())
        m_agentVersion = agentVersion;
    if (!patcherVersion.empty())
        m_patcherVersion = patcherVersion;
    m_nodeId = nodeId;
}

void DistressMonitor::fillOrganization(const std::string& divisionUid, const std::string& clientUid,
                                       const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_divisionUid.empty())
        m_divisionUid = divisionUid;
    if (m_clientUid.empty())
        m_clientUid = clientUid;
    if (m_host.empty())
        m_host = host;
}

bool DistressMonitor::trySentry()
{
    if (m_state.load() != 1)
        return false; // the set-up stays armed until crash reporting is on
    if (m_setUpDone.load())
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_setUpDone.load()) {
        setUpCrashReporting();
        m_setUpDone.store(true);
    }
    return true;
}

bool DistressMonitor::setUpCrashReporting()
{
    std::string environment = m_host.empty() ? std::string("Unknown") : m_host;
    environment.erase(std::remove(environment.begin(), environment.end(), '/'), environment.end());
    if (environment.rfind("https:", 0) == 0)
        environment.erase(0, 6);

    CrashReporterOptions options;
    options.dsn = CORVANTA_CRASH_REPORT_DSN;
    options.environment = environment;
    options.release = m_agentVersion;
    const std::string dataDir = m_dataDirectory.empty() ? programDataDir() : m_dataDirectory;
    const std::string handler = dataDir + "/" + CrashHandlerFileName.toStdString();
    // The reports go to the data directory whether or not the handler program
    // is in place; without it the process writes its own crash report.
    options.databasePath = CrashReporter::reportFolder(dataDir);
    if (extractHandler(m_handlerSource, handler))
        options.handlerPath = handler;
    m_reporter->init(options);

    m_reporter->setTag("device.uuid", m_divisionUid + ":" + m_nodeUid);
    nlohmann::ordered_json user;
    user["host"] = m_host;
    user["nodeUid"] = m_nodeUid;
    user["nodeId"] = m_nodeId;
    user["divisionUid"] = m_divisionUid;
    user["clientUid"] = m_clientUid;
    user["agentVersion"] = m_agentVersion;
    if (!m_patcherVersion.empty())
        user["patcherVersion"] = m_patcherVersion;
    m_reporter->setUser(user);

    m_closers.push_back([reporter = m_reporter] { reporter->shutdown(); });
    return true;
}

void DistressMonitor::addBreadcrumb(int level, const std::string& file, unsigned line, const std::string& message,
                                    bool alsoLog)
{
    const bool enabled = trySentry();
    if (message.empty() || (!alsoLog && !enabled))
        return;
    if (alsoLog) {
        const int severity = severityOfLevel(level);
        if (severity != VR_SEV_DEBUG || AgentLogger::isVerbose())
            vrlog::log(severity, __FILE__, __LINE__, message);
    }
    if (enabled)
        m_reporter->addBreadcrumb({message, formatFileLine(file, line), crashLevelName(level)});
}

namespace {

// Lines of held-back distress signals, per code.
OncePerEpisode& heldBackLines()
{
    static OncePerEpisode* lines = new OncePerEpisode(); // lives until exit
    return *lines;
}

} // namespace

void DistressMonitor::SendDistressSignal(bool quietRepeats, const std::string* code, const std::string& message,
                                         bool& heldBack, const std::string& /*category*/,
                                         std::function<void(bool sent)> done)
{
    const std::string codeText = code ? *code : std::string();
    // done runs exactly once, whichever way the signal goes.
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto finish = [done = std::move(done), called](bool sent) {
        if (done && !called->exchange(true))
            done(sent);
    };
    IAgentSetting* store = signalStore();
    const DistressSignal::RateDecision decision = DistressSignal::decideSend(store, codeText);
    heldBack = !decision.send;
    // A code and a message may carry what a server sent (a procedure it
    // called): the line shows an excerpt of each.
    const std::string shownCode = textExcerpt(codeText, 256);
    const auto now = Clock::instance().steadyNow();
    std::vector<OncePerEpisode::Ended> ended = heldBackLines().sweep(now);
    if (heldBack) {
        // Held back, a code that repeats writes its line once per episode
        // (the count of the signal tells the server how often).
        if (!quietRepeats && heldBackLines().admit("Distress Signal held back", shownCode, now, ended))
            VRLOG_ERROR("Distress Signal[{}]:({}) {}", shownCode, decision.count, textExcerpt(message));
        for (const auto& e : ended)
            VRLOG_ERROR("{}", e.text());
        finish(false);
        return;
    }
    for (const auto& e : ended)
        VRLOG_ERROR("{}", e.text());
    VRLOG_ERROR("Distress Signal[{}]:({}) {}", shownCode, decision.count, textExcerpt(message));
    // The code stays stamped as sent whatever happens next: a signal the
    // server link does not take yet stays pending on disk and is posted
    // later, so a repeat within the interval only raises the count.
    bool taken = false;
    try {
        taken = DistressSignal::send(codeText, message, decision.count, [finish] { finish(true); });
    } catch (...) {
        finish(false);
        throw;
    }
    if (!taken)
        finish(false);
}

void DistressMonitor::captureDistress(int level, const std::string& file, unsigned line, const std::string& code,
                                      const std::string& message, bool stackTrace, bool quietRepeats)
{
    const std::string category = formatFileLine(file, line);
    bool heldBack = false;
    SendDistressSignal(quietRepeats, &code, message, heldBack, category);
    if (heldBack)
        return;
    if (!trySentry())
        return;
    CrashEvent event;
    event.level = level;
    event.logger = category;
    event.message = code;
    addBreadcrumb(level, file, line, message, false);
    if (stackTrace)
        event.stackTrace = currentStackTrace();
    m_reporter->captureEvent(event);
}

} // namespace Corvanta::Common
