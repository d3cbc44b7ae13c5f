"""Files of any size: a test streams one in with PUT /control/file/<name>
and the server streams it out of /files/<name> from disk, its own memory
staying flat (a multi-GiB download for an agent costs the server nothing)."""

import hashlib
import http.client
import json

MIB = 1 << 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def put_file(server, name, pieces, size):
    """PUT of a body sent in pieces, never held whole by the test."""
    host, port = server.info["control_url"][len("http://"):].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=120)
    try:
        conn.request("PUT", "/control/file/%s" % name, body=pieces,
                     headers={"Content-Length": str(size)})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def get_digest(server, path, headers=None):
    """(status, headers, size, sha256) of a GET read in pieces."""
    conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"],
                                       context=server.tls, timeout=120)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        digest = hashlib.sha256()
        size = 0
        while True:
            piece = resp.read(MIB)
            if not piece:
                break
            digest.update(piece)
            size += len(piece)
        return resp.status, dict(resp.getheaders()), size, digest.hexdigest()
    finally:
        conn.close()


def test_a_large_file_streams_in_and_out_without_growing_the_server(server):
    # 256 MiB: a 1 MiB mark at each end and zeros between, sent as 4 MiB pieces.
    size = 256 * MIB
    head = bytes(range(256)) * 4096
    tail = b"\xff" * MIB

    def pieces():
        yield head
        zero = bytes(4 * MIB)
        for _ in range((size - 2 * MIB) // len(zero)):
            yield zero
        rest = (size - 2 * MIB) % len(zero)
        if rest:
            yield bytes(rest)
        yield tail

    expected = hashlib.sha256()
    for piece in pieces():
        expected.update(piece)

    pid = server.info["pid"]
    before = rss_kib(pid)
    status, stored = put_file(server, "big/zeros.bin", pieces(), size)
    assert status == 200, stored
    assert stored["size"] == size and stored["sha256"] == expected.hexdigest()
    assert stored["url"].endswith("/files/big/zeros.bin")

    status, headers, got_size, got_digest = get_digest(server, "/files/big/zeros.bin")
    assert (status, got_size, got_digest) == (200, size, expected.hexdigest())

    status, headers, got_size, _ = get_digest(server, "/files/big/zeros.bin",
                                              {"Range": "bytes=%d-" % (size - MIB)})
    assert (status, got_size) == (206, MIB)
    assert headers["Content-Range"] == "bytes %d-%d/%d" % (size - MIB, size - 1, size)

    grown_mib = (rss_kib(pid) - before) / 1024.0
    print("devserver RSS growth over a 256 MiB file in and out: %.1f MiB" % grown_mib)
    assert grown_mib < 64

