"""Calls into agents through an independent WAMP client (python3-autobahn).

The backend side of the server joins the router like any other peer, over
TLS with MessagePack and wampcra, so calls made for tests exercise the router
with a client it did not write.
"""

import asyncio
import logging
import secrets
import ssl

import txaio

txaio.use_asyncio()

from autobahn.asyncio.wamp import ApplicationSession  # noqa: E402
from autobahn.asyncio.websocket import WampWebSocketClientFactory  # noqa: E402
from autobahn.wamp import auth  # noqa: E402
from autobahn.wamp.exception import ApplicationError  # noqa: E402
from autobahn.wamp.serializer import MsgPackSerializer  # noqa: E402
from autobahn.wamp.types import CallOptions, CallResult, ComponentConfig  # noqa: E402

from .router import jsonable  # noqa: E402

log = logging.getLogger("devserver.caller")


class _CallerSession(ApplicationSession):
    def __init__(self, config, authid, secret, joined, left):
        super().__init__(config)
        self._authid = authid
        self._secret = secret
        self._joined = joined
        self._left = left

    def onConnect(self):
        self.join(self.config.realm, ["wampcra"], self._authid)

    def onChallenge(self, challenge):
        return auth.compute_wcs(self._secret, challenge.extra["challenge"]).decode("ascii")

    def onJoin(self, details):
        if not self._joined.done():
            self._joined.set_result(self)

    def onLeave(self, details):
        if not self._joined.done():
            self._joined.set_exception(RuntimeError("join refused: %s" % (details.reason,)))
        self._left()
        self.disconnect()

    def onDisconnect(self):
        if not self._joined.done():
            self._joined.set_exception(RuntimeError("connection closed before join"))
        self._left()


def result_view(value):
    """{"args": [...], "kwargs": {...}} of a call result."""
    if isinstance(value, CallResult):
        return {"args": jsonable(list(value.results)), "kwargs": jsonable(dict(value.kwresults))}
    if value is None:
        return {"args": [], "kwargs": {}}
    return {"args": [jsonable(value)], "kwargs": {}}


class Caller:
    """Keeps one joined session per (authid, role) of the callers that tests
    ask for and makes calls through them."""

    def __init__(self, router, wamp_url, port, ca_file):
        self.router = router
        self.wamp_url = wamp_url
        self.port = port
        self.ca_file = ca_file
        self.sessions = {}
        self._lock = asyncio.Lock()

    async def _session(self, authid, role):
        key = (authid, role)
        async with self._lock:
            session = self.sessions.get(key)
            if session is not None:
                return session
            secret = secrets.token_hex(16)
            self.router.add_principal(authid, secret, role)
            loop = asyncio.get_running_loop()
            joined = loop.create_future()

            def left():
                if self.sessions.get(key) is not None and self.sessions[key] is created[0]:
                    del self.sessions[key]

            created = [None]

            def make():
                created[0] = _CallerSession(ComponentConfig(realm=self.router.realm), authid,
                                            secret, joined, left)
                return created[0]

            factory = WampWebSocketClientFactory(make, url=self.wamp_url,
                                                 serializers=[MsgPackSerializer()])
            context = ssl.create_default_context(cafile=self.ca_file)
            await loop.create_connection(factory, "127.0.0.1", self.port, ssl=context,
                                         server_hostname="127.0.0.1")
            session = await asyncio.wait_for(joined, 10)
            self.sessions[key] = session
            return session

    async def call(self, uri, args=None, kwargs=None, role="backend", authid=None,
                   timeout=30.0, receive_progress=True):
        """Calls a procedure; returns {"result", "progress", "error"}."""
        authid = authid or ("backend" if role == "backend" else "caller-%s" % (role or "none"))
        session = await self._session(authid, role)
        progress = []

        def on_progress(*p_args, **p_kwargs):
            progress.append({"args": jsonable(list(p_args)), "kwargs": jsonable(p_kwargs)})

        options = CallOptions(on_progress=on_progress if receive_progress else None)
        out = {"result": None, "progress": progress, "error": None, "caller_authid": authid,
               "caller_authrole": role}
        call = session.call(uri, *(args or []), options=options, **(kwargs or {}))
        try:
            out["result"] = result_view(await asyncio.wait_for(asyncio.ensure_future(call),
                                                               timeout))
        except ApplicationError as exc:
            out["error"] = {"error": exc.error, "args": jsonable(list(exc.args)),
                            "kwargs": jsonable(dict(exc.kwargs or {}))}
        except asyncio.TimeoutError:
            out["error"] = {"error": "devserver.timeout", "args": [], "kwargs": {}}
        return out

    async def close(self):
        for session in list(self.sessions.values()):
            try:
                session.leave()
            except Exception:  # already gone
                pass
        self.sessions.clear()
