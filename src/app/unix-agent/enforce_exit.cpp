#include "enforce_exit.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNiceDelayMs = 60000;
constexpr std::int64_t kRudeDelayMs = 90000;

std::mutex g_mutex;
EnforceExitSettings g_settings;

void endProcessNow(int code)
{
    // The main thread may be stuck anywhere (that is why this runs), so no
    // exit handlers or static destructors run under it: they could block or
    // crash on state the stuck thread holds and turn a clean 0 into a crash.
    flushLogFile();
    ::_exit(code);
}

} // namespace

// Kept apart from the object so that the process-wide guard's thread never
// touches memory a destructor at exit could free.
struct ExitGuard::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool armed = false;
    bool ending = false; // a test's guard is being destroyed
    bool loopReturned = false;
    Clock::time_point niceAt;
    Clock::time_point rudeAt;
    Action nice;
    Action rude;
    std::thread thread;
};

ExitGuard::ExitGuard() : state_(new State) {}

ExitGuard::~ExitGuard()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->ending = true;
    }
    state_->wake.notify_all();
    if (state_->thread.joinable())
        state_->thread.join();
    delete state_;
}

ExitGuard& ExitGuard::process()
{
    static ExitGuard* guard = new ExitGuard();
    return *guard;
}

bool ExitGuard::arm(std::int64_t niceMs, Action nice, std::int64_t rudeMs, Action rude)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->armed)
        return false;
    const Clock::time_point now = Clock::now();
    state_->armed = true;
    state_->niceAt = now + std::chrono::milliseconds(niceMs);
    state_->rudeAt = now + std::chrono::milliseconds(rudeMs);
    state_->nice = std::move(nice);
    state_->rude = std::move(rude);
    state_->thread = std::thread([this] { run(); });
    return true;
}

bool ExitGuard::armed() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->armed;
}

void ExitGuard::loopReturned()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->loopReturned = true;
        state_->nice = nullptr;
    }
    state_->wake.notify_all();
}

void ExitGuard::run()
{
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    bool niceDone = false;
    for (;;) {
        if (s.ending)
            return;
        const Clock::time_point now = Clock::now();
        if (!niceDone && (s.loopReturned || now >= s.niceAt)) {
            niceDone = true;
            Action nice = std::move(s.nice);
            s.nice = nullptr;
            if (nice && !s.loopReturned) {
                lock.unlock();
                nice();
                lock.lock();
            }
            continue;
        }
        if (now >= s.rudeAt) {
            Action rude = std::move(s.rude);
            lock.unlock();
            if (rude)
                rude();
            return;
        }
        s.wake.wait_until(lock, niceDone ? s.rudeAt : std::min(s.niceAt, s.rudeAt));
    }
}

void requestEventLoopQuit()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread())
        QCoreApplication::quit();
    else
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

void setEnforceExitSettings(EnforceExitSettings settings)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = std::move(settings);
}

EnforceExitSettings enforceExitSettings()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_settings;
}

void applyEnforceExitTimeSettings()
{
    Settings* settings = Settings::instance();
    const auto shortened = [settings](const char* key, std::int64_t current) {
        const std::int64_t value =
            settings->get(SettingsType::Agent, QString::fromLatin1(key), 0).toLongLong();
        return value > 0 && value < current ? value : current;
    };
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::int64_t nice = shortened("EnforceExitNiceMs", std::min(g_settings.niceDelayMs, kNiceDelayMs));
    const std::int64_t rude =
        std::max(nice, shortened("EnforceExitRudeMs", std::min(g_settings.rudeDelayMs, kRudeDelayMs)));
    if (nice == g_settings.niceDelayMs && rude == g_settings.rudeDelayMs)
        return;
    g_settings.niceDelayMs = nice;
    g_settings.rudeDelayMs = rude;
    VRLOG_INFO("Enforced exit set to {} ms (nice) and {} ms (rude) by the settings EnforceExitNiceMs and "
               "EnforceExitRudeMs",
               nice, rude);
}

void enforceExit()
{
    const EnforceExitSettings settings = enforceExitSettings();
    ExitGuard& guard = settings.guard ? *settings.guard : ExitGuard::process();
    if (guard.armed())
        return;
    std::function<void()> quit = settings.quit ? settings.quit : requestEventLoopQuit;
    std::function<void(int)> exitProcess = settings.exitProcess ? settings.exitProcess : endProcessNow;
    guard.arm(
        settings.niceDelayMs,
        [quit] {
            VRLOG_INFO("EnforceExit will execute (nice)");
            quit();
            VRLOG_INFO("EnforceExit executed (nice)");
        },
        settings.rudeDelayMs,
        [exitProcess] {
            VRLOG_INFO("EnforceExit will execute (rude)");
            exitProcess(0);
        });
}

void enforceExitOverTeardown()
{
    enforceExit();
    const EnforceExitSettings settings = enforceExitSettings();
    (settings.guard ? *settings.guard : ExitGuard::process()).loopReturned();
}
