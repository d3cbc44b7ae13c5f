#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   bash scripts/fuzz.sh [TARGET[,TARGET...]|all] [SECONDS]
#
# TARGET is a name of tests/fuzz/<name>_fuzz.cpp (all of them by default);
# SECONDS the time per target (default 60). PARALLEL=N fuzzes N targets at
# once (default 1), JOBS sets the build's parallelism, FUZZ_BUILD_DIR the
# build folder (default build-fuzz), FUZZ_ARGS passes further libFuzzer
# options.
#
# The targets are built with Debian's clang in their own folder. Each run
# starts from the target's seeds (tests/fuzz/corpus/<name>) and keeps what it
# learns in <build>/corpus/<name>, so later runs go on from there. An input
# that crashes, hangs (more than 1 s, also when run three times more: a busy
# machine can slow one run down) or trips a sanitizer is copied into the seed
# folder as corpus/<name>/crash-<digest> (timeout-, leak-, oom-): the normal
# build replays it as a test from then on, so the fault must be mended before
# the change goes in. A time-out that does not come back is kept in
# <build>/unconfirmed/<name>/ and counted apart, and the target is fuzzed on
# for the rest of its time. The script ends with 1 when
# any target found something.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

target="${1:-all}"
seconds="${2:-60}"
parallel="${PARALLEL:-1}"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
jobs="${JOBS:-$(nproc)}"

bash scripts/setup.sh
# Debian's clang and its run-time libraries (libFuzzer and the sanitizers):
# only this script needs them, so the CI set-up does not install them.
missing=()
for p in clang libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
sanitizers="-fsanitize=address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANTA_FUZZ=ON \
    -DCMAKE_C_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
    -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null

names=()
if [ "$target" = "all" ]; then
    for f in tests/fuzz/*_fuzz.cpp; do
        n="$(basename "$f" _fuzz.cpp)"
        names+=("$n")
    done
else
    IFS=, read -ra names <<<"$target"
    for n in "${names[@]}"; do
        [ -f "tests/fuzz/${n}_fuzz.cpp" ] || { echo "fuzz: no target $n" >&2; exit 2; }
    done
fi
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${names[@]}")

mkdir -p "$build/logs"
# The targets write their scratch files (settings stores, unpacked archives)
# below TMPDIR: in memory where possible, since synchronised writes to a disk
# would make some targets a hundred times slower.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch="$(mktemp -d /dev/shm/corvanta-fuzz.XXXXXX)"
else
    mkdir -p "$build/tmp"
    scratch="$(mktemp -d "$build/tmp/corvanta-fuzz.XXXXXX")"
fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
# Undefined behaviour stops the input (a finding) unless it lies in a
# library header listed in scripts/ubsan-suppressions.txt.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$here/scripts/ubsan-suppressions.txt}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0}"

# One target: fuzz, then move what it found into the seed folder. libFuzzer
# stops at the first time-out; one that does not come back (a busy machine)
# is set aside and fuzzing goes on for the rest of the target's time, so
# every target gets its SECONDS. Prints one summary line "name seconds
# executions findings slowest unconfirmed stalls" (seconds as fuzzed).
fuzz_one() {
    local name="$1"
    local seeds="$here/tests/fuzz/corpus/$name"
    local work="$build/corpus/$name"
    local found="$build/findings/$name"
    local log="$build/logs/$name.log"
    mkdir -p "$seeds" "$work" "$found"
    : >"$log"
    local dict=()
    [ -f "$here/tests/fuzz/$name.dict" ] && dict=("-dict=$here/tests/fuzz/$name.dict")
    local began=$SECONDS left="$seconds" findings=0 unconfirmed=0 stalls=0 execs=0 slowest=0 rc=0
    while [ "$left" -gt 0 ]; do
        # -timeout: an input that takes more than a second is a hang.
        # ${FUZZ_ARGS}: unquoted on purpose (several options).
        # timeout: libFuzzer's time-out check runs in a signal handler, and
        # on a loaded machine it has been seen to deadlock there (at
        # start-up, or while printing a report); a run that outlives its time
        # by two minutes is killed and counted as a stall, and fuzzing goes on.
        set +e
        timeout -k 10 $((left + 120)) \
            "$build/tests/fuzz/fuzz_$name" "$work" "$seeds" "${dict[@]}" \
            -max_total_time="$left" -timeout=1 -rss_limit_mb=2048 -max_len=65536 \
            -print_final_stats=1 -artifact_prefix="$found/" ${FUZZ_ARGS:-} >"$log.round" 2>&1
        rc=$?
        set -e
        cat "$log.round" >>"$log"
        local stalled=0
        if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
            echo "fuzz: $name stalled and was killed" >>"$log"
            stalls=$((stalls + 1))
            stalled=1
            rc=0
        fi
        local n s
        n="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.round" | tail -1)"
        execs=$((execs + ${n:-0}))
        s="$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log.round" | tail -1)"
        [ "${s:-0}" -gt "$slowest" ] && slowest="$s"
        local set_aside=0
        for f in "$found"/*; do
            [ -f "$f" ] || continue
            local kind
            kind="$(basename "$f" | cut -d- -f1)"
            # A time-out on a busy machine may be the machine's: the input is
            # run again three times, and only a time-out that comes back counts.
            if [ "$kind" = "timeout" ] &&
                "$build/tests/fuzz/fuzz_$name" -timeout=1 -runs=3 "$f" >>"$build/logs/$name.recheck.log" 2>&1; then
                mkdir -p "$build/unconfirmed/$name"
                mv "$f" "$build/unconfirmed/$name/"
                unconfirmed=$((unconfirmed + 1))
                set_aside=1
                continue
            fi
            cp "$f" "$seeds/$kind-$(sha1sum "$f" | cut -c1-16)"
            rm -f "$f"
            findings=$((findings + 1))
        done
        left=$((seconds - (SECONDS - began)))
        [ "$findings" -eq 0 ] && { [ "$set_aside" -eq 1 ] || [ "$stalled" -eq 1 ]; } && continue
        break
    done
    rm -f "$log.round"
    if [ "$findings" -eq 0 ] && [ "$rc" -ne 0 ] && [ "$left" -gt 0 ]; then
        findings=1 # ended abnormally without an artifact: see the log
    fi
    echo "$name $((SECONDS - began)) $execs $findings $slowest $unconfirmed $stalls"
}
export -f fuzz_one
export here build seconds

# FUZZ_SUMMARY: the summary file (two runs at once on one build folder each
# keep their own).
summary="${FUZZ_SUMMARY:-$build/summary.txt}"
printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'fuzz_one "$1"' _ {} | tee "$summary"

echo "fuzz: target seconds executions findings slowest-input-seconds timeouts-not-repeated stalls (logs in $build/logs)"
if awk '$4 != 0 { bad = 1 } END { exit bad ? 0 : 1 }' "$summary"; then
    echo "fuzz: findings were copied into tests/fuzz/corpus/<target>/; mend them, then replay with ctest -R fuzz_replay" >&2
    exit 1
fi
