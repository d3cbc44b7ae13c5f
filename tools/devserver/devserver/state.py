"""In-memory state of the development server: nodes, documents, files,
scripted answers and the record of every request."""

import asyncio
import base64
import copy
import hashlib
import itertools
import json
import re
import secrets
import time
import uuid

from .standins import StandIns

# Columns that identify a row of the item data sets; used to merge the rows of
# a static difference submission into what the node already holds.
KEY_COLUMNS = {
    "portStatus": ["portNo"],
    "softwareInventory": ["name", "location"],
    "antivirusStatus": ["productCode"],
    "antivirusThreat": ["name"],
    "thirdPartyAVSoftware": ["name"],
    "diskDrive": ["name"],
    "cdrom": ["name"],
    "diskPartition": ["name"],
    "loggedOnUser": ["userName"],
    "macDaemon": ["name"],
    "processor": ["name"],
    "soundDevice": ["deviceId"],
    "diskVolume": ["name"],
    "memory": ["tag"],
    "networkInterface": ["interfaceName"],
    "macRunningProcess": ["processId"],
    "linuxDaemon": ["name"],
    "linuxRunningProcess": ["processId"],
    "battery": ["name"],
}

# Node settings the control API may change, by their JSON names.
NODE_FIELDS = {
    "approvalStatus": "approval_status",
    "enforceApproval": "enforce_approval",
    "featureFlags": "feature_flags",
    "bootflags": "bootflags",
    "organization": "organization",
    "managedBy": "managed_by",
    "agent": "agent",
    "responsibilities": "responsibilities",
    "loginExtra": "login_extra",
    "wampAuthId": "wamp_authid",
    "globalAction": "global_action",
    "version": "version",
    "password": "password",
    "nodeUid": "node_uid",
}

MAX_RECORDED_BODY = 1024 * 1024
# A long demo run must not grow without bound; the oldest entries go first.
MAX_RECORDED_REQUESTS = 20000
# The longest a gate holds an answer (a test that never opens it still ends).
HOLD_BOUND = 60.0
# Job entries kept per job (the newest).
MAX_REPORTS_PER_JOB = 10000
_DIGITS = re.compile(r"^[0-9]+$")


def now_ms():
    return int(time.time() * 1000)


def body_view(data):
    """JSON-friendly view of a request or answer body."""
    view = {"size": len(data)}
    kept = data[:MAX_RECORDED_BODY]
    if len(data) > MAX_RECORDED_BODY:
        view["truncated"] = True
        view["sha256"] = hashlib.sha256(data).hexdigest()
    try:
        view["body"] = kept.decode("utf-8")
    except UnicodeDecodeError:
        view["body"] = None
        view["body_b64"] = base64.b64encode(kept).decode("ascii")
    if view["body"]:
        try:
            view["json"] = json.loads(view["body"])
        except (ValueError, RecursionError):
            pass  # RecursionError: nested deeper than Python reads
    return view


def encode_body(spec):
    """Bytes and default content type of a body given to the control API as
    "body" (any JSON value), "body_text", "body_b64" or "body_fill" ({"head",
    "item", "count", "separator"?, "tail"}: head, count items joined by the
    separator, tail, "{n}" in the item numbering them from 0; a document far
    larger than the control call)."""
    if "body_fill" in spec:
        fill = spec["body_fill"]
        item = str(fill["item"])
        if "{n}" in item:
            head, _, tail = item.partition("{n}")
            parts = [("%s%d%s" % (head, i, tail)).encode("utf-8") for i in range(int(fill["count"]))]
        else:
            parts = [item.encode("utf-8")] * int(fill["count"])
        items = str(fill.get("separator", "")).encode("utf-8").join(parts)
        return (str(fill.get("head", "")).encode("utf-8") + items + str(fill.get("tail", "")).encode("utf-8"),
                "application/json")
    if "body_b64" in spec:
        return base64.b64decode(spec["body_b64"]), "application/octet-stream"
    if "body_text" in spec:
        return str(spec["body_text"]).encode("utf-8"), "text/plain"
    if "body" in spec:
        return json.dumps(spec["body"]).encode("utf-8"), "application/json"
    return b"", "application/json"


