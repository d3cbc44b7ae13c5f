"""Control API for tests: plain HTTP with JSON bodies, loopback only.

Every endpoint is listed in ENDPOINTS (printed by --help) and in README.md.
"""

import asyncio
import base64
import hashlib
import json
import logging
import os
import tempfile

from aiohttp import web

from . import products
from .http_api import StoredFile, file_path
from .relay import RelayControl
from .standins import custom_fields_document
from .state import NODE_FIELDS, Document, Script

log = logging.getLogger("devserver.control")

ENDPOINTS = """\
control API (plain HTTP on 127.0.0.1, JSON in and out):
  GET    /control/info            ports, URLs, CA file (the ready-file content)
  POST   /control/script          queue scripted answers: {"path", "method"?, "prefix"?,
                                  "status"?, "body"|"body_text"|"body_b64"?, "headers"?,
                                  "content_type"?, "delay"?, "hold"?, "drop"?, "cut"?, "times"?
                                  (-1: forever), "match_headers"?} or {"scripts": [...]}; cut: N
                                  sends the headers and N body bytes, then closes the connection;
                                  hold: a gate name, the answer waits until that gate is open (at
                                  most 60 s; the request is recorded before the wait);
                                  match_headers: {name: value} the request must carry (e.g.
                                  {"X-VR-DATA-CLASS": "Static"}); flood: N blanks follow the body
                                  (whole length announced, or "chunked": true without one; on
                                  the raw upload listener: a status line of N blanks, never ended,
                                  or with "line_ends": true ended and the answer closed);
                                  "chunked": true without status and body: a stored file's own
                                  answer goes in chunks without its length
  POST   /control/gate            {"name", "open": true|false} opens a gate (held answers go
                                  on, later ones pass) or closes it again
  GET    /control/script          list queued scripts;  DELETE clears them
  GET    /control/requests        recorded HTTPS requests; filters ?path= ?prefix= ?method=
                                  ?since=<id>;  DELETE clears them
  POST   /control/call            {"node"|"authid", "procedure" (".ping") | "uri", "args"?,
                                  "kwargs"?, "role"? ("backend"), "caller_authid"?,
                                  "timeout"? (30), "receive_progress"? (true),
                                  "args_fill"? {"count", "value"? (1)}: count copies of value
                                  appended to args}
                                  -> {"result": {"args","kwargs"}, "progress": [...], "error"}
  GET    /control/router          switches, sessions, registrations
  POST   /control/router          switches {"send_pings", "ping_interval", "answer_pings",
                                  "register_error" (URI or null), "register_error_times",
                                  "welcome_without_authid", "disclose_caller"}, "reset": true
                                  restores the defaults; actions {"close": true | "abort": true,
                                  "authid"?, "node"?} end agent sessions (clean close / TCP
                                  abort)
  POST   /control/principal       {"authid", "secret", "role"}: a WAMP peer that may join with
                                  wampcra under that role (e.g. a test's own backend client)
  GET    /control/events          publications seen by the router; ?topic= ?since=<id>
  GET    /control/answers         final YIELD frames of callees; ?procedure=
  GET    /control/nodes           all nodes (with password and sessionKey)
  GET    /control/node?id=N       one node with its data, activities, jobs and documents
  POST   /control/node            {"nodeId", ...fields} update; {"create": true, "clientUid",
                                  "machineId", ...fields} creates a registered node
  POST   /control/document        {"path", "node"?, "status"?, "body"|"body_text"|
                                  "body_b64"|"body_fill", "content_type"?} or {"path", "node"?,
                                  "delete": true}; body_fill: {"head", "item", "count",
                                  "separator"?, "tail"} made by the server ("{n}" in the
                                  item: its number; scripts too)
  POST   /control/jobs            {"node"?, "kind"? ("actionset" | "antivirus"), "jobs": [...]}
                                  adds pending jobs of that kind (no node: every node); {"node"?,
                                  "cancel": uid} lists an action-set job as CANCEL_REQUESTED
  GET    /control/job-reports     ?node=N&jobUid=U -> {"reports": [...]}: every job entry the
                                  node posted to /ws/agent/submit/job for U, in arrival order
                                  (without jobUid: {"reports": {uid: [...]}})
  POST   /control/condition-reset {"node", "jobUid", "resetReason"?}: the node's open CONDITION
                                  job is listed as RESET (reason under "data") by the next
                                  /ws/agent/job/condition answer
  POST   /control/file            {"name", "body_text"|"body_b64", "content_type"?,
                                  "last_modified"?, "etag"?} served at /files/<name>
  PUT    /control/file/<name>     the raw body (any size) streamed into the files folder,
                                  served at /files/<name> -> {"name", "size", "sha256", "url"}
  GET    /control/uploads         files received under /upload... and by the raw upload listener
  GET    /control/signals         distress signals received
  POST   /control/credential      {"credentialId", "username", "password", "domain",
                                  "access"? ("GRANTED")}
  POST   /control/authorize       {"default"?: bool, "rules"?: [{"match": {...}, "allow"}]}
  POST   /control/server          {"wamp_url"?, "public_hostname"?, "clock_offset"?,
                                  "clock_plain"?, "node_defaults"? (node fields for nodes
                                  registered from now on)}
  POST   /control/standin         {"tool", "args"? (list; absent or null: any), "output"?,
                                  "exit"? (0), "passthrough"? (program run instead)}: what a
                                  stand-in program answers; {"tool"?, "delete": true} forgets
  POST   /control/standin/run     {"tool", "args"} -> {"output", "exit", "passthrough"}: a
                                  stand-in's question; the call is recorded
  GET    /control/standin/calls   recorded stand-in calls; ?tool= ?since=<id>
  POST   /control/services        {"services": [{"name", "running", "enabled"? (true),
                                  "description"?}]}: the answers of "service --status-all" and
                                  of systemctl's unit and disabled-unit-file lists
  POST   /control/custom-fields   {"node"?, "fields": [{"attributeId", "attributeName",
                                  "value", "attributeType"? ("TEXT"), ...}]}: the node's (or
                                  every node's) custom-field values at /ws/agent/attributes
  POST   /control/product         {"root", "product": "sentinelone", "version"?, "id"?} places a
                                  stand-in of an installed SentinelOne (its sentinelctl) in an
                                  agent's installation root; {"root", "product": "other", "name",
                                  "version"?, "definitionStatus"?, "productState"?} lists another
                                  security product in the root's AV override file; "remove": true
                                  takes either away
  GET    /control/product/calls   ?root=: the stand-in sentinelctl's calls, one argument list each
  POST   /control/shutdown        stop the server
  POST   /control/relay           a terminal relay -> {"id", "url"} (wss on the HTTPS port,
                                  /relay/<id>)
  GET    /control/relay?id=       {"connected", "received": [texts], "close_code"}
  POST   /control/relay/send      {"id", "text"}: a text message to the relay's peer
  POST   /control/relay/close     {"id", "code"? (1000)}: closes the peer's websocket
"""

