#include "agent-common/monitoring/watchdog.h"

#include "agent-common/monitoring/distress_capture.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <algorithm>
#include <pthread.h>

namespace Corvanta::Common::Monitoring {

namespace {
// With a clock other than the system's, time moves only when the test moves
// it; the wait looks at that clock this often.
constexpr std::chrono::milliseconds kManualClockPoll(2);
} // namespace

Watchdog::Watchdog(QString name, Callback callback, int periodSeconds, bool sendDistress)
    : name_(std::move(name)),
      sendDistress_(sendDistress),
      periodMs_(static_cast<std::int64_t>(periodSeconds) * 1000),
      callback_(std::move(callback)),
      clock_(Clock::shared())
{
}

Watchdog::~Watchdog()
{
    end();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable())
        thread_.join();
}

void Watchdog::start()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (running_.load())
        return;
    if (thread_.joinable())
        thread_.join(); // an earlier watch has left its loop
    ended_.store(false);
    notified_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { watch(); });
}

void Watchdog::notify()
{
    if (!running_.load())
        return;
    notified_.store(true);
    wake();
}

void Watchdog::end()
{
    if (!running_.load())
        return;
    ended_.store(true);
    wake();
}

QString Watchdog::name() const { return name_; }

void Watchdog::wake()
{
    if (signalled_.load())
        return;
    std::lock_guard<std::mutex> lock(wakeMutex_);
    signalled_.store(true);
    wakeEvent_.notify_all();
}

void Watchdog::waitFor(std::int64_t ms)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    signalled_.store(false);
    // A notify or end that came just before the wait still counts.
    auto done = [this] { return signalled_.load() || ended_.load() || notified_.load(); };
    if (ms == 0) {
        wakeEvent_.wait(lock, done);
        return;
    }
    const bool systemClock = dynamic_cast<SystemClock*>(clock_.get()) != nullptr;
    const auto deadline = clock_->steadyNow() + std::chrono::milliseconds(ms);
    while (!done()) {
        const auto now = clock_->steadyNow();
        if (now >= deadline)
            return;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!systemClock)
            slice = std::min<std::chrono::milliseconds>(slice, kManualClockPoll);
        wakeEvent_.wait_for(lock, std::max<std::chrono::milliseconds>(slice, std::chrono::milliseconds(1)));
    }
}

void Watchdog::watch()
{
    const std::string threadName = ("watchdog_" + name_.toStdString()).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
    VRLOG_INFO("{}'s watch has begun.", name_);
    for (;;) {
        notified_.store(false);
        waitFor(periodMs_);
        if (ended_.load()) {
            VRLOG_INFO("{}'s watch has ended.", name_);
            break;
        }
        if (notified_.load())
            continue;
        if (sendDistress_) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_FATAL, fmt::format("WATCHDOG_NOTIFICATION/{}", name_.toStdString()),
                                fmt::format("DID NOT NOTIFY IN THE PAST {}ms.", periodMs_));
        }
        if (callback_) {
            bool stop = false;
            try {
                stop = callback_();
            } catch (const std::exception& e) {
                VRLOG_ERROR("{}'s watchdog callback failed: {}", name_, e.what());
            } catch (...) {
                VRLOG_ERROR("{}'s watchdog callback failed", name_);
            }
            if (stop) {
                VRLOG_INFO("{}'s watch was ended through callback.", name_);
                break;
            }
        }
    }
    running_.store(false);
}

} // namespace Corvanta::Common::Monitoring
