"""Test helpers: a development server started as a child process, HTTPS and
control clients, and WAMP peers built on python3-autobahn."""

import asyncio
import http.client
import json
import os
import secrets
import ssl
import subprocess
import time
import urllib.request

import txaio

txaio.use_asyncio()

from autobahn.asyncio.wamp import ApplicationSession  # noqa: E402
from autobahn.asyncio.websocket import WampWebSocketClientFactory  # noqa: E402
from autobahn.wamp import auth  # noqa: E402
from autobahn.wamp.serializer import MsgPackSerializer  # noqa: E402
from autobahn.wamp.types import ComponentConfig  # noqa: E402

RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run")
PYTHON = "/usr/bin/python3"


def start_server(state_dir, extra=(), parent_pid=None):
    """Starts tools/devserver/run with free ports; returns (process, ready info)."""
    ready = os.path.join(state_dir, "ready.json")
    if os.path.exists(ready):
        os.unlink(ready)
    cmd = [PYTHON, RUN, "--state-dir", state_dir, "--https-port", "0", "--wamp-port", "0",
           "--control-port", "0", "--upload-port", "0", "--ready-file", ready] + list(extra)
    if parent_pid is not None:
        cmd += ["--parent-pid", str(parent_pid)]
    log_path = os.path.join(state_dir, "devserver.log")
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while not os.path.exists(ready):
        if proc.poll() is not None:
            with open(log_path, errors="replace") as log:
                raise RuntimeError("devserver ended early: %s" % log.read())
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("devserver did not become ready")
        time.sleep(0.02)
    with open(ready) as f:
        return proc, json.load(f)


class Server:
    def __init__(self, proc, info):
        self.proc = proc
        self.info = info
        self.tls = ssl.create_default_context(cafile=info["ca_file"])

    # ---- control API ---------------------------------------------------
    def ctl(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.info["control_url"] + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as exc:
            raise AssertionError("control %s %s: %s %s" % (method, path, exc.code,
                                                           exc.read().decode()))

    def put_file(self, name, data):
        """Publishes raw bytes under /files/<name> (PUT /control/file/<name>);
        (status, answer)."""
        req = urllib.request.Request(self.info["control_url"] + "/control/file/" + name, data=data,
                                     method="PUT",
                                     headers={"Content-Type": "application/octet-stream"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as exc:
            return exc.code, json.loads(exc.read() or b"null")

    def requests(self, **query):
        qs = "&".join("%s=%s" % kv for kv in query.items())
        return self.ctl("GET", "/control/requests?" + qs)["requests"]

    # ---- HTTPS API -----------------------------------------------------
    def api(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, body bytes) of one HTTPS request."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.info["https_port"],
                                           context=self.tls, timeout=30)
        hdrs = {"User-Agent": "Vemra-Networker 0.1"}
        if body is not None:
            raw = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        hdrs.update(headers or {})
        try:
            conn.request(method, path, body=raw, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def api_json(self, method, path, body=None, headers=None):
        status, _, data = self.api(method, path, body, headers)
        return status, json.loads(data) if data else None

    def register(self, client_uid=None, machine_id=None, reregister=False):
        body = {"version": "1.0.0", "clientUid": client_uid or "4b0d7a52-6a53-4e0c-9a64-"
                "0d4b1c4a2f10", "reregister": reregister,
                "machineId": machine_id or "V5;" + secrets.token_hex(8), "dnsName": "box",
                "systemName": "box", "nodeRole": "LINUX_WORKSTATION", "chassisType": "Desktop"}
        status, answer = self.api_json("POST", "/ws/agent/register", body)
        assert status == 200, answer
        return answer

    @staticmethod
    def session_headers(node):
        return {"Cookie": "sessionKey=%s" % node["sessionKey"],
                "X-VR-ID": "%s:%s" % (node["divisionUid"], node["nodeId"])}

    def agent_authid(self, node):
        """The authid an agent offers when it joins: its session key, "@agent." and the
        server's host name."""
        return "%s@agent.127.0.0.1" % node["sessionKey"]


class Peer(ApplicationSession):
    """A WAMP peer that joins with wampcra."""

    def __init__(self, config, authid, secret, joined, closed):
        super().__init__(config)
        self._authid = authid
        self._secret = secret
        self._joined = joined
        self.closed = closed
        self.welcome = None

    def onConnect(self):
        self.join(self.config.realm, ["wampcra"], self._authid)

    def onChallenge(self, challenge):
        self.challenge_extra = dict(challenge.extra)
        return auth.compute_wcs(self._secret, challenge.extra["challenge"]).decode()

    def onJoin(self, details):
        self.welcome = details
        if not self._joined.done():
            self._joined.set_result(self)

    def onLeave(self, details):
        if not self._joined.done():
            self._joined.set_exception(JoinRefused(details.reason))
        self.disconnect()

    def onDisconnect(self):
        if not self._joined.done():
            self._joined.set_exception(JoinRefused("disconnected"))
        if not self.closed.done():
            self.closed.set_result(True)


class JoinRefused(Exception):
    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


async def join(server, authid, secret):
    """Joins the router over wss with MessagePack; returns the joined Peer."""
    loop = asyncio.get_running_loop()
    joined, closed = loop.create_future(), loop.create_future()
    factory = WampWebSocketClientFactory(
        lambda: Peer(ComponentConfig(realm=server.info["realm"]), authid, secret, joined,
                     closed),
        url=server.info["wamp_url"], serializers=[MsgPackSerializer()])
    await loop.create_connection(factory, "127.0.0.1", server.info["wamp_port"],
                                 ssl=ssl.create_default_context(cafile=server.info["ca_file"]),
                                 server_hostname="127.0.0.1")
    return await asyncio.wait_for(joined, 10)


async def join_agent(server, node):
    return await join(server, server.agent_authid(node), node["nodeUid"])


async def join_role(server, role, authid=None):
    authid = authid or "%s-%s" % (role or "none", secrets.token_hex(4))
    secret = secrets.token_hex(16)
    server.ctl("POST", "/control/principal", {"authid": authid, "secret": secret, "role": role})
    return await join(server, authid, secret)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))