class Document:
    """A stored answer: status, body bytes and content type."""

    def __init__(self, body, content_type="application/json", status=200):
        self.body = body
        self.content_type = content_type
        self.status = status

    @classmethod
    def from_spec(cls, spec):
        body, ctype = encode_body(spec)
        return cls(body, spec.get("content_type", ctype), int(spec.get("status", 200)))

    def view(self):
        out = {"status": self.status, "content_type": self.content_type}
        out.update(body_view(self.body))
        return out


class Node:
    """One registered machine."""

    def __init__(self, node_id, client_uid, machine_id):
        self.node_id = node_id
        self.node_uid = str(uuid.uuid4())
        self.division_uid = str(uuid.uuid4())
        self.client_uid = client_uid
        self.machine_id = machine_id
        self.password = secrets.token_urlsafe(24)
        self.session_key = ""
        self.wamp_authid = "node.%d" % node_id
        self.created = int(time.time())
        self.version = ""
        self.approval_status = "APPROVED"
        # When set, document downloads of a node that is not approved are
        # refused the way the real server refuses them.
        self.enforce_approval = False
        self.feature_flags = []
        self.bootflags = []
        self.organization = {"id": "1", "name": "Development Organisation",
                             "location_id": "1", "location_name": "Development Location"}
        self.managed_by = {"companyName": "Corvanta Development", "phone": "", "email": "",
                           "rebootYesNoMessage": "", "rebootNotifyMessage": ""}
        self.agent = {}
        self.responsibilities = []
        self.login_extra = {}
        self.global_action = None
        self.submit_time = None
        self.data = {"Static": {}, "Transient": {}}
        self.activities = []
        self.jobs = {}
        # Every job entry received at /submit/job, per jobUid, in the order
        # the reports arrived (the last MAX_REPORTS_PER_JOB of each job).
        self.job_reports = {}
        # Action-set jobs waiting for this node (in the order added), the
        # uids the server asked to cancel and the uids whose whole-job report
        # said COMPLETED or CANCELLED (those leave the pending list).
        self.pending_jobs = []
        self.cancel_requested = set()
        self.finished_jobs = set()
        # Antivirus jobs waiting for this node (in the order added); one leaves
        # the list once the node reports it COMPLETED or CANCELLED.
        self.pending_av_jobs = []
        # CONDITION jobs an operator reset (jobUid -> reason or None): listed
        # as RESET until the agent reports them again.
        self.condition_resets = {}
        self.documents = {}
        self.logins = 0
        self.register_request = None
        self.last_login = None

    def apply(self, fields):
        for key, attr in NODE_FIELDS.items():
            if key in fields:
                setattr(self, attr, copy.deepcopy(fields[key]))

    def summary(self, with_secrets=True):
        out = {
            "nodeId": self.node_id,
            "nodeUid": self.node_uid,
            "divisionUid": self.division_uid,
            "clientUid": self.client_uid,
            "machineId": self.machine_id,
            "wampAuthId": self.wamp_authid,
            "approvalStatus": self.approval_status,
            "enforceApproval": self.enforce_approval,
            "featureFlags": self.feature_flags,
            "bootflags": self.bootflags,
            "organization": self.organization,
            "managedBy": self.managed_by,
            "agent": self.agent,
            "responsibilities": self.responsibilities,
            "loginExtra": self.login_extra,
            "globalAction": self.global_action,
            "version": self.version,
            "created": self.created,
            "logins": self.logins,
        }
        if with_secrets:
            out["password"] = self.password
            out["sessionKey"] = self.session_key
        return out

    def details(self):
        out = self.summary()
        out["submitTime"] = self.submit_time
        out["data"] = self.data
        out["activities"] = self.activities
        out["jobs"] = list(self.jobs.values())
        out["jobReports"] = copy.deepcopy(self.job_reports)
        out["pendingJobs"] = self.pending_action_jobs()
        out["pendingAntivirusJobs"] = self.pending_antivirus_jobs()
        out["documents"] = {p: d.view() for p, d in self.documents.items()}
        out["registerRequest"] = self.register_request
        out["lastLogin"] = self.last_login
        return out

    # ---- action-set jobs ----------------------------------------------
    def pending_action_jobs(self):
        out = []
        for job in self.pending_jobs:
            uid = str(job.get("jobUid"))
            if uid in self.finished_jobs:
                continue
            job = copy.deepcopy(job)
            if uid in self.cancel_requested:
                job["jobStatus"] = "CANCEL_REQUESTED"
            out.append(job)
        return out

    def pending_antivirus_jobs(self):
        return [copy.deepcopy(j) for j in self.pending_av_jobs
                if str(j.get("jobUid")) not in self.finished_jobs]

    def add_jobs(self, jobs, kind="actionset"):
        """Adds jobs (each with a jobUid) to the pending list of that kind; a
        job added again replaces the earlier one and is pending anew."""
        for job in jobs:
            uid = job["jobUid"]
            self.finished_jobs.discard(str(uid))
            if kind == "antivirus":
                self.pending_av_jobs = [j for j in self.pending_av_jobs if j.get("jobUid") != uid]
                self.pending_av_jobs.append(copy.deepcopy(job))
            else:
                self.pending_jobs = [j for j in self.pending_jobs if j.get("jobUid") != uid]
                self.pending_jobs.append(copy.deepcopy(job))

    def record_job_report(self, job):
        """Keeps the entry under its jobUid, after the earlier ones."""
        uid = str(job.get("jobUid", len(self.jobs)))
        self.jobs[uid] = job
        reports = self.job_reports.setdefault(uid, [])
        reports.append(copy.deepcopy(job))
        del reports[:-MAX_REPORTS_PER_JOB]
        self.take_job_report(job)

    def take_job_report(self, job):
        """A whole-job report (not one action's) that ends the job removes
        it from the pending list."""
        if job.get("jobType") == "CONDITION" and job.get("jobStatus") != "TRIGGERED":
            self.condition_resets.pop(str(job.get("jobUid")), None)
        if job.get("jobType") in ("ACTION", "CONDITION_ACTION"):
            return
        if job.get("jobStatus") in ("COMPLETED", "CANCELLED"):
            self.finished_jobs.add(str(job.get("jobUid")))

    # ---- condition jobs ----------------------------------------------
    def open_condition_jobs(self):
        """The CONDITION jobs whose last report is TRIGGERED, as a server
        lists them: "createTime" in whole seconds (the agent reports the jobs
        of plain conditions in milliseconds and those of script-result
        conditions in seconds: a figure past 10^11 is taken as milliseconds);
        one an operator reset as RESET, its reason (when given) under "data"."""
        out = []
        for uid, job in self.jobs.items():
            if job.get("jobType") != "CONDITION" or job.get("jobStatus") != "TRIGGERED":
                continue
            job = copy.deepcopy(job)
            created = job.get("createTime")
            if isinstance(created, (int, float)) and not isinstance(created, bool):
                job["createTime"] = int(created) // 1000 if abs(created) >= 10 ** 11 else int(created)
            if uid in self.condition_resets:
                job["jobStatus"] = "RESET"
                data = dict(job["data"]) if isinstance(job.get("data"), dict) else {}
                data.pop("resetReason", None)
                if self.condition_resets[uid] is not None:
                    data["resetReason"] = self.condition_resets[uid]
                job["data"] = data
            out.append(job)
        return out

    def reset_condition_job(self, uid, reason=None):
        """False when the node has no open CONDITION job `uid`."""
        job = self.jobs.get(str(uid))
        if not job or job.get("jobType") != "CONDITION" or job.get("jobStatus") != "TRIGGERED":
            return False
        self.condition_resets[str(uid)] = reason
        return True

    # ---- submissions -------------------------------------------------
    def merge_data(self, data_class, document):
        """Merges a monitoring document into the node's data of that class.

        Transient data replaces each data set; static data applies the row
        actions of a difference document to the rows already held."""
        held = self.data.setdefault(data_class, {})
        for node in document.get("nodes", []) if isinstance(document, dict) else []:
            if not isinstance(node, dict):
                continue
            if data_class == "Static" and node.get("submitTime") is not None:
                self.submit_time = node.get("submitTime")
            for dataset in node.get("datasets", []) or []:
                if not isinstance(dataset, dict) or "dataspecName" not in dataset:
                    continue
                name = dataset["dataspecName"]
                points = dataset.get("datapoints") or []
                if data_class == "Unclassified":
                    held[name] = copy.deepcopy(points)
                    continue
                if data_class != "Static" or name not in held:
                    held[name] = _strip_row_actions(points)
                    continue
                held[name] = _merge_points(name, held[name], points)

    def bootdata(self):
        datasets = []
        for name, points in self.data.get("Static", {}).items():
            datasets.append({"dataspecName": name, "datapoints": [
                {"monTime": p.get("monTime"), "action": "insert", "data": p.get("data")}
                for p in points]})
        node = {"nodeId": str(self.node_id), "datasets": datasets}
        if self.submit_time is not None:
            node["submitTime"] = self.submit_time
        return {"resultCode": "SUCCESS", "node": node}


