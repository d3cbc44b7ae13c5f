"""The HTTPS API: what the agent sends and what it must be able to parse."""

import base64
import hashlib
import http.client
import json
import os
import ssl
import time

import pytest

CLIENT = "4b0d7a52-6a53-4e0c-9a64-0d4b1c4a2f10"


@pytest.fixture
def node(server):
    return server.register()


def test_registration_and_login_answers(server):
    machine = "V5;4c4c4544-0042;00:11:22:33:44:55"
    reg = server.register(CLIENT, machine)
    assert reg["resultCode"] == "SUCCESS"
    assert isinstance(reg["nodeId"], int)
    for key in ("nodeUid", "divisionUid", "password", "sessionKey"):
        assert isinstance(reg[key], str) and reg[key], key
    assert reg["clientUid"] == CLIENT
    assert reg["connect"] == {"url": server.info["wamp_url"], "realm": server.info["realm"]}
    assert abs(reg["serverUtcNow"] - time.time()) < 5
    assert reg["approvalStatus"] == "APPROVED"
    assert isinstance(reg["featureFlags"], list) and isinstance(reg["bootflags"], list)
    assert set(reg["organization"]) == {"id", "name", "location_id", "location_name"}

    login = {"version": "1.0.0", "nodeId": str(reg["nodeId"]),
             "divisionUid": reg["divisionUid"], "password": reg["password"],
             "versionSource": "resource", "cmid": machine, "nodeRole": "LINUX_SERVER",
             "chassisType": "Desktop"}
    status, answer = server.api_json("POST", "/ws/agent/login", login)
    assert status == 200 and answer["resultCode"] == "SUCCESS"
    assert answer["nodeId"] == reg["nodeId"] and answer["nodeUid"] == reg["nodeUid"]
    assert answer["sessionKey"] not in ("", reg["sessionKey"])
    assert "password" not in answer
    # The registration's session key is no longer valid.
    status, _ = server.api_json("GET", "/ws/agent/server-info",
                                headers=server.session_headers(reg))
    assert status == 401

    status, answer = server.api_json("POST", "/ws/agent/login",
                                     dict(login, password="wrong"))
    assert (status, answer["errorMessage"]) == (401, "INVALID_PASSWORD")

    again = server.register(CLIENT, machine, reregister=True)
    assert (again["nodeId"], again["nodeUid"]) == (reg["nodeId"], reg["nodeUid"])
    assert again["password"] != reg["password"]
    fresh = server.register(CLIENT, machine, reregister=False)
    assert fresh["nodeId"] != reg["nodeId"]


def test_login_answer_follows_the_node_settings(server, node):
    server.ctl("POST", "/control/node", {
        "nodeId": node["nodeId"], "approvalStatus": "PENDING", "featureFlags": ["SYSTEMD_TIMERS"],
        "bootflags": ["enable_debug"], "agent": {"mode": "remote_support"}})
    login = {"nodeId": str(node["nodeId"]), "divisionUid": node["divisionUid"],
             "password": node["password"]}
    status, answer = server.api_json("POST", "/ws/agent/login", login)
    assert status == 200
    assert (answer["approvalStatus"], answer["featureFlags"], answer["bootflags"],
            answer["agent"]) == ("PENDING", ["SYSTEMD_TIMERS"], ["enable_debug"],
                                 {"mode": "remote_support"})

    server.ctl("POST", "/control/node", {"nodeId": node["nodeId"], "globalAction": {
        "word": "VERSION_UPGRADE_REQUIRED", "status": 403, "extra": {"version": "2.0.0"}}})
    status, answer = server.api_json("POST", "/ws/agent/login", login)
    assert (status, answer["errorMessage"], answer["version"]) == (
        403, "VERSION_UPGRADE_REQUIRED", "2.0.0")
    status, answer = server.api_json("POST", "/ws/agent/login", login)
    assert (status, answer["resultCode"]) == (200, "SUCCESS")

    # Defaults reach nodes registered afterwards, before any test can name them.
    server.ctl("POST", "/control/server", {"node_defaults": {"featureFlags": ["SYSTEMD_TIMERS"],
                                                             "approvalStatus": "UNKNOWN"}})
    try:
        later = server.register()
    finally:
        server.ctl("POST", "/control/server", {"node_defaults": {}})
    assert (later["featureFlags"], later["approvalStatus"]) == (["SYSTEMD_TIMERS"], "UNKNOWN")
    assert server.register()["featureFlags"] == []


