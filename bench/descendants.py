#!/usr/bin/python3
"""Runs a program and records every process it and its descendants start.

    bench/descendants.py EVENTS_FILE -- PROGRAM [ARGS...]

The recorder becomes a child subreaper (a descendant whose parent ends is
handed to it, not to init, so the tree stays whole and its processor time is
taken in here) and listens to the kernel's process events (the netlink
process connector, root only). Each line of EVENTS_FILE is a JSON object:
  {"t": seconds since the epoch, "event": "fork", "pid": ..., "parent": ...}
  {"t": ..., "event": "exec", "pid": ..., "command": "program args"}
  {"t": ..., "event": "orphan", "pid": ..., "cpuSeconds": ...}   (reaped here)
  {"t": ..., "event": "lost"}                 (the kernel dropped events)
Threads are not processes and are not recorded. Exits with the program's code.
"""

import ctypes
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

NETLINK_CONNECTOR = 11
CN_IDX_PROC = 1
CN_VAL_PROC = 1
PROC_CN_MCAST_LISTEN = 1
PROC_EVENT_FORK = 0x1
PROC_EVENT_EXEC = 0x2
PROC_EVENT_EXIT = 0x80000000
PR_SET_CHILD_SUBREAPER = 36


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    out = open(sys.argv[1], "a", buffering=1)
    lock = threading.Lock()

    def record(**fields):
        fields["t"] = round(time.time(), 3)
        with lock:
            out.write(json.dumps(fields) + "\n")

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("descendants: cannot become a subreaper")
    listener = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_CONNECTOR)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * 1024 * 1024)
    listener.bind((os.getpid(), CN_IDX_PROC))
    op = struct.pack("I", PROC_CN_MCAST_LISTEN)
    message = struct.pack("IIIIHH", CN_IDX_PROC, CN_VAL_PROC, 0, 0, len(op), 0) + op
    listener.send(struct.pack("IHHII", 16 + len(message), 3, 0, 0, os.getpid()) + message)

    tree = {os.getpid()}
    started = threading.Event()

    def listen():
        started.set()
        while True:
            try:
                data = listener.recv(65536)
            except OSError:
                record(event="lost")
                continue
            offset = 0
            while offset + 16 <= len(data):
                length = struct.unpack_from("I", data, offset)[0]
                if length < 16:
                    break
                body = offset + 16 + 20  # netlink header, connector header
                if body + 16 <= len(data):
                    what = struct.unpack_from("I", data, body)[0]
                    event = body + 16      # what, cpu, timestamp
                    if what == PROC_EVENT_FORK:
                        _, parent, child, child_group = struct.unpack_from("IIII", data, event)
                        if child == child_group and parent in tree:
                            tree.add(child)
                            record(event="fork", pid=child, parent=parent)
                    elif what == PROC_EVENT_EXEC:
                        pid, group = struct.unpack_from("II", data, event)
                        if group in tree:
                            try:
                                with open("/proc/%d/cmdline" % group, "rb") as f:
                                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
                            except OSError:
                                command = "?"
                            record(event="exec", pid=group, command=command)
                    elif what == PROC_EVENT_EXIT:
                        pid, group = struct.unpack_from("II", data, event)
                        if pid == group:
                            tree.discard(pid)
                offset += (length + 3) & ~3

    threading.Thread(target=listen, daemon=True).start()
    started.wait()
    child = subprocess.Popen(sys.argv[3:])
    tree.add(child.pid)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, f: child.send_signal(s))
    code = None
    while code is None:
        try:
            pid, status, usage = os.wait4(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child.pid:
            code = os.waitstatus_to_exitcode(status)
        else:
            record(event="orphan", pid=pid, cpuSeconds=round(usage.ru_utime + usage.ru_stime, 3))
    sys.exit(code if code is not None and code >= 0 else 1)


if __name__ == "__main__":
    main()
