#!/usr/bin/env bash
# The agent's main job against the local development server: installs what
# is missing, builds the agent, starts the development server and the agent
# in a temporary installation root, and shows the agent doing its job:
# registering, logging in, joining the router and answering ".ping" and
# ".status", reporting the machine's inventory, running a script job the
# server pushes, and raising an alert for a policy condition (a pending
# reboot, marked in the temporary root). Ctrl-C stops both. Nothing is
# written outside the temporary folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
for tool in curl jq; do
    command -v "$tool" >/dev/null || { DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$tool"; }
done

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build="${BUILD_DIR:-$here/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvanta-dadezozo -j "${JOBS:-$(nproc)}"

work="$(mktemp -d /tmp/corvanta-demo-XXXXXX)"
server_pid=""
agent_pid=""
cleanup() {
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    echo "demo: stopped; files are in $work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The development server on free loopback ports.
/usr/bin/python3 tools/devserver/run --state-dir "$work/server" --https-port 0 --wamp-port 0 \
    --control-port 0 --upload-port 0 --ready-file "$work/ready.json" --parent-pid $$ > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready.json" ] && break; sleep 0.2; done
[ -s "$work/ready.json" ] || { echo "demo: the development server did not start"; cat "$work/server.log"; exit 1; }
https_port=$(jq -r .https_port "$work/ready.json")
control=$(jq -r .control_url "$work/ready.json")
ca_file=$(jq -r .ca_file "$work/ready.json")

# The installation: where the server is, and a fresh client id to register with.
root="$work/root"
config="$root/opt/CorvantaAgent/programfiles/config"
mkdir -p "$config"
client_uid=$(cat /proc/sys/kernel/random/uuid)
printf '[General]\nHost=https://127.0.0.1\nPort=%s\nClientUID=%s\nExtraCaFile=%s\n' \
    "$https_port" "$client_uid" "$ca_file" > "$config/server.conf"
# Leave the machine's own updater schedule alone.
printf '[General]\nSystemdTimersForceOn=true\n' > "$config/agent.conf"
chmod 600 "$config"/*.conf

# Service-manager commands the agent may run are answered by stand-ins.
mkdir -p "$work/bin"
for tool in systemctl service crontab; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/service-calls.log"\n' "$tool" "$work" > "$work/bin/$tool"
    chmod 755 "$work/bin/$tool"
done

# The server's side of the job and the alert: short heartbeats (debug boot
# flag), a library script, and a policy condition on a pending reboot, which
# the temporary root shows.
curl -s -X POST "$control/control/server" -H 'Content-Type: application/json' \
    -d '{"node_defaults": {"bootflags": ["enable_debug"]}}' > /dev/null
script_code=$(printf 'echo "hello from $(hostname), kernel $(uname -r)"\n' | base64 -w0)
curl -s -X POST "$control/control/document" -H 'Content-Type: application/json' \
    -d "{\"path\": \"/ws/agent/scripting/scripts/7\", \"body\": {\"name\": \"Hello\", \"contentId\": 1,
         \"language\": \"sh\", \"code\": \"$script_code\", \"architecture\": [\"64\"],
         \"operatingSystems\": [\"LINUX\"]}}" > /dev/null
mkdir -p "$root/var/run"
echo '*** System restart required ***' > "$root/var/run/reboot-required"
curl -s -X POST "$control/control/document" -H 'Content-Type: application/json' \
    -d "{\"path\": \"/ws/agent/config/conditions\", \"body\": {\"updateTime\": \"$(($(date +%s) - 3600))\",
         \"config\": {\"reboot\": {\"conditionUid\": \"0ef5238c-0bb5-4bb9-9656-fbc467c70d47\",
         \"conditionName\": \"Reboot pending\", \"enabled\": true, \"resetThreshold\": 86400,
         \"parameters\": {}}}}}" > /dev/null

echo "demo: starting the agent (root $root)"
env CORVANTA_ROOT="$root" DAEMON_RUN=1 USER=root PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$root/user-config" \
    "$build/src/app/corvanta-dadezozo" > "$work/agent-console.log" 2>&1 &
agent_pid=$!

node=""
for _ in $(seq 1 150); do
    node=$(curl -s "$control/control/nodes" | jq -r --arg c "$client_uid" '.nodes[] | select(.clientUid == $c) | .nodeId' 2>/dev/null || true)
    [ -n "$node" ] && break
    sleep 0.2
done
[ -n "$node" ] || { echo "demo: the agent did not register"; tail -n 40 "$work/agent-console.log"; exit 1; }
echo "demo: registered as node $node"

call() {
    curl -s -X POST "$control/control/call" -H 'Content-Type: application/json' \
        -d "{\"node\": $node, \"procedure\": \"$1\", \"role\": \"backend\", \"timeout\": 10}"
}
answer=""
for _ in $(seq 1 60); do
    answer=$(call .ping)
    [ "$(echo "$answer" | jq -c .result.args 2>/dev/null)" = '["OK"]' ] && break
    sleep 0.5
done
echo "demo: .ping   -> $(echo "$answer" | jq -c .result)"
echo "demo: .status -> $(call .status | jq -c .result)"
# The server's recorded requests come as {"requests": [...]}: count the list.
# A first start registers (the answer carries the session); later starts log in.
requests() { curl -s "$control/control/requests?path=$1" | jq '.requests | length'; }
echo "demo: registration requests seen by the server: $(requests /ws/agent/register)"
echo "demo: login requests seen by the server: $(requests /ws/agent/login)"

# Waits up to $1 seconds for the jq filter $3 over the requests of path $2 to print something.
await() {
    local limit=$1 path=$2 filter=$3 out=""
    for _ in $(seq 1 $((limit * 2))); do
        out=$(curl -s "$control/control/requests?path=$path" | jq -r "$filter" 2>/dev/null | head -n 1)
        [ -n "$out" ] && { echo "$out"; return 0; }
        sleep 0.5
    done
    return 1
}

echo "demo: waiting for the first inventory report (up to 90 s)"
inventory=$(await 90 /ws/agent/submit/data \
    '[.requests[] | select(.headers["X-VR-DATA-CLASS"] == "Static") | .body] | first // empty |
     fromjson | [.. | objects | .dataspecName? // empty] | unique | join(", ")') \
    && echo "demo: inventory data sets reported: $inventory" \
    || echo "demo: no inventory report yet (see the agent's log)"

echo "demo: the server pushes a job that runs the library script \"Hello\""
curl -s -X POST "$control/control/jobs" -H 'Content-Type: application/json' \
    -d "{\"node\": $node, \"jobs\": [{\"jobUid\": \"demo-job-1\", \"jobType\": \"ACTIONSET\",
         \"jobStatus\": \"START_REQUESTED\", \"nodeId\": $node, \"createTime\": \"$(date -u +%FT%TZ)\",
         \"content\": {\"actionsetScheduleName\": \"Demo\", \"enabled\": true,
         \"actions\": [{\"scriptId\": 7, \"scriptName\": \"Hello\"}]}}]}" > /dev/null
curl -s -X POST "$control/control/call" -H 'Content-Type: application/json' \
    -d "{\"node\": $node, \"procedure\": \".fetch\", \"args\": [\"ACTIONSET_JOB\"], \"role\": \"backend\", \"timeout\": 10}" > /dev/null
output=$(await 60 /ws/agent/submit/job \
    '[.requests[].json.nodes[0].jobs[] | select(.jobUid == "demo-job-1" and .jobType == "ACTION" and .jobStatus == "COMPLETED")]
     | first // empty | "\(.jobResult): \(.data.message.params.output | gsub("\n"; " | "))"') \
    && echo "demo: job result -> $output" \
    || echo "demo: the job has not completed yet (see the agent's log)"

echo "demo: waiting for the pending-reboot alert (up to 150 s)"
alert=$(await 150 /ws/agent/submit/job \
    '[.requests[].json.nodes[0].jobs[] | select(.jobType == "CONDITION" and .jobStatus == "TRIGGERED")]
     | first // empty | .message') \
    && echo "demo: alert raised -> $alert" \
    || echo "demo: no alert yet (see the agent's log)"

echo "demo: the agent keeps running; its log is under $root/opt/CorvantaAgent/programdata/logs. Ctrl-C stops it."
wait "$agent_pid"