@pytest.mark.parametrize("case, expected", [
    ("valid", 200),
    ("no cookie", 401),
    ("unknown cookie", 401),
    ("no X-VR-ID", 400),
    ("X-VR-ID of another node", 403),
])
def test_session_cookie_and_identity_header_are_checked(server, node, case, expected):
    headers = server.session_headers(node)
    if case == "no cookie":
        del headers["Cookie"]
    elif case == "unknown cookie":
        headers["Cookie"] = "sessionKey=0123"
    elif case == "no X-VR-ID":
        del headers["X-VR-ID"]
    elif case == "X-VR-ID of another node":
        headers["X-VR-ID"] = "%s:%s" % (node["divisionUid"], node["nodeId"] + 1)
    status, answer = server.api_json("GET", "/ws/agent/server-info", headers=headers)
    assert status == expected
    if expected == 200:
        assert answer == {"connect": {"url": server.info["wamp_url"],
                                      "realm": server.info["realm"]}}
    if case == "unknown cookie":
        assert answer["errorMessage"] == "SESSION_KEY_EXPIRED"
    recorded = server.requests(path="/ws/agent/server-info")[-1]
    assert recorded["status"] == expected
    assert recorded["headers"]["User-Agent"] == "Vemra-Networker 0.1"
    assert recorded["headers"].get("X-VR-ID") == headers.get("X-VR-ID")


def test_documents_are_served_per_node_with_the_update_time_suffix(server):
    first, second = server.register(), server.register()
    path = "/ws/agent/config/conditions"
    server.ctl("POST", "/control/document", {"path": path, "body": {"conditions": "all"}})
    server.ctl("POST", "/control/document", {"path": path, "node": first["nodeId"],
                                             "body": {"conditions": "mine"}})
    cases = [(first, path + "/1700000000", 200, {"conditions": "mine"}),
             (second, path + "/0", 200, {"conditions": "all"}),
             (second, path, 200, {"conditions": "all"}),
             (second, "/ws/agent/config/trayIcon", 404, None)]
    for node, get, status, body in cases:
        got_status, got = server.api_json("GET", get, headers=server.session_headers(node))
        assert got_status == status, get
        if body is not None:
            assert got == body

    server.ctl("POST", "/control/node", {"nodeId": second["nodeId"],
                                         "approvalStatus": "PENDING", "enforceApproval": True})
    for get in (path, "/ws/agent/bootdata"):
        status, raw_headers, raw = server.api("GET", get, headers=server.session_headers(second))
        assert status == 403
        assert json.loads(raw)["errorMessage"] == "Node is not approved."


def test_library_scripts_answer_not_modified_for_the_current_content(server, node):
    path = "/ws/agent/scripting/scripts/42"
    server.ctl("POST", "/control/document", {"path": path, "body": {"name": "s", "contentId": 3}})
    server.ctl("POST", "/control/document", {"path": "/ws/agent/scripting/scripts/43",
                                             "body": {"name": "no content id"}})
    headers = server.session_headers(node)
    cases = [(path, 200), (path + "?ccid=2", 200), (path + "?ccid=3", 304), (path + "?ccid=03", 200),
             ("/ws/agent/scripting/scripts/43?ccid=0", 200)]
    for get, status in cases:
        got_status, _, raw = server.api("GET", get, headers=headers)
        assert got_status == status, get
        if status == 304:
            assert raw == b""
    server.ctl("POST", "/control/document", {"path": path, "body": {"name": "s", "contentId": 4}})
    assert server.api("GET", path + "?ccid=3", headers=headers)[0] == 200
    assert server.api("GET", path + "?ccid=4", headers=headers)[0] == 304


