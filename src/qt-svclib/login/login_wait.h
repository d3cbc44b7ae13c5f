#pragma once
// Waits of the enrolment and login code, and the one switch that ends them.
//
// Every pause of the login (retry waits, the exit wait, the sleep of a
// suspended service, the pauses between token lookups) goes through
// loginWait. Under the system clock it waits in real time and returns as soon
// as requestLoginCancel() was called; under a replaced clock (tests) it hands
// the whole duration to Clock::sleepFor once.
//
// requestLoginCancel() is async-signal-safe: the daemon's SIGTERM/SIGINT
// handler calls it so that a start blocked in the login ends promptly.

#include <chrono>

namespace Corvanta::QtPart {

// Async-signal-safe: sets the flag and wakes a waiting thread.
void requestLoginCancel() noexcept;
bool loginCancelRequested() noexcept;
// Clears the flag (tests, or a program that starts a new login).
void resetLoginCancel() noexcept;

// Waits the duration; false when the wait was cancelled (or the flag was
// already set). With processEvents the calling thread's events keep being
// delivered meanwhile (when a QCoreApplication exists); without, the thread
// only sleeps.
bool loginWait(std::chrono::milliseconds duration, bool processEvents);

} // namespace Corvanta::QtPart
