#!/usr/bin/env bash
# The agent's cost at rest, with every worker running against the development
# server (monitoring every 60 s): builds the agent (unless BUILD_DIR has it),
# starts the server and the agent in a temporary installation root, waits for
# the first monitoring submission and WARMUP seconds more (120 by default),
# then watches the agent for MINUTES and prints:
#   processor time (utime + stime of the agent and of every ended
#     descendant), in seconds per 600 s;
#   resident size at each minute (first, last, lowest, highest), and at the
#     end resident, proportional and anonymous sizes and threads;
#   processes started by the agent or any descendant (bench/descendants.py:
#     a subreaper listening to the kernel's process events), per monitoring
#     cycle, with their command lines;
#   bytes the agent logged (log folder and console), per hour.
# The same follows for the command source (the tools instead of /proc and
# /sys) over COMMAND_MINUTES (MINUTES by default), after it; SOURCES="direct"
# or SOURCES="commands" measures one alone. The agent's threads that took
# the most processor time in the window are listed too.
#
#   scripts/bench-agent.sh MINUTES
#
# HEAPTRACK=1 runs the agent under Debian's heaptrack (its recording is kept
# in the temporary folder, which is then kept too; heaptrack_print reads it).
#
# Runs as root (the process events need it). Service-manager tools are
# stand-ins; nothing is written outside the temporary folders, which are
# removed at the end (KEEP=1 keeps them). On a shared machine the processor
# figures move with the load of others.
set -euo pipefail
minutes="${1:-}"
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || { echo "usage: $0 MINUTES" >&2; exit 2; }
command_minutes="${COMMAND_MINUTES:-$minutes}"
warmup="${WARMUP:-120}"
sources="${SOURCES:-direct commands}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
for tool in curl jq bc; do
    command -v "$tool" >/dev/null || { echo "bench-agent: $tool is needed" >&2; exit 1; }
done

build="${BUILD_DIR:-$here/build}"
agent="${AGENT:-$build/src/app/corvanta-dadezozo}" # AGENT: a copy, so that a rebuild cannot touch the measured program
if [ ! -x "$agent" ]; then
    export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target corvanta-dadezozo -j "${JOBS:-3}"
fi

# Every optional worker of the worker table.
features='["FEATURE_WRK_IPC","FEATURE_WRK_CLI","FEATURE_WRK_MON","FEATURE_WRK_SRC","FEATURE_WRK_ALRT",
"FEATURE_WRK_SPL","FEATURE_WRK_WBRT","FEATURE_WRK_RFB","FEATURE_WRK_LTM","FEATURE_WRK_MAINT",
"FEATURE_WRK_SCRCNT","FEATURE_WRK_VEMCTRL","FEATURE_WRK_CF","FEATURE_WRK_GRAVZN","FEATURE_WRK_S1",
"FEATURE_WRK_CS","FEATURE_WRK_OSP"]'
ticks=$(getconf CLK_TCK)