def test_submissions_are_kept_in_the_node_state(server, node):
    headers = server.session_headers(node)

    def data(data_class, rows, submit_time):
        doc = {"nodes": [{"nodeId": str(node["nodeId"]), "submitTime": submit_time,
                          "datasets": [{"dataspecName": "diskVolume", "datapoints": [
                              {"monTime": submit_time, "action": "update", "data": rows}]}]}]}
        status, _ = server.api_json("POST", "/ws/agent/submit/data", doc,
                                    dict(headers, **{"X-VR-DATA-CLASS": data_class}))
        return status

    assert data("Static", [{"name": "/", "freeSpace": 10, "_action_": "insert"},
                           {"name": "/boot", "freeSpace": 5, "_action_": "insert"}], 1001) == 200
    assert data("Static", [{"name": "/", "freeSpace": 7, "_action_": "update"},
                           {"name": "/boot", "freeSpace": 5, "_action_": "delete"},
                           {"name": "/srv", "freeSpace": 3, "_action_": "insert"}], 2001) == 200
    assert data("Transient", [{"name": "/", "volumeFullPercentage": 93}], 2002) == 200
    assert data("Sideways", [], 2003) == 400

    job = {"jobUid": "j-1", "jobStatus": "COMPLETED", "jobResult": "SUCCESS"}
    status, _ = server.api_json("POST", "/ws/agent/submit/job",
                                {"nodes": [{"nodeId": str(node["nodeId"]), "jobs": [job]}]},
                                headers)
    assert status == 200
    activity = {"nodes": [{"nodeId": str(node["nodeId"]), "activities": [{"type": "x"}]}]}
    assert server.api_json("POST", "/ws/agent/submit/activity", activity, headers)[0] == 200

    status, boot = server.api_json("GET", "/ws/agent/bootdata", headers=headers)
    assert status == 200 and boot["resultCode"] == "SUCCESS"
    assert boot["node"]["submitTime"] == 2001
    [dataset] = boot["node"]["datasets"]
    assert dataset["datapoints"][0]["data"] == [{"name": "/", "freeSpace": 7},
                                                {"name": "/srv", "freeSpace": 3}]
    state = server.ctl("GET", "/control/node?id=%d" % node["nodeId"])
    assert state["data"]["Transient"]["diskVolume"][0]["data"] == [
        {"name": "/", "volumeFullPercentage": 93}]
    assert state["jobs"] == [job]
    assert state["activities"] == [activity]

    # The next login tells the agent which static submission the server holds.
    login = {"nodeId": str(node["nodeId"]), "divisionUid": node["divisionUid"],
             "password": node["password"]}
    assert server.api_json("POST", "/ws/agent/login", login)[1]["submitTime"] == \
        "1970-01-01T00:00:02.001Z"


