#pragma once
// The backstop of every stop path: once scheduled, the process asks its event
// loop to quit again after a while (the "nice" exit) and ends for good a
// little later (the "rude" exit), however the orderly shut-down is doing.
// Both jobs run on the process-wide delayed runner, which the daemon stops
// after its event loop returned; jobs not due by then are dropped.

#include <cstdint>
#include <functional>

class RunDelayed;

struct EnforceExitSettings {
    std::int64_t niceDelayMs = 60000;
    std::int64_t rudeDelayMs = 90000;
    // The nice exit's action (QCoreApplication::quit when empty).
    std::function<void()> quit;
    // The rude exit's action, given the exit code 0 (when empty: flush the
    // log and end the process at once).
    std::function<void(int)> exitProcess;
    // The runner the exits are queued on (the process-wide one when null).
    RunDelayed* runner = nullptr;
};

// Replaces the settings used by later enforceExit calls (tests shorten the
// delays and record the actions).
void setEnforceExitSettings(EnforceExitSettings settings);
EnforceExitSettings enforceExitSettings();

// Asks the application's event loop to quit, from any thread (queued to the
// application's thread when called elsewhere).
void requestEventLoopQuit();

// Schedules the two exits on the settings' runner unless its thread already
// runs: an exit, or other delayed work, is then pending already.
void enforceExit();
