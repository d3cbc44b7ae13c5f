#!/usr/bin/python3
"""The agent's peak memory for each kind of server document at its bound.

One real agent runs against tools/devserver in a temporary installation root
(scripting, alerting and maintenance workers on). For each kind of document
the server answers a document just under that kind's bound, made of small
values (the costliest per byte to hold parsed), the agent is asked for it
with ".fetch", and the rise of its peak resident memory (VmHWM, reset with
/proc/<pid>/clear_refs before each kind) is printed beside the document's
size, with their ratio. The last rows do the same for WAMP calls at the
value bound of a message (30.4 MB of 16-byte elements), to a procedure the
agent does not serve (answered before its arguments are decoded) and to
".ping" (decoded), and one of tiny elements past the bound (refused before
it is decoded).

Usage: bench/document_memory.py [--agent build/src/app/corvanta-dadezozo]
       [--settle 5]
Loopback only; everything is written under a temporary folder, removed at
the end. Needs /usr/bin/python3 with python3-autobahn and python3-aiohttp.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import server_link  # noqa: E402

MIB = 1024 * 1024

# (kind, path, ".fetch" argument, bound in bytes, head, tail)
KINDS = [
    ("maintenance configuration", "/ws/agent/config/maintenancemode", "MAINTENANCEMODE_CONFIG", 1 * MIB,
     '{"type":"SCHEDULED","uid":"b","action":"SCHEDULED","creationTime":1,"startTime":1,"endTime":2,'
     '"disabledOptions":[', ']}'),
    ("job list", "/ws/agent/job/actionset", "ACTIONSET_JOB", 16 * MIB, '{"resultCode":"SUCCESS","jobs":[', ']}'),
    ("condition job list", "/ws/agent/job/condition", "CONDITION_JOB", 32 * MIB,
     '{"resultCode":"SUCCESS","jobs":[', ']}'),
    ("policy", "/ws/agent/config/conditions", "CONDITIONS_CONFIG", 4 * MIB,
     '{"resultCode":"SUCCESS","config":{"conditions":[', ']}}'),
]
SMALL = {
    "/ws/agent/config/maintenancemode": '{"type":"NONE"}',
    "/ws/agent/job/actionset": '{"resultCode":"SUCCESS","jobs":[]}',
    "/ws/agent/job/condition": '{"resultCode":"SUCCESS","jobs":[]}',
    "/ws/agent/config/conditions": '{"resultCode":"SUCCESS","config":{}}',
}


# Documents whose worker writes a copy once it read them: the folder under
# "programdata" and the start of the copy's name (dated copies: "<stem>_").
COPIED = {
    "/ws/agent/job/actionset": ("jsoninput", "ws.agent.job.actionset_"),
    "/ws/agent/job/condition": ("jsoninput", "ws.agent.job.condition_"),
    "/ws/agent/config/conditions": ("policy", "ws.agent.config.conditions.json"),
}


def newest_copy(root, path):
    """The modification time of the newest copy of the document (0: none)."""
    where, prefix = COPIED[path]
    folder = os.path.join(root, "opt", "CorvantaAgent", "programdata", where)
    try:
        names = [n for n in os.listdir(folder) if n.startswith(prefix)]
    except OSError:
        return 0
    return max([os.stat(os.path.join(folder, n)).st_mtime_ns for n in names] or [0])


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    return status_kib(pid, "VmHWM")


def last_request(base):
    found = server_link.control(base, "GET", "/control/requests")["requests"]
    return max([r["id"] for r in found] or [0])


def requests_under(base, path, since):
    found = server_link.control(base, "GET", "/control/requests?since=%d" % since)["requests"]
    return [r for r in found if r.get("path", "").startswith(path)]


def node_of(base, client_uid):
    for n in server_link.control(base, "GET", "/control/nodes")["nodes"]:
        if n.get("clientUid") == client_uid:
            return n.get("nodeId")
    return None


def call(base, node, procedure, args=None, fill=None, timeout=60):
    body = {"node": node, "procedure": procedure, "timeout": timeout}
    if args is not None:
        body["args"] = args
    if fill is not None:
        body["args_fill"] = fill
    return server_link.control(base, "POST", "/control/call", body)


def wait(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(server_link.REPO, "build", "src", "app", "corvanta-dadezozo"))
    parser.add_argument("--settle", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="document-memory-")
    agent = None
    try:
        server, info = server_link.start_server(work)
        base = info["control_url"]
        server_link.control(base, "POST", "/control/server", {"node_defaults": {
            "featureFlags": ["FEATURE_WRK_SRC", "FEATURE_WRK_ALRT", "FEATURE_WRK_MAINT"]}})
        for path, body in SMALL.items():
            server_link.control(base, "POST", "/control/document",
                                {"path": path, "content_type": "application/json", "body_text": body})
        root, client_uid, bindir = server_link.prepare_root(work, "root", info)
        # Short heartbeats: the scripting worker takes job lists only once
        # its first heartbeat asked for them (an answer before that is
        # dropped unread, and would measure only its download).
        with open(os.path.join(root, "opt", "CorvantaAgent", "programfiles", "config", "agent.conf"), "a") as f:
            f.write("WorkerHeartbeatMs=1000\n")
        agent, _ = server_link.start_agent(args.agent, root, bindir)
        if not wait(lambda: node_of(base, client_uid) is not None, 60):
            print("the agent did not register; see %s" % root)
            return 1
        node = node_of(base, client_uid)
        if not wait(lambda: call(base, node, ".ping", timeout=5).get("error") is None, 60):
            print("the agent does not answer; see %s" % root)
            return 1
        # The workers have taken their first documents (the scripting
        # worker has asked for its job list).
        wait(lambda: requests_under(base, "/ws/agent/job/actionset", 0), 60)
        time.sleep(args.settle)
        print("%-28s %12s %12s %14s %8s" % ("document", "bound (B)", "size (B)", "peak rise (KiB)", "ratio"))
        for kind, path, fetch, bound, head, tail in KINDS:
            size = bound - 64
            count = (size - len(head) - len(tail)) // 2
            server_link.control(base, "POST", "/control/document", {
                "path": path, "content_type": "application/json",
                "body_fill": {"head": head, "item": "0", "separator": ",", "count": count, "tail": tail}})
            size = len(head) + len(tail) + 2 * count - 1
            before = reset_peak(agent.pid)
            since = last_request(base)
            copied = newest_copy(root, path) if path in COPIED else 0
            call(base, node, ".fetch", args=[fetch])
            wait(lambda: requests_under(base, path, since), 30)
            # A job list or a policy is measured once its worker has taken
            # it (its copy is written as it reads it).
            if path in COPIED:
                wait(lambda: newest_copy(root, path) > copied, 120)
            time.sleep(args.settle)
            call(base, node, ".ping", timeout=30)
            rise = status_kib(agent.pid, "VmHWM") - before
            print("%-28s %12d %12d %14d %8.2f" % (kind, bound, size, rise, rise * 1024.0 / size))
            sys.stdout.flush()
            server_link.control(base, "POST", "/control/document",
                                {"path": path, "content_type": "application/json", "body_text": SMALL[path]})
        for name, procedure, value, count in (
                ("WAMP call not served, 16 B", ".rmm.not.served.here", "x" * 15, 1900000),
                ("WAMP call, 16-byte values", ".ping", "x" * 15, 1900000),
                ("WAMP call, 1-byte values", ".ping", 1, 31000000)):
            size = count * (1 if value == 1 else 16)
            before = reset_peak(agent.pid)
            answer = call(base, node, procedure, fill={"count": count, "value": value})
            time.sleep(args.settle)
            rise = status_kib(agent.pid, "VmHWM") - before
            error = (answer.get("error") or {}).get("error")
            note = {"wamp.error.invalid_argument": "  (refused)",
                    "wamp.error.no_such_procedure": "  (not served)"}.get(error, "")
            print("%-28s %12d %12d %14d %8.2f%s" % (name, 32000000, size, rise, rise * 1024.0 / size, note))
            sys.stdout.flush()
        server_link.stop_agent(agent)
        agent = None
        server.terminate()
        server.wait(10)
    finally:
        if agent is not None:
            server_link.stop_agent(agent)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