def test_server_services(server, node):
    headers = server.session_headers(node)
    status, clock = server.api_json("GET", "/ws/clock", headers=headers)
    assert status == 200 and abs(clock["utc"] / 1000 - time.time()) < 5
    server.ctl("POST", "/control/server", {"clock_offset": 3600, "clock_plain": True})
    try:
        status, _, raw = server.api("GET", "/ws/clock", headers=headers)
        assert abs(int(raw) / 1000 - time.time() - 3600) < 5
    finally:
        server.ctl("POST", "/control/server", {"clock_offset": 0, "clock_plain": False})

    server.ctl("POST", "/control/authorize", {"default": True, "rules": [
        {"match": {"action": "RENAME", "caller_authrole": "backend"}, "allow": False}]})
    try:
        for request, allow in [({"action": "RENAME", "caller_authrole": "backend"}, False),
                                ({"action": "RENAME", "caller_authrole": "msp_agent"}, True),
                                ({"action": "call", "uri": "x.status"}, True)]:
            assert server.api_json("POST", "/ws/agent/access/authorize", request,
                                   headers) == (200, {"allow": allow})
    finally:
        server.ctl("POST", "/control/authorize", {"default": True, "rules": []})

    server.ctl("POST", "/control/credential", {"credentialId": "c-1", "username": "svc",
                                               "password": "pw", "domain": "corp"})
    ask = {"authorization": "no authorization", "configRef": "r", "credentialId": "c-1",
           "purposeCode": "Run script", "store": "server"}
    assert server.api_json("POST", "/ws/agent/credential", ask, headers) == (200, {
        "access": "GRANTED", "content": {"username": "svc", "password": "pw",
                                         "domain": "corp"}})
    assert server.api_json("POST", "/ws/agent/credential", dict(ask, credentialId="c-2"),
                           headers) == (200, {"access": "DENIED"})

    # Signals and the token lookup come without a session.
    signal = {"nodeId": str(node["nodeId"]), "code": "TEST_DISTRESS_SIGNAL", "count": "1"}
    assert server.api_json("POST", "/ws/agent/signal", signal)[0] == 200
    assert server.ctl("GET", "/control/signals")["signals"][-1]["json"] == signal
    assert server.api_json("POST", "/ws/global-token-lookup", {"tokenUuid": CLIENT}) == (
        200, {"agentServerPublicHostname": "127.0.0.1"})


def test_version_manifest_needs_no_session(server, node):
    path = "/ws/agent/version/LINUX/%s/%s" % (node["clientUid"], node["nodeId"])
    assert server.api_json("GET", path)[0] == 404
    manifest = {"version": "2.0.0", "agent_url": server.info["base_url"] + "/files/agent.tgz",
                "agent_sha256": "00" * 32}
    server.ctl("POST", "/control/document", {"path": "/ws/agent/version", "body": manifest})
    try:
        assert server.api_json("GET", path) == (200, manifest)
    finally:
        server.ctl("POST", "/control/document", {"path": "/ws/agent/version", "delete": True})


def test_file_downloads(server):
    content = bytes(range(256)) * 4
    stored = server.ctl("POST", "/control/file", {"name": "pkg.tgz",
                                                  "body_b64": base64.b64encode(content).decode()})
    etag = stored["etag"]
    status, headers, body = server.api("GET", "/files/pkg.tgz")
    assert (status, body, headers["ETag"]) == (200, content, etag)
    last_modified = headers["Last-Modified"]

    cases = [
        ({"Range": "bytes=1000-"}, 206, content[1000:], "bytes 1000-1023/1024"),
        ({"Range": "bytes=10-19"}, 206, content[10:20], "bytes 10-19/1024"),
        ({"Range": "bytes=-4"}, 206, content[-4:], "bytes 1020-1023/1024"),
        ({"Range": "bytes=2000-"}, 416, b"", "bytes */1024"),
        ({"Range": "bytes=10-19", "If-Range": '"other"'}, 200, content, None),
        ({"If-None-Match": etag}, 304, b"", None),
        ({"If-Modified-Since": last_modified}, 304, b"", None),
        ({"If-None-Match": '"other"'}, 200, content, None),
    ]
    for request_headers, status, body, content_range in cases:
        got_status, got_headers, got = server.api("GET", "/files/pkg.tgz",
                                                  headers=request_headers)
        assert (got_status, got) == (status, body), request_headers
        assert got_headers.get("Content-Range") == content_range, request_headers

    hops = []
    path = "/redirect/2/files/pkg.tgz"
    for _ in range(3):
        status, headers, body = server.api("GET", path)
        hops.append(status)
        path = headers.get("Location")
    assert hops == [302, 302, 200] and body == content
    assert server.api("GET", "/files/missing")[0] == 404


