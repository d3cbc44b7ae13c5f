#pragma once
// The backstop of every stop path: once armed, the process asks its event
// loop to quit again after a while (the "nice" exit) and ends for good a
// little later (the "rude" exit), however the orderly shut-down is doing.
//
// Both exits run on a guard thread of their own that holds nothing else: no
// other delayed work can queue ahead of them, block them or keep them from
// being armed. Once armed the guard stays armed until the process has ended:
// the teardown after the event loop returned (the application's destruction
// waits for the thread pool's handlers, threads are joined, destructors run)
// is covered as well. Only the nice exit is dropped once the loop returned,
// there being no loop left for it to quit.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class ExitGuard {
public:
    using Action = std::function<void()>;

    ExitGuard();
    // Ends the thread and drops what is not due. The process-wide guard is
    // never destroyed: it must outlive every other destructor.
    ~ExitGuard();
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

    // Arms the two exits, due niceMs and rudeMs from now on the monotonic
    // clock; false (and nothing changes) when the guard is armed already.
    bool arm(std::int64_t niceMs, Action nice, std::int64_t rudeMs, Action rude);
    bool armed() const;
    // The event loop has returned: the nice exit, when not run yet, is
    // dropped; the rude one stays armed.
    void loopReturned();

    // The guard of the process: allocated once and never freed.
    static ExitGuard& process();

private:
    void run();

    struct State;
    State* state_;
};

struct EnforceExitSettings {
    std::int64_t niceDelayMs = 60000;
    std::int64_t rudeDelayMs = 90000;
    // The nice exit's action (QCoreApplication::quit when empty).
    std::function<void()> quit;
    // The rude exit's action, given the exit code 0 (when empty: flush the
    // log and end the process at once).
    std::function<void(int)> exitProcess;
    // The guard the exits are armed on (the process-wide one when null).
    ExitGuard* guard = nullptr;
};

// Replaces the settings used by later enforceExit calls (tests shorten the
// delays and record the actions).
void setEnforceExitSettings(EnforceExitSettings settings);
EnforceExitSettings enforceExitSettings();

// The agent settings "EnforceExitNiceMs" and "EnforceExitRudeMs" shorten the
// two delays (whole-agent tests run through a stop that hangs without
// waiting a minute and a half). A value can only shorten: absent, zero, or
// not below the standard delay leaves it at 60000 / 90000 ms, and the rude
// exit never comes before the nice one.
void applyEnforceExitTimeSettings();

// Asks the application's event loop to quit, from any thread (queued to the
// application's thread when called elsewhere).
void requestEventLoopQuit();

// Arms the two exits on the settings' guard unless it is armed already.
void enforceExit();

// The event loop returned: keeps the backstop armed over the teardown (arms
// it when no stop path did, as when the loop ended for another reason) and
// drops the nice exit.
void enforceExitOverTeardown();
