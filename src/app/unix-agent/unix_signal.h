#pragma once
// Unix signals reach the main thread's event loop as the Qt signal
// unixSignal: the low-level handler only writes the signal number into a
// local socket pair, whose reading end a notifier watches.
//
// Each UnixSignal makes a new socket pair the process-wide one and closes it
// again when destroyed (signals that arrive after that are dropped). Signal
// dispositions are not restored.

#include <QList>
#include <QObject>
#include <QString>

#include <csignal>
#include <cstddef>

class QSocketNotifier;

// The signals a daemon run routes through its UnixSignal, in routing order.
inline constexpr int kDaemonRoutedSignals[] = {SIGQUIT, SIGINT, SIGTERM, SIGHUP};

class UnixSignal : public QObject {
    Q_OBJECT

public:
    explicit UnixSignal(QObject* parent = nullptr);
    ~UnixSignal() override;

    // Routes the signal through this router (once per signal number).
    void addSignal(int signal);
    void addSignals(const QList<int>& signalNumbers);
    // Sets each signal's disposition to ignore, in list order.
    static void ignoreSignals(const QList<int>& signalNumbers);
    // Gives each listed signal that the process inherited ignored its
    // default action again and unblocks it, so that one arriving before
    // the router takes it over acts as a signal to a freshly started
    // program would (a pending one acts at once). A parent that started the
    // program in the background of a script has SIGINT and SIGQUIT ignored.
    // Async-signal-safe; meant for the start of the process.
    static void restoreDefaultActions(const int* signalNumbers, std::size_t count);

    // True when the socket pair exists (its creation can fail).
    bool isValid() const { return notifier_ != nullptr; }

    // The handler installed with sigaction: writes the 4-byte signal number.
    static void signalHandler(int signal);

signals:
    // In the main thread; callInfo is always empty on this platform.
    void unixSignal(int signal, const QString& callInfo);

public slots:
    void notifyHandler(int sockfd);

private:
    QSocketNotifier* notifier_ = nullptr;
    QList<int> installed_;
    int fds_[2] = {-1, -1};
};