def test_published_packages_of_any_size_are_streamed_to_the_files_folder(server):
    # Larger than any JSON body the control API takes (1 MiB).
    data = bytes(range(256)) * (12 * 1024) + b"tail"
    status, answer = server.put_file("agent-9.9.9.tar.gz", data)
    assert status == 200, answer
    assert answer["size"] == len(data)
    assert answer["sha256"] == hashlib.sha256(data).hexdigest()
    assert answer["url"].endswith("/files/agent-9.9.9.tar.gz")
    stored = os.path.join(server.info["state_dir"], "files", "agent-9.9.9.tar.gz")
    with open(stored, "rb") as f:
        assert f.read() == data
    assert [n for n in os.listdir(os.path.dirname(stored)) if n.startswith(".")] == []

    status, headers, body = server.api("GET", "/files/agent-9.9.9.tar.gz")
    assert (status, body) == (200, data)
    assert int(headers["Content-Length"]) == len(data)
    etag = headers["ETag"]
    cases = [
        ({"Range": "bytes=3000000-"}, 206, data[3000000:], "bytes 3000000-%d/%d" % (len(data) - 1, len(data))),
        ({"Range": "bytes=-4"}, 206, b"tail", "bytes %d-%d/%d" % (len(data) - 4, len(data) - 1, len(data))),
        ({"Range": "bytes=%d-" % (len(data) + 1)}, 416, b"", "bytes */%d" % len(data)),
        ({"If-None-Match": etag}, 304, b"", None),
    ]
    for request_headers, status, body, content_range in cases:
        got_status, got_headers, got = server.api("GET", "/files/agent-9.9.9.tar.gz",
                                                  headers=request_headers)
        assert (got_status, got) == (status, body), request_headers
        assert got_headers.get("Content-Range") == content_range, request_headers

    # Published again: the new content, under a new ETag; also over a file
    # that was published in memory under the same name.
    server.ctl("POST", "/control/file", {"name": "tray.tgz", "body_text": "small"})
    for name in ("agent-9.9.9.tar.gz", "tray.tgz"):
        assert server.put_file(name, b"second")[0] == 200
        status, headers, body = server.api("GET", "/files/" + name)
        assert (status, body) == (200, b"second"), name
        assert headers["ETag"] != etag

    # Product folders as for the in-memory files; nothing outside the folder.
    assert server.put_file("Tray/PROD/vrbar.tgz", b"tray")[0] == 200
    assert server.api("GET", "/files/Tray/PROD/vrbar.tgz")[2] == b"tray"
    for bad in ("..%2Fescape", ".hidden", "a/../b", "a//b"):
        status, answer = server.put_file(bad, b"x")
        assert status in (400, 404), (bad, status, answer)
    assert not os.path.exists(os.path.join(server.info["state_dir"], "escape"))


def test_cut_answers_break_off_streamed_files_too(server):
    data = bytes(range(256)) * 4096
    server.put_file("cut-streamed.bin", data)
    server.ctl("POST", "/control/script", {"path": "/files/cut-streamed.bin", "cut": 1000})
    conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"],
                                       context=server.tls, timeout=30)
    conn.request("GET", "/files/cut-streamed.bin")
    resp = conn.getresponse()
    assert resp.status == 200 and int(resp.getheader("Content-Length")) == len(data)
    with pytest.raises(http.client.IncompleteRead) as info:
        resp.read()
    assert info.value.partial == data[:1000]
    conn.close()
    assert server.api("GET", "/files/cut-streamed.bin")[2] == data
    recorded = server.requests(path="/files/cut-streamed.bin")
    assert [(r.get("cut"), r.get("status")) for r in recorded] == [(1000, 200), (None, 200)]


