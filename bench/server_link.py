#!/usr/bin/python3
"""Benchmark of the agent's server link against the development server.

Starts tools/devserver and the real agent in temporary installation roots
(CORVANTA_ROOT, loopback only, nothing written outside the temporary folder)
and prints:

  start-up, median of --runs fresh roots: exec -> registration request seen
      by the server, -> WAMP join, -> first answered ".ping";
  round trips of --calls sequential ".ping" calls from a backend caller
      (median, p99), and the same for a trivial procedure registered by a
      Python callee on the same router (the router's own cost);
  wall time and completeness of --concurrent ".ping" calls made at once;
  the agent's CPU time in a --idle-window seconds idle window, scaled to
      ten minutes; with --compare-agent (for example a build from before a
      change) the same idle figure of that program, measured after it.

Usage: bench/server_link.py [--agent build/src/app/corvanta-dadezozo]
       [--runs 5] [--calls 500] [--concurrent 1000] [--idle-window 60]
       [--compare-agent PATH]
Needs /usr/bin/python3 with python3-autobahn and python3-aiohttp.
"""

import argparse
import asyncio
import json
import os
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import link_caller  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)


def control(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8") or "null")


def start_server(work):
    ready = os.path.join(work, "ready.json")
    log = open(os.path.join(work, "server.log"), "wb")
    process = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(REPO, "tools", "devserver", "run"), "--state-dir",
         os.path.join(work, "server"), "--https-port", "0", "--wamp-port", "0", "--control-port", "0",
         "--upload-port", "0", "--ready-file", ready, "--parent-pid", str(os.getpid())],
        stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            with open(ready) as f:
                return process, json.load(f)
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    sys.exit("the development server did not start; see %s/server.log" % work)


def prepare_root(work, name, info):
    """A fresh installation root pointing at the server; returns (root, clientUid, bin dir)."""
    root = os.path.join(work, name)
    config = os.path.join(root, "opt", "CorvantaAgent", "programfiles", "config")
    os.makedirs(config)
    client_uid = str(uuid.uuid4())
    with open(os.path.join(config, "server.conf"), "w") as f:
        f.write("[General]\nHost=https://127.0.0.1\nPort=%d\nClientUID=%s\nExtraCaFile=%s\n"
                % (info["https_port"], client_uid, info["ca_file"]))
    # Leave the machine's own updater schedule alone.
    with open(os.path.join(config, "agent.conf"), "w") as f:
        f.write("[General]\nSystemdTimersForceOn=true\n")
    for conf in ("server.conf", "agent.conf"):
        os.chmod(os.path.join(config, conf), 0o600)
    # Service-manager commands the agent may run are answered by stand-ins.
    bindir = os.path.join(root, "bench-bin")
    os.makedirs(bindir)
    for tool in ("systemctl", "service", "crontab"):
        path = os.path.join(bindir, tool)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"%s $*\" >> \"%s/service-calls.log\"\n" % (tool, root))
        os.chmod(path, 0o755)
    return root, client_uid, bindir


def start_agent(agent, root, bindir):
    env = dict(os.environ, CORVANTA_ROOT=root, DAEMON_RUN="1", USER="root",
               PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               XDG_CONFIG_HOME=os.path.join(root, "user-config"))
    log = open(os.path.join(root, "agent-console.log"), "wb")
    started = time.time()
    process = subprocess.Popen([agent], env=env, stdout=log, stderr=subprocess.STDOUT)
    return process, started