def _strip_row_actions(points):
    out = []
    for point in points:
        point = copy.deepcopy(point)
        data = point.get("data")
        if isinstance(data, list):
            point["data"] = [_without_action(r) for r in data
                             if not (isinstance(r, dict) and r.get("_action_") == "delete")]
        out.append(point)
    return out


def _without_action(row):
    if isinstance(row, dict) and "_action_" in row:
        row = dict(row)
        del row["_action_"]
    return row


def _row_key(row, columns):
    return tuple(str(row.get(c)) for c in columns)


def _merge_points(name, held, points):
    columns = KEY_COLUMNS.get(name)
    if not points:
        return held
    new = points[-1]
    data = new.get("data")
    base = held[-1] if held else {}
    base_rows = base.get("data")
    row_actions = isinstance(data, list) and any(
        isinstance(r, dict) and "_action_" in r for r in data)
    if not (columns and row_actions and isinstance(base_rows, list)):
        return _strip_row_actions([new])
    rows = {}
    order = []
    for row in base_rows:
        if isinstance(row, dict):
            key = _row_key(row, columns)
            rows[key] = row
            order.append(key)
    for row in data:
        if not isinstance(row, dict):
            continue
        key = _row_key(row, columns)
        if row.get("_action_") == "delete":
            rows.pop(key, None)
            continue
        if key not in rows:
            order.append(key)
        rows[key] = _without_action(row)
    merged = dict(new)
    merged["data"] = [rows[k] for k in order if k in rows]
    return [merged]


