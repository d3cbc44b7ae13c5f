#!/usr/bin/env bash
# The agent's cost at rest: builds the agent (unless BUILD_DIR has it),
# starts the development server and the agent in a temporary installation
# root with the monitoring worker on (60 s interval), waits for the first
# monitoring submission, then samples the agent's processor time (its own and
# its ended children's, in seconds) and resident size at that start and again
# MINUTES later.
#
#   scripts/bench-agent.sh MINUTES
#
# CORVANTA_COLLECT_SOURCE=commands measures the command source instead of the
# direct one. Service-manager tools are stand-ins; nothing is written outside
# the temporary folder, which is removed at the end (KEEP=1 keeps it).
set -euo pipefail
minutes="${1:-}"
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || { echo "usage: $0 MINUTES" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
for tool in curl jq; do
    command -v "$tool" >/dev/null || { echo "bench-agent: $tool is needed" >&2; exit 1; }
done

build="${BUILD_DIR:-$here/build}"
agent="$build/src/app/corvanta-dadezozo"
if [ ! -x "$agent" ]; then
    export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target corvanta-dadezozo -j "${JOBS:-3}"
fi

work="$(mktemp -d /tmp/corvanta-bench-XXXXXX)"
server_pid=""
agent_pid=""
cleanup() {
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then echo "bench-agent: files are in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 tools/devserver/run --state-dir "$work/server" --https-port 0 --wamp-port 0 \
    --control-port 0 --ready-file "$work/ready.json" --parent-pid $$ > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready.json" ] && break; sleep 0.2; done
[ -s "$work/ready.json" ] || { echo "bench-agent: the development server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
https_port=$(jq -r .https_port "$work/ready.json")
control=$(jq -r .control_url "$work/ready.json")
ca_file=$(jq -r .ca_file "$work/ready.json")
curl -s -X POST "$control/control/server" -H 'Content-Type: application/json' \
    -d '{"node_defaults": {"featureFlags": ["FEATURE_WRK_MON"]}}' >/dev/null

root="$work/root"
config="$root/opt/CorvantaAgent/programfiles/config"
mkdir -p "$config"
client_uid=$(cat /proc/sys/kernel/random/uuid)
printf '[General]\nHost=https://127.0.0.1\nPort=%s\nClientUID=%s\nExtraCaFile=%s\n' \
    "$https_port" "$client_uid" "$ca_file" > "$config/server.conf"
printf '[General]\nSystemdTimersForceOn=true\nCustomMonitoringInterval=60\n' > "$config/agent.conf"
chmod 600 "$config"/*.conf
mkdir -p "$work/bin"
for tool in systemctl service crontab; do
    printf '#!/bin/sh\nexit 0\n' > "$work/bin/$tool"
    chmod 755 "$work/bin/$tool"
done

env CORVANTA_ROOT="$root" DAEMON_RUN=1 USER=root PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$root/user-config" \
    ${CORVANTA_COLLECT_SOURCE:+CORVANTA_COLLECT_SOURCE="$CORVANTA_COLLECT_SOURCE"} \
    "$agent" > "$work/agent-console.log" 2>&1 &
agent_pid=$!

submissions() { curl -s "$control/control/requests?path=/ws/agent/submit/data" | jq '.requests | length'; }
for _ in $(seq 1 600); do
    [ "$(submissions 2>/dev/null || echo 0)" -ge 1 ] && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "bench-agent: the agent ended" >&2; tail -n 40 "$work/agent-console.log" >&2; exit 1; }
    sleep 0.5
done
[ "$(submissions)" -ge 1 ] || { echo "bench-agent: no monitoring submission" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
sample() {
    local label="$1"
    # utime stime cutime cstime are fields 14-17 of stat, after the name in parentheses.
    local stat rest
    stat=$(cat "/proc/$agent_pid/stat")
    rest=${stat##*) }
    set -- $rest
    local cpu=$(( ${12} + ${13} + ${14} + ${15} ))
    local rss
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
    printf '%s cpuSeconds=%s rssKb=%s submissions=%s\n' "$label" "$(echo "scale=2; $cpu / $ticks" | bc)" "$rss" "$(submissions)"
}
source_name="${CORVANTA_COLLECT_SOURCE:-direct}"
echo "bench-agent: source $source_name, $minutes minute(s) at rest after the first submission"
sample start
sleep $(( minutes * 60 ))
sample end