def test_chunked_scripts_send_streamed_files_without_their_length(server):
    data = bytes(range(256)) * 4096
    server.put_file("chunked-streamed.bin", data)
    path = "/files/chunked-streamed.bin"

    def get(headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"],
                                           context=server.tls, timeout=30)
        try:
            conn.request("GET", path, headers=headers or {})
            resp = conn.getresponse()
            try:
                body = resp.read()
            except http.client.IncompleteRead as cut:
                body = b"cut:" + cut.partial
            return (resp.status, resp.getheader("Content-Length"),
                    resp.getheader("Transfer-Encoding"), body)
        finally:
            conn.close()

    # The whole file, a range of it, and one cut off mid-body: each in chunks.
    server.ctl("POST", "/control/script", {"path": path, "chunked": True, "times": 2})
    assert get() == (200, None, "chunked", data)
    assert get({"Range": "bytes=1000-"}) == (206, None, "chunked", data[1000:])
    server.ctl("POST", "/control/script", {"path": path, "chunked": True, "cut": 5000})
    status, length, encoding, body = get()
    assert (status, length, encoding) == (200, None, "chunked")
    assert body.startswith(b"cut:") and data.startswith(body[4:]) and len(body) - 4 <= 5000
    # Without a script it is announced again.
    assert get() == (200, str(len(data)), None, data)


def test_uploads_are_stored(server):
    data = b"log line\n" * 100
    boundary = "----devserver-test"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ship.tgz\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data + \
        ("\r\n--%s--\r\n" % boundary).encode()
    content_type = {"Content-Type": "multipart/form-data; boundary=%s" % boundary}
    status, _, _ = server.api("POST", "/upload/t-1?filesize=%d" % len(data), raw=body,
                              headers=content_type)
    assert status == 200
    upload = server.ctl("GET", "/control/uploads")["uploads"][-1]
    assert (upload["field"], upload["filename"], upload["size"], upload["sha256"]) == (
        "file", "ship.tgz", len(data), hashlib.sha256(data).hexdigest())
    with open(upload["storedAt"], "rb") as f:
        assert f.read() == data
    status, _, _ = server.api("POST", "/upload/t-2?filesize=1", raw=body, headers=content_type)
    assert status == 400


def test_uploaded_names_are_form_decoded(server):
    boundary = "----devserver-test"
    for sent, real in (("a%22b%0D%0Ac.txt", 'a"b\r\nc.txt'),
                       ("100%25 \u00e9t\u00e9.txt", "100% \u00e9t\u00e9.txt")):
        data = real.encode() + b"\r\n--not-the-boundary\r\n"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: text/plain\r\n\r\n" % (boundary, sent)).encode() + data + \
            ("\r\n--%s--\r\n" % boundary).encode()
        status, _, _ = server.api("POST", "/upload/names?filesize=%d" % len(data), raw=body,
                                  headers={"Content-Type": "multipart/form-data; boundary=%s" % boundary})
        assert status == 200
        upload = server.ctl("GET", "/control/uploads")["uploads"][-1]
        assert (upload["field"], upload["filename"], upload["sha256"]) == (
            "file", real, hashlib.sha256(data).hexdigest())


def test_scripted_answers(server, node):
    headers = server.session_headers(node)
    path = "/ws/agent/config/trayIcon"
    server.ctl("POST", "/control/script", {"scripts": [
        {"path": path, "status": 503, "headers": {"Retry-After": "30"}, "times": 2},
        {"path": path, "body": {"jobs": []}}]})
    answers = [server.api("GET", path, headers=headers) for _ in range(4)]
    assert [a[0] for a in answers] == [503, 503, 200, 404]
    assert answers[0][1]["Retry-After"] == "30"
    assert json.loads(answers[2][2]) == {"jobs": []}
    recorded = server.requests(path=path)[-4:]
    assert [r.get("scripted", False) for r in recorded] == [True, True, True, False]

    # A delay without a status keeps the normal answer.
    server.ctl("POST", "/control/script", {"path": "/ws/agent/server-info", "delay": 0.3})
    started = time.monotonic()
    status, _ = server.api_json("GET", "/ws/agent/server-info", headers=headers)
    assert status == 200 and time.monotonic() - started >= 0.3

    # A script for one kind of request of a path: the others pass.
    server.ctl("POST", "/control/script", {"path": path, "status": 500, "times": 2,
                                           "match_headers": {"x-vr-data-class": "Static"}})
    assert server.api("GET", path, headers=headers)[0] == 404
    assert server.api("GET", path, headers=dict(headers, **{"X-VR-DATA-CLASS": "Transient"}))[0] == 404
    static = dict(headers, **{"X-VR-DATA-CLASS": "Static"})
    assert [server.api("GET", path, headers=static)[0] for _ in range(3)] == [500, 500, 404]

    server.ctl("POST", "/control/script", {"path": "/ws/agent/bootdata", "drop": True})
    with pytest.raises((ConnectionError, ssl.SSLError, http.client.RemoteDisconnected)):
        server.api("GET", "/ws/agent/bootdata", headers=headers)
    assert server.api("GET", "/ws/agent/bootdata", headers=headers)[0] == 200