class Script:
    """A scripted answer for the next requests of a path."""

    def __init__(self, spec):
        self.path = spec["path"]
        self.prefix = bool(spec.get("prefix", False))
        self.method = spec.get("method")
        # Request headers that must all be present with these values (names
        # case-insensitive): one path's requests told apart by a header.
        self.match_headers = {str(k).lower(): str(v) for k, v in dict(spec.get("match_headers", {})).items()}
        self.times = int(spec.get("times", 1))
        if self.times == 0 or self.times < -1:
            raise ValueError("times must be a positive count or -1 (until cleared)")
        self.delay = float(spec.get("delay", 0))
        # Hold the answer until the named gate is opened (POST /control/gate),
        # at most HOLD_BOUND seconds: a test acts while a transfer is under way.
        self.hold = spec.get("hold")
        if self.hold is not None and not isinstance(self.hold, str):
            raise ValueError("hold must be a gate name")
        self.drop = bool(spec.get("drop", False))
        # Send the answer's headers (with its full Content-Length) and only the
        # first `cut` bytes of its body, then close the connection.
        self.cut = spec.get("cut")
        if self.cut is not None:
            self.cut = int(self.cut)
            if self.cut < 0:
                raise ValueError("cut must be a byte count of 0 or more")
        # Follow the body with `flood` bytes of blanks (a document far larger
        # than a client may hold), announced in Content-Length or, with
        # "chunked", sent in chunks without a length.
        self.flood = spec.get("flood")
        if self.flood is not None:
            self.flood = int(self.flood)
            if self.flood < 0:
                raise ValueError("flood must be a byte count of 0 or more")
        self.chunked = bool(spec.get("chunked", False))
        # On the raw upload listener: the status line of `flood` blanks is
        # ended (CRLF) and the answer closed, a long status line that ends.
        self.line_ends = bool(spec.get("line_ends", False))
        self.status = spec.get("status")
        self.headers = dict(spec.get("headers", {}))
        has_body = any(k in spec for k in ("body", "body_text", "body_b64", "body_fill"))
        if has_body:
            self.body, ctype = encode_body(spec)
        else:
            self.body, ctype = None, "application/json"
        self.content_type = spec.get("content_type", ctype)
        if self.status is None and has_body:
            self.status = 200

    def matches(self, method, path, headers=None):
        if self.method and self.method.upper() != method:
            return False
        if self.match_headers:
            given = {str(k).lower(): str(v) for k, v in dict(headers or {}).items()}
            if any(given.get(k) != v for k, v in self.match_headers.items()):
                return False
        return path.startswith(self.path) if self.prefix else path == self.path

    def view(self):
        out = {"path": self.path, "prefix": self.prefix, "method": self.method,
               "match_headers": self.match_headers,
               "times": self.times, "delay": self.delay, "hold": self.hold, "drop": self.drop,
               "cut": self.cut, "flood": self.flood, "chunked": self.chunked,
               "status": self.status, "headers": self.headers}
        if self.body is not None:
            out.update(body_view(self.body))
        return out


