#include "qt-svclib/login/login_wait.h"

#include "base/clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Corvanta::QtPart {

namespace {

std::atomic<bool> g_cancel{false};
std::atomic<int> g_wakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal path needs lock-free atomics");

int wakeFd()
{
    static std::once_flag once;
    std::call_once(once, [] { g_wakeFd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    return g_wakeFd.load();
}

void drainWakeFd(int fd)
{
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

// Longest slice of an event-serving wait between two looks at the flag.
constexpr std::chrono::milliseconds kEventSlice{100};

} // namespace

void requestLoginCancel() noexcept
{
    g_cancel.store(true);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        const int saved = errno;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        errno = saved;
    }
}

bool loginCancelRequested() noexcept
{
    return g_cancel.load();
}

void resetLoginCancel() noexcept
{
    g_cancel.store(false);
    const int fd = g_wakeFd.load();
    if (fd >= 0)
        drainWakeFd(fd);
}

bool loginWait(std::chrono::milliseconds duration, bool processEvents)
{
    if (loginCancelRequested())
        return false;
    if (duration.count() <= 0)
        return true;

    Common::Clock& clock = Common::Clock::instance();
    if (!dynamic_cast<Common::SystemClock*>(&clock)) {
        clock.sleepFor(duration);
        return !loginCancelRequested();
    }

    const int fd = wakeFd();
    const auto deadline = std::chrono::steady_clock::now() + duration;
    const bool serveEvents = processEvents && QCoreApplication::instance();
    while (!loginCancelRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return true;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (serveEvents) {
            QEventLoop loop;
            QTimer::singleShot(static_cast<int>(std::min(remaining, kEventSlice).count()), &loop, &QEventLoop::quit);
            loop.exec();
        } else if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int slice = static_cast<int>(std::min<long long>(remaining.count(), 3600000));
            if (::poll(&p, 1, slice) > 0)
                drainWakeFd(fd);
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(remaining.count(), 100) * 1000));
        }
    }
    return false;
}

} // namespace Corvanta::QtPart