def test_cut_answers_break_off_mid_body(server):
    data = bytes(range(256)) * 8
    server.ctl("POST", "/control/file", {"name": "cut.bin",
                                         "body_b64": base64.b64encode(data).decode()})
    server.ctl("POST", "/control/script", {"path": "/files/cut.bin", "cut": 100})
    conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"],
                                       context=server.tls, timeout=30)
    conn.request("GET", "/files/cut.bin")
    resp = conn.getresponse()
    assert resp.status == 200 and int(resp.getheader("Content-Length")) == len(data)
    with pytest.raises(http.client.IncompleteRead) as info:
        resp.read()
    assert info.value.partial == data[:100]
    conn.close()
    # Only once: the next request gets the whole file.
    assert server.api("GET", "/files/cut.bin")[2] == data
    recorded = server.requests(path="/files/cut.bin")
    assert [r.get("cut") for r in recorded] == [100, None]


@pytest.mark.parametrize("chunked", [False, True])
def test_flooded_answers_follow_the_body_with_blanks(server, chunked):
    body = b'{"a": 1}'
    path = "/ws/flood-chunked" if chunked else "/ws/flood"
    # Read whole: the body and every blank, with or without a length.
    server.ctl("POST", "/control/script", {"path": path, "status": 200, "body_text": body.decode(),
                                           "flood": 300000, "chunked": chunked})
    conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"], context=server.tls, timeout=30)
    conn.request("GET", path)
    resp = conn.getresponse()
    assert resp.status == 200
    if chunked:
        assert resp.getheader("Content-Length") is None
        assert resp.getheader("Transfer-Encoding") == "chunked"
    else:
        assert int(resp.getheader("Content-Length")) == len(body) + 300000
    assert resp.read() == body + b" " * 300000
    conn.close()
    # A client that goes away after the head: the server stops sending.
    server.ctl("POST", "/control/script", {"path": path, "status": 200, "body_text": body.decode(),
                                           "flood": 1 << 30, "chunked": chunked})
    conn = http.client.HTTPSConnection("127.0.0.1", server.info["https_port"], context=server.tls, timeout=30)
    conn.request("GET", path)
    resp = conn.getresponse()
    resp.read(1000)
    resp.close()
    conn.close()
    deadline = time.time() + 20
    while True:
        recorded = server.requests(path=path)
        if len(recorded) == 2 and recorded[1].get("flooded") is not None:
            first = recorded[1]["flooded"]
            time.sleep(0.2)
            if server.requests(path=path)[1]["flooded"] == first:
                break
        assert time.time() < deadline
        time.sleep(0.05)
    assert recorded[0]["flooded"] == len(body) + 300000
    assert server.requests(path=path)[1]["flooded"] < 64 * 1024 * 1024


def test_files_in_folders_for_product_manifests(server):
    # Security-product manifests and packages sit in product and
    # environment folders below /files.
    manifest = b'{"version": "23.4.1"}'
    stored = server.ctl("POST", "/control/file", {"name": "SentinelOne/PROD/sentinelone_manifest_127.json",
                                                  "body_b64": base64.b64encode(manifest).decode()})
    assert stored["url"].endswith("/files/SentinelOne/PROD/sentinelone_manifest_127.json")
    status, _, body = server.api("GET", "/files/SentinelOne/PROD/sentinelone_manifest_127.json")
    assert (status, body) == (200, manifest)
    assert server.api("GET", "/files/SentinelOne/DEV/sentinelone_manifest_127.json")[0] == 404