def stop_agent(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def cpu_seconds(pid):
    """CPU time of a process's threads, in seconds: the scheduler's nanosecond
    count where the kernel keeps it, else user plus system clock ticks."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(condition, deadline, pause=0.01):
    while time.time() < deadline:
        value = condition()
        if value is not None:
            return value
        time.sleep(pause)
    return None


async def one_start(args, work, info, backend, index, keep, program=None):
    """Starts one agent in a fresh root; returns (figures, agent process, node id)."""
    base = info["control_url"]
    root, client_uid, bindir = prepare_root(work, "root%d" % index, info)
    since = max([r["id"] for r in control(base, "GET", "/control/requests")["requests"]] or [0])
    process, exec_time = start_agent(program or args.agent, root, bindir)
    deadline = exec_time + args.start_limit

    def registration():
        found = control(base, "GET", "/control/requests?path=/ws/agent/register&since=%d" % since)["requests"]
        for r in found:
            if isinstance(r.get("json"), dict) and r["json"].get("clientUid") == client_uid:
                return r
        return None

    loop = asyncio.get_running_loop()
    registered = await loop.run_in_executor(None, wait_for, registration, deadline)
    figures = {"registration": None, "join": None, "answer": None}
    node_id = None
    if registered is not None:
        figures["registration"] = registered["time"] - exec_time
        node_id = registered.get("nodeId")
        if node_id is None:
            nodes = control(base, "GET", "/control/nodes")["nodes"]
            node_id = next((n["nodeId"] for n in nodes if n.get("clientUid") == client_uid), None)
    if node_id is not None:
        authid = "node.%s" % node_id
        answered = await link_caller.first_answer(backend, authid + ".ping", deadline)
        if answered is not None:
            figures["answer"] = answered - exec_time
        for s in control(base, "GET", "/control/router")["sessions"]:
            if s.get("nodeId") == node_id and s.get("joinedAt"):
                joined = s["joinedAt"] - exec_time
                figures["join"] = joined if figures["join"] is None else min(figures["join"], joined)
    if not keep:
        stop_agent(process)
        process = None
    return figures, process, node_id


async def idle_cpu(args, agent, label):
    first = cpu_seconds(agent.pid)
    await asyncio.sleep(args.idle_window)
    used = cpu_seconds(agent.pid) - first
    print("%s: %.1f ms in %d s -> %.1f ms per 10 minutes" % (
        label, used * 1000, args.idle_window, used * 1000 * 600.0 / args.idle_window))


def median_text(values):
    found = [v for v in values if v is not None]
    if not found:
        return "-"
    text = "%.3f s" % statistics.median(found)
    if len(found) != len(values):
        text += " (%d of %d runs)" % (len(found), len(values))
    return text


async def run(args, work):
    server, info = start_server(work)
    base = info["control_url"]
    agent = None
    try:
        port = info["wamp_port"]
        backend_secret = secrets.token_hex(16)
        callee_secret = secrets.token_hex(16)
        control(base, "POST", "/control/principal",
                {"authid": "bench-backend", "secret": backend_secret, "role": "backend"})
        control(base, "POST", "/control/principal",
                {"authid": "bench-callee", "secret": callee_secret, "role": "bench"})
        backend = await link_caller.join(info["wamp_url"], port, info["realm"], info["ca_file"],
                                         "bench-backend", backend_secret)
        callee = await link_caller.join(info["wamp_url"], port, info["realm"], info["ca_file"],
                                        "bench-callee", callee_secret)
        await callee.register(lambda *a, **k: "OK", "bench.noop")

        print("agent: %s" % args.agent)
        print("start-up (%d fresh roots)" % args.runs)
        starts = []
        node_id = None
        for index in range(args.runs):
            keep = index == args.runs - 1
            figures, process, node = await one_start(args, work, info, backend, index, keep)
            starts.append(figures)
            print("  run %d: registration %s, join %s, first answered call %s" % (
                index + 1, *("%.3f s" % figures[k] if figures[k] is not None else "-"
                             for k in ("registration", "join", "answer"))))
            if keep:
                agent, node_id = process, node
        print("  median: exec -> registration seen %s, -> WAMP join %s, -> first answered call %s" % (
            median_text([f["registration"] for f in starts]), median_text([f["join"] for f in starts]),
            median_text([f["answer"] for f in starts])))
        if agent is None or node_id is None or starts[-1]["answer"] is None:
            print("the last agent never answered; see %s" % work)
            return 1

        ping = "node.%s.ping" % node_id
        agent_times, agent_failed = await link_caller.sequential(backend, ping, args.calls, args.phase_limit)
        router_times, router_failed = await link_caller.sequential(backend, "bench.noop", args.calls,
                                                                   args.phase_limit)

        def outcome(times, failed):
            made = len(times) + failed
            notes = ["%d failed" % failed] if failed else []
            if made < args.calls:
                notes.append("only %d made within %d s" % (made, args.phase_limit))
            return "".join(", " + n for n in notes)

        print("sequential calls (%d each): median / p99 round trip" % args.calls)
        print("  agent .ping:          %s / %s ms%s" % (*link_caller.summary(agent_times),
                                                        outcome(agent_times, agent_failed)))
        print("  python callee (noop): %s / %s ms%s" % (*link_caller.summary(router_times),
                                                        outcome(router_times, router_failed)))
        if agent_times and router_times:
            print("  ratio agent / python median: %.2f" % (
                statistics.median(agent_times) / statistics.median(router_times)))

        answered, wall = await link_caller.concurrent(backend, ping, args.concurrent)
        print("concurrent calls: %d of %d answered in %.3f s" % (answered, args.concurrent, wall))

        await asyncio.sleep(2)  # let the burst settle
        await idle_cpu(args, agent, "idle CPU")
        if args.compare_agent:
            stop_agent(agent)
            agent = None
            figures, agent, _ = await one_start(args, work, info, backend, args.runs, True, args.compare_agent)
            if figures["answer"] is None:
                print("the compared agent never answered; see %s" % work)
                return 1
            await asyncio.sleep(2)
            await idle_cpu(args, agent, "idle CPU of %s" % args.compare_agent)
        return 0
    finally:
        if agent is not None:
            stop_agent(agent)
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(REPO, "build", "src", "app", "corvanta-dadezozo"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--concurrent", type=int, default=1000)
    parser.add_argument("--idle-window", type=int, default=60)
    parser.add_argument("--compare-agent", help="another agent program whose idle CPU is printed too")
    parser.add_argument("--start-limit", type=float, default=30.0, help="seconds one start may take")
    parser.add_argument("--phase-limit", type=int, default=120,
                        help="seconds each series of sequential calls may take")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.agent = os.path.realpath(args.agent)
    for program in filter(None, (args.agent, args.compare_agent)):
        if not os.access(program, os.X_OK):
            sys.exit("no agent program at %s (build it first)" % program)
    if args.compare_agent:
        args.compare_agent = os.path.realpath(args.compare_agent)
    if not (1 <= args.runs <= 20 and 1 <= args.calls <= 10000 and 1 <= args.concurrent <= 10000
            and 1 <= args.idle_window <= 600 and 1 <= args.phase_limit <= 1800
            and 1 <= args.start_limit <= 300):
        sys.exit("counts out of range")
    work = tempfile.mkdtemp(prefix="corvanta-bench-")
    try:
        code = asyncio.run(run(args, work))
    finally:
        if args.keep:
            print("files kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