# One measurement: SOURCE MINUTES, printing its figures when done.
measure() {
    local source="$1" window="$2"
    local work server_pid="" helper_pid="" agent_pid=""
    work="$(mktemp -d /tmp/corvanta-bench-XXXXXX)"
    stop() {
        [ -n "$helper_pid" ] && kill -TERM "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
        [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
        if [ "${KEEP:-0}" = 1 ]; then echo "bench-agent: $source files are in $work" >&2; else rm -rf "$work"; fi
    }
    trap stop RETURN
    /usr/bin/python3 tools/devserver/run --state-dir "$work/server" --https-port 0 --wamp-port 0 \
        --control-port 0 --upload-port 0 --ready-file "$work/ready.json" --parent-pid $$ > "$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 150); do [ -s "$work/ready.json" ] && break; sleep 0.2; done
    [ -s "$work/ready.json" ] || { echo "bench-agent: the development server did not start" >&2; return 1; }
    local https_port control ca_file
    https_port=$(jq -r .https_port "$work/ready.json")
    control=$(jq -r .control_url "$work/ready.json")
    ca_file=$(jq -r .ca_file "$work/ready.json")
    curl -s -X POST "$control/control/server" -H 'Content-Type: application/json' \
        -d "{\"node_defaults\": {\"featureFlags\": $features}}" >/dev/null

    local root="$work/root"
    local config="$root/opt/CorvantaAgent/programfiles/config"
    mkdir -p "$config" "$work/bin"
    printf '[General]\nHost=https://127.0.0.1\nPort=%s\nClientUID=%s\nExtraCaFile=%s\n' \
        "$https_port" "$(cat /proc/sys/kernel/random/uuid)" "$ca_file" > "$config/server.conf"
    printf '[General]\nSystemdTimersForceOn=true\nCustomMonitoringInterval=60\n' > "$config/agent.conf"
    chmod 600 "$config"/*.conf
    for tool in systemctl service crontab; do
        printf '#!/bin/sh\nexit 0\n' > "$work/bin/$tool"
        chmod 755 "$work/bin/$tool"
    done
    local collect_source="" profiler=()
    [ "$source" = commands ] && collect_source=commands
    if [ "${HEAPTRACK:-0}" = 1 ]; then
        profiler=(heaptrack -o "$work/heaptrack")
        KEEP=1
    fi
    env CORVANTA_ROOT="$root" DAEMON_RUN=1 USER=root PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$root/user-config" \
        ${collect_source:+CORVANTA_COLLECT_SOURCE=$collect_source} \
        /usr/bin/python3 bench/descendants.py "$work/events.jsonl" -- ${profiler[@]+"${profiler[@]}"} "$agent" \
        > "$work/agent-console.log" 2>&1 &
    helper_pid=$!
    # The agent: the helper's descendant running the agent program.
    descendant_of() {
        local p="$1"
        while [ -n "$p" ] && [ "$p" -gt 1 ]; do
            [ "$p" = "$helper_pid" ] && return 0
            p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)
        done
        return 1
    }
    for _ in $(seq 1 200); do
        for candidate in $(pgrep -f "^$agent" || true); do
            descendant_of "$candidate" && agent_pid=$candidate && break
        done
        [ -n "$agent_pid" ] && break
        sleep 0.1
    done
    [ -n "$agent_pid" ] || { echo "bench-agent: the agent did not start" >&2; return 1; }

    submissions() { curl -s "$control/control/requests?path=/ws/agent/submit/data" | jq '.requests | length'; }
    for _ in $(seq 1 600); do
        [ "$(submissions 2>/dev/null || echo 0)" -ge 1 ] && break
        kill -0 "$agent_pid" 2>/dev/null || { echo "bench-agent: the agent ended" >&2; tail -n 40 "$work/agent-console.log" >&2; return 1; }
        sleep 0.5
    done
    [ "$(submissions)" -ge 1 ] || { echo "bench-agent: no monitoring submission" >&2; return 1; }
    sleep "$warmup"

    cpu_ticks() {
        local stat rest
        stat=$(cat "/proc/$agent_pid/stat")
        rest=${stat##*) }
        set -- $rest
        echo $(( ${12} + ${13} + ${14} + ${15} )) # utime stime cutime cstime
    }
    log_bytes() {
        local logs
        logs=$(find "$root/opt/CorvantaAgent/programdata/logs" -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {print s+0}')
        echo $(( logs + $(stat -c %s "$work/agent-console.log") ))
    }
    rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status"; }
    # "thread-id ticks name" per thread of the agent.
    thread_ticks() {
        local task stat rest
        for task in /proc/$agent_pid/task/*; do
            stat=$(cat "$task/stat" 2>/dev/null) || continue
            rest=${stat##*) }
            set -- $rest
            echo "${task##*/} $(( ${12} + ${13} )) $(cat "$task/comm" 2>/dev/null | tr ' ' '_')"
        done
    }
    local t0 cpu0 log0 sub0 rss_list
    t0=$(date +%s.%N)
    cpu0=$(cpu_ticks)
    log0=$(log_bytes)
    sub0=$(submissions)
    rss_list="$(rss_kb)"
    thread_ticks > "$work/threads0"
    for _ in $(seq 1 "$window"); do
        sleep 60
        kill -0 "$agent_pid" 2>/dev/null || { echo "bench-agent: the agent ended" >&2; return 1; }
        rss_list="$rss_list $(rss_kb)"
    done
    local t1 cpu1 log1 sub1 seconds cycles
    t1=$(date +%s.%N)
    cpu1=$(cpu_ticks)
    log1=$(log_bytes)
    sub1=$(submissions)
    thread_ticks > "$work/threads1"
    seconds=$(echo "$t1 - $t0" | bc)
    cycles=$(( (sub1 - sub0) / 2 )) # a static and a performance submission per cycle
    local orphan_cpu forks commands
    orphan_cpu=$(jq -s --argjson a "$t0" --argjson b "$t1" \
        '[.[] | select(.event == "orphan" and .t >= $a and .t <= $b) | .cpuSeconds] | add // 0' "$work/events.jsonl")
    forks=$(jq -s --argjson a "$t0" --argjson b "$t1" \
        '[.[] | select(.event == "fork" and .t >= $a and .t <= $b)] | length' "$work/events.jsonl")
    commands=$(jq -r -s --argjson a "$t0" --argjson b "$t1" \
        '[.[] | select(.event == "exec" and .t >= $a and .t <= $b) | .command | .[0:90]] | group_by(.) |
         map("    \(length) x \(.[0])") | .[]' "$work/events.jsonl")
    local smaps rss pss anon threads
    smaps="/proc/$agent_pid/smaps_rollup"
    rss=$(awk '/^Rss:/ {print $2}' "$smaps")
    pss=$(awk '/^Pss:/ {print $2}' "$smaps")
    anon=$(awk '/^Anonymous:/ {print $2}' "$smaps")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
    local cpu_window
    cpu_window=$(echo "scale=3; ($cpu1 - $cpu0) / $ticks + $orphan_cpu" | bc)
    echo "== $source source: ${window} min at rest ($(printf '%.0f' "$seconds") s, $cycles monitoring cycles), after ${warmup} s of warm-up"
    echo "  cpu: $cpu_window s in the window, $(echo "scale=3; $cpu_window * 600 / $seconds" | bc) s per 600 s (children included)"
    echo "  resident per minute (KB): $(echo $rss_list | awk '{min=$1; max=$1; for (i=1;i<=NF;i++) {if ($i<min) min=$i; if ($i>max) max=$i} print "first " $1 ", last " $NF ", lowest " min ", highest " max}')"
    echo "  at the end (MB): resident $(echo "scale=2; $rss/1024" | bc), proportional $(echo "scale=2; $pss/1024" | bc), anonymous $(echo "scale=2; $anon/1024" | bc); threads $threads"
    echo "  busiest threads (s in the window): $(join -a 2 -e 0 -o 2.3,2.2,1.2 <(sort "$work/threads0") <(sort "$work/threads1") |
        awk -v t="$ticks" '{d=($2-$3)/t; if (d > 0) printf "%s %.2f\n", $1, d}' | sort -k2 -rn | head -8 | tr '\n' ' ')"
    echo "  processes started: $forks ($( [ "$cycles" -gt 0 ] && echo "scale=2; $forks / $cycles" | bc || echo "-") per cycle)"
    [ -n "$commands" ] && echo "$commands"
    echo "  log: $(( log1 - log0 )) bytes in the window, $(echo "scale=0; ($log1 - $log0) * 3600 / $seconds" | bc) bytes per hour"
    return 0
}

# (The development server listens on a fixed upload port: one at a time.)
status=0
for source in $sources; do
    window=$minutes
    [ "$source" = commands ] && window=$command_minutes
    measure "$source" "$window" || status=1
done
exit $status
