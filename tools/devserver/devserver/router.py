"""WAMP router over websocket with MessagePack framing ("wamp.2.msgpack").

Basic profile plus what the agent relies on: wampcra authentication without
salt, prefix registrations with force_reregister, caller disclosure,
progressive call results, call cancelling (the callee is never sent an
INTERRUPT) and publish/subscribe. Switches let tests make it misbehave.
"""

import asyncio
import base64
import hashlib
import hmac
import itertools
import json
import logging
import secrets
import time

import msgpack
from aiohttp import WSMsgType, web

log = logging.getLogger("devserver.router")

SUBPROTOCOL = "wamp.2.msgpack"

HELLO, WELCOME, ABORT, CHALLENGE, AUTHENTICATE, GOODBYE = 1, 2, 3, 4, 5, 6
ERROR = 8
PUBLISH, PUBLISHED = 16, 17
SUBSCRIBE, SUBSCRIBED, UNSUBSCRIBE, UNSUBSCRIBED, EVENT = 32, 33, 34, 35, 36
CALL, CANCEL, RESULT = 48, 49, 50
REGISTER, REGISTERED, UNREGISTER, UNREGISTERED, INVOCATION, INTERRUPT, YIELD = (
    64, 65, 66, 67, 68, 69, 70)

ROLE_AGENT = "agent"
MAX_RECORDED_PUBLICATIONS = 10000

ROUTER_ROLES = {
    "broker": {"features": {"publisher_exclusion": True, "pattern_based_subscription": True}},
    "dealer": {"features": {"caller_identification": True, "progressive_call_results": True,
                            "pattern_based_registration": True, "call_canceling": True}},
}


class ProtocolViolation(Exception):
    pass


def _new_id():
    return secrets.randbelow(2 ** 53 - 1) + 1


def jsonable(value):
    """Turns a MessagePack value into something json.dumps accepts (binary
    becomes {"b64": ...})."""
    if isinstance(value, bytes):
        return {"b64": base64.b64encode(value).decode("ascii")}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    return value


def _with_payload(message, args, kwargs):
    if kwargs:
        message += [list(args or []), kwargs]
    elif args:
        message.append(list(args))
    return message


def wampcra_signature(secret, challenge):
    digest = hmac.new(secret.encode("utf-8"), challenge.encode("utf-8"), hashlib.sha256).digest()
    return base64.b64encode(digest).decode("ascii")


class Principal:
    def __init__(self, authid, secret, role, node=None):
        self.authid = authid
        self.secret = secret
        self.role = role
        self.node = node


class Session:
    def __init__(self, router, ws, peer, transport):
        self.router = router
        self.ws = ws
        self.peer = peer
        self.transport = transport
        self.id = None
        self.principal = None
        self.challenge = None
        self.authid = None
        self.authrole = None
        self.joined = False
        self.joined_at = None
        self.registrations = set()
        self.subscriptions = set()
        self.connected_at = time.time()
        self.last_frame = b""  # the MessagePack frame being dispatched
        self.last_ping_from_peer = None
        self.last_pong_from_peer = None
        self.pings_sent = 0

    async def send(self, message):
        if self.ws.closed:
            return
        try:
            await self.ws.send_bytes(msgpack.packb(message, use_bin_type=True))
        except (ConnectionError, RuntimeError) as exc:
            log.debug("send to session %s failed: %s", self.id, exc)

    def view(self):
        node = self.principal.node if self.principal else None
        return {
            "session": self.id,
            "authid": self.authid,
            "authrole": self.authrole,
            "joined": self.joined,
            "nodeId": node.node_id if node else None,
            "peer": self.peer,
            "connectedAt": self.connected_at,
            "joinedAt": self.joined_at,
            "registrations": [self.router.registrations[r].view()
                              for r in self.registrations if r in self.router.registrations],
            "subscriptions": [self.router.subscriptions[s].topic
                              for s in self.subscriptions if s in self.router.subscriptions],
            "lastPingFromPeer": self.last_ping_from_peer,
            "lastPongFromPeer": self.last_pong_from_peer,
            "pingsSent": self.pings_sent,
        }


