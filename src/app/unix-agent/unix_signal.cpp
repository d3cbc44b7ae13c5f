#include "unix_signal.h"

#include <QSocketNotifier>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writing end of the process-wide pair; -1 when there is none.
std::atomic<int> g_writeFd{-1};

} // namespace

UnixSignal::UnixSignal(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        qWarning() << "Socketpair: " << std::strerror(errno);
        return;
    }
    g_writeFd.store(fds_[0]);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, SIGNAL(activated(int)), this, SLOT(notifyHandler(int)));
    notifier_->setEnabled(true);
}

UnixSignal::~UnixSignal()
{
    delete notifier_;
    notifier_ = nullptr;
    if (fds_[0] >= 0) {
        // Detach the handler from this pair before its descriptors can be
        // reused by anything else.
        int mine = fds_[0];
        g_writeFd.compare_exchange_strong(mine, -1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
}

void UnixSignal::addSignal(int signal)
{
    if (installed_.contains(signal))
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &UnixSignal::signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) == 0)
        installed_.append(signal);
    else
        qWarning() << "Sigaction: " << std::strerror(errno);
}

void UnixSignal::addSignals(const QList<int>& signalNumbers)
{
    for (int s : signalNumbers)
        addSignal(s);
}

void UnixSignal::ignoreSignals(const QList<int>& signalNumbers)
{
    for (int s : signalNumbers)
        ::signal(s, SIG_IGN);
}

void UnixSignal::restoreDefaultActions(const int* signalNumbers, std::size_t count)
{
    sigset_t unblock;
    sigemptyset(&unblock);
    for (std::size_t i = 0; i < count; ++i) {
        const int s = signalNumbers[i];
        struct sigaction current;
        if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ::signal(s, SIG_DFL);
        sigaddset(&unblock, s);
    }
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void UnixSignal::signalHandler(int signal)
{
    const int saved = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const ssize_t written = ::write(fd, &signal, sizeof signal);
        (void)written;
    }
    errno = saved;
}

void UnixSignal::notifyHandler(int sockfd)
{
    int signal = 0;
    const ssize_t got = ::read(sockfd, &signal, sizeof signal);
    if (got != static_cast<ssize_t>(sizeof signal))
        return;
    emit unixSignal(signal, QString());
}
