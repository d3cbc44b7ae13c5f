"""HTTPS API of the development server: the paths under "/ws/" that the agent
and its updater use, plus plain file downloads and uploads.

Every request is recorded before it is answered; a scripted answer for its
path, when the control API queued one, is used instead of the normal one.
"""

import asyncio
import email.parser
import email.policy
import hashlib
import json
import logging
import os
import re
import secrets
import time
from email.utils import formatdate, parsedate_to_datetime

from aiohttp import web

from .formdata import disposition_names
from .relay import RELAY_PREFIX, serve_relay
from .state import body_view

log = logging.getLogger("devserver.http")

NOT_APPROVED = "Node is not approved."
SESSION_COOKIE = "sessionKey"
_SAFE_NAME = re.compile(r"^[A-Za-z0-9._-]+$")
_MASKED_KEYS = ("password",)


JOBS_PATH = "/ws/agent/job/actionset"
ANTIVIRUS_JOBS_PATH = "/ws/agent/job/antivirus"
CONDITION_JOBS_PATH = "/ws/agent/job/condition"
SCHEDULE_PATHS = ("/ws/agent/config/actionsetschedules", "/ws/agent/config/scheduledTask")


def _under(path, base):
    return path == base or path.startswith(base + "/")


UNCLASSIFIED = "Unclassified"
PATCH_JOBS_PATH = "/ws/agent/job/patch_management"


def _without_finished_jobs(body, finished):
    """A job document without the jobs the node has reported finished."""
    try:
        doc = json.loads(body)
    except (ValueError, UnicodeDecodeError, RecursionError):
        # RecursionError: a test's document nested deeper than Python reads.
        return body
    if not isinstance(doc, dict) or not isinstance(doc.get("jobs"), list):
        return body
    kept = [j for j in doc["jobs"] if not (isinstance(j, dict) and str(j.get("jobUid")) in finished)]
    if len(kept) == len(doc["jobs"]):
        return body
    doc["jobs"] = kept
    return json.dumps(doc).encode("utf-8")


def json_response(payload, status=200):
    return web.Response(status=status, body=json.dumps(payload).encode("utf-8"),
                        content_type="application/json")


def error_response(status, message, **extra):
    payload = {"resultCode": "ERROR", "errorMessage": message}
    payload.update(extra)
    return json_response(payload, status)


def success(**extra):
    payload = {"resultCode": "SUCCESS"}
    payload.update(extra)
    return json_response(payload)


