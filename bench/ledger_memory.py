#!/usr/bin/python3
"""The idle agent's anonymous memory beside the number of entries its run
ledgers hold.

For each count (0, 1,000 and 10,000 by default) a fresh installation root
gets both run ledgers (scripting and OS patch) filled with that many entries
whose final reports the server took, in the layout an earlier agent wrote
(the file reserved whole at its largest size), and the real agent starts
against tools/devserver with its scripting and OS patch workers. Once both
workers have asked for their jobs (so both ledgers are open) and the agent
has rested --settle seconds, it prints the agent's RssAnon (from
/proc/<pid>/status) and its anonymous memory (from /proc/<pid>/smaps_rollup).

Usage: bench/ledger_memory.py [--agent build/src/app/corvanta-dadezozo]
       [--counts 0,1000,10000] [--settle 20]
Loopback only; everything is written under a temporary folder, removed at
the end. Needs /usr/bin/python3 with python3-autobahn and python3-aiohttp.
"""

import argparse
import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import server_link  # noqa: E402

SLOT = 128


def fnv1a(data):
    h = 2166136261
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def write_ledger(path, capacity, count, prefix):
    """A ledger file of `capacity` slots, the first `count` holding entries
    whose final was taken."""
    header = bytearray(SLOT)
    header[0:8] = b"CVRUNLG1"
    struct.pack_into("<III", header, 8, 1, SLOT, capacity)
    struct.pack_into("<I", header, 20, fnv1a(bytes(header[0:20])))
    with open(path, "wb") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(header)
        for i in range(count):
            uid = ("%s-0f8fad5b-d9cb-469f-a165-%012d" % (prefix, i)).encode()
            slot = bytearray(SLOT)
            slot[4] = 3
            slot[5] = len(uid)
            struct.pack_into("<iIQ", slot, 8, 0, 0, i + 1)
            slot[24:24 + len(uid)] = uid
            struct.pack_into("<I", slot, 0, fnv1a(bytes(slot[4:])))
            f.write(slot)
        f.truncate(SLOT * (capacity + 1))


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def rollup_kib(pid, key):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def requests_under(base, path, since):
    found = server_link.control(base, "GET", "/control/requests?since=%d" % since)["requests"]
    return [r for r in found if r.get("path", "").startswith(path)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(server_link.REPO, "build", "src", "app", "corvanta-dadezozo"))
    parser.add_argument("--counts", default="0,1000,10000")
    parser.add_argument("--settle", type=int, default=20)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    work = tempfile.mkdtemp(prefix="ledger-memory-")
    try:
        server, info = server_link.start_server(work)
        base = info["control_url"]
        server_link.control(base, "POST", "/control/server", {"node_defaults": {
            "featureFlags": ["FEATURE_WRK_SRC", "FEATURE_WRK_OSP"]}})
        server_link.control(base, "POST", "/control/document", {
            "path": "/ws/agent/config/patchmanagement", "content_type": "application/json",
            "body_text": '{"config":{"general":{"enabled":true},"controlPatchManagement":{}}}'})
        server_link.control(base, "POST", "/control/document", {
            "path": "/ws/agent/job/patch_management", "content_type": "application/json",
            "body_text": '{"resultCode":"SUCCESS","jobs":[]}'})
        print("%10s %14s %16s" % ("entries", "RssAnon (KiB)", "Anonymous (KiB)"))
        for index, count in enumerate(counts):
            root, _, bindir = server_link.prepare_root(work, "root%d" % index, info)
            storage = os.path.join(root, "opt", "CorvantaAgent", "programdata", "storage")
            os.makedirs(storage, mode=0o700)
            write_ledger(os.path.join(storage, "scripting-run-ledger"), 65536, count, "s")
            write_ledger(os.path.join(storage, "ospatch-run-ledger"), 16384, min(count, 16384), "p")
            since = max([r["id"] for r in server_link.control(base, "GET", "/control/requests")["requests"]] or [0])
            agent, _ = server_link.start_agent(args.agent, root, bindir)
            deadline = time.time() + 120
            while time.time() < deadline and not (
                    requests_under(base, "/ws/agent/job/actionset", since)
                    and requests_under(base, "/ws/agent/job/patch_management", since)):
                time.sleep(0.5)
            if time.time() >= deadline:
                print("%10d  the agent did not ask for both job lists; see %s" % (count, root))
                server_link.stop_agent(agent)
                continue
            time.sleep(args.settle)
            print("%10d %14d %16d" % (count, status_kib(agent.pid, "RssAnon"), rollup_kib(agent.pid, "Anonymous")))
            sys.stdout.flush()
            server_link.stop_agent(agent)
        server.terminate()
        server.wait(10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