class ServerState:
    def __init__(self, realm):
        self.realm = realm
        self.wamp_url = ""
        self.public_hostname = "127.0.0.1"
        self.server_version = ""
        self.clock_offset = 0.0
        self.clock_plain = False
        self.nodes = {}
        self.node_defaults = {}
        self._next_node_id = itertools.count(1001)
        self.documents = {}
        self.files = {}
        self.uploads = []
        self.upload_seq = 0  # uploads taken by the raw listener
        self.signals = []
        self.credentials = {}
        self.authorize_default = True
        self.authorize_rules = []
        self.standins = StandIns()
        self.scripts = []
        self.gates = {}
        self.requests = []
        self._request_seq = itertools.count(1)

    # ---- nodes -------------------------------------------------------
    def create_node(self, client_uid, machine_id):
        node = Node(next(self._next_node_id), client_uid, machine_id)
        node.apply(self.node_defaults)
        self.nodes[node.node_id] = node
        return node

    def node_by_session(self, session_key):
        if not session_key:
            return None
        wanted = session_key.encode("utf-8", "replace")
        for node in self.nodes.values():
            if node.session_key and secrets.compare_digest(node.session_key.encode("utf-8"),
                                                           wanted):
                return node
        return None

    def node_by_id(self, node_id):
        try:
            return self.nodes.get(int(node_id))
        except (TypeError, ValueError):
            return None

    def node_by_machine(self, client_uid, machine_id):
        for node in self.nodes.values():
            if node.client_uid == client_uid and node.machine_id == machine_id:
                return node
        return None

    def node_by_authid(self, authid):
        for node in self.nodes.values():
            if node.wamp_authid == authid:
                return node
        return None

    def new_session(self, node):
        node.session_key = secrets.token_hex(20)
        node.logins += 1
        return node.session_key

    # ---- documents ---------------------------------------------------
    def find_document(self, node, path):
        """The document for a path: the node's own before the server-wide
        one; a trailing "/<digits>" segment (the update time the agent
        appends) is ignored when the full path is not stored."""
        candidates = [path]
        head, _, last = path.rpartition("/")
        if head and _DIGITS.match(last):
            candidates.append(head)
        for candidate in candidates:
            if node is not None and candidate in node.documents:
                return node.documents[candidate]
            if candidate in self.documents:
                return self.documents[candidate]
        return None

    # ---- scripts -----------------------------------------------------
    def take_script(self, method, path, headers=None):
        for script in self.scripts:
            if script.matches(method, path, headers):
                if script.times > 0:
                    script.times -= 1
                    if script.times == 0:
                        self.scripts.remove(script)
                return script
        return None

    # ---- gates that hold scripted answers ------------------------------
    def gate(self, name):
        if name not in self.gates:
            self.gates[name] = asyncio.Event()
        return self.gates[name]

    async def wait_gate(self, name):
        """Waits until the gate is open; False when HOLD_BOUND passed first."""
        try:
            await asyncio.wait_for(self.gate(name).wait(), HOLD_BOUND)
            return True
        except asyncio.TimeoutError:
            return False

    # ---- recorded requests ---------------------------------------------
    def record(self, entry):
        entry["id"] = next(self._request_seq)
        entry["time"] = time.time()
        self.requests.append(entry)
        if len(self.requests) > MAX_RECORDED_REQUESTS:
            del self.requests[:len(self.requests) - MAX_RECORDED_REQUESTS]
        return entry

    def find_requests(self, path=None, prefix=None, method=None, since=0):
        out = []
        for entry in self.requests:
            if entry["id"] <= since:
                continue
            if path is not None and entry["path"] != path:
                continue
            if prefix is not None and not entry["path"].startswith(prefix):
                continue
            if method is not None and entry["method"] != method.upper():
                continue
            out.append(entry)
        return out

    # ---- authorization -------------------------------------------------
    def authorize(self, request):
        for rule in self.authorize_rules:
            match = rule.get("match", {})
            if all(request.get(k) == v for k, v in match.items()):
                return bool(rule.get("allow", False))
        return self.authorize_default

    def server_time(self):
        return time.time() + self.clock_offset