def _iso_ms(ms):
    seconds, millis = divmod(int(ms), 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % millis


def _masked(body):
    if isinstance(body, dict):
        return {k: ("******" if k in _MASKED_KEYS else v) for k, v in body.items()}
    return body


def _script_is_current(request, doc):
    """A library script the agent already holds: its request names the
    stored document's "contentId" in the query "ccid"."""
    if not request.path.startswith("/ws/agent/scripting/scripts/") or doc.status != 200:
        return False
    ccid = request.query.get("ccid")
    if ccid is None:
        return False
    try:
        content = json.loads(doc.body)
    except (TypeError, ValueError, RecursionError):
        return False
    if not isinstance(content, dict) or "contentId" not in content:
        return False
    return ccid == str(content["contentId"])


def _json_body(raw):
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    return value


def file_path(files_dir, name):
    """The path of a stored file below the files folder; None for a name that
    could leave it (every "/"-separated part a plain name, none hidden)."""
    parts = name.split("/")
    if any(not _SAFE_NAME.match(p) or p.startswith(".") for p in parts):
        return None
    return os.path.join(files_dir, *parts)


class StoredFile:
    """A file held in memory (published with POST /control/file)."""

    def __init__(self, data, content_type="application/octet-stream", last_modified=None,
                 etag=None):
        self.data = data
        self.size = len(data)
        self.content_type = content_type
        self.last_modified = int(last_modified if last_modified is not None else time.time())
        self.etag = etag or '"%s"' % hashlib.sha256(data).hexdigest()[:32]


class DiskFile:
    """A file in the files folder (published with PUT /control/file/<name> or
    put there by hand), sent in pieces and never read whole."""

    CHUNK = 256 * 1024

    def __init__(self, path):
        st = os.stat(path)
        self.path = path
        self.size = st.st_size
        self.content_type = "application/octet-stream"
        self.last_modified = int(st.st_mtime)
        self.etag = '"%x-%x-%x"' % (st.st_ino, st.st_mtime_ns, st.st_size)


class Api:
    def __init__(self, state, state_dir):
        self.state = state
        self.state_dir = state_dir
        self.uploads_dir = os.path.join(state_dir, "uploads")
        self.files_dir = os.path.join(state_dir, "files")
        self._upload_seq = 0
        self.exact = {
            ("POST", "/ws/agent/login"): self.login,
            ("POST", "/ws/agent/register"): self.register,
            ("POST", "/ws/agent/signal"): self.signal,
            ("POST", "/ws/global-token-lookup"): self.token_lookup,
            ("GET", "/ws/agent/server-info"): self.server_info,
            ("GET", "/ws/clock"): self.clock,
            ("GET", "/ws/agent/clock"): self.clock,
            ("POST", "/ws/agent/access/authorize"): self.authorize,
            ("POST", "/ws/agent/credential"): self.credential,
            ("POST", "/ws/agent/submit/activity"): self.submit_activity,
            ("POST", "/ws/agent/submit/job"): self.submit_job,
            ("POST", "/ws/agent/submit/data"): self.submit_data,
            ("GET", "/ws/agent/bootdata"): self.bootdata,
        }

    def app(self):
        app = web.Application(middlewares=[self._middleware], client_max_size=1024 ** 3)
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        return app

    # ---- recording and scripted answers ----------------------------------
    @web.middleware
    async def _middleware(self, request, handler):
        raw = await request.read()
        node = self.state.node_by_session(request.cookies.get(SESSION_COOKIE))
        entry = {"method": request.method, "path": request.path, "query": request.query_string,
                 "headers": dict(request.headers), "cookies": dict(request.cookies),
                 "nodeId": node.node_id if node else None}
        entry.update(body_view(raw))
        self.state.record(entry)
        script = self.state.take_script(request.method, request.path, request.headers)
        if script is not None:
            entry["scripted"] = True
            if script.delay > 0:
                await asyncio.sleep(script.delay)
            if script.hold is not None:
                entry["held"] = script.hold
                entry["released"] = await self.state.wait_gate(script.hold)
            if script.drop:
                entry["status"] = None
                entry["dropped"] = True
                request.transport.abort()
                raise asyncio.CancelledError()
            if script.status is not None:
                own_type = any(k.lower() == "content-type" for k in script.headers)
                response = web.Response(status=int(script.status), body=script.body or b"",
                                        headers=script.headers,
                                        content_type=None if own_type else script.content_type)
                self._record_answer(entry, response)
                if script.cut is not None:
                    await self._send_cut(request, response, script.cut, entry)
                if script.flood is not None:
                    return await self._send_flood(request, response, script, entry)
                return response
        if script is not None and script.cut is not None:
            # A streamed file answer cuts itself off.
            request["devserver.cut"] = (script.cut, entry)
        if script is not None and script.chunked and script.status is None:
            # A streamed file answer goes in chunks, without its length.
            request["devserver.chunked"] = True
        response = await handler(request)
        self._record_answer(entry, response)
        if script is not None and script.cut is not None and not response.prepared:
            await self._send_cut(request, response, script.cut, entry)
        return response

    @staticmethod
    async def _send_cut(request, response, cut, entry):
        """Sends the answer's status and headers with the full Content-Length
        but only the first `cut` bytes of the body, then closes the
        connection: a transfer that breaks off mid-body."""
        body = bytes(getattr(response, "body", None) or b"")
        headers = {k: v for k, v in response.headers.items()
                   if k.lower() not in ("content-length", "transfer-encoding")}
        stream = web.StreamResponse(status=response.status, headers=headers)
        stream.content_length = len(body)
        await stream.prepare(request)
        await stream.write(body[:cut])
        await asyncio.sleep(0.05)  # let the bytes leave before the close
        entry["cut"] = cut
        request.transport.close()
        raise asyncio.CancelledError()

    @staticmethod
    async def _send_flood(request, response, script, entry):
        """Sends the answer's body followed by `script.flood` blanks, with
        the whole length announced or, chunked, without one; stops when the
        client goes away. entry["flooded"]: the bytes sent."""
        body = bytes(getattr(response, "body", None) or b"")
        headers = {k: v for k, v in response.headers.items()
                   if k.lower() not in ("content-length", "transfer-encoding")}
        stream = web.StreamResponse(status=response.status, headers=headers)
        if script.chunked:
            stream.enable_chunked_encoding()
        else:
            stream.content_length = len(body) + script.flood
        sent = 0
        entry["flooded"] = 0
        try:
            await stream.prepare(request)
            await stream.write(body)
            sent = len(body)
            piece = b" " * (256 * 1024)
            left = script.flood
            while left > 0:
                # Writes to a connection the client closed are dropped
                # silently by the transport: stop at once.
                if request.transport is None or request.transport.is_closing():
                    raise ConnectionResetError("the client went away")
                chunk = piece[:min(left, len(piece))]
                await stream.write(chunk)
                # Sent as fast as the client reads, not queued in the
                # server's memory (the transport takes any amount unpaused).
                while (request.transport is not None and not request.transport.is_closing()
                       and request.transport.get_write_buffer_size() > 1024 * 1024):
                    await asyncio.sleep(0.002)
                # A write may never wait: let the loop see a lost connection.
                await asyncio.sleep(0)
                sent += len(chunk)
                left -= len(chunk)
                entry["flooded"] = sent
            await stream.write_eof()
        except (ConnectionError, asyncio.CancelledError, RuntimeError):
            entry["flooded"] = sent
            raise asyncio.CancelledError()
        return stream

    @staticmethod
    def _record_answer(entry, response):
        entry["status"] = response.status
        body = getattr(response, "body", None)
        if isinstance(body, (bytes, bytearray)):
            entry["answer"] = body_view(bytes(body))

    async def _dispatch(self, request):
        raw = await request.read()
        path = request.path
        handler = self.exact.get((request.method, path))
        if handler is not None:
            return await handler(request, raw)
        if path.startswith("/ws/agent/version/") and request.method in ("GET", "HEAD"):
            return self.version_manifest(request)
        if path.startswith("/files/") and request.method in ("GET", "HEAD"):
            return await self.download(request, path[len("/files/"):])
        if path.startswith("/redirect/"):
            return self.redirect(request)
        if path.startswith(RELAY_PREFIX) and request.method == "GET":
            return await serve_relay(self.state, request)
        if path.startswith("/upload") and request.method in ("POST", "PUT"):
            return self.upload(request, raw)
        if request.method == "GET" and _under(path, JOBS_PATH):
            return self.pending_jobs(request, raw)
        if request.method == "GET" and _under(path, ANTIVIRUS_JOBS_PATH):
            return self.antivirus_jobs(request, raw)
        if request.method == "GET" and _under(path, CONDITION_JOBS_PATH):
            return self.condition_jobs(request, raw)
        if request.method == "GET" and any(_under(path, p) for p in SCHEDULE_PATHS):
            return self.schedule_config(request, raw)
        if path.startswith("/ws/"):
            return self.generic(request, raw)
        return error_response(404, "Not found")

    # ---- session checks --------------------------------------------------
    def _session(self, request, refuse_unapproved=False):
        """The node of the request's session cookie, or the answer that
        refuses the request."""
        node = self.state.node_by_session(request.cookies.get(SESSION_COOKIE))
        if node is None:
            return None, error_response(401, "SESSION_KEY_EXPIRED")
        vrid = request.headers.get("X-VR-ID")
        if vrid is None:
            return None, error_response(400, "X-VR-ID header missing")
        if vrid != "%s:%s" % (node.division_uid, node.node_id):
            return None, error_response(403, "X-VR-ID does not match the session")
        action = self._take_global_action(node, "api")
        if action is not None:
            return None, action
        if refuse_unapproved and node.enforce_approval and node.approval_status != "APPROVED":
            return None, error_response(403, NOT_APPROVED)
        return node, None

    @staticmethod
    def _take_global_action(node, where):
        action = node.global_action
        if not action or where not in action.get("on", ["login"]):
            return None
        times = action.get("times", 1)
        if times > 0:
            action["times"] = times - 1
            if action["times"] == 0:
                node.global_action = None
        payload = {"resultCode": "ERROR", "errorMessage": action["word"]}
        payload.update(action.get("extra", {}))
        return json_response(payload, int(action.get("status", 403)))

    # ---- login and registration --------------------------------------------
    def _grant(self, node, with_password):
        state = self.state
        answer = {
            "resultCode": "SUCCESS",
            "sessionKey": state.new_session(node),
            "nodeId": node.node_id,
            "nodeUid": node.node_uid,
            "divisionUid": node.division_uid,
            "clientUid": node.client_uid,
            "connect": {"url": state.wamp_url, "realm": state.realm},
            "featureFlags": list(node.feature_flags),
            "bootflags": list(node.bootflags),
            "organization": dict(node.organization),
            "managedBy": dict(node.managed_by),
            "responsibilities": list(node.responsibilities),
            "approvalStatus": node.approval_status,
            "serverUtcNow": int(state.server_time()),
            "created": node.created,
            "server": {"ips": ["127.0.0.1"]},
        }
        if node.version:
            answer["version"] = node.version
        if node.agent:
            answer["agent"] = dict(node.agent)
        if node.submit_time is not None:
            answer["submitTime"] = _iso_ms(node.submit_time)
        if with_password:
            answer["password"] = node.password
        answer.update(node.login_extra)
        return json_response(answer)

    async def login(self, request, raw):
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "login body must be a JSON object")
        node = self.state.node_by_id(body.get("nodeId"))
        password = body.get("password")
        if (node is None or body.get("divisionUid") != node.division_uid
                or not isinstance(password, str)
                or not secrets.compare_digest(password.encode("utf-8"),
                                              node.password.encode("utf-8"))):
            return error_response(401, "INVALID_PASSWORD")
        action = self._take_global_action(node, "login")
        if action is not None:
            return action
        node.version = body.get("version") or node.version
        node.last_login = _masked(body)
        return self._grant(node, with_password=False)

    async def register(self, request, raw):
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "registration body must be a JSON object")
        client_uid, machine_id = body.get("clientUid"), body.get("machineId")
        if not client_uid or not machine_id:
            return error_response(400, "Error registering: clientUid and machineId are required")
        node = None
        if body.get("reregister") is True:
            node = self.state.node_by_machine(client_uid, machine_id)
        if node is None:
            node = self.state.create_node(client_uid, machine_id)
        else:
            node.password = secrets.token_urlsafe(24)
        node.version = body.get("version") or node.version
        node.register_request = body
        log.info("registered node %s for machine %s", node.node_id, machine_id)
        return self._grant(node, with_password=True)

    # ---- server facts --------------------------------------------------------
    async def server_info(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        return json_response({"connect": {"url": self.state.wamp_url,
                                          "realm": self.state.realm}})

    async def clock(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        utc = int(self.state.server_time() * 1000)
        if self.state.clock_plain:
            return web.Response(text=str(utc), content_type="text/plain")
        return json_response({"utc": utc})

    async def token_lookup(self, request, raw):
        body = _json_body(raw)
        if not isinstance(body, dict) or not body.get("tokenUuid"):
            return error_response(400, "tokenUuid missing")
        return json_response({"agentServerPublicHostname": self.state.public_hostname})

    def version_manifest(self, request):
        # "/ws/agent/version/LINUX/<clientUid>/<nodeId>"; the updater asks
        # without a session, so the node comes from the path.
        node = self.state.node_by_id(request.path.rstrip("/").rpartition("/")[2])
        doc = (self.state.find_document(node, request.path)
               or self.state.find_document(node, "/ws/agent/version"))
        if doc is None:
            return error_response(404, "No version manifest published")
        return web.Response(status=doc.status, body=doc.body, content_type=doc.content_type)

    # ---- authorization and credentials -------------------------------------
    async def authorize(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "authorization request must be a JSON object")
        return json_response({"allow": self.state.authorize(body)})

    async def credential(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "credential request must be a JSON object")
        cred = self.state.credentials.get(body.get("credentialId"))
        if cred is None:
            return json_response({"access": "DENIED"})
        return json_response({"access": cred.get("access", "GRANTED"), "content": {
            "username": cred.get("username", ""), "password": cred.get("password", ""),
            "domain": cred.get("domain", "")}})

    # ---- submissions --------------------------------------------------------
    async def signal(self, request, raw):
        node = self.state.node_by_session(request.cookies.get(SESSION_COOKIE))
        body = _json_body(raw)
        if node is None and isinstance(body, dict):
            node = self.state.node_by_id(body.get("nodeId"))
        entry = {"nodeId": node.node_id if node else None, "time": time.time()}
        entry.update(body_view(raw))
        self.state.signals.append(entry)
        return success()

    async def submit_activity(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "activity document must be a JSON object")
        node.activities.append(body)
        return success()

    async def submit_job(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        body = _json_body(raw)
        if not isinstance(body, dict) or not isinstance(body.get("nodes"), list):
            return error_response(400, "job document must hold \"nodes\"")
        for entry in body["nodes"]:
            for job in (entry.get("jobs") or []) if isinstance(entry, dict) else []:
                if isinstance(job, dict):
                    node.record_job_report(job)
        return success()

    async def submit_data(self, request, raw):
        node, refusal = self._session(request)
        if refusal is not None:
            return refusal
        data_class = request.headers.get("X-VR-DATA-CLASS")
        if data_class is None:
            # The patch worker sends its data sets without a class: each is
            # kept as sent, the last one per name.
            data_class = UNCLASSIFIED
        elif data_class not in ("Static", "Transient"):
            return error_response(400, "X-VR-DATA-CLASS must be Static or Transient")
        body = _json_body(raw)
        if not isinstance(body, dict):
            return error_response(400, "monitoring document must be a JSON object")
        node.merge_data(data_class, body)
        return success()

    async def bootdata(self, request, raw):
        node, refusal = self._session(request, refuse_unapproved=True)
        if refusal is not None:
            return refusal
        return json_response(node.bootdata())

    # ---- configuration and job documents ---------------------------------
    def _document_or(self, request, raw, answer):
        """A document placed at the path wins; otherwise answer(node)."""
        node, refusal = self._session(request, refuse_unapproved=True)
        if refusal is not None:
            return refusal
        if self.state.find_document(node, request.path) is not None:
            return self.generic(request, raw)
        return json_response(answer(node))

    def pending_jobs(self, request, raw):
        return self._document_or(request, raw, lambda node: {
            "resultCode": "SUCCESS", "updateTime": str(int(time.time() * 1000)),
            "jobs": node.pending_action_jobs()})

    def antivirus_jobs(self, request, raw):
        return self._document_or(request, raw, lambda node: {
            "resultCode": "SUCCESS", "updateTime": str(int(time.time() * 1000)),
            "jobs": node.pending_antivirus_jobs()})

    def condition_jobs(self, request, raw):
        return self._document_or(request, raw, lambda node: {
            "resultCode": "SUCCESS", "updateTime": str(int(time.time())),
            "jobs": node.open_condition_jobs()})

    def schedule_config(self, request, raw):
        return self._document_or(request, raw, lambda node: {"config": {}, "updateTime": "0"})

    def generic(self, request, raw):
        node, refusal = self._session(request, refuse_unapproved=True)
        if refusal is not None:
            return refusal
        doc = self.state.find_document(node, request.path)
        if doc is not None:
            if _script_is_current(request, doc):
                return web.Response(status=304)
            body = doc.body
            if _under(request.path, PATCH_JOBS_PATH) and node is not None:
                body = _without_finished_jobs(body, node.finished_jobs)
            return web.Response(status=doc.status, body=body, content_type=doc.content_type)
        if request.method in ("GET", "HEAD"):
            return error_response(404, "Not found")
        return success()

    # ---- files ---------------------------------------------------------------
    def find_file(self, name):
        if name in self.state.files:
            return self.state.files[name]
        path = file_path(self.files_dir, name)
        if path is None or not os.path.isfile(path):
            return None
        return DiskFile(path)

    async def download(self, request, name):
        stored = self.find_file(name)
        if stored is None:
            return error_response(404, "No such file")
        headers = {"ETag": stored.etag, "Last-Modified": formatdate(stored.last_modified,
                                                                    usegmt=True),
                   "Accept-Ranges": "bytes"}
        if self._not_modified(request, stored):
            return web.Response(status=304, headers=headers)
        size = stored.size
        start, end, status = 0, size - 1, 200
        byte_range = request.headers.get("Range")
        if_range = request.headers.get("If-Range")
        if byte_range and (if_range is None or if_range == stored.etag):
            parsed = _parse_range(byte_range, size)
            if parsed == "unsatisfiable":
                headers["Content-Range"] = "bytes */%d" % size
                return web.Response(status=416, headers=headers)
            if parsed is not None:
                start, end = parsed
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
        if isinstance(stored, StoredFile):
            return web.Response(status=status, body=stored.data[start:end + 1], headers=headers,
                                content_type=stored.content_type)
        return await self._stream_file(request, stored, start, end, status, headers)

    @staticmethod
    async def _stream_file(request, stored, start, end, status, headers):
        response = web.StreamResponse(status=status, headers=headers)
        response.content_type = stored.content_type
        chunked = request.get("devserver.chunked", False)
        if chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = end - start + 1
        await response.prepare(request)
        cut, entry = request.get("devserver.cut", (None, None))
        if entry is not None:
            entry["status"] = status
        if request.method == "HEAD":
            return response
        remaining = end - start + 1 if cut is None else min(cut, end - start + 1)
        with open(stored.path, "rb") as f:
            f.seek(start)
            while remaining > 0:
                chunk = f.read(min(DiskFile.CHUNK, remaining))
                if not chunk:
                    break
                await response.write(chunk)
                remaining -= len(chunk)
        if cut is not None:
            await asyncio.sleep(0.05)  # let the bytes leave before the close
            entry["cut"] = cut
            request.transport.close()
            raise asyncio.CancelledError()
        await response.write_eof()
        return response

    @staticmethod
    def _not_modified(request, stored):
        if_none_match = request.headers.get("If-None-Match")
        if if_none_match is not None:
            tags = [t.strip() for t in if_none_match.split(",")]
            return "*" in tags or stored.etag in tags
        since = request.headers.get("If-Modified-Since")
        if since:
            try:
                return parsedate_to_datetime(since).timestamp() >= stored.last_modified
            except (TypeError, ValueError):
                return False
        return False

    def redirect(self, request):
        # "/redirect/<n>/<rest>" answers 302 n times before reaching "/<rest>".
        parts = request.path.split("/", 3)
        if len(parts) < 4 or not parts[2].isdigit() or int(parts[2]) < 1:
            return error_response(400, "use /redirect/<count>/<path>")
        count, rest = int(parts[2]), parts[3]
        target = "/redirect/%d/%s" % (count - 1, rest) if count > 1 else "/" + rest
        if request.query_string:
            target += "?" + request.query_string
        return web.Response(status=302, headers={"Location": target})

    def upload(self, request, raw):
        node = self.state.node_by_session(request.cookies.get(SESSION_COOKIE))
        parts = _multipart_files(request.headers.get("Content-Type", ""), raw)
        if parts is None:
            parts = [("", os.path.basename(request.path) or "upload", raw)]
        os.makedirs(self.uploads_dir, mode=0o700, exist_ok=True)
        stored = []
        for field, filename, data in parts:
            self._upload_seq += 1
            # The stored file's own name: a part of the sent one, within what a
            # name may be (the record keeps the whole name).
            safe = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(filename or "upload"))[-100:]
            target = os.path.join(self.uploads_dir, "%d-%s" % (self._upload_seq, safe))
            with open(target, "wb") as f:
                f.write(data)
            entry = {"id": self._upload_seq, "path": request.path,
                     "query": dict(request.query), "field": field, "filename": filename,
                     "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                     "storedAt": target, "nodeId": node.node_id if node else None}
            self.state.uploads.append(entry)
            stored.append(entry)
        declared = request.query.get("filesize")
        if declared is not None and stored and declared != str(stored[0]["size"]):
            return error_response(400, "filesize does not match the uploaded data")
        return success(uploads=[{"id": e["id"], "size": e["size"]} for e in stored])


def _parse_range(header, size):
    """(start, end) of a single "bytes=" range, "unsatisfiable", or None when
    the header is not a single byte range (the whole body is sent then)."""
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return None
    first, last = match.group(1), match.group(2)
    if first == "":
        length = int(last)
        if length == 0:
            return "unsatisfiable"
        return max(0, size - length), size - 1
    start = int(first)
    end = int(last) if last != "" else size - 1
    if start >= size or end < start:
        return "unsatisfiable"
    return start, min(end, size - 1)


def _multipart_files(content_type, raw):
    """[(field, filename, data)] of a multipart/form-data body, None when the
    body is not multipart."""
    if not content_type.lower().startswith("multipart/"):
        return None
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + raw)
    if not message.is_multipart():
        return None
    out = []
    for part in message.iter_parts():
        # The header as sent (the parser keeps bytes beyond ASCII escaped).
        raw = b""
        for key, value in part.raw_items():
            if key.lower() == "content-disposition":
                raw = str(value).encode("ascii", "surrogateescape")
                break
        field, filename = disposition_names(raw)
        filename = filename or field
        out.append((field, filename, part.get_payload(decode=True) or b""))
    return out
