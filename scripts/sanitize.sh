#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own folder and runs every test (unit, integration, corpus replays).
#
#   bash scripts/sanitize.sh [CTEST_ARGS...]
#
# SANITIZE_BUILD_DIR sets the build folder (default build-sanitize), JOBS the
# parallelism of the build and of the tests. Extra arguments go to ctest
# (for example -R test_qt_svclib).
#
# Every sanitizer report of every program the tests start (the test programs,
# the agent, the updater, the tray application, the command-line tool) is
# written to a file in <build>/sanitizer-reports; the script prints them all
# and ends with 1 when there is any, or when a test failed. Undefined
# behaviour is reported and the program goes on, so that one run shows every
# report; a memory error ends the program that made it.
#
# Not part of scripts/test.sh: the instrumented build and the slower tests
# would double the time CI takes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

build="${SANITIZE_BUILD_DIR:-$here/build-sanitize}"
jobs="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1

# No dynamic-type (vptr) check: it needs the type information of every
# polymorphic class it meets, and Debian's SOCI library does not export that
# of its statement classes, so the programs would not link.
flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs"

# The same tests take up to three times as long under the sanitizers
# (measured in tests/support/sanitizer_cost.h): every test program's time
# limit grows alike. The configure step above writes the limits anew.
find "$build" -name CTestTestfile.cmake -exec \
    perl -pi -e 's/\bTIMEOUT "(\d+)"/"TIMEOUT \"" . ($1 * 3) . "\""/ge' {} +

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Leaks and undefined behaviour inside the libraries the programs use (not
# in this tree) are listed in scripts/lsan-suppressions.txt and
# scripts/ubsan-suppressions.txt, each with the reason.
# quarantine_size_mb: freed memory is held back from reuse (to catch a use
# after free) up to this size; the default, 256 MB, shows in the resident
# size of every program, and the tests that bound the agent's memory under a
# flood would measure the quarantine instead of the agent.
# (No strict_string_checks: it reports libxkbcommon's own strndup of names
# that are not NUL-terminated, in every graphical program's start.)
# handle_segv, handle_sigbus, handle_sigfpe off: the agent's crash reporter
# takes fatal signals itself and then hands them to the handler before it,
# which would be the sanitizer's; that one ends the program with its own
# exit code instead of the signal, and the crash-report tests (which crash a
# child on purpose) would fail. A real crash still fails its test.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:quarantine_size_mb=8:handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:suppressions=$here/scripts/ubsan-suppressions.txt"

cd "$build"
set +e
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
status=$?
set -e

found=0
for f in "$reports"/*; do
    [ -f "$f" ] || continue
    found=$((found + 1))
    echo "==== $f"
    cat "$f"
done
if [ "$found" -gt 0 ]; then
    echo "sanitize: $found sanitizer report file(s) in $reports" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize: tests failed" >&2
    exit "$status"
fi
echo "sanitize: all tests passed, no sanitizer report"
