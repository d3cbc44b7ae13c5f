#pragma once
// The one process-wide object of the agent service that belongs to no worker:
// it carries the daemon's control callbacks so that any worker can reach them
// without knowing the daemon, owns the main-thread object "MAINTH" (context
// of HTTP jobs whose results must be handled in the main thread, and a way to
// queue work there), and ends the event loop when the server asks for a
// restart. Created once by the daemon, before the login; reached through the
// worker manager.

#include <QObject>

#include <functional>
#include <string>

class ApplicationContext {
public:
    // Callbacks start empty; the daemon assigns them right after construction,
    // before any worker starts, and they are only read afterwards.
    ApplicationContext();
    ~ApplicationContext();
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    // Never null while the context lives.
    QObject* mainThreadObject() { return &mainThread_; }

    // Quits the application's event loop from a 1 ms single-shot timer of the
    // calling thread (which must run an event loop) and returns at once.
    void handleRestartAgent();

    std::function<void()> loadUserAgents;
    std::function<void()> unloadUserAgents;
    std::function<void()> reloadUserAgents;
    // (stop the system service too, reason)
    std::function<void(bool, const std::string&)> stopImmediately;

private:
    QObject mainThread_;
};