class BadRequest(Exception):
    pass


def _json(payload, status=200):
    return web.Response(status=status, text=json.dumps(payload, default=str),
                        content_type="application/json")


async def _body(request):
    if not request.can_read_body:
        return {}
    try:
        body = await request.json()
    except ValueError as exc:
        raise BadRequest("body is not JSON: %s" % exc)
    if not isinstance(body, dict):
        raise BadRequest("body must be a JSON object")
    return body


class Control:
    def __init__(self, state, router, caller, info, stop):
        self.state = state
        self.router = router
        self.caller = caller
        self.info = info
        self.stop = stop

    def app(self):
        # Bodies as large as a test needs (a terminal paste of megabytes).
        app = web.Application(middlewares=[self._errors], client_max_size=64 * 1024 * 1024)
        r = app.router
        r.add_get("/control/info", self.get_info)
        r.add_post("/control/script", self.add_script)
        r.add_get("/control/script", self.list_scripts)
        r.add_delete("/control/script", self.clear_scripts)
        r.add_post("/control/gate", self.set_gate)
        r.add_get("/control/requests", self.list_requests)
        r.add_delete("/control/requests", self.clear_requests)
        r.add_post("/control/call", self.call)
        r.add_get("/control/router", self.get_router)
        r.add_post("/control/router", self.set_router)
        r.add_post("/control/principal", self.add_principal)
        r.add_get("/control/events", self.events)
        r.add_get("/control/answers", self.answers)
        r.add_get("/control/nodes", self.list_nodes)
        r.add_get("/control/node", self.get_node)
        r.add_post("/control/node", self.set_node)
        r.add_post("/control/document", self.set_document)
        r.add_post("/control/jobs", self.add_jobs)
        r.add_get("/control/job-reports", self.job_reports)
        r.add_post("/control/condition-reset", self.condition_reset)
        r.add_post("/control/file", self.set_file)
        r.add_put("/control/file/{name:.+}", self.put_file)
        r.add_get("/control/uploads", self.uploads)
        r.add_get("/control/signals", self.signals)
        r.add_post("/control/credential", self.set_credential)
        r.add_post("/control/authorize", self.set_authorize)
        r.add_post("/control/server", self.set_server)
        r.add_post("/control/standin", self.set_standin)
        r.add_post("/control/standin/run", self.run_standin)
        r.add_get("/control/standin/calls", self.standin_calls)
        r.add_post("/control/services", self.set_services)
        r.add_post("/control/custom-fields", self.set_custom_fields)
        r.add_post("/control/product", self.set_product)
        r.add_get("/control/product/calls", self.product_calls)
        r.add_post("/control/shutdown", self.shutdown)
        RelayControl(self.state, self.info).add_routes(r)
        return app

    @web.middleware
    async def _errors(self, request, handler):
        try:
            return await handler(request)
        except (BadRequest, KeyError, ValueError, TypeError) as exc:
            return _json({"error": "%s: %s" % (type(exc).__name__, exc)}, 400)

    async def get_info(self, request):
        return _json(self.info)

    # ---- scripts and recorded requests -------------------------------------
    async def add_script(self, request):
        body = await _body(request)
        specs = body["scripts"] if "scripts" in body else [body]
        scripts = [Script(spec) for spec in specs]
        self.state.scripts.extend(scripts)
        return _json({"queued": len(scripts)})

    async def list_scripts(self, request):
        return _json({"scripts": [s.view() for s in self.state.scripts]})

    async def clear_scripts(self, request):
        self.state.scripts.clear()
        # Held answers go on; the next test starts with closed gates.
        for gate in self.state.gates.values():
            gate.set()
        self.state.gates.clear()
        return _json({"cleared": True})

    async def set_gate(self, request):
        body = await _body(request)
        gate = self.state.gate(str(body["name"]))
        if body.get("open", True):
            gate.set()
        else:
            gate.clear()
        return _json({"name": body["name"], "open": gate.is_set()})

    async def list_requests(self, request):
        q = request.query
        found = self.state.find_requests(path=q.get("path"), prefix=q.get("prefix"),
                                         method=q.get("method"), since=int(q.get("since", 0)))
        return _json({"requests": found})

    async def clear_requests(self, request):
        self.state.requests.clear()
        return _json({"cleared": True})

    # ---- calls into agents -------------------------------------------------
    async def call(self, request):
        body = await _body(request)
        uri = body.get("uri")
        if uri is None:
            authid = body.get("authid")
            if authid is None:
                node = self.state.node_by_id(body.get("node"))
                if node is None:
                    raise BadRequest("give \"uri\", \"authid\" or a known \"node\"")
                authid = node.wamp_authid
            uri = authid + body["procedure"]
        args = body.get("args")
        fill = body.get("args_fill")
        if fill is not None:
            # Made here, not sent whole through the control API: a call of
            # millions of small elements.
            args = list(args or []) + [fill.get("value", 1)] * int(fill["count"])
        out = await self.caller.call(
            uri, args=args, kwargs=body.get("kwargs"),
            role=body.get("role", "backend"), authid=body.get("caller_authid"),
            timeout=float(body.get("timeout", 30)),
            receive_progress=bool(body.get("receive_progress", True)))
        out["uri"] = uri
        return _json(out)

    # ---- router --------------------------------------------------------------
    async def get_router(self, request):
        return _json(self.router.view())

    async def set_router(self, request):
        body = await _body(request)
        self.router.set_switches(body)
        closed = 0
        if body.get("close") or body.get("abort"):
            sessions = self.router.matching_sessions(body.get("authid"), body.get("node"))
            # Never cut the server's own caller sessions unless asked by authid.
            if body.get("authid") is None:
                sessions = [s for s in sessions
                            if s.principal is not None and s.principal.node is not None]
            await self.router.close_sessions(sessions, abort=bool(body.get("abort")))
            closed = len(sessions)
        view = self.router.view()
        view["closed"] = closed
        return _json(view)

    async def add_principal(self, request):
        body = await _body(request)
        self.router.add_principal(body["authid"], body["secret"], body.get("role", ""))
        return _json({"authid": body["authid"], "role": body.get("role", "")})

    async def events(self, request):
        topic = request.query.get("topic")
        since = int(request.query.get("since", 0))
        found = [e for e in self.router.publications
                 if e["publication"] > since and (topic is None or e["topic"] == topic)]
        return _json({"events": found})

    async def answers(self, request):
        procedure = request.query.get("procedure")
        found = [a for a in self.router.answers if procedure is None or a["procedure"] == procedure]
        return _json({"answers": found})

    # ---- nodes and documents ------------------------------------------------
    async def list_nodes(self, request):
        return _json({"nodes": [n.summary() for n in self.state.nodes.values()]})

    def _node(self, node_id):
        node = self.state.node_by_id(node_id)
        if node is None:
            raise BadRequest("no node %r" % (node_id,))
        return node

    async def get_node(self, request):
        return _json(self._node(request.query.get("id")).details())

    async def set_node(self, request):
        body = await _body(request)
        if body.get("create"):
            if not body.get("clientUid") or not body.get("machineId"):
                raise BadRequest("a new node needs clientUid and machineId")
            node = self.state.create_node(body["clientUid"], body["machineId"])
        else:
            node = self._node(body.get("nodeId"))
        node.apply(body)
        if body.get("newSession"):
            self.state.new_session(node)
        return _json(node.summary())

    async def set_document(self, request):
        body = await _body(request)
        path = body["path"]
        store = self._node(body["node"]).documents if body.get("node") is not None \
            else self.state.documents
        if body.get("delete"):
            store.pop(path, None)
            return _json({"deleted": path})
        store[path] = Document.from_spec(body)
        return _json({"stored": path})

    async def add_jobs(self, request):
        body = await _body(request)
        nodes = [self._node(body["node"])] if body.get("node") is not None \
            else list(self.state.nodes.values())
        jobs = body.get("jobs") or []
        if not isinstance(jobs, list) or not all(isinstance(j, dict) and j.get("jobUid") for j in jobs):
            raise BadRequest("jobs must be objects with a jobUid")
        kind = body.get("kind", "actionset")
        if kind not in ("actionset", "antivirus"):
            raise BadRequest("kind must be actionset or antivirus")
        for node in nodes:
            node.add_jobs(jobs, kind)
            if body.get("cancel") is not None:
                node.cancel_requested.add(str(body["cancel"]))
        pending = (lambda n: n.pending_antivirus_jobs()) if kind == "antivirus" \
            else (lambda n: n.pending_action_jobs())
        return _json({"nodes": [n.node_id for n in nodes],
                      "pending": {str(n.node_id): pending(n) for n in nodes}})

    async def job_reports(self, request):
        node = self._node(request.query.get("node"))
        uid = request.query.get("jobUid")
        if uid is None:
            return _json({"node": node.node_id, "reports": node.job_reports})
        return _json({"node": node.node_id, "jobUid": uid, "reports": node.job_reports.get(uid, [])})

    async def condition_reset(self, request):
        body = await _body(request)
        node = self._node(body.get("node"))
        reason = body.get("resetReason")
        if reason is not None and not isinstance(reason, str):
            raise BadRequest("resetReason must be text")
        if not node.reset_condition_job(body.get("jobUid"), reason):
            raise BadRequest("no open CONDITION job %r on node %s" % (body.get("jobUid"), node.node_id))
        return _json({"reset": str(body["jobUid"]), "node": node.node_id})

    async def set_file(self, request):
        body = await _body(request)
        name = body["name"]
        if "body_b64" in body:
            data = base64.b64decode(body["body_b64"])
        else:
            data = str(body.get("body_text", "")).encode("utf-8")
        self.state.files[name] = StoredFile(
            data, body.get("content_type", "application/octet-stream"),
            body.get("last_modified"), body.get("etag"))
        stored = self.state.files[name]
        return _json({"name": name, "size": len(data), "etag": stored.etag,
                      "url": "%s/files/%s" % (self.info["base_url"], name)})

    async def put_file(self, request):
        # Packages are large: the body goes to disk as it arrives (the JSON
        # endpoints read whole bodies of at most 1 MiB).
        name = request.match_info["name"]
        target = file_path(os.path.join(self.info["state_dir"], "files"), name)
        if target is None:
            raise BadRequest("%r is no file name below the files folder" % name)
        folder = os.path.dirname(target)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd, temp = tempfile.mkstemp(dir=folder, prefix=".upload-")
        digest = hashlib.sha256()
        size = 0
        try:
            with os.fdopen(fd, "wb") as f:
                async for chunk in request.content.iter_chunked(1024 * 1024):
                    f.write(chunk)
                    digest.update(chunk)
                    size += len(chunk)
            os.chmod(temp, 0o644)
            os.replace(temp, target)
        except BaseException:
            os.unlink(temp)
            raise
        # The file on disk is served from now on, not an older one in memory.
        self.state.files.pop(name, None)
        return _json({"name": name, "size": size, "sha256": digest.hexdigest(),
                      "url": "%s/files/%s" % (self.info["base_url"], name)})

    async def uploads(self, request):
        return _json({"uploads": self.state.uploads})

    async def signals(self, request):
        return _json({"signals": self.state.signals})

    async def set_credential(self, request):
        body = await _body(request)
        self.state.credentials[body["credentialId"]] = body
        return _json({"stored": body["credentialId"]})

    async def set_authorize(self, request):
        body = await _body(request)
        if "default" in body:
            self.state.authorize_default = bool(body["default"])
        if "rules" in body:
            if not isinstance(body["rules"], list):
                raise BadRequest("rules must be a list")
            self.state.authorize_rules = body["rules"]
        return _json({"default": self.state.authorize_default,
                      "rules": self.state.authorize_rules})

    async def set_server(self, request):
        body = await _body(request)
        state = self.state
        if "wamp_url" in body:
            state.wamp_url = body["wamp_url"]
        if "public_hostname" in body:
            state.public_hostname = body["public_hostname"]
        if "clock_offset" in body:
            state.clock_offset = float(body["clock_offset"])
        if "clock_plain" in body:
            state.clock_plain = bool(body["clock_plain"])
        if "node_defaults" in body:
            unknown = set(body["node_defaults"]) - set(NODE_FIELDS)
            if unknown:
                raise BadRequest("unknown node fields: %s" % sorted(unknown))
            state.node_defaults = body["node_defaults"]
        return _json({"node_defaults": state.node_defaults, "wamp_url": state.wamp_url,
                      "realm": state.realm, "public_hostname": state.public_hostname,
                      "clock_offset": state.clock_offset, "clock_plain": state.clock_plain})

    async def set_standin(self, request):
        body = await _body(request)
        if body.get("delete"):
            self.state.standins.delete(body.get("tool"))
            return _json({"deleted": body.get("tool")})
        args = body.get("args")
        if args is not None and not isinstance(args, list):
            raise BadRequest("args must be a list or null")
        self.state.standins.set(body["tool"], args, body.get("output", ""), body.get("exit", 0),
                                body.get("passthrough"))
        return _json({"stored": body["tool"]})

    async def run_standin(self, request):
        body = await _body(request)
        return _json(self.state.standins.run(body["tool"], body.get("args") or []))

    async def standin_calls(self, request):
        tool = request.query.get("tool")
        since = int(request.query.get("since", "0"))
        return _json({"calls": self.state.standins.list_calls(tool, since)})

    async def set_services(self, request):
        body = await _body(request)
        services = body.get("services")
        if not isinstance(services, list):
            raise BadRequest("services must be a list")
        self.state.standins.set_services(services)
        return _json({"services": len(services)})

    async def set_custom_fields(self, request):
        body = await _body(request)
        fields = body.get("fields")
        if not isinstance(fields, list):
            raise BadRequest("fields must be a list")
        store = self._node(body["node"]).documents if body.get("node") is not None \
            else self.state.documents
        document = json.dumps(custom_fields_document(fields))
        store["/ws/agent/attributes"] = Document.from_spec(
            {"path": "/ws/agent/attributes", "body_text": document, "content_type": "application/json"})
        return _json({"stored": "/ws/agent/attributes", "fields": len(fields)})

    # ---- stand-ins of installed products -------------------------------------
    async def set_product(self, request):
        body = await _body(request)
        try:
            placed = products.place(self.info["state_dir"], body)
        except products.Refused as exc:
            raise BadRequest(str(exc))
        return _json(placed)

    async def product_calls(self, request):
        try:
            calls = products.calls(self.info["state_dir"], request.query.get("root", ""))
        except products.Refused as exc:
            raise BadRequest(str(exc))
        return _json({"calls": calls})

    async def shutdown(self, request):
        asyncio.get_running_loop().call_later(0.05, self.stop)
        return _json({"stopping": True})