class Registration:
    def __init__(self, reg_id, uri, match, session):
        self.id = reg_id
        self.uri = uri
        self.match = match
        self.session = session

    def view(self):
        return {"registration": self.id, "procedure": self.uri, "match": self.match,
                "session": self.session.id, "authid": self.session.authid}


class Subscription:
    def __init__(self, sub_id, topic, match):
        self.id = sub_id
        self.topic = topic
        self.match = match
        self.sessions = set()

    def covers(self, topic):
        return topic.startswith(self.topic) if self.match == "prefix" else topic == self.topic


class Pending:
    def __init__(self, caller, call_request, callee, receive_progress, procedure):
        self.caller = caller
        self.call_request = call_request
        self.callee = callee
        self.receive_progress = receive_progress
        self.procedure = procedure


class Router:
    def __init__(self, state, realm, ping_interval=30.0):
        self.state = state
        self.realm = realm
        self.sessions = {}
        self.registrations = {}
        self.subscriptions = {}
        self.pending = {}
        self.principals = {}
        self.publications = []
        self.answers = []  # final YIELDs of agents, as received
        self._invocation_ids = itertools.count(1)
        self._publication_ids = itertools.count(1)
        self.switches = {
            "send_pings": True,
            "ping_interval": float(ping_interval),
            "answer_pings": True,
            "register_error": None,
            "register_error_times": 0,
            "welcome_without_authid": False,
            "disclose_caller": True,
        }
        self._default_switches = dict(self.switches)

    # ---- principals --------------------------------------------------
    def add_principal(self, authid, secret, role):
        self.principals[authid] = Principal(authid, secret, role)

    def _resolve(self, authid):
        if not isinstance(authid, str) or not authid:
            return None
        if authid in self.principals:
            return self.principals[authid]
        # Agents join with "<sessionKey>@agent.<host>"; their secret is the
        # node's unique id and the router assigns the node's own authid.
        node = self.state.node_by_session(authid.split("@", 1)[0])
        if node is None:
            node = self.state.node_by_authid(authid)
        if node is None:
            return None
        return Principal(node.wamp_authid, node.node_uid, ROLE_AGENT, node)

    # ---- control -----------------------------------------------------
    def set_switches(self, spec):
        if spec.get("reset"):
            self.switches = dict(self._default_switches)
        for key in self.switches:
            if key in spec:
                self.switches[key] = spec[key]
        if "register_error" in spec and "register_error_times" not in spec:
            self.switches["register_error_times"] = -1 if spec["register_error"] else 0

    def matching_sessions(self, authid=None, node_id=None):
        out = []
        for session in list(self.sessions.values()):
            node = session.principal.node if session.principal else None
            if authid is not None and session.authid != authid:
                continue
            if node_id is not None and (node is None or node.node_id != int(node_id)):
                continue
            out.append(session)
        return out

    async def close_sessions(self, sessions, abort=False):
        for session in sessions:
            if abort and session.transport is not None:
                # Vanish without a closing handshake, like a dead network.
                session.transport.abort()
                continue
            await session.ws.close(code=1001, message=b"closed by devserver control")

    def view(self):
        return {
            "realm": self.realm,
            "switches": dict(self.switches),
            "sessions": [s.view() for s in self.sessions.values()],
            "registrations": [r.view() for r in self.registrations.values()],
        }

    # ---- websocket endpoint --------------------------------------------
    async def handle(self, request):
        ws = web.WebSocketResponse(protocols=(SUBPROTOCOL,), autoping=False,
                                   max_msg_size=64 * 1024 * 1024)
        ready = ws.can_prepare(request)
        if not ready.ok or ready.protocol != SUBPROTOCOL:
            return web.Response(status=400, text="websocket with subprotocol %s required\n"
                                % SUBPROTOCOL)
        await ws.prepare(request)
        session = Session(self, ws, request.remote, request.transport)
        pinger = asyncio.ensure_future(self._ping_loop(session))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    session.last_ping_from_peer = time.time()
                    if self.switches["answer_pings"]:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    session.last_pong_from_peer = time.time()
                elif msg.type == WSMsgType.BINARY:
                    try:
                        session.last_frame = msg.data
                        message = msgpack.unpackb(msg.data, raw=False, strict_map_key=False)
                        await self._dispatch(session, message)
                    except (ProtocolViolation, ValueError, TypeError, IndexError, KeyError,
                            AttributeError) as exc:
                        log.warning("protocol violation from %s: %s", session.peer, exc)
                        await session.send([ABORT, {"message": str(exc)},
                                            "wamp.error.protocol_violation"])
                        await ws.close()
                        break
                elif msg.type == WSMsgType.TEXT:
                    await session.send([ABORT, {"message": "only MessagePack is spoken here"},
                                        "wamp.error.protocol_violation"])
                    await ws.close()
                    break
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED,
                                  WSMsgType.ERROR):
                    break
        finally:
            pinger.cancel()
            await self._drop(session)
        return ws

    async def _ping_loop(self, session):
        # Wakes often so that a changed interval or switch applies at once.
        last = time.monotonic()
        while not session.ws.closed:
            interval = max(0.02, float(self.switches["ping_interval"]))
            await asyncio.sleep(min(0.25, interval))
            if not self.switches["send_pings"] or session.ws.closed:
                last = time.monotonic()
                continue
            if time.monotonic() - last >= interval:
                last = time.monotonic()
                try:
                    await session.ws.ping(b"devserver")
                    session.pings_sent += 1
                except (ConnectionError, RuntimeError):
                    return

    async def _drop(self, session):
        if session.id in self.sessions:
            del self.sessions[session.id]
            log.info("session %s (%s) left", session.id, session.authid)
        for reg_id in list(session.registrations):
            self.registrations.pop(reg_id, None)
        for sub_id in list(session.subscriptions):
            sub = self.subscriptions.get(sub_id)
            if sub is not None:
                sub.sessions.discard(session)
                if not sub.sessions:
                    del self.subscriptions[sub_id]
        for inv_id, pending in list(self.pending.items()):
            if pending.callee is session:
                del self.pending[inv_id]
                await pending.caller.send([ERROR, CALL, pending.call_request,
                                           {"message": "callee disconnected"},
                                           "wamp.error.canceled"])
            elif pending.caller is session:
                del self.pending[inv_id]

    # ---- message handling ----------------------------------------------
    async def _dispatch(self, session, message):
        if not isinstance(message, list) or not message or not isinstance(message[0], int):
            raise ProtocolViolation("message is not a list with a message code")
        code = message[0]
        if not session.joined:
            if code == HELLO:
                await self._hello(session, message)
            elif code == AUTHENTICATE:
                await self._authenticate(session, message)
            elif code in (ABORT, GOODBYE):
                await session.ws.close()
            else:
                raise ProtocolViolation("message %d before the session was established" % code)
            return
        handler = {
            GOODBYE: self._goodbye,
            REGISTER: self._register,
            UNREGISTER: self._unregister,
            CALL: self._call,
            CANCEL: self._cancel,
            YIELD: self._yield,
            ERROR: self._error,
            PUBLISH: self._publish,
            SUBSCRIBE: self._subscribe,
            UNSUBSCRIBE: self._unsubscribe,
        }.get(code)
        if handler is None:
            raise ProtocolViolation("unexpected message code %d" % code)
        await handler(session, message)

    async def _abort(self, session, reason, text):
        log.info("join refused (%s): %s", reason, text)
        await session.send([ABORT, {"message": text}, reason])
        await session.ws.close()

    async def _hello(self, session, message):
        if session.challenge is not None:
            raise ProtocolViolation("second HELLO")
        realm, details = message[1], message[2]
        if realm != self.realm:
            return await self._abort(session, "wamp.error.no_such_realm",
                                     "realm %r does not exist" % (realm,))
        if "wampcra" not in (details.get("authmethods") or []):
            return await self._abort(session, "wamp.error.no_auth_method",
                                     "this router only offers wampcra")
        principal = self._resolve(details.get("authid"))
        if principal is None:
            return await self._abort(session, "wamp.error.not_authorized",
                                     "unknown authid")
        session.principal = principal
        session.id = _new_id()
        session.challenge = json.dumps({
            "authid": principal.authid,
            "authrole": principal.role,
            "authmethod": "wampcra",
            "authprovider": "devserver",
            "nonce": secrets.token_urlsafe(16),
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "session": session.id,
        }, separators=(",", ":"))
        await session.send([CHALLENGE, "wampcra", {"challenge": session.challenge}])

    async def _authenticate(self, session, message):
        if session.challenge is None:
            raise ProtocolViolation("AUTHENTICATE without CHALLENGE")
        signature = message[1]
        if isinstance(signature, bytes):
            signature = signature.decode("utf-8", "replace")
        expected = wampcra_signature(session.principal.secret, session.challenge)
        if not isinstance(signature, str) or not hmac.compare_digest(
                signature.encode("utf-8"), expected.encode("utf-8")):
            return await self._abort(session, "wamp.error.not_authorized",
                                     "wampcra signature is wrong")
        principal = session.principal
        session.authid = principal.authid
        session.authrole = principal.role
        session.joined = True
        session.joined_at = time.time()
        self.sessions[session.id] = session
        details = {"authid": principal.authid, "authrole": principal.role,
                   "authmethod": "wampcra", "authprovider": "devserver",
                   "realm": self.realm, "roles": ROUTER_ROLES}
        if self.switches["welcome_without_authid"]:
            del details["authid"]
        log.info("session %s joined as %s (%s)", session.id, session.authid, session.authrole)
        await session.send([WELCOME, session.id, details])

    async def _goodbye(self, session, message):
        await session.send([GOODBYE, {}, "wamp.close.goodbye_and_out"])
        await session.ws.close()

    async def _register(self, session, message):
        request, options, uri = message[1], message[2], message[3]
        times = self.switches["register_error_times"]
        if self.switches["register_error"] and times != 0:
            if times > 0:
                self.switches["register_error_times"] = times - 1
            return await session.send([ERROR, REGISTER, request, {},
                                       self.switches["register_error"]])
        match = options.get("match", "exact")
        if match not in ("exact", "prefix"):
            return await session.send([ERROR, REGISTER, request, {},
                                       "wamp.error.invalid_argument"])
        for reg in list(self.registrations.values()):
            if reg.uri != uri or reg.match != match:
                continue
            if reg.session is session or not options.get("force_reregister"):
                return await session.send([ERROR, REGISTER, request, {},
                                           "wamp.error.procedure_already_exists"])
            # The newer session takes the procedure over.
            del self.registrations[reg.id]
            reg.session.registrations.discard(reg.id)
            log.info("registration %s of %s taken over by session %s", uri,
                     reg.session.authid, session.id)
            await reg.session.send([UNREGISTERED, 0, {"registration": reg.id,
                                                      "reason": "wamp.error.unregistered"}])
        reg = Registration(_new_id(), uri, match, session)
        self.registrations[reg.id] = reg
        session.registrations.add(reg.id)
        log.info("session %s registered %s (%s)", session.id, uri, match)
        await session.send([REGISTERED, request, reg.id])

    async def _unregister(self, session, message):
        request, reg_id = message[1], message[2]
        reg = self.registrations.get(reg_id)
        if reg is None or reg.session is not session:
            return await session.send([ERROR, UNREGISTER, request, {},
                                       "wamp.error.no_such_registration"])
        del self.registrations[reg_id]
        session.registrations.discard(reg_id)
        await session.send([UNREGISTERED, request])

    def find_registration(self, uri):
        best = None
        for reg in self.registrations.values():
            if reg.match == "exact" and reg.uri == uri:
                return reg
            if reg.match == "prefix" and uri.startswith(reg.uri):
                if best is None or len(reg.uri) > len(best.uri):
                    best = reg
        return best

    async def _call(self, session, message):
        request, options, uri = message[1], message[2], message[3]
        args = message[4] if len(message) > 4 else None
        kwargs = message[5] if len(message) > 5 else None
        reg = self.find_registration(uri)
        if reg is None:
            return await session.send([ERROR, CALL, request, {}, "wamp.error.no_such_procedure"])
        inv_id = next(self._invocation_ids)
        receive_progress = bool(options.get("receive_progress", False))
        self.pending[inv_id] = Pending(session, request, reg.session, receive_progress, uri)
        details = {"procedure": uri, "receive_progress": receive_progress}
        if self.switches["disclose_caller"]:
            details.update({"caller": session.id, "caller_authid": session.authid,
                            "caller_authrole": session.authrole})
        await reg.session.send(_with_payload([INVOCATION, inv_id, reg.id, details], args, kwargs))

    async def _cancel(self, session, message):
        request = message[1]
        for inv_id, pending in list(self.pending.items()):
            if pending.caller is session and pending.call_request == request:
                del self.pending[inv_id]
                await session.send([ERROR, CALL, request, {}, "wamp.error.canceled"])
                return

    async def _yield(self, session, message):
        inv_id, options = message[1], message[2]
        args = message[3] if len(message) > 3 else None
        kwargs = message[4] if len(message) > 4 else None
        pending = self.pending.get(inv_id)
        if pending is None or pending.callee is not session:
            return  # late answer of a cancelled or unknown call
        if options.get("progress"):
            if pending.receive_progress:
                await pending.caller.send(_with_payload(
                    [RESULT, pending.call_request, {"progress": True}], args, kwargs))
            return
        del self.pending[inv_id]
        # The YIELD as it came, for checks of its encoding.
        self.answers.append({"procedure": pending.procedure, "authid": session.authid,
                             "time": time.time(),
                             "frame_b64": base64.b64encode(session.last_frame).decode()})
        if len(self.answers) > MAX_RECORDED_PUBLICATIONS:
            del self.answers[0]
        await pending.caller.send(_with_payload([RESULT, pending.call_request, {}], args, kwargs))

    async def _error(self, session, message):
        request_type, inv_id, details, error = message[1], message[2], message[3], message[4]
        if request_type != INVOCATION:
            raise ProtocolViolation("ERROR for request type %r from a client" % (request_type,))
        args = message[5] if len(message) > 5 else None
        kwargs = message[6] if len(message) > 6 else None
        pending = self.pending.get(inv_id)
        if pending is None or pending.callee is not session:
            return
        del self.pending[inv_id]
        await pending.caller.send(_with_payload(
            [ERROR, CALL, pending.call_request, details or {}, error], args, kwargs))

    async def _publish(self, session, message):
        request, options, topic = message[1], message[2], message[3]
        args = message[4] if len(message) > 4 else None
        kwargs = message[5] if len(message) > 5 else None
        pub_id = next(self._publication_ids)
        self.publications.append({"publication": pub_id, "topic": topic,
                                  "authid": session.authid, "time": time.time(),
                                  "args": jsonable(args or []), "kwargs": jsonable(kwargs or {}),
                                  # The PUBLISH as it came, for checks of its encoding.
                                  "frame_b64": base64.b64encode(session.last_frame).decode()})
        if len(self.publications) > MAX_RECORDED_PUBLICATIONS:
            del self.publications[0]
        exclude_me = options.get("exclude_me", True)
        for sub in list(self.subscriptions.values()):
            if not sub.covers(topic):
                continue
            details = {"topic": topic} if sub.match == "prefix" else {}
            for target in list(sub.sessions):
                if target is session and exclude_me:
                    continue
                await target.send(_with_payload([EVENT, sub.id, pub_id, details], args, kwargs))
        if options.get("acknowledge"):
            await session.send([PUBLISHED, request, pub_id])

    async def _subscribe(self, session, message):
        request, options, topic = message[1], message[2], message[3]
        match = options.get("match", "exact")
        if match not in ("exact", "prefix"):
            return await session.send([ERROR, SUBSCRIBE, request, {},
                                       "wamp.error.invalid_argument"])
        sub = None
        for existing in self.subscriptions.values():
            if existing.topic == topic and existing.match == match:
                sub = existing
                break
        if sub is None:
            sub = Subscription(_new_id(), topic, match)
            self.subscriptions[sub.id] = sub
        sub.sessions.add(session)
        session.subscriptions.add(sub.id)
        await session.send([SUBSCRIBED, request, sub.id])

    async def _unsubscribe(self, session, message):
        request, sub_id = message[1], message[2]
        sub = self.subscriptions.get(sub_id)
        if sub is None or session not in sub.sessions:
            return await session.send([ERROR, UNSUBSCRIBE, request, {},
                                       "wamp.error.no_such_subscription"])
        sub.sessions.discard(session)
        session.subscriptions.discard(sub_id)
        if not sub.sessions:
            del self.subscriptions[sub_id]
        await session.send([UNSUBSCRIBED, request])