def test_tray_configuration_and_help_requests(server, node):
    headers = server.session_headers(node)
    config = {"resultCode": "SUCCESS", "general": {"enabled": True},
              "component": {"url": "", "downloadUrl": "https://127.0.0.1/files/vrbar.tgz",
                            "version": "2.1", "sha256": "ab" * 32},
              "menu": [{"type": "AUTOMATION", "caption": "Fix", "scripts": [{"scriptId": 1}]}]}
    server.ctl("POST", "/control/document", {"path": "/ws/agent/config/trayIcon", "node": node["nodeId"],
                                             "body": config})
    status, got = server.api_json("GET", "/ws/agent/config/trayIcon/0", headers=headers)
    assert (status, got) == (200, config)

    since = server.requests()[-1]["id"]
    request = {"form": {"firstName": "Ann", "lastName": None, "email": None, "phone": None,
                        "name": "ann", "subject": "Printer", "body": "It jams"},
               "environment": {"USERNAME": "ann"}, "attachments": []}
    status, got = server.api_json("POST", "/ws/agent/helprequest", request, headers=headers)
    assert (status, got) == (200, {"resultCode": "SUCCESS"})
    recorded = [r for r in server.requests(path="/ws/agent/helprequest") if r["id"] > since]
    assert len(recorded) == 1
    assert recorded[0]["json"] == request

    server.ctl("POST", "/control/script", {"path": "/ws/agent/helprequest", "status": 500,
                                           "body": {"resultCode": "ERROR"}})
    status, _ = server.api_json("POST", "/ws/agent/helprequest", request, headers=headers)
    assert status == 500


def test_held_answers_wait_for_their_gate(server):
    import threading
    content = b"held file\n"
    server.ctl("POST", "/control/file", {"name": "held.bin",
                                         "body_b64": base64.b64encode(content).decode()})
    server.ctl("POST", "/control/script", {"path": "/files/held.bin", "method": "GET", "hold": "swap"})
    # HEAD is not held by a GET script.
    assert server.api("HEAD", "/files/held.bin")[0] == 200
    got = {}
    fetch = threading.Thread(target=lambda: got.update(answer=server.api("GET", "/files/held.bin")))
    fetch.start()
    # The request is recorded while it waits, and no answer leaves.
    deadline = time.monotonic() + 10
    while not [r for r in server.requests(path="/files/held.bin") if r.get("held") == "swap"]:
        assert time.monotonic() < deadline, "the held request was not recorded"
        time.sleep(0.02)
    fetch.join(0.3)
    assert fetch.is_alive() and not got
    assert server.ctl("POST", "/control/gate", {"name": "swap"}) == {"name": "swap", "open": True}
    fetch.join(10)
    assert got["answer"][0] == 200 and got["answer"][2] == content
    held = [r for r in server.requests(path="/files/held.bin") if r.get("held") == "swap"]
    assert held[-1]["released"] is True
    # An open gate lets later held answers pass at once; closing re-arms it,
    # and clearing the scripts lets a waiting answer go.
    server.ctl("POST", "/control/script", {"path": "/files/held.bin", "method": "GET", "hold": "swap"})
    assert server.api("GET", "/files/held.bin")[0] == 200
    assert server.ctl("POST", "/control/gate", {"name": "swap", "open": False})["open"] is False
    server.ctl("POST", "/control/script", {"path": "/files/held.bin", "method": "GET", "hold": "swap"})
    again = {}
    second = threading.Thread(target=lambda: again.update(answer=server.api("GET", "/files/held.bin")))
    second.start()
    second.join(0.3)
    assert second.is_alive()
    server.ctl("DELETE", "/control/script")
    second.join(10)
    assert again["answer"][0] == 200
