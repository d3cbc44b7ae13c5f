"""A WAMP peer for the server-link benchmark (python3-autobahn, asyncio).

Joins the development router over TLS with MessagePack and wampcra, like the
server's own backend, and times calls made through it. The same class serves
as the callee of a trivial procedure, so that the router's own cost can be
measured on the same path.
"""

import asyncio
import ssl
import statistics
import time

import txaio

txaio.use_asyncio()

from autobahn.asyncio.wamp import ApplicationSession  # noqa: E402
from autobahn.asyncio.websocket import WampWebSocketClientFactory  # noqa: E402
from autobahn.wamp import auth  # noqa: E402
from autobahn.wamp.exception import ApplicationError  # noqa: E402
from autobahn.wamp.serializer import MsgPackSerializer  # noqa: E402
from autobahn.wamp.types import ComponentConfig  # noqa: E402


class _Session(ApplicationSession):
    def __init__(self, config, authid, secret, joined):
        super().__init__(config)
        self._authid = authid
        self._secret = secret
        self._joined = joined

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
        self.disconnect()

    def onDisconnect(self):
        if not self._joined.done():
            self._joined.set_exception(RuntimeError("connection closed before join"))


async def join(wamp_url, port, realm, ca_file, authid, secret):
    """A joined session of the principal authid (added to the router before)."""
    loop = asyncio.get_running_loop()
    joined = loop.create_future()
    factory = WampWebSocketClientFactory(
        lambda: _Session(ComponentConfig(realm=realm), authid, secret, joined),
        url=wamp_url, serializers=[MsgPackSerializer()])
    context = ssl.create_default_context(cafile=ca_file)
    await loop.create_connection(factory, "127.0.0.1", port, ssl=context, server_hostname="127.0.0.1")
    return await asyncio.wait_for(joined, 10)


async def call_once(session, uri, timeout):
    """(ok, seconds, error uri or None) of one call."""
    started = time.perf_counter()
    try:
        await asyncio.wait_for(session.call(uri), timeout)
        return True, time.perf_counter() - started, None
    except ApplicationError as exc:
        return False, time.perf_counter() - started, exc.error
    except asyncio.TimeoutError:
        return False, time.perf_counter() - started, "timeout"


async def sequential(session, uri, count, budget, timeout=10.0):
    """Round trips of up to count calls made one after the other, within
    budget seconds; failed calls are counted, calls not made are not."""
    times = []
    failed = 0
    deadline = time.perf_counter() + budget
    for _ in range(count):
        if time.perf_counter() > deadline:
            break
        ok, took, _ = await call_once(session, uri, timeout)
        if ok:
            times.append(took)
        else:
            failed += 1
    return times, failed


async def concurrent(session, uri, count, timeout=60.0):
    """(answered, wall seconds) of count calls made at once."""
    started = time.perf_counter()
    results = await asyncio.gather(*(call_once(session, uri, timeout) for _ in range(count)))
    wall = time.perf_counter() - started
    return sum(1 for ok, _, _ in results if ok), wall


async def first_answer(session, uri, deadline, pause=0.005):
    """Calls uri until it is answered; the wall-clock time of the answer, or
    None when the deadline (time.time()) passes first."""
    while time.time() < deadline:
        ok, _, _ = await call_once(session, uri, 2.0)
        if ok:
            return time.time()
        await asyncio.sleep(pause)
    return None


def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, int(-(-fraction * len(ordered) // 1)))
    return ordered[min(rank, len(ordered)) - 1]


def summary(values):
    """Median and p99 in milliseconds ("-" when nothing was measured)."""
    if not values:
        return "-", "-"
    return "%.2f" % (statistics.median(values) * 1000), "%.2f" % (percentile(values, 0.99) * 1000)
