"""Terminal relays: websocket endpoints on the HTTPS port ("/relay/<id>")
that an agent's remote terminal connects to, driven by tests through the
control API. A relay keeps every text message its peer sent, can send texts
to it and close it with a code; it records the close code either side used.
"""

import asyncio
import secrets

from aiohttp import WSMsgType, web

RELAY_PREFIX = "/relay/"


class Relay:
    def __init__(self, relay_id):
        self.id = relay_id
        self.ws = None
        self.received = []
        self.close_code = None
        # Set while the control API closes the peer: the websocket's handler
        # waits for it, or its own end would close with 1000 first.
        self.closing = None

    @property
    def connected(self):
        return self.ws is not None and not self.ws.closed

    def view(self):
        return {"connected": self.connected, "received": list(self.received),
                "close_code": self.close_code}


class Relays:
    def __init__(self):
        self.relays = {}

    def create(self):
        relay = Relay(secrets.token_hex(8))
        self.relays[relay.id] = relay
        return relay

    def get(self, relay_id):
        return self.relays.get(relay_id)


def relays_of(state):
    """The relays of a server state (made on first use)."""
    relays = getattr(state, "relays", None)
    if relays is None:
        relays = Relays()
        state.relays = relays
    return relays


async def serve_relay(state, request):
    """The websocket side: one peer per relay."""
    relay = relays_of(state).get(request.path[len(RELAY_PREFIX):])
    if relay is None:
        return web.json_response({"error": "no such relay"}, status=404)
    if relay.ws is not None:
        return web.json_response({"error": "relay already used"}, status=409)
    ws = web.WebSocketResponse(autoping=True)
    await ws.prepare(request)
    relay.ws = ws
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            relay.received.append(msg.data)
        elif msg.type == WSMsgType.ERROR:
            break
    if relay.closing is not None:
        await relay.closing
    if relay.close_code is None:
        relay.close_code = ws.close_code
    return ws


class RelayControl:
    """The control endpoints; `base_url` is the HTTPS API's base."""

    def __init__(self, state, info):
        self.state = state
        self.info = info

    def add_routes(self, router):
        router.add_post("/control/relay", self.create)
        router.add_get("/control/relay", self.view)
        router.add_post("/control/relay/send", self.send)
        router.add_post("/control/relay/close", self.close)

    def _relay(self, relay_id):
        relay = relays_of(self.state).get(relay_id)
        if relay is None:
            raise KeyError("no relay %r" % (relay_id,))
        return relay

    async def create(self, request):
        relay = relays_of(self.state).create()
        url = "wss://127.0.0.1:%d%s%s" % (self.info["https_port"], RELAY_PREFIX, relay.id)
        return web.json_response({"id": relay.id, "url": url})

    async def view(self, request):
        return web.json_response(self._relay(request.query.get("id")).view())

    async def _body(self, request):
        body = await request.json()
        if not isinstance(body, dict):
            raise ValueError("body must be a JSON object")
        return body

    async def send(self, request):
        body = await self._body(request)
        relay = self._relay(body["id"])
        if not relay.connected:
            raise ValueError("relay %s has no connected peer" % relay.id)
        await relay.ws.send_str(str(body["text"]))
        return web.json_response({"sent": True})

    async def close(self, request):
        body = await self._body(request)
        relay = self._relay(body["id"])
        code = int(body.get("code", 1000))
        if relay.connected:
            relay.close_code = code
            relay.closing = asyncio.get_running_loop().create_future()
            try:
                await relay.ws.close(code=code)
            finally:
                relay.closing.set_result(True)
        return web.json_response(relay.view())
