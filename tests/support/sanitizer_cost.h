#pragma once
// What the sanitizers' own work costs the programs of this build, for the
// cases that bound memory or time. scripts/sanitize.sh builds the tree (the
// tests and the programs they start) with AddressSanitizer and
// UndefinedBehaviorSanitizer; the normal build has neither, and there every
// bound below is the case's own, unchanged.
//
// Under AddressSanitizer a program holds more than the same program of the
// normal build: shadow memory (an eighth of what it touches), red zones
// around each block, a quarantine of freed blocks (capped by sanitize.sh),
// fake stack frames for the use-after-return check, and an allocator that
// keeps freed memory mapped. It also runs slower (every access checked,
// every block poisoned). The factors were measured on the agent program, the
// same integration case run in both builds (RelWithDebInfo, sanitize.sh's
// options), and each is set with a margin for a loaded machine:
//
// - baseline, the agent's resident size a few seconds after its start:
//   40,020 KiB against 599,600 KiB (the IPC program), 40 MiB against 648 MiB
//   (the scripting program): 15.0 and 16.2 times. The lower one is taken: it
//   counts more of a measured baseline as the normal build's, which leaves
//   less room above it.
// - growth, the rise of its highest resident size for the same holding: 20
//   help requests of 30 MB, 72,504 KiB against 83,020 KiB (1.15 times); a job
//   list of 20,000 jobs, 42 MiB against 112 MiB (2.7 times; many small
//   blocks, each with its red zones). Taken: 3.
// - time, the same work's run time on a loaded machine: the job list of
//   20,000 jobs, 34 s against 62 s (1.8 times); the unit program
//   test_qt_svclib, 165 s against 278 s (1.7 times). Taken: 3.
//
// Either factor still leaves each case judging its fault: an agent that held
// what it should have refused grows by at least those bytes in both builds.

#include <chrono>

namespace Corvanta::Test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// How much more resident memory the same program holds at its start.
inline constexpr long kSanitizerBaselineFactor = kUnderAddressSanitizer ? 15 : 1;
// How much more its resident size rises for the same holding.
inline constexpr long kSanitizerGrowthFactor = kUnderAddressSanitizer ? 3 : 1;
// How much longer the same work takes.
inline constexpr long kSanitizerTimeFactor = kUnderAddressSanitizer ? 3 : 1;

// A bound on how much a program's resident memory may rise, in KiB.
constexpr long residentGrowthBoundKib(long kib)
{
    return kSanitizerGrowthFactor * kib;
}

// A bound on a program's whole resident size, in KiB, for a program that
// held `baselineKib` before the case's load. In the normal build it is
// `boundKib`. Under the sanitizers the baseline is this build's (measured by
// the case), and the room above it is the normal build's room above its own
// baseline (this one divided by the baseline factor), grown by the growth
// factor.
constexpr long residentBoundKib(long boundKib, long baselineKib)
{
    if (!kUnderAddressSanitizer)
        return boundKib;
    return baselineKib + kSanitizerGrowthFactor * (boundKib - baselineKib / kSanitizerBaselineFactor);
}

// A bound on how long some work may take.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> timeBound(std::chrono::duration<Rep, Period> bound)
{
    return bound * kSanitizerTimeFactor;
}
// The same in milliseconds.
constexpr long timeBoundMs(long ms)
{
    return ms * kSanitizerTimeFactor;
}

} // namespace Corvanta::Test
