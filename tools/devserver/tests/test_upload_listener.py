"""The raw TLS upload listener: the uploader's hand-written request head is
taken as sent, the file part is stored and summed, and answers can be
scripted."""

import hashlib
import socket
import ssl

BOUNDARY = "0123456789abcdef0123456789abcdef"


def _request(server, data, path="/upload/big?x=1&filesize=%d", name="file.bin", declared=None,
             send=None):
    part = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name)).encode()
    trailer = ("\r\n--%s--\r\n" % BOUNDARY).encode()
    length = len(part) + len(data) + len(trailer) if declared is None else declared
    target = path % len(data) if "%d" in path else path
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:443\r\nConnection: keep-alive\r\n"
            "Transfer-Encoding: identity\r\nContent-Length: %d\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\n\r\n" % (target, length, BOUNDARY)).encode()
    tls = ssl.create_default_context(cafile=server.info["ca_file"])
    raw = socket.create_connection(("127.0.0.1", server.info["upload_port"]), timeout=10)
    with tls.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.sendall(head + part)
        body = data if send is None else data[:send]
        for i in range(0, len(body), 65536):
            s.sendall(body[i:i + 65536])
        if send is not None:
            # The sender stops mid-body and ends its side, then reads until the
            # server closes. Closing at once would leave the server's TLS session
            # tickets unread, and the kernel answers that close with a reset that
            # can overtake the bytes already sent (the server then never sees them).
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
            return None
        s.sendall(trailer)
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ", 2)[1]) if answer else None


def _last(server):
    return server.ctl("GET", "/control/uploads")["uploads"][-1]


def test_listener_port_is_in_the_ready_file(server):
    assert server.info["upload_port"] > 0


def test_raw_upload_is_stored_with_its_digest(server):
    for data in (b"", b"x", bytes(range(256)) * 5000):
        assert _request(server, data) == 200
        entry = _last(server)
        assert (entry["size"], entry["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
        assert (entry["filename"], entry["path"], entry["query"]) == (
            "file.bin", "/upload/big", {"x": "1", "filesize": str(len(data))})
        assert entry["complete"] and entry["status"] == 200
        assert "Transfer-Encoding: identity" in entry["head"]
        with open(entry["storedAt"], "rb") as f:
            assert f.read() == data


def test_a_wrong_filesize_or_a_missing_closing_boundary_is_refused(server):
    assert _request(server, b"abc", path="/upload/big?filesize=4") == 400
    # Declared two bytes short: the closing boundary is cut off.
    part_and_trailer = 2
    data = b"abcdef"
    status = _request(server, data, declared=None if part_and_trailer == 0 else
                      len(('--%s\r\nContent-Disposition: form-data; name="file"; filename="file.bin"\r\n'
                           "Content-Type: application/octet-stream\r\n\r\n" % BOUNDARY).encode())
                      + len(data) + len(("\r\n--%s--\r\n" % BOUNDARY).encode()) - part_and_trailer)
    assert status == 400
    assert _last(server)["complete"] is False


def test_scripted_status_and_a_vanished_sender(server):
    server.ctl("POST", "/control/script", {"path": "/upload/big", "status": 500})
    assert _request(server, b"data") == 500
    assert _last(server)["scripted"] is True
    before = len(server.ctl("GET", "/control/uploads")["uploads"])
    # Returns once the server has ended the connection, that is after it
    # recorded the upload.
    _request(server, b"y" * 100000, send=1000)
    assert len(server.ctl("GET", "/control/uploads")["uploads"]) == before + 1
    entry = _last(server)
    assert not entry["complete"] and entry["received"] < 100000 and entry["status"] is None


def test_a_flooded_status_line_can_end(server):
    server.ctl("POST", "/control/script", {"path": "/upload/big", "status": 200, "flood": 70000,
                                           "line_ends": True})
    assert _request(server, b"data") == 200
    assert _last(server)["flooded"] == 70000


def test_a_scripted_cut_ends_the_connection_mid_body(server):
    server.ctl("POST", "/control/script", {"path": "/upload/big", "cut": 5000})
    try:
        _request(server, b"z" * 200000)
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    entry = _last(server)
    assert entry["cutAt"] >= 5000 and entry["status"] is None and not entry["complete"]


def test_form_encoded_names_are_recorded_as_the_real_name(server):
    # The sender writes a quote, CR, LF, a percent sign and a backslash as
    # %XX; UTF-8 travels as it is.
    for sent, real in (("a%22b%0D%0Ac.txt", 'a"b\r\nc.txt'),
                       ("100%25 %5C \u00e9t\u00e9.txt", "100% \\ \u00e9t\u00e9.txt"),
                       ("plain.bin", "plain.bin")):
        data = b"named " + real.encode()
        assert _request(server, data, name=sent) == 200
        entry = _last(server)
        assert (entry["field"], entry["filename"], entry["sha256"]) == (
            "file", real, hashlib.sha256(data).hexdigest())
