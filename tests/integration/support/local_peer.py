"""A local user on the agent's sockets, for the integration tests: run under
another uid (runuser, setpriv), it floods, holds connections or exchanges
messages, and prints what it saw as one JSON line.

  local_peer.py cf-flood SOCKET --connections N --bytes B --rounds R
  local_peer.py tray-flood SOCKET --connections N --announce L --bytes B --rounds R
  local_peer.py hold SOCKET --connections N      (keeps them until stdin ends)
  local_peer.py tray-exchange SOCKET --wait S MESSAGE_JSON...
  local_peer.py tray-exchange SOCKET --wait S --message-file FILE  (one message, read from the file)
  local_peer.py tray-partial SOCKET --announce L --bytes B --wait S
                              (the start of a frame, then nothing: prints {"sent": B} once written,
                               then the frames that came within S s and when the first came)
  local_peer.py tray-repeat SOCKET --message-file FILE --rounds N --wait S
                              (the message N times on one connection, as fast as the agent takes
                               them; then one line {"frame": TEXT} per frame as it comes, until N
                               came or none came for S s)
  local_peer.py tray-cycle SOCKET --wait S  (connections opened and closed at once for S s;
                                            prints {"connections": N})
  local_peer.py cf-cycle SOCKET --wait S    (connections that send "]" and close, for S s)
  local_peer.py tray-rehold SOCKET --announce L --bytes B --rounds N --wait S
                              (N times: a new connection, the start of a frame, {"held": i} once
                               written, then at most S s for the agent to let it go)
  local_peer.py cf-exchange SOCKET --wait S MESSAGE_JSON
  local_peer.py cf-partial SOCKET --wait S [BYTES]  (sends the start of a request, then
                                                     waits at most S s for the agent to close)

Only the standard library: the stand-in runs as any user.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def closed_by_peer(s, wait=0.0):
    """True when the agent closed the connection (EOF or reset)."""
    return peer_state(s, wait) == "closed"


def peer_state(s, wait=0.0):
    """"closed" (EOF or reset), "answered" (something came) or "quiet"."""
    try:
        readable, _, _ = select.select([s], [], [], wait)
        if not readable:
            return "quiet"
        return "closed" if s.recv(65536, socket.MSG_PEEK) == b"" else "answered"
    except OSError:
        return "closed"


def flood(path, connections, first, total, rounds, chunk=65536):
    """Opens `connections` connections per round and writes to them in turn:
    `first`, then filler, up to `total` bytes each, until the agent drops
    them. Counts the bytes written, the connections the agent closed and
    those it answered instead (a refusal of the frame)."""
    written = 0
    dropped = 0
    answered = 0
    refused = 0
    filler = b"x" * chunk
    for _ in range(rounds):
        peers = []
        for _ in range(connections):
            try:
                s = connect(path)
                s.settimeout(5)
                peers.append([s, first, 0])
            except OSError:
                refused += 1
        alive = list(peers)
        while alive:
            for peer in list(alive):
                s, pending, sent = peer
                data = pending or filler[:min(chunk, total - sent)]
                try:
                    n = s.send(data)
                except OSError:
                    dropped += 1
                    alive.remove(peer)
                    continue
                written += n
                peer[1] = pending[n:] if pending else b""
                peer[2] = sent + n
                if peer[2] >= total:
                    alive.remove(peer)
                    state = peer_state(s, 0.5)
                    if state == "closed":
                        dropped += 1
                    elif state == "answered":
                        answered += 1
        for peer in peers:
            peer[0].close()
    return {"written": written, "dropped": dropped, "answered": answered, "refused": refused}


def frame(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def read_frames(s, wait):
    got = b""
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        readable, _, _ = select.select([s], [], [], left)
        if not readable:
            break
        try:
            part = s.recv(65536)
        except OSError:
            break
        if not part:
            break
        got += part
    frames = []
    while len(got) >= 4:
        (length,) = struct.unpack(">I", got[:4])
        if length == 0xFFFFFFFF or len(got) < 4 + length:
            break
        frames.append(got[4:4 + length].decode("utf-16-be"))
        got = got[4 + length:]
    return frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("socket")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--bytes", type=int, default=0)
    parser.add_argument("--announce", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--wait", type=float, default=2.0)
    parser.add_argument("--message-file", default="")
    parser.add_argument("messages", nargs="*")
    a = parser.parse_intermixed_args()

    if a.mode == "cf-flood":
        # A request that never ends: an open string value.
        first = b'{"cmd":"set","fields":[{"attributeName":"color","value":"'
        result = flood(a.socket, a.connections, first, a.bytes, a.rounds)
    elif a.mode == "tray-flood":
        # Frames announcing `announce` bytes that never arrive whole.
        result = flood(a.socket, a.connections, struct.pack(">I", a.announce), a.bytes, a.rounds)
    elif a.mode == "hold":
        peers = []
        refused = 0
        for _ in range(a.connections):
            try:
                peers.append(connect(a.socket))
            except OSError:
                refused += 1
        # The agent closes the ones it does not take at once: count until
        # two looks agree.
        kept, previous = len(peers), -1
        end = time.monotonic() + 5
        while kept != previous and time.monotonic() < end:
            time.sleep(0.3)
            previous, kept = kept, sum(1 for s in peers if not closed_by_peer(s))
        print(json.dumps({"opened": len(peers), "refused": refused, "kept": kept}), flush=True)
        sys.stdin.read()
        for s in peers:
            s.close()
        return
    elif a.mode == "cf-partial":
        s = connect(a.socket)
        started = time.monotonic()
        if a.messages:
            s.sendall(a.messages[0].encode())
        closed = closed_by_peer(s, a.wait)
        result = {"closed": closed, "after": round(time.monotonic() - started, 3)}
    elif a.mode == "tray-partial":
        s = connect(a.socket)
        s.sendall(struct.pack(">I", a.announce) + b"x" * a.bytes)
        print(json.dumps({"sent": a.bytes}), flush=True)
        started = time.monotonic()
        readable, _, _ = select.select([s], [], [], a.wait)
        after = round(time.monotonic() - started, 3) if readable else None
        result = {"frames": read_frames(s, 1.0) if readable else [], "after": after}
    elif a.mode == "tray-repeat":
        with open(a.message_file, encoding="utf-8") as f:
            one = frame(f.read())
        s = connect(a.socket)
        for _ in range(a.rounds):
            s.sendall(one)
        one = None
        print(json.dumps({"sent": a.rounds}), flush=True)
        got = b""
        seen = 0
        while seen < a.rounds:
            readable, _, _ = select.select([s], [], [], a.wait)
            if not readable:
                break
            part = s.recv(65536)
            if not part:
                break
            got += part
            while len(got) >= 4:
                (length,) = struct.unpack(">I", got[:4])
                if len(got) < 4 + length:
                    break
                print(json.dumps({"frame": got[4:4 + length].decode("utf-16-be")}), flush=True)
                got = got[4 + length:]
                seen += 1
        result = {"frames": seen}
    elif a.mode == "tray-cycle":
        # Connections opened and closed at once, as fast as the agent takes
        # them, for `wait` seconds (at most `rounds` when given).
        opened = 0
        end = time.monotonic() + a.wait
        while time.monotonic() < end and (a.rounds <= 1 or opened < a.rounds):
            try:
                connect(a.socket).close()
                opened += 1
            except OSError:
                time.sleep(0.001)
        result = {"connections": opened}
    elif a.mode == "cf-cycle":
        # Connections that each send bytes no request begins with, then
        # close, for `wait` seconds.
        opened = 0
        end = time.monotonic() + a.wait
        while time.monotonic() < end:
            try:
                s = connect(a.socket)
                s.sendall(b"]")
                s.close()
                opened += 1
            except OSError:
                time.sleep(0.001)
        result = {"connections": opened}
    elif a.mode == "tray-rehold":
        let_go = 0
        for i in range(a.rounds):
            s = connect(a.socket)
            s.sendall(struct.pack(">I", a.announce) + b"x" * a.bytes)
            print(json.dumps({"held": i}), flush=True)
            # The agent's answer (the error box) says the frame was let go;
            # the next round holds again at once.
            readable, _, _ = select.select([s], [], [], a.wait)
            if readable and s.recv(65536):
                let_go += 1
            s.close()
        result = {"rounds": a.rounds, "let_go": let_go}
    elif a.mode == "tray-exchange":
        s = connect(a.socket)
        if a.message_file:
            with open(a.message_file, encoding="utf-8") as f:
                a.messages = [f.read()]
        for m in a.messages:
            s.sendall(frame(m))
        result = {"frames": read_frames(s, a.wait)}
    elif a.mode == "cf-exchange":
        s = connect(a.socket)
        s.sendall(a.messages[0].encode())
        s.settimeout(a.wait)
        got = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
                try:
                    json.loads(got)
                    break
                except ValueError:
                    continue
        except socket.timeout:
            pass
        result = {"reply": got.decode("utf-8", "replace")}
    else:
        raise SystemExit("unknown mode " + a.mode)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
